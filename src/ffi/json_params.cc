/*
 * Turns the parameter JSON text into a vector of Values. scalar_params reads the text once with
 * the pull reader, without building a tree, and gives up on anything outside the common case of an
 * array of convertible scalars. json_params_to_values then parses again through json::parse and
 * converts element by element with json_to_value, so that every reported error comes from the tree
 * path, prefixed with the caller's name. Both paths share number_to_value, so a number converts
 * the same way on either.
 */
#include "ffi/json_params.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "core/int128.h"
#include "json/reader.h"

namespace qo::ffi {

namespace {

constexpr const char* kI64Range = "integer parameter exceeds the i64 range";
constexpr const char* kNumericRange = "numeric parameter out of range";
constexpr const char* kNested = "array and object parameters are not supported";

// Only U64 values above the i64 maximum fail: 9223372036854775808 gives kI64Range. I64 reaches
// this only for negatives, since the reader stores non-negative integers as U64.
Result<Value, std::string> number_to_value(const json::Number& n) {
  switch (n.kind) {
    case json::Number::Kind::U64:
      if (n.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::string(kI64Range);
      }
      return Value::integer(static_cast<std::int64_t>(n.u));
    case json::Number::Kind::I64:
      return Value::integer(n.i);
    case json::Number::Kind::F64: {
      // Doubles become decimal counts. With the header's scale of a million, 1.25 gives 1250000.
      const double y = n.f * static_cast<double>(kDecimalScale);
      // 1.7e38 is below 2^127, so every accepted count fits a signed 128-bit integer.
      if (!std::isfinite(y) || std::fabs(y) >= 1.7e38) return std::string(kNumericRange);
      // std::round rounds halves away from zero.
      return Value::decimal(static_cast<i128>(std::round(y)));
    }
  }
  // Reached only when kind holds a value outside the enum; the switch returns for each named kind.
  return std::string(kNumericRange);
}

}  // namespace

// A bool becomes integer 1 or 0. A number converts through number_to_value. Arrays and objects
// fail with kNested, which carries no name; the caller adds it.
Result<Value, std::string> json_to_value(json::Value element) {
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
  return std::string(kNested);
}

namespace {

// The common case read straight from the text: an array of scalars that all
// convert. Anything else (a syntax error, a nested array or object, an
// element that does not convert) gives nullopt, and the caller converts
// through the value tree, whose errors are the ones to report.
std::optional<std::vector<Value>> scalar_params(std::string_view text) {
  json::Reader r(text);
  // A top level that is not an array is left to the tree path, which reports "params must be a
  // JSON array".
  if (r.peek() != json::Peek::Array || !r.begin_array()) return std::nullopt;
  std::vector<Value> values;
  values.reserve(4);
  // next_element returns false on a syntax error and sets more to false at the closing bracket;
  // either case ends the loop.
  for (bool more; r.next_element(more) && more;) {
    switch (r.peek()) {
      case json::Peek::Null:
        if (!r.read_null()) return std::nullopt;
        values.push_back(Value::null());
        break;
      case json::Peek::Bool: {
        bool b = false;
        if (!r.read_bool(b)) return std::nullopt;
        values.push_back(Value::integer(b ? 1 : 0));
        break;
      }
      case json::Peek::Number: {
        json::Number n;
        if (!r.read_number(n)) return std::nullopt;
        auto v = number_to_value(n);
        // The conversion error is dropped here; the tree path meets the same element and reports
        // it.
        if (!v.ok()) return std::nullopt;
        values.push_back(std::move(v).value());
        break;
      }
      case json::Peek::String: {
        std::string str;
        if (!r.read_string(str)) return std::nullopt;
        values.push_back(Value::text(std::move(str)));
        break;
      }
      default:
        return std::nullopt;
    }
  }
  // failed() catches the errors that ended the loop early, such as "[1" or "[1,]". finish rejects
  // anything after the closing bracket.
  if (r.failed() || !r.finish()) return std::nullopt;
  return values;
}

}  // namespace

Result<std::vector<Value>, std::string> json_params_to_values(std::string_view name, std::string_view text) {
  // In the common case the text is read only once.
  if (std::optional<std::vector<Value>> values = scalar_params(text)) return std::move(*values);
  auto parsed = json::parse(text);
  if (!parsed.ok()) {
    return std::string(name) + ": invalid params JSON: " + parsed.error().to_string();
  }
  json::Value::Array* elements = parsed.value().if_array();
  if (elements == nullptr) {
    return std::string(name) + ": params must be a JSON array";
  }
  std::vector<Value> values;
  values.reserve(elements->size());
  for (json::Value& e : *elements) {
    auto v = json_to_value(std::move(e));
    // Conversion stops at the first element that fails, and no values are returned.
    if (!v.ok()) return std::string(name) + ": " + v.error();
    values.push_back(std::move(v).value());
  }
  return values;
}

}  // namespace qo::ffi
