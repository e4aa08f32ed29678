// Test helper: runs one SQL statement against a Database as the C interface
// would (parse, then the one statement executor).
#pragma once

#include <string>
#include <utility>

#include "db/database.h"
#include "db/exec/execute.h"
#include "engine/query/parser.h"

namespace qo::testing {

inline Result<db::QueryResult> sql(db::Database& db, const std::string& text) {
  QO_ASSIGN(query::Statement st, query::parse(text));
  return db::execute_statement(db, std::move(st));
}

}  // namespace qo::testing
