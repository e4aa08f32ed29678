// Aggregates: COUNT, SUM, AVG, MIN and MAX as accumulators. One accumulator
// holds one aggregate's running state over one group; it is fed the group's
// values in reading order (step) and read once at the end (finish). Every
// GROUP BY path folds its groups through these, whether it walks a group's
// collected rows or folds each row while the table is read.
//
// Invariants:
//  1. SUM and AVG are exact: Int values and Decimal millionth counts are
//     summed apart in signed 128 bits and combined only in finish(); no
//     floating point anywhere.
//  2. The first value that SUM or AVG refuses (a 128-bit overflow of either
//     sum, or a Text or Blob) stops the accumulator: later values are not
//     looked at, and finish() reports that value's error.
//  3. MIN / MAX keep the first non-NULL value and replace it only by a value
//     that numeric_cmp finds strictly smaller / greater, so of equal values
//     (Int 1, Decimal 1.000000) the first one met stays.
//  4. AVG divides the exact total by the count of non-NULL values, rounding
//     half away from zero; its result is always a Decimal.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/fault.h"
#include "core/result.h"
#include "core/value.h"
#include "db/eval/predicate_eval.h"
#include "engine/query/ast.h"

namespace qo::db {

// Running sums of SUM and AVG over one column of one group.
struct NumericSums {
  i128 int_sum = 0;       // sum of the Int values
  i128 decimal_sum = 0;   // sum of the Decimal millionth counts
  bool saw_decimal = false;
  u128 count = 0;         // non-NULL values

  // Why a value was not added.
  enum class Refusal : std::uint8_t { None, Overflowed, NotNumeric };

  // Adds one value (Null is skipped). A refused value changes nothing.
  Refusal add(const Value& v) {
    if (const std::int64_t* n = v.if_int()) {
      if (__builtin_add_overflow(int_sum, static_cast<i128>(*n), &int_sum)) return Refusal::Overflowed;
      ++count;
    } else if (const i128* d = v.if_decimal()) {
      if (__builtin_add_overflow(decimal_sum, *d, &decimal_sum)) return Refusal::Overflowed;
      saw_decimal = true;
      ++count;
    } else if (!v.is_null()) {
      return Refusal::NotNumeric;
    }
    return Refusal::None;
  }
};

// The error of `name` ("SUM" or "AVG") refusing value `v`: Schema
// "{} overflowed" or "{} requires numeric values, found {debug text}".
QoError sum_refusal_error(std::string_view name, NumericSums::Refusal why, const Value& v);

// int_sum * 1,000,000 + decimal_sum; Schema "numeric aggregate overflowed".
Result<i128> combine_mantissa(const NumericSums& sums);

// One aggregate over one group.
class Accumulator {
 public:
  // Whether a MIN / MAX candidate is copied when it is taken (the values are
  // read from rows that are dropped one by one) or referenced (the values
  // stay where they are until finish()).
  enum class Hold : std::uint8_t { Copy, Borrow };

  // COUNT(*) when `star` (func must then be COUNT), otherwise `func` over a
  // column.
  Accumulator(query::AggFunc func, bool star, Hold hold = Hold::Copy) : func_(func), hold_(hold) {
    if (star && func != query::AggFunc::Count) throw Fault("aggregate other than COUNT without a column");
  }
  // SUM or AVG continued from sums already taken over the same values.
  static Accumulator from_sums(query::AggFunc func, const NumericSums& sums) {
    Accumulator a(func, false);
    a.sums_ = sums;
    return a;
  }

  // COUNT(*): n more rows.
  void step_rows(std::uint64_t n) { sums_.count += n; }

  // One value of the aggregate's column, in reading order (not for COUNT(*)).
  void step(const Value& v) {
    switch (func_) {
      case query::AggFunc::Count:
        sums_.count += v.is_null() ? 0 : 1;
        return;
      case query::AggFunc::Sum:
      case query::AggFunc::Avg:
        if (refused_ != NumericSums::Refusal::None) return;
        refused_ = sums_.add(v);
        if (refused_ == NumericSums::Refusal::NotNumeric) value_ = v;
        return;
      case query::AggFunc::Min:
      case query::AggFunc::Max: {
        if (v.is_null()) return;
        const Value* best = candidate();
        if (best != nullptr) {
          const std::strong_ordering c = numeric_cmp(v, *best);
          if (func_ == query::AggFunc::Min ? c >= 0 : c <= 0) return;
        }
        if (hold_ == Hold::Borrow) {
          borrowed_ = &v;
        } else {
          value_ = v;
        }
        return;
      }
    }
  }

  // True once SUM or AVG has met a value it cannot take: further steps
  // change nothing.
  bool stopped() const { return refused_ != NumericSums::Refusal::None; }
  // The running sums of SUM / AVG (meaningful while not stopped).
  const NumericSums& sums() const { return sums_; }

  // The aggregate's value: COUNT an Int; SUM NULL without values, an Int
  // when only Ints were met and the sum fits in 64 bits (else Schema "SUM
  // overflowed i64"), otherwise a Decimal; AVG NULL or a Decimal; MIN / MAX
  // the candidate or NULL. The value SUM / AVG refused gives its error.
  // A copied candidate is moved out.
  Result<Value> finish();

 private:
  const Value* candidate() const {
    if (hold_ == Hold::Borrow) return borrowed_;
    return value_.is_null() ? nullptr : &value_;
  }

  NumericSums sums_;           // SUM / AVG; count also serves COUNT
  Value value_;                // MIN / MAX copied candidate; SUM / AVG the value that was not numeric
  const Value* borrowed_ = nullptr;  // MIN / MAX referenced candidate
  query::AggFunc func_;
  Hold hold_;
  NumericSums::Refusal refused_ = NumericSums::Refusal::None;
};

}  // namespace qo::db
