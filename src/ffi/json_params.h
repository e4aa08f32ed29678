// Parameter JSON: the `?` values of qo_query_params and qo_stmt_execute
// arrive as one JSON array, converted element by element into Values.
// Errors are plain texts (not QoErrors), already prefixed with the calling
// function's name, and are stored as the last error as they are.
//
// Number model: an integer without fraction or exponent in 0..2^64-1 is
// unsigned, a negative one in the i64 range signed, every other number
// (-0 included) a double. Doubles become decimals: the millionth count is
// x * 1e6 rounded to the nearest integer, halves away from zero, and must
// be finite with magnitude below 1.7e38.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/value.h"
#include "json/json.h"

namespace qo::ffi {

// A T, or the plain text of a parameter error.
template <class T>
class [[nodiscard]] TextOr {
 public:
  TextOr(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(implicit)
  static TextOr error(std::string text) { return TextOr(std::in_place_index<1>, std::move(text)); }
  bool ok() const { return v_.index() == 0; }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const std::string& error() const { return std::get<1>(v_); }

 private:
  template <std::size_t I, class U>
  TextOr(std::in_place_index_t<I> i, U&& u) : v_(i, std::forward<U>(u)) {}
  std::variant<T, std::string> v_;
};

// One array element as a parameter; the error text carries no name.
TextOr<Value> json_to_value(json::Value element);

// The whole parameter text; `name` prefixes every error
// ("<name>: invalid params JSON: ...", "<name>: params must be a JSON array",
// "<name>: <element error>").
TextOr<std::vector<Value>> json_params_to_values(std::string_view name, std::string_view text);

}  // namespace qo::ffi
