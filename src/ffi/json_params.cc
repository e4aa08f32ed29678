#include "ffi/json_params.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "core/int128.h"

namespace qo::ffi {

namespace {

constexpr const char* kI64Range = "integer parameter exceeds the i64 range";
constexpr const char* kNumericRange = "numeric parameter out of range";
constexpr const char* kNested = "array and object parameters are not supported";

TextOr<Value> number_to_value(const json::Number& n) {
  switch (n.kind) {
    case json::Number::Kind::U64:
      if (n.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return TextOr<Value>::error(kI64Range);
      }
      return Value::integer(static_cast<std::int64_t>(n.u));
    case json::Number::Kind::I64:
      return Value::integer(n.i);
    case json::Number::Kind::F64: {
      const double y = n.f * 1000000.0;
      // 1.7e38 is below 2^127, so every accepted count fits a signed 128-bit integer.
      if (!std::isfinite(y) || std::fabs(y) >= 1.7e38) return TextOr<Value>::error(kNumericRange);
      // std::round rounds halves away from zero.
      return Value::decimal(static_cast<i128>(std::round(y)));
    }
  }
  return TextOr<Value>::error(kNumericRange);
}

}  // namespace

TextOr<Value> json_to_value(json::Value element) {
  switch (element.type()) {
    case json::Value::Type::Null:
      return Value::null();
    case json::Value::Type::Bool:
      return Value::integer(*element.if_bool() ? 1 : 0);
    case json::Value::Type::Number:
      return number_to_value(*element.if_number());
    case json::Value::Type::String:
      return Value::text(*element.if_string());
    case json::Value::Type::Array:
    case json::Value::Type::Object:
      break;
  }
  return TextOr<Value>::error(kNested);
}

TextOr<std::vector<Value>> json_params_to_values(std::string_view name, std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed.ok()) {
    return TextOr<std::vector<Value>>::error(std::string(name) + ": invalid params JSON: " +
                                             parsed.error().to_string());
  }
  json::Value::Array* elements = parsed.value().if_array();
  if (elements == nullptr) {
    return TextOr<std::vector<Value>>::error(std::string(name) + ": params must be a JSON array");
  }
  std::vector<Value> values;
  values.reserve(elements->size());
  for (json::Value& e : *elements) {
    auto v = json_to_value(std::move(e));
    if (!v.ok()) return TextOr<std::vector<Value>>::error(std::string(name) + ": " + v.error());
    values.push_back(std::move(v).value());
  }
  return values;
}

}  // namespace qo::ffi
