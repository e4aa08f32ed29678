// Text walking shared by the dump cutter and the importer: UTF-8 decoding
// that never fails (a stray byte counts as one character that is neither
// white space nor a word character), Unicode white space and word
// characters, trimming, words and the extent of a quoted run.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace qo::migrate::text {

struct Char {
  char32_t c;
  std::size_t len;
};

// The character at byte i (i < s.size()); a malformed sequence is U+FFFD of length 1.
Char decode_at(std::string_view s, std::size_t i);

bool is_white(char32_t c);

// Letters and digits in the Unicode sense (Alphabetic, or a Number category), or "_".
bool is_name_char(char32_t c);

// s without Unicode white space at either end.
std::string_view trim(std::string_view s);

// The white-space-separated words of s.
std::vector<std::string_view> words(std::string_view s);

// One past the character that closes the quoted run opened at s[open] by
// ', ", ` or [, or npos when s ends first. In the first three a doubled
// closing character stays inside; the first ] ends a bracketed name.
std::size_t quoted_end(std::string_view s, std::size_t open);

inline bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace qo::migrate::text
