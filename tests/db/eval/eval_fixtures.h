// Small builders for hand-made rows and syntax trees used by the query
// evaluation tests.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/value.h"
#include "db/exec/query_result.h"
#include "engine/query/ast.h"

namespace qo::db::testing {

// The one-letter builders forward straight to the Value factories, and B moves its byte list into
// a Bytes.
inline Value N() { return Value::null(); }
inline Value I(std::int64_t v) { return Value::integer(v); }
// A decimal given as its count of millionths: D(1500000) is 1.500000.
inline Value D(i128 millionths) { return Value::decimal(millionths); }
inline Value T(const char* s) { return Value::text(s); }
inline Value B(std::vector<std::uint8_t> b) { return Value::blob(Bytes(std::move(b))); }

using query::CompareOp;
using query::Predicate;

// Builds a leaf comparison of a named column against a literal; p_and and p_or take both operands
// by value and move them into the new node.
inline Predicate cmp(const char* col, CompareOp op, Value v) {
  return Predicate::Compare{col, op, std::move(v)};
}
inline Predicate p_and(Predicate a, Predicate b) { return Predicate::And{std::move(a), std::move(b)}; }
inline Predicate p_or(Predicate a, Predicate b) { return Predicate::Or{std::move(a), std::move(b)}; }

// A column reference, a literal and a function call over argument expressions, for the scalar
// items that grouping refuses.
inline query::ScalarExpr col(const char* name) { return query::ScalarExpr::Column{name}; }
inline query::ScalarExpr lit(Value v) { return query::ScalarExpr(std::move(v)); }
inline query::ScalarExpr fn(query::ScalarFunc f, std::vector<query::ScalarExpr> args) {
  return query::ScalarExpr::Function{f, std::move(args)};
}

// A null column leaves Aggregate::column as default-constructed, which the grouping tests use for
// COUNT with no column: it counts every row, NULLs included, and is labelled "count".
inline query::Aggregate agg(query::AggFunc f, const char* column = nullptr) {
  query::Aggregate a;
  a.func = f;
  if (column != nullptr) a.column = column;
  return a;
}

// A null alias leaves the item unaliased, so its output label is derived, such as "sum(x)".
inline query::SelectItem item(query::SelectExpr e, const char* alias = nullptr) {
  query::SelectItem it;
  it.expr = std::move(e);
  if (alias != nullptr) it.alias = alias;
  return it;
}
inline query::SelectItem col_item(const char* name, const char* alias = nullptr) {
  return item(query::SelectExpr::Column{name}, alias);
}
inline query::SelectItem agg_item(query::AggFunc f, const char* column = nullptr, const char* alias = nullptr) {
  return item(agg(f, column), alias);
}

// Makes one single-column row per value, in order; an empty list gives no rows.
inline std::vector<Row> rows_of(std::vector<Value> column) {
  std::vector<Row> rows;
  for (Value& v : column) rows.push_back(Row{std::move(v)});
  return rows;
}

}  // namespace qo::db::testing
