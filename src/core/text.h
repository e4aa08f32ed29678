// Byte-level text helpers that every layer shares: UTF-8 encoding of one
// scalar value and ASCII upper-casing. Unicode properties and full case
// mapping live with ICU (db/eval/scalar_eval.cc, engine/query/lexer.cc), never
// here.
#pragma once

#include <string>
#include <string_view>

namespace qo {

// Appends the UTF-8 encoding of `c` (one to four bytes; the caller passes a
// scalar value, never a surrogate or a value above U+10FFFF).
void append_utf8(std::string& out, char32_t c);

// Copy of `s` with its ASCII letters turned to upper case; every other byte
// is kept.
std::string ascii_upper(std::string_view s);

}  // namespace qo
