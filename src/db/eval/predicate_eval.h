// Predicate evaluation and the pieces the rest of query evaluation shares:
// column-name resolution against a row source, the comparison order of
// predicates (Int and Decimal compared exactly by value), equality across the
// two numeric forms, LIKE over Unicode scalar values, and three-valued
// evaluation of a WHERE / CHECK / CASE condition.
//
// Invariants: comparisons never fail and never allocate; an absent truth
// value is SQL's indeterminate result and is never turned into false here.
// An IN list is tested through a hash of its items, built once for a run of
// a statement, from kHashedInItems items on: a row costs the same whatever
// the list's length.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/value.h"
#include "db/exec/query_result.h"
#include "engine/query/ast.h"
#include "storage/flat_hash.h"

namespace qo::db {

// true, false, or absent for indeterminate.
using Truth = std::optional<bool>;

// Positions of the columns that `name` refers to, in column order: the exact
// (byte-equal) matches when there are any; otherwise, for a name without a
// ".", the columns whose name ends in "." + name.
std::vector<std::size_t> column_matches(std::span<const std::string> names, std::string_view name);

// The one position `name` refers to; Schema "no column `{}`" or
// "ambiguous column `{}`" otherwise. Allocates only on error.
Result<std::size_t> projection_col_pos(std::span<const std::string> names, std::string_view name);

// Comparison order of predicates: Int against Decimal exactly by value
// (i * 1,000,000 in 128 bits), otherwise variant first, then payload.
std::strong_ordering numeric_cmp(const Value& a, const Value& b);

// Equality of predicates: Int 1 equals Decimal 1.000000; otherwise same
// variant and same payload (Null equals Null).
bool values_equal(const Value& a, const Value& b);

// Two-valued comparison: false whenever either side is Null; LIKE and
// NOT LIKE are false unless both sides are Text.
bool eval_compare(const Value& left, query::CompareOp op, const Value& right);

// Whole-text match over scalar values: '_' one character, '%' any run; no
// escape character. Linear extra state, no recursion.
bool like_match(std::string_view text, std::string_view pattern);

// From this many items on, an IN list is hashed: a probe costs about as
// much as comparing with two or three items, whether numbers or short texts.
inline constexpr std::size_t kHashedInItems = 4;

// The items of an IN list, arranged for membership tests. Up to
// kHashedInItems items are compared one by one; a longer list is hashed:
// numbers by one key for Int and Decimal (a whole Decimal within the Int
// range by its Int value, any other Decimal by its count of millionths, so
// 1 and 1.000000 meet), texts and blobs by their bytes, apart from each
// other. Membership is exactly values_equal against some item.
// Refers to the items, which must outlive it; building may throw
// std::bad_alloc.
class InList {
 public:
  explicit InList(const std::vector<Value>& items);
  // The IN's truth for the row value x (negated: NOT IN): indeterminate for
  // a NULL x; x equal to an item gives true; otherwise a NULL item gives
  // indeterminate; otherwise false.
  Truth test(const Value& x, bool negated) const;

 private:
  bool contains(const Value& x) const;
  const std::vector<Value>* items_;
  bool hashed_ = false;
  bool has_null_ = false;
  storage::FlatHashSet<std::int64_t> ints_;
  std::vector<i128> fractions_;  // sorted: Decimals without an Int form
  storage::FlatHashSet<std::string_view> texts_;
  storage::FlatHashSet<std::string_view> blobs_;
};

// The IN lists of one run of a statement whose conditions are evaluated
// without being bound (the WHEN conditions of a CASE), each hashed the first
// time it is tested. Keyed by the IN node's address: it lives no longer than
// the run, so a later statement never finds a list of an earlier one.
class InLists {
 public:
  const InList& of(const query::Predicate::In& in);

 private:
  storage::FlatHashMap<const query::Predicate::In*, InList> lists_;
};

// Three-valued evaluation of `pred` on one row (`row` holds one value per
// name). Every leaf resolves its column first; AND and OR always evaluate
// both operands (the left operand's error wins). With `lists`, an IN of
// kHashedInItems items or more is tested through the list kept there (built
// on first use); without, item by item.
Result<Truth> check_result(const query::Predicate& pred, std::span<const std::string> names,
                           std::span<const Value> row, InLists* lists = nullptr);

// A predicate with its column references resolved once, for evaluating many
// rows of one row source. bind() fails with the error that check_result
// would give on any row (the first leaf, in evaluation order, that does not
// resolve); eval() is then infallible and gives check_result's answer (it may
// skip an AND / OR operand once the other has decided: with every column
// resolved, nothing it skips could fail).
// The bound predicate refers to the literals of `pred`, which must outlive it.
class BoundPredicate {
 public:
  static Result<BoundPredicate> bind(const query::Predicate& pred, std::span<const std::string> names);
  // A temporary predicate would leave the bound form dangling.
  static Result<BoundPredicate> bind(query::Predicate&& pred, std::span<const std::string> names) = delete;
  Truth eval(std::span<const Value> row) const { return eval_node(0, row); }
  // The row positions the predicate reads, ascending, each once: eval looks
  // at no other value of the row.
  std::vector<std::size_t> columns() const;
  // Appends to `positions` the index of every row of `rows` for which the
  // predicate is true, in order. Rows held in memory are separate
  // allocations; this walk fetches a few rows ahead of the one it tests.
  void matching(std::span<const Row> rows, std::vector<std::size_t>& positions) const;

 private:
  // CompareInt / CompareDecimal: a Compare whose literal is an Int / a
  // Decimal, kept unboxed for the numeric fast path.
  enum class Op : std::uint8_t { Compare, CompareInt, CompareDecimal, In, Between, IsNull, And, Or };
  struct Node {
    Op op = Op::IsNull;
    bool negated = false;
    query::CompareOp cmp = query::CompareOp::Eq;
    std::uint32_t left = 0, right = 0;         // children (And, Or)
    std::size_t pos = 0;                       // resolved column (leaves)
    i128 number = 0;                           // CompareInt / CompareDecimal literal
    const Value* value = nullptr;              // Compare literal, Between low
    const Value* high = nullptr;               // Between high
    std::uint32_t list = 0;                    // In: index into lists_
  };
  Truth eval_node(std::uint32_t i, std::span<const Value> row) const;
  Status add(const query::Predicate& p, std::span<const std::string> names);
  std::vector<Node> nodes_;
  std::vector<InList> lists_;  // one per In node, built by bind
};

}  // namespace qo::db
