// Scalar expressions of a SELECT item, evaluated on one row: column
// references, literals, LOWER / UPPER / TRIM / LENGTH / ABS / COALESCE /
// NULLIF and searched CASE; and the output label of an unaliased item.
//
// Invariants: CASE evaluates WHEN conditions only until the first true one
// and only the chosen result; COALESCE stops at the first non-NULL argument;
// every other function evaluates all its arguments, left to right, first.
// Case mapping is Unicode's full default mapping (root locale), never the
// process locale; lengths count Unicode scalar values.
#pragma once

#include <span>
#include <string>

#include "core/result.h"
#include "core/value.h"
#include "db/eval/predicate_eval.h"
#include "engine/query/ast.h"

namespace qo::db {

// `lists` serves the IN lists of CASE conditions across the rows of one run
// (see check_result).
Result<Value> eval_scalar(const query::ScalarExpr& expr, std::span<const std::string> names,
                          std::span<const Value> row, InLists* lists = nullptr);

// "upper(trim(name))", "coalesce(a,0)", "case", a literal's display text.
std::string scalar_label(const query::ScalarExpr& expr);

}  // namespace qo::db
