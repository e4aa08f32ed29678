/*
 * Implements Value's checked accessors, its structural order and its display and debug texts.
 * order compares variant indexes first and payloads only on a tie, and compare extends that to
 * sequences. Texts and blobs share one unsigned byte comparison. Display text goes through
 * append_display, where decimals print as a whole part, a point and exactly six fractional digits.
 * Debug text escapes quotes, backslashes and control characters, and uses ICU character categories
 * to escape invisible or combining characters; each invalid UTF-8 byte becomes a hex escape.
 */
#include "core/value.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstring>

#include "core/fault.h"

namespace qo {

namespace {

// Lexicographic order of unsigned bytes: memcmp over the common prefix decides, and on a tie the
// shorter input comes first, so "ab" < "abc". The n != 0 guard keeps memcmp away from the data
// pointer of an empty string or vector, which may be null.
std::strong_ordering bytes_order(const std::uint8_t* a, std::size_t na, const std::uint8_t* b,
                                 std::size_t nb) {
  std::size_t n = std::min(na, nb);
  if (n != 0) {
    int c = std::memcmp(a, b, n);
    if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return na <=> nb;
}

const std::uint8_t* u8(const std::string& s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

}  // namespace

std::int64_t Value::as_int() const {
  if (auto* p = if_int()) return *p;
  throw Fault("Value::as_int on " + debug());
}
i128 Value::as_decimal() const {
  if (auto* p = if_decimal()) return *p;
  throw Fault("Value::as_decimal on " + debug());
}
const std::string& Value::as_text() const {
  if (auto* p = if_text()) return *p;
  throw Fault("Value::as_text on " + debug());
}
const Bytes& Value::as_blob() const {
  if (auto* p = if_blob()) return *p;
  throw Fault("Value::as_blob on " + debug());
}

std::strong_ordering Value::order(const Value& a, const Value& b) {
  std::size_t ia = a.payload_.index();
  std::size_t ib = b.payload_.index();
  // Different kinds order by variant index whatever their numbers, so Int 5 sorts before Decimal
  // 1000000 (the number 1), and every Null sorts before both.
  if (ia != ib) return ia <=> ib;
  switch (a.kind()) {
    case Kind::Null:
      return std::strong_ordering::equal;
    case Kind::Int:
      return *a.if_int() <=> *b.if_int();
    case Kind::Decimal: {
      i128 x = *a.if_decimal();
      i128 y = *b.if_decimal();
      return x < y ? std::strong_ordering::less
                   : (y < x ? std::strong_ordering::greater : std::strong_ordering::equal);
    }
    case Kind::Text: {
      const std::string& x = *a.if_text();
      const std::string& y = *b.if_text();
      return bytes_order(u8(x), x.size(), u8(y), y.size());
    }
    case Kind::Blob: {
      const Bytes& x = *a.if_blob();
      const Bytes& y = *b.if_blob();
      return bytes_order(x.data(), x.size(), y.data(), y.size());
    }
  }
  // Reached only if kind() yields none of the five enumerators; it gives every path a return.
  return std::strong_ordering::equal;
}

std::strong_ordering Value::compare(std::span<const Value> a, std::span<const Value> b) {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    auto c = order(a[i], b[i]);
    // The first unequal element decides; a common prefix leaves the order to the lengths, so (1)
    // sorts before (1, 2).
    if (c != 0) return c;
  }
  return a.size() <=> b.size();
}

void append_decimal(std::string& out, i128 d) {
  // The magnitude is taken in unsigned arithmetic, so the most negative i128 negates without
  // overflow. Example: -1500001 gives mag 1500001, whole part 1 and fraction 500001, printed as
  // -1.500001.
  u128 mag = d < 0 ? static_cast<u128>(0) - static_cast<u128>(d) : static_cast<u128>(d);
  if (d < 0) out.push_back('-');
  out += u128_to_string(mag / kDecimalScale);
  out.push_back('.');
  auto frac = static_cast<unsigned>(mag % kDecimalScale);
  char buf[6];
  // Fills the six fractional digits right to left with zero padding, so fraction 5 prints as
  // 000005.
  for (int i = 5; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  out.append(buf, 6);
}

std::string decimal_to_string(i128 d) {
  std::string s;
  append_decimal(s, d);
  return s;
}

void Value::append_display(std::string& out) const {
  switch (kind()) {
    case Kind::Null:
      out += "NULL";
      break;
    case Kind::Int:
      out += std::to_string(*if_int());
      break;
    case Kind::Decimal:
      append_decimal(out, *if_decimal());
      break;
    case Kind::Text:
      out += *if_text();
      break;
    case Kind::Blob:
      out += "<blob ";
      out += std::to_string(if_blob()->size());
      out += " bytes>";
      break;
  }
}

std::string Value::display() const {
  std::string s;
  append_display(s);
  return s;
}

namespace {

// Characters that a debug text writes as \u{hex}: control and other
// non-printable characters (unassigned, format, separators other than the
// plain space, private use, surrogates) and combining marks.
bool needs_unicode_escape(UChar32 c) {
  // The plain space is also a U_SPACE_SEPARATOR, but it is written as itself; every other space
  // separator is escaped.
  if (c == ' ') return false;
  auto cat = static_cast<UCharCategory>(u_charType(c));
  switch (cat) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_UNASSIGNED:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return true;
    default:
      break;
  }
  // Besides the listed categories, characters with the Grapheme_Extend property, such as combining
  // marks, are escaped too.
  return u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) != 0;
}

void append_hex_escape(std::string& out, std::uint32_t c) {
  static const char* digits = "0123456789abcdef";
  char buf[8];
  int n = 0;
  do {
    buf[n++] = digits[c & 0xF];
    c >>= 4;
  } while (c != 0);
  out += "\\u{";
  while (n > 0) out.push_back(buf[--n]);
  out.push_back('}');
}

}  // namespace

void append_debug_str(std::string& out, std::string_view s) {
  out.push_back('"');
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  // The length and index are int32 because ICU's U8_NEXT works on int32_t offsets.
  auto len = static_cast<std::int32_t>(s.size());
  std::int32_t i = 0;
  while (i < len) {
    std::int32_t start = i;
    UChar32 c;
    // U8_NEXT advances i past one code point, or past an ill-formed sequence, and sets c negative
    // in the latter case.
    U8_NEXT(p, i, len, c);
    if (c < 0) {  // not valid UTF-8: show the byte escaped
      append_hex_escape(out, p[start]);
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        // ASCII controls (below 0x20, and DEL) are escaped directly; above ASCII the ICU category
        // test decides. A kept character is copied as its original bytes from start to i.
        if (c < 0x80 ? (c < 0x20 || c == 0x7F) : needs_unicode_escape(c)) {
          append_hex_escape(out, static_cast<std::uint32_t>(c));
        } else {
          out.append(s.data() + start, static_cast<std::size_t>(i - start));
        }
    }
  }
  out.push_back('"');
}

std::string Value::debug() const {
  std::string out;
  switch (kind()) {
    case Kind::Null:
      out = "Null";
      break;
    case Kind::Int:
      out = "Int(" + std::to_string(*if_int()) + ")";
      break;
    case Kind::Decimal:
      out = "Decimal(" + i128_to_string(*if_decimal()) + ")";
      break;
    case Kind::Text:
      out = "Text(";
      append_debug_str(out, *if_text());
      out.push_back(')');
      break;
    case Kind::Blob: {
      out = "Blob([";
      bool first = true;
      // Bytes are listed as unsigned decimal numbers separated by commas; an empty blob gives
      // Blob([]).
      for (std::uint8_t b : *if_blob()) {
        if (!first) out += ", ";
        first = false;
        out += std::to_string(b);
      }
      out += "])";
      break;
    }
  }
  return out;
}

}  // namespace qo
