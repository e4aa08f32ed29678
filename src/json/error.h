// json::Error: the one error of the JSON reader, a message plus the line and
// column where it was detected.
//
// Position rules (every error carries a position; to_string() always appends
// it as " at line L column C"):
//   - L counts lines from 1; a line ends after each '\n'.
//   - C is the number of characters (UTF-8 scalar values) consumed on line L
//     when the error is raised. A character that the reader looked at and
//     refused (an unexpected character) counts as consumed, so such an error
//     names that character's own 1-based column: "x" gives "expected value at
//     line 1 column 1".
//   - At the end of the text nothing more can be consumed: "[1,\n" gives
//     "EOF while parsing a value at line 2 column 0".
//   - Errors about a whole value (invalid type or value, unknown variant,
//     invalid length, missing field) are raised after the value was consumed,
//     so they name the value's last character; a found array or object is not
//     consumed (the position is the character before its bracket).
#pragma once

#include <cstdint>
#include <string>

namespace qo::json {

struct Error {
  std::string message;  // e.g. "expected value", "duplicate field `negated`"
  std::uint32_t line = 0;
  std::uint32_t column = 0;

  // "<message> at line L column C".
  std::string to_string() const;

  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace qo::json
