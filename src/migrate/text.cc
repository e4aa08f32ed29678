/*
 * Decodes UTF-8 one character at a time and classifies characters with ICU, falling back to plain
 * ASCII checks below 0x80. trim and words walk text through decode_at, so a malformed byte becomes
 * U+FFFD of length 1 and stops trimming or joins a word. quoted_end scans bytes only.
 */
#include "migrate/text.h"

#include <unicode/uchar.h>

namespace qo::migrate::text {

namespace {

// The start of the character that ends at `end` (end > 0).
std::size_t char_start_before(std::string_view s, std::size_t end) {
  std::size_t i = end - 1;
  while (i > 0 && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

Char decode_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  // A lone continuation byte (0x80–0xBF) gets length 0 and so decodes as U+FFFD of one byte.
  std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) return {0xFFFD, 1};
  // The mask keeps the lead byte's payload bits: for "é" (C3 A9), len 2 gives 0x1F, so 0xC3 & 0x1F
  // = 3, and (3 << 6) | 0x29 = 0xE9.
  auto c = static_cast<char32_t>(b0 & (0x7Fu >> len));
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    c = (c << 6) | static_cast<char32_t>(b & 0x3Fu);
  }
  return {c, len};
}

bool is_white(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0;
}

bool is_name_char(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }
  const auto uc = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(uc, UCHAR_ALPHABETIC)) return true;
  const auto cat = u_charType(uc);
  return cat == U_DECIMAL_DIGIT_NUMBER || cat == U_LETTER_NUMBER || cat == U_OTHER_NUMBER;
}

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const Char ch = decode_at(s, begin);
    if (!is_white(ch.c)) break;
    begin += ch.len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    const std::size_t start = char_start_before(s, end);
    const Char ch = decode_at(s, start);
    // When the character decoded from start does not end exactly at end, the last bytes are
    // malformed and count as non-white, so trimming stops.
    if (start + ch.len != end || !is_white(ch.c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < s.size();) {
    const Char ch = decode_at(s, i);
    if (is_white(ch.c)) {
      if (in_word) out.push_back(s.substr(start, i - start));
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      start = i;
    }
    i += ch.len;
  }
  if (in_word) out.push_back(s.substr(start));
  return out;
}

std::size_t quoted_end(std::string_view s, std::size_t open) {
  const char close = s[open] == '[' ? ']' : s[open];
  const bool doubling = close != ']';
  std::size_t i = open + 1;
  while (true) {
    i = s.find(close, i);
    if (i == std::string_view::npos) return i;
    // In 'it''s', the ' after "it" is followed by another ', so both are skipped and the search
    // goes on.
    if (doubling && i + 1 < s.size() && s[i + 1] == close) {
      i += 2;
      continue;
    }
    return i + 1;
  }
}

}  // namespace qo::migrate::text
