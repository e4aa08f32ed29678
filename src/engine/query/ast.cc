// The syntax tree's few out-of-line helpers: variant and function names and
// the predicate constructors used outside the grammar.
#include "engine/query/ast.h"

#include "core/fault.h"

namespace qo::query {

std::string_view compare_op_name(CompareOp op) {
  switch (op) {
    case CompareOp::Eq: return "Eq";
    case CompareOp::Ne: return "Ne";
    case CompareOp::Lt: return "Lt";
    case CompareOp::Le: return "Le";
    case CompareOp::Gt: return "Gt";
    case CompareOp::Ge: return "Ge";
    case CompareOp::Like: return "Like";
    case CompareOp::NotLike: return "NotLike";
  }
  // Reached only for a value outside the eight named enumerators, such as
  // static_cast<CompareOp>(8); every named one returns above.
  throw Fault("compare_op_name: invalid CompareOp");
}

std::string_view scalar_func_name(ScalarFunc f) {
  switch (f) {
    case ScalarFunc::Lower: return "lower";
    case ScalarFunc::Upper: return "upper";
    case ScalarFunc::Trim: return "trim";
    case ScalarFunc::Length: return "length";
    case ScalarFunc::Abs: return "abs";
    case ScalarFunc::Coalesce: return "coalesce";
    case ScalarFunc::Nullif: return "nullif";
  }
  throw Fault("scalar_func_name: invalid ScalarFunc");
}

std::string_view agg_func_name(AggFunc f) {
  switch (f) {
    case AggFunc::Count: return "count";
    case AggFunc::Sum: return "sum";
    case AggFunc::Min: return "min";
    case AggFunc::Max: return "max";
    case AggFunc::Avg: return "avg";
  }
  throw Fault("agg_func_name: invalid AggFunc");
}

// The column view is copied into an owned string, so the caller's text need not outlive the
// predicate.
Predicate Predicate::eq(std::string_view column, Value value) {
  return Compare{std::string(column), CompareOp::Eq, std::move(value)};
}

// Each operand is moved into its own Box, so the result owns both subtrees and a copy of it copies
// them deeply.
Predicate Predicate::make_and(Predicate left, Predicate right) {
  return And{Box<Predicate>(std::move(left)), Box<Predicate>(std::move(right))};
}

Predicate Predicate::make_or(Predicate left, Predicate right) {
  return Or{Box<Predicate>(std::move(left)), Box<Predicate>(std::move(right))};
}

// Both SELECT forms derive from SelectFields, so either pointer converts to it; any other
// statement gives nullptr, including an Explain, whose wrapped statement is not looked into.
const SelectFields* Statement::select_fields() const {
  if (const auto* s = std::get_if<SelectSimple>(&node)) return s;
  if (const auto* s = std::get_if<Select>(&node)) return s;
  return nullptr;
}

// Same cases as the const form; edits through the pointer change this statement's own node.
SelectFields* Statement::select_fields() {
  if (auto* s = std::get_if<SelectSimple>(&node)) return s;
  if (auto* s = std::get_if<Select>(&node)) return s;
  return nullptr;
}

}  // namespace qo::query
