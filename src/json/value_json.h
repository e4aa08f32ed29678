// The JSON forms of qo::Value:
//   - the tagged form stored in manifests (write_value / read_value):
//     "Null", {"Int":-7}, {"Decimal":1500000} (raw millionth count, up to 39
//     digits), {"Text":"..."}, {"Blob":[1,2,255]}; in pretty output the
//     one-key object spans three lines and a non-empty blob puts one number
//     per line; an empty blob stays "[]".
//   - the result-cell form (value_to_json / write_cell): null, the integer,
//     the decimal's display text as a string, the text, an array of bytes.
//
// Reading accepts "Null", {"Null":null}, {"Int":<i64>}, {"Decimal":<i128 plain
// integer>}, {"Text":<string>}, {"Blob":[<u8>...]}; every other input is an
// error of the reader (error.h), e.g. bare "Int" gives "invalid type: unit
// variant, expected newtype variant", {"Decimal":1.5} "expected value",
// {"Blob":[256]} "invalid value: integer `256`, expected u8", a second key
// "expected value", an unknown name "unknown variant `X`, expected one of
// `Null`, `Int`, `Decimal`, `Text`, `Blob`".
#pragma once

#include <string>
#include <string_view>

#include "core/value.h"
#include "json/json.h"
#include "json/reader.h"
#include "json/writer.h"

namespace qo::json {

// Tagged form.
void write_value(Writer& w, const qo::Value& v);
bool read_value(Reader& r, qo::Value& out);
// One whole text holding one tagged value.
Result<qo::Value, Error> value_from_json(std::string_view text);
std::string value_to_json_text(const qo::Value& v, Style style = Style::Compact);

// Result-cell form.
json::Value value_to_json(const qo::Value& v);
void write_cell(Writer& w, const qo::Value& v);

}  // namespace qo::json
