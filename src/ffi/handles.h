// The two handle types behind the opaque pointers of the C interface.
// A QoDb owns one open database; a QoStmt owns only the SQL text and its
// placeholder count, so it can run against any QoDb and outlives the one it
// was prepared with. Both are heap objects: the matching open/prepare call
// creates them, qo_close/qo_stmt_close destroys them.
#pragma once

#include <cstddef>
#include <string>
#include <variant>

#include "qorantis.h"

struct QoDb {
  // TEMPORARY: stands in for the `qo::db::Database database;` member until
  // the database engine is linked into this library. Nothing reads it.
  std::monostate database_placeholder;
};

struct QoStmt {
  std::string sql;              // owned copy of the text given to qo_prepare
  std::size_t param_count = 0;  // number of `?` placeholders in sql
};
