// Test helpers: runs one SQL statement against a Database as the C interface
// would (parse, then the one statement executor), and a crash workload that
// runs statements in turn on a workspace.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "db/crash/crash_harness.h"
#include "db/database.h"
#include "db/exec/execute.h"
#include "engine/query/parser.h"

namespace qo::testing {

inline Result<db::QueryResult> sql(db::Database& db, const std::string& text) {
  QO_ASSIGN(query::Statement st, query::parse(text));
  return db::execute_statement(db, std::move(st));
}

// Opens the workspace at root and runs the statements in turn, marking
// '0' + i once statement i returned; false at the first failure.
inline bool run_marked(const std::string& root, const std::vector<std::string>& statements, CrashReport& report) {
  auto db = db::Database::open_dev(root);
  if (!db.ok()) return false;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    if (!sql(*db, statements[i]).ok()) return false;
    report.mark(static_cast<char>('0' + i));
  }
  return true;
}

}  // namespace qo::testing
