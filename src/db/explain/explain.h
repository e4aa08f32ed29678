// EXPLAIN: the plan a SELECT would run (db/exec/plan.h, the plan the
// executor runs), printed as numbered (step, operation, detail) rows without
// reading any row. It checks the statement exactly as the SELECT would
// (missing tables, columns, join keys, grouping and ordering errors) and
// chooses nothing itself.
//
// Invariant: reads only the catalog (column names, indexed columns) and
// clock; changes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "db/database.h"
#include "db/exec/query_result.h"
#include "db/table.h"
#include "engine/query/ast.h"

namespace qo::db::explain {

// One plan line: (operation, detail).
struct PlanLine {
  std::string operation;
  std::string detail;
  friend bool operator==(const PlanLine&, const PlanLine&) = default;
};

// Every column the projection names (plain columns, scalar items, aggregate
// columns) resolves among `names`; else the first resolution error.
Status check_projection(std::span<const std::string> names, const query::Projection& projection);

// Every column of the expression (and of each CASE condition) resolves.
Status check_scalar(std::span<const std::string> names, const query::ScalarExpr& expr);

// (column, "index lookup" / "index range scan"): the plan's index access of
// the WHERE (db::index_access) as EXPLAIN prints it; absent for a walk.
std::optional<std::pair<std::string, std::string>> index_access(const db::Table& table,
                                                                const query::Predicate& where);

// "offset" when offset > 0, then "limit" when a limit is given.
void append_limit(std::vector<PlanLine>& lines, std::optional<std::uint64_t> limit, std::uint64_t offset);

// Columns "step", "operation", "detail"; step counts from 0.
db::QueryResult plan_result(const std::vector<PlanLine>& lines);

}  // namespace qo::db::explain

namespace qo::db {

// The plan of the inner statement of EXPLAIN; Query "EXPLAIN requires a
// SELECT statement" for any other form.
Result<QueryResult> explain_statement(const Database& db, const query::Statement& inner);

}  // namespace qo::db
