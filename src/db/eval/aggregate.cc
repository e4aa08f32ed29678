// Aggregates: the results of the accumulators. See aggregate.h for the
// invariants; step() lives in the header, as it runs once per value.
#include "db/eval/aggregate.h"

#include <limits>
#include <string>
#include <utility>

namespace qo::db {

namespace {

// Rounds the magnitude of total / n half away from zero, then restores the
// sign: q = |total| div n, r = |total| mod n, q + 1 when 2r >= n.
Value rounded_average(i128 total, u128 n) {
  const u128 mag = total < 0 ? static_cast<u128>(0) - static_cast<u128>(total) : static_cast<u128>(total);
  u128 q = mag / n;
  const u128 r = mag % n;
  if (r >= n - r) ++q;
  return Value::decimal(total < 0 ? static_cast<i128>(static_cast<u128>(0) - q) : static_cast<i128>(q));
}

}  // namespace

QoError sum_refusal_error(std::string_view name, NumericSums::Refusal why, const Value& v) {
  if (why == NumericSums::Refusal::Overflowed) return QoError::schema(std::string(name) + " overflowed");
  return QoError::schema(std::string(name) + " requires numeric values, found " + v.debug());
}

Result<i128> combine_mantissa(const NumericSums& sums) {
  i128 scaled = 0;
  i128 total = 0;
  if (__builtin_mul_overflow(sums.int_sum, static_cast<i128>(kDecimalScale), &scaled) ||
      __builtin_add_overflow(scaled, sums.decimal_sum, &total)) {
    return QoError::schema("numeric aggregate overflowed");
  }
  return total;
}

Result<Value> Accumulator::finish() {
  switch (func_) {
    case query::AggFunc::Count:
      return Value::integer(static_cast<std::int64_t>(sums_.count));
    case query::AggFunc::Min:
    case query::AggFunc::Max:
      if (hold_ == Hold::Borrow) return borrowed_ == nullptr ? Value::null() : *borrowed_;
      return std::move(value_);
    case query::AggFunc::Sum:
    case query::AggFunc::Avg:
      break;
  }
  const bool avg = func_ == query::AggFunc::Avg;
  if (refused_ != NumericSums::Refusal::None) return sum_refusal_error(avg ? "AVG" : "SUM", refused_, value_);
  if (sums_.count == 0) return Value::null();
  if (avg) {
    QO_ASSIGN(const i128 total, combine_mantissa(sums_));
    return rounded_average(total, sums_.count);
  }
  if (sums_.saw_decimal) {
    QO_ASSIGN(const i128 total, combine_mantissa(sums_));
    return Value::decimal(total);
  }
  if (sums_.int_sum < std::numeric_limits<std::int64_t>::min() ||
      sums_.int_sum > std::numeric_limits<std::int64_t>::max()) {
    return QoError::schema("SUM overflowed i64");
  }
  return Value::integer(static_cast<std::int64_t>(sums_.int_sum));
}

}  // namespace qo::db
