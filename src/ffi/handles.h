// The two handle types behind the opaque pointers of the C interface.
// A QoDb owns one open database; a QoStmt owns only the SQL text, its
// placeholder count, the text's tokens (never changed after qo_prepare) and
// the statement parsed from them kept for later runs, so it can run against
// any QoDb and outlives the one it was prepared with. Both are heap objects: the matching open/prepare call
// creates them, qo_close/qo_stmt_close destroys them.
#pragma once

#include <cstddef>
#include <string>

#include <memory>
#include <optional>

#include "db/database.h"
#include "engine/query/placeholders.h"
#include "engine/query/statement_cache.h"
#include "qorantis.h"

struct QoDb {
  qo::db::Database database;
};

struct QoStmt {
  std::string sql;              // owned copy of the text given to qo_prepare
  std::size_t param_count = 0;  // number of `?` placeholders in sql
  // The tokens of sql, when its placeholders allow splicing values in, and
  // the parsed statement kept for later runs (see StatementCache).
  std::optional<qo::query::TokenTemplate> tokens;
  std::unique_ptr<qo::query::StatementCache> parsed;
};
