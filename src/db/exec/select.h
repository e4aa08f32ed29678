// SELECT execution: runs the plan that plan.h chooses for a one-table
// SELECT, and the left-to-right equality joins of the general form, which
// read every table whole, qualify its column names "{alias or name}.{column}",
// join, then filter by WHERE.
//
// Invariants: every table of one statement is read at the plan's snapshot;
// the row source runs before the projection is examined, so a missing table
// is reported before any projection error; a SELECT never changes the
// database.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.h"
#include "db/database.h"
#include "db/exec/plan.h"
#include "db/exec/query_result.h"
#include "engine/query/ast.h"

namespace qo::db {

// Runs a one-table SELECT (no alias, no JOIN) by its plan; gives
// QueryResult::Rows.
Result<QueryResult> execute_select_simple(Database& db, const query::Statement::SelectSimple& select);

// Runs `plan`, a plan of `select` (plan_select's, or one of the other plans
// that fit the statement), exactly as it says; the plan is used up.
Result<QueryResult> run_select_plan(Database& db, const query::Statement::SelectSimple& select, SelectPlan& plan);

// Runs a SELECT with a FROM alias or joins; gives QueryResult::Rows.
Result<QueryResult> execute_select(Database& db, const query::Statement::Select& select);

// Either SELECT form (SelectSimple or Select); handing any other statement
// form is an internal fault.
Result<QueryResult> execute_any_select(Database& db, const query::Statement& statement);

// (left position, right position) of the ON pair against the names joined so
// far and the joined table's names, whichever side each operand is written
// on; Schema "ambiguous join column `{}`" or "JOIN ON must compare one column
// from the joined relation with one earlier column; could not resolve
// `{} = {}`".
Result<std::pair<std::size_t, std::size_t>> resolve_join_keys(std::span<const std::string> left_names,
                                                              std::span<const std::string> right_names,
                                                              std::string_view on_left,
                                                              std::string_view on_right);

}  // namespace qo::db
