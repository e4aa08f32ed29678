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
#include <vector>

#include "core/result.h"
#include "core/value.h"
#include "json/json.h"

namespace qo::ffi {

// One array element as a parameter; the error text carries no name.
Result<Value, std::string> json_to_value(json::Value element);

// The whole parameter text; `name` prefixes every error
// ("<name>: invalid params JSON: ...", "<name>: params must be a JSON array",
// "<name>: <element error>").
Result<std::vector<Value>, std::string> json_params_to_values(std::string_view name, std::string_view text);

}  // namespace qo::ffi
