// The pull reader: tokens, strings, numbers, nesting, records and unions.
// Every byte read is bounds-checked against text_; errors are recorded once
// (fail_at) with the position rules of error.h.
#include "json/reader.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>

#include "core/fault.h"
#include "core/text.h"
#include "core/value.h"
#include "json/writer.h"

namespace qo::json {

namespace {

// The four whitespace bytes JSON allows.
bool is_ws(unsigned char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

int hex_val(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the valid UTF-8 sequence that starts with lead byte s[0] (>= 0x80)
// within s[0..n), or 0 when it is invalid (bad lead, truncated, overlong,
// surrogate, above U+10FFFF).
std::size_t utf8_seq_len(const unsigned char* s, std::size_t n) {
  // C0 and C1 are excluded because they only start overlong two-byte forms. The second-byte limits
  // below reject overlong three- and four-byte forms, UTF-16 surrogates and code points past
  // U+10FFFF; for example ED A0 80 (U+D800) gives 0.
  unsigned char c = s[0];
  // The bounds check makes a sequence cut off by the end of the text invalid, not an out-of-range
  // read.
  auto cont = [&](std::size_t i) { return i < n && (s[i] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && s[1] < 0xA0) return 0;   // overlong
    if (c == 0xED && s[1] >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && s[1] < 0x90) return 0;   // overlong
    if (c == 0xF4 && s[1] >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  // Stray continuation bytes 80..BF, C0, C1 and F5..FF.
  return 0;
}

// Integers print exactly; doubles use append_f64, the same text the writer produces.
std::string number_text(const Number& n) {
  switch (n.kind) {
    case Number::Kind::U64: return std::to_string(n.u);
    case Number::Kind::I64: return std::to_string(n.i);
    case Number::Kind::F64: break;
  }
  std::string s;
  append_f64(s, n.f);
  return s;
}

// Used in error texts, e.g. "integer `300`" or "floating point `1.5`".
std::string describe_number(const Number& n) {
  if (n.kind == Number::Kind::F64) return "floating point `" + number_text(n) + "`";
  return "integer `" + number_text(n) + "`";
}

// E.g. "invalid value: integer `300`, expected u8" when the caller's expecting text is "u8".
std::string invalid_value(const Number& n, std::string_view expecting) {
  std::string m = "invalid value: ";
  m += describe_number(n);
  m += ", expected ";
  m += expecting;
  return m;
}

const char* form_text(VariantForm f) {
  switch (f) {
    case VariantForm::Unit: return "unit variant";
    case VariantForm::Newtype: return "newtype variant";
    case VariantForm::Tuple: return "tuple variant";
    case VariantForm::Struct: return "struct variant";
  }
  return "unit variant";
}

// One variant gives "expected `a`", two give "expected `a` or `b`", and more give "expected one of
// `a`, `b`, `c`".
std::string unknown_variant(std::string_view name, std::span<const Variant> variants) {
  std::string m = "unknown variant `";
  m += name;
  m += "`, ";
  if (variants.empty()) {
    m += "there are no variants";
    return m;
  }
  m += "expected ";
  if (variants.size() == 1) {
    m += "`" + std::string(variants[0].name) + "`";
  } else if (variants.size() == 2) {
    m += "`" + std::string(variants[0].name) + "` or `" + std::string(variants[1].name) + "`";
  } else {
    m += "one of ";
    for (std::size_t i = 0; i < variants.size(); ++i) {
      if (i) m += ", ";
      m += "`";
      m += variants[i].name;
      m += "`";
    }
  }
  return m;
}

// Flags (high bit of each byte) the bytes of v that are '"', '\\', a control
// or non-ASCII. Carry-free, so every flag is exact.
inline std::uint64_t special_flags(std::uint64_t v) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  // x ^ (repeated character) turns each matching byte into zero; zero_bytes then sets the high bit
  // of each zero byte. No carry crosses a byte because only the low seven bits are added.
  auto zero_bytes = [](std::uint64_t x) { return ~(((x & kLow7) + kLow7) | x); };
  // Adding 0x60 to a byte's low seven bits reaches 0x80 only when the byte is 0x20 or more, so the
  // high bit stays clear exactly for control bytes, which the complement then flags. OR-ing v
  // flags bytes that already have the high bit set, the non-ASCII ones.
  std::uint64_t below_20 = ~(((v & kLow7) + kOnes * (0x80 - 0x20)) | v);
  return (zero_bytes(v ^ (kOnes * '"')) | zero_bytes(v ^ (kOnes * '\\')) | below_20 | v) & kHighs;
}

// Index of the first byte at or after i that is '"', '\\', a control or
// non-ASCII, or n; eight bytes at a time.
std::size_t plain_ascii_end(const unsigned char* s, std::size_t i, std::size_t n) {
  // Little-endian only: the lowest set flag then belongs to the earliest byte in the text, and
  // countr_zero >> 3 turns its bit index into a byte offset (a flag in byte 2 is bit 23, and 23 >>
  // 3 is 2).
  if constexpr (std::endian::native == std::endian::little) {
    while (n - i >= 8) {
      std::uint64_t v;
      std::memcpy(&v, s + i, 8);
      std::uint64_t mask = special_flags(v);
      if (mask != 0) return i + static_cast<std::size_t>(std::countr_zero(mask) >> 3);
      i += 8;
    }
    // A tail shorter than eight bytes: read the text's last eight bytes and
    // shift out the flags of the bytes before i.
    std::size_t rest = n - i;
    // Example: n = 10, i = 8, rest = 2. The load covers bytes 2..9, and shifting right by 48 bits
    // drops the flags of bytes 2..7, leaving bytes 8 and 9 at offsets 0 and 1. Requiring n >= 8
    // keeps the load inside the text.
    if (rest != 0 && n >= 8) {
      std::uint64_t v;
      std::memcpy(&v, s + n - 8, 8);
      std::uint64_t mask = special_flags(v) >> (8 * (8 - rest));
      return mask != 0 ? i + static_cast<std::size_t>(std::countr_zero(mask) >> 3) : n;
    }
  }
  // Big-endian targets, texts shorter than eight bytes and the bytes the word loop did not cover
  // end here, one byte at a time.
  while (i < n) {
    unsigned char c = s[i];
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
    ++i;
  }
  return i;
}

// Fixed-size set of field indexes for read_record.
constexpr std::size_t kMaxFields = 256;

}  // namespace

// Kinds must match. F64 compares the bits, so 0.0 and -0.0 differ while the same NaN bit pattern
// equals itself.
bool operator==(const Number& a, const Number& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Number::Kind::U64: return a.u == b.u;
    case Number::Kind::I64: return a.i == b.i;
    case Number::Kind::F64:
      return std::bit_cast<std::uint64_t>(a.f) == std::bit_cast<std::uint64_t>(b.f);
  }
  return false;
}

std::string Error::to_string() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// remaining_depth_ counts down as containers open; see open_level.
Reader::Reader(std::string_view text, std::uint32_t depth_limit)
    : text_(text), depth_limit_(depth_limit), remaining_depth_(depth_limit) {}

// ---------------------------------------------------------------------------
// errors

bool Reader::fail_at(std::size_t end, std::string message) {
  // The first error wins; later failures return false without replacing it.
  if (failed_) return false;
  failed_ = true;
  if (end > text_.size()) end = text_.size();
  std::uint32_t line = 1;
  std::uint32_t column = 0;
  for (std::size_t i = 0; i < end; ++i) {
    unsigned char c = static_cast<unsigned char>(text_[i]);
    if (c == '\n') {
      ++line;
      column = 0;
    } else if ((c & 0xC0) != 0x80) {
      // Counting only non-continuation bytes makes the column count characters, not bytes.
      ++column;  // UTF-8 continuation bytes belong to the character before
    }
  }
  error_ = Error{std::move(message), line, column};
  return false;
}

// pos_ is the number of bytes consumed, so the error names the last consumed character.
bool Reader::fail(std::string message) { return fail_at(pos_, std::move(message)); }

// Counts the character at pos_ as consumed, so "x" reports column 1. At the end of the text there
// is nothing to add.
bool Reader::fail_peek(std::string message) {
  return fail_at(pos_ < text_.size() ? pos_ + 1 : pos_, std::move(message));
}

bool Reader::fail_invalid_length(std::size_t n, std::string_view expecting) {
  std::string m = "invalid length " + std::to_string(n) + ", expected ";
  m += expecting;
  return fail(std::move(m));
}

// A found scalar is consumed in order to name it, so the error points at its last character. For
// '[' or '{' nothing is consumed, matching the rules in error.h.
bool Reader::fail_invalid_type(std::string_view expecting) {
  if (failed_) return false;
  unsigned char c;
  if (!skip_ws_peek(c)) return fail_eof_value();
  std::string found;
  switch (c) {
    case 'n':
      ++pos_;
      // A malformed literal such as "nul" records its own error instead, which stands because the
      // first error wins.
      if (!parse_ident("ull")) return false;
      found = "unit value";
      break;
    case 't':
      ++pos_;
      if (!parse_ident("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      ++pos_;
      if (!parse_ident("alse")) return false;
      found = "boolean `false`";
      break;
    case '"': {
      ++pos_;
      std::string_view s;
      if (!parse_string_raw(s)) return false;
      found = "string ";
      append_debug_str(found, s);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default:
      if (c == '-' || is_digit(c)) {
        Number n;
        if (!parse_number_token(n)) return false;
        found = describe_number(n);
        break;
      }
      // A byte that starts no value is reported as "expected value" at its own column.
      return fail_peek("expected value");
  }
  std::string m = "invalid type: ";
  m += found;
  m += ", expected ";
  m += expecting;
  return fail(std::move(m));
}

// ---------------------------------------------------------------------------
// tokens

bool Reader::skip_ws_peek(unsigned char& c) {
  // At the end of the text pos_ is left at the text's size and false is returned; otherwise pos_
  // stops on the first non-whitespace byte, which is returned in c.
  const std::size_t n = text_.size();
  const char* s = text_.data();
  std::size_t p = pos_;
  while (p < n) {
    c = static_cast<unsigned char>(s[p]);
    // The n - p >= 8 test keeps the eight-byte load inside the text.
    if (c == ' ' && n - p >= 8) {
      // Indentation: skip whole words of blanks.
      std::uint64_t v;
      std::memcpy(&v, s + p, 8);
      if (v == 0x2020202020202020ULL) {
        p += 8;
        continue;
      }
    }
    if (!is_ws(c)) {
      pos_ = p;
      return true;
    }
    ++p;
  }
  pos_ = p;
  return false;
}

// Consumes nothing but whitespace, and checks only the first byte: "nope" peeks as Null and fails
// later, in read_null.
Peek Reader::peek() {
  if (failed_) return Peek::Invalid;
  unsigned char c;
  if (!skip_ws_peek(c)) return Peek::End;
  switch (c) {
    case 'n': return Peek::Null;
    case 't':
    case 'f': return Peek::Bool;
    case '"': return Peek::String;
    case '[': return Peek::Array;
    case '{': return Peek::Object;
    default: return (c == '-' || is_digit(c)) ? Peek::Number : Peek::Invalid;
  }
}

// Example with depth_limit 3: the first bracket leaves 2, the second leaves 1, and a third fails.
// A limit of n allows n - 1 nested containers. On success the bracket is consumed.
bool Reader::open_level() {
  if (remaining_depth_ <= 1) return fail_peek("recursion limit exceeded");
  --remaining_depth_;
  ++pos_;
  return true;
}

// "nul" at the end gives the EOF error; "nulx" consumes the x and fails with "expected ident" at
// its column.
bool Reader::parse_ident(std::string_view rest) {
  for (char want : rest) {
    if (pos_ >= text_.size()) return fail_eof_value();
    char got = text_[pos_++];
    if (got != want) return fail("expected ident");
  }
  return true;
}

bool Reader::parse_number_token(Number& out) {
  // The scan keeps the position in a local (text bytes may alias members)
  // and stores it back before every exit.
  const std::size_t n = text_.size();
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text_.data());
  const std::size_t start = pos_;
  std::size_t p = pos_;
  auto fail_here = [&](std::size_t consumed, const char* message) {
    pos_ = consumed;
    return fail(message);
  };
  bool neg = false;
  // s[p] exists here, since each caller has peeked a '-' or a digit at pos_.
  if (s[p] == '-') {
    neg = true;
    ++p;
  }
  // A lone "-" at the end of the text.
  if (p >= n) return fail_here(p, "invalid number");
  unsigned char c = s[p];
  std::uint64_t mant = 0;
  bool overflow = false;
  if (c == '0') {
    ++p;
    // JSON forbids leading zeros: "01" fails and names the 1.
    if (p < n && is_digit(s[p])) return fail_here(p + 1, "invalid number");
  } else if (is_digit(c)) {
    // Nineteen digits always fit in 64 bits; only longer numbers need the
    // overflow test.
    const std::size_t fast_end = p + std::min<std::size_t>(19, n - p);
    while (p < fast_end && is_digit(c = s[p])) {
      mant = mant * 10 + (c - '0');
      ++p;
    }
    while (p < n && is_digit(c = s[p])) {
      unsigned d = c - '0';
      // mant * 10 + d fits exactly when mant <= (UINT64_MAX - d) / 10. Once this overflows, the
      // remaining digits are still scanned and the number is read as a double.
      if (mant > (UINT64_MAX - d) / 10) overflow = true;
      if (!overflow) mant = mant * 10 + d;
      ++p;
    }
  } else {
    return fail_here(p + 1, "invalid number");
  }
  bool is_float = overflow;
  if (p < n && s[p] == '.') {
    is_float = true;
    ++p;
    // "1." at the end of the text gives the EOF error; "1.x" gives "invalid number" at the x.
    if (p >= n) return fail_here(p, "EOF while parsing a value");
    if (!is_digit(s[p])) return fail_here(p + 1, "invalid number");
    while (p < n && is_digit(s[p])) ++p;
  }
  if (p < n && (s[p] == 'e' || s[p] == 'E')) {
    is_float = true;
    ++p;
    // An exponent may carry one sign; at least one digit must follow it.
    if (p < n && (s[p] == '+' || s[p] == '-')) ++p;
    if (p >= n) return fail_here(p, "EOF while parsing a value");
    if (!is_digit(s[p])) return fail_here(p + 1, "invalid number");
    while (p < n && is_digit(s[p])) ++p;
  }
  pos_ = p;
  if (!is_float) {
    if (!neg) {
      out = Number::from_u64(mant);
      return true;
    }
    // mant may equal 2^63 because -2^63 fits in i64. Negating in unsigned arithmetic avoids signed
    // overflow: "-9223372036854775808" becomes the i64 minimum, while "-9223372036854775809" falls
    // through to a double.
    if (mant != 0 && mant <= (static_cast<std::uint64_t>(1) << 63)) {
      out = Number::from_i64(static_cast<std::int64_t>(0 - mant));
      return true;
    }
    // "-0" becomes the double -0.0, the only kind here that keeps the sign.
    if (mant == 0) {
      out = Number::from_f64(-0.0);
      return true;
    }
  }
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  double d = 0;
  // The whole token is parsed again, sign included, which gives correct rounding for fractions,
  // exponents and integers that overflowed.
  auto r = std::from_chars(first, last, d, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow or underflow: the decimal exponent of the leading significant
    // digit tells which. Underflow reads as zero; overflow is an error.
    // Exponent of the leading significant digit: (integer digits - 1 - index
    // of the first non-zero digit among all mantissa digits) + exponent.
    const char* p = first + (neg ? 1 : 0);
    // index counts mantissa digits on both sides of the point; first_sig is the index of the first
    // non-zero one.
    long long int_digits = 0, index = 0, first_sig = -1;
    bool in_fraction = false;
    for (; p < last && *p != 'e' && *p != 'E'; ++p) {
      if (*p == '.') {
        in_fraction = true;
        continue;
      }
      if (!in_fraction) ++int_digits;
      if (first_sig < 0 && *p != '0') first_sig = index;
      ++index;
    }
    long long e = 0;
    bool exp_neg = false;
    if (p < last) {
      ++p;
      if (p < last && (*p == '+' || *p == '-')) exp_neg = *p++ == '-';
      // The exponent is capped at 1e9 so that a long digit run cannot overflow e.
      for (; p < last; ++p) e = std::min(e * 10 + (*p - '0'), 1000000000LL);
    }
    // "1e-400": 1 - 1 - 0 - 400 = -400 < 0, so the value underflows to a zero of the token's sign.
    // "1e400" gives 400 >= 0 and fails.
    if (first_sig < 0 || int_digits - 1 - first_sig + (exp_neg ? -e : e) < 0) {
      out = Number::from_f64(neg ? -0.0 : 0.0);
      return true;
    }
    // Reported at pos_, after the whole token.
    return fail("number out of range");
  }
  // The scan above accepted only JSON number grammar, which from_chars reads whole; anything else
  // is an internal fault.
  QO_CHECK(r.ec == std::errc() && r.ptr == last);
  out = Number::from_f64(d);
  return true;
}

// Entered with pos_ just past the opening quote. Without escapes, out views text_ directly;
// otherwise it views scratch_, which the next escaped string overwrites, so callers copy out
// before reading another string.
bool Reader::parse_string_raw(std::string_view& out) {
  const std::size_t n = text_.size();
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text_.data());
  const std::size_t start = pos_;
  bool escaped = false;
  // Plain bytes are copied into scratch_ in runs, each when an escape or the closing quote is
  // reached.
  std::size_t run = start;  // start of the plain bytes not yet copied to scratch_
  for (;;) {
    pos_ = plain_ascii_end(s, pos_, n);
    if (pos_ >= n) return fail("EOF while parsing a string");
    unsigned char c = s[pos_];
    if (c == '"') {
      if (!escaped) {
        out = text_.substr(start, pos_ - start);
      } else {
        // The final run is flushed before out is taken from scratch_.
        scratch_.append(text_.data() + run, pos_ - run);
        out = scratch_;
      }
      ++pos_;
      return true;
    }
    // Valid multi-byte characters pass through unchanged; an invalid one fails with its lead byte
    // counted as consumed.
    if (c >= 0x80) {
      std::size_t len = utf8_seq_len(s + pos_, n - pos_);
      if (len == 0) {
        ++pos_;
        return fail("invalid unicode code point");
      }
      pos_ += len;
      continue;
    }
    // A raw control byte inside a string is an error; only its escaped form is allowed.
    if (c < 0x20) {
      ++pos_;
      return fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
    // Backslash escape.
    if (!escaped) {
      // scratch_ is cleared only at a string's first escape, so an unescaped string never touches
      // it.
      escaped = true;
      scratch_.clear();
    }
    // Copies the plain bytes before the backslash, then the decoded escape is appended.
    scratch_.append(text_.data() + run, pos_ - run);
    ++pos_;
    if (pos_ >= n) return fail("EOF while parsing a string");
    char e = text_[pos_++];
    switch (e) {
      case '"': scratch_.push_back('"'); break;
      case '\\': scratch_.push_back('\\'); break;
      case '/': scratch_.push_back('/'); break;
      case 'b': scratch_.push_back('\b'); break;
      case 'f': scratch_.push_back('\f'); break;
      case 'n': scratch_.push_back('\n'); break;
      case 'r': scratch_.push_back('\r'); break;
      case 't': scratch_.push_back('\t'); break;
      case 'u': {
        auto hex4 = [&](std::uint32_t& v) -> bool {
          v = 0;
          for (int k = 0; k < 4; ++k) {
            if (pos_ >= n) return fail("EOF while parsing a string");
            int h = hex_val(s[pos_++]);
            if (h < 0) return fail("invalid escape");
            v = (v << 4) | static_cast<std::uint32_t>(h);
          }
          return true;
        };
        std::uint32_t cp;
        if (!hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ >= n) return fail("EOF while parsing a string");
          if (s[pos_++] != '\\') return fail("unexpected end of hex escape");
          if (pos_ >= n) return fail("EOF while parsing a string");
          if (s[pos_++] != 'u') return fail("unexpected end of hex escape");
          std::uint32_t lo;
          if (!hex4(lo)) return false;
          if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        append_utf8(scratch_, cp);
        break;
      }
      default:
        return fail("invalid escape");
    }
    // The next plain run starts after the escape just decoded.
    run = pos_;
  }
}

// ---------------------------------------------------------------------------
// scalars

bool Reader::read_null(std::string_view expecting) {
  if (failed_) return false;
  unsigned char c;
  if (!skip_ws_peek(c)) return fail_eof_value();
  // A value of another type is consumed to name it in the "invalid type" error.
  if (c != 'n') return fail_invalid_type(expecting);
  ++pos_;
  return parse_ident("ull");
}

bool Reader::read_bool(bool& out, std::string_view expecting) {
  if (failed_) return false;
  unsigned char c;
  if (!skip_ws_peek(c)) return fail_eof_value();
  if (c == 't') {
    ++pos_;
    // out is set before the literal is checked; on failure the reader's failed state is what
    // counts.
    out = true;
    return parse_ident("rue");
  }
  if (c == 'f') {
    ++pos_;
    out = false;
    return parse_ident("alse");
  }
  return fail_invalid_type(expecting);
}

bool Reader::read_number(Number& out, std::string_view expecting) {
  if (failed_) return false;
  unsigned char c;
  if (!skip_ws_peek(c)) return fail_eof_value();
  if (c != '-' && !is_digit(c)) return fail_invalid_type(expecting);
  return parse_number_token(out);
}

// A negative integer fails as an invalid value, a float as an invalid type. With max 255, "300"
// gives "invalid value: integer `300`, ...".
bool Reader::read_u64(std::uint64_t& out, std::uint64_t max, std::string_view expecting) {
  Number num;
  if (!read_number(num, expecting)) return false;
  switch (num.kind) {
    case Number::Kind::U64:
      if (num.u > max) return fail(invalid_value(num, expecting));
      out = num.u;
      return true;
    case Number::Kind::I64:
      return fail(invalid_value(num, expecting));
    case Number::Kind::F64:
      break;
  }
  return fail("invalid type: " + describe_number(num) + ", expected " + std::string(expecting));
}

bool Reader::read_i64(std::int64_t& out, std::int64_t min, std::int64_t max,
                      std::string_view expecting) {
  Number num;
  if (!read_number(num, expecting)) return false;
  switch (num.kind) {
    case Number::Kind::U64:
      // A negative max rejects every U64, and a positive min rejects those below it. U64 values
      // that pass fit in i64 because they are at most max.
      if (max < 0 || num.u > static_cast<std::uint64_t>(max) ||
          (min > 0 && num.u < static_cast<std::uint64_t>(min)))
        return fail(invalid_value(num, expecting));
      out = static_cast<std::int64_t>(num.u);
      return true;
    case Number::Kind::I64:
      if (num.i < min || num.i > max) return fail(invalid_value(num, expecting));
      out = num.i;
      return true;
    case Number::Kind::F64:
      break;
  }
  return fail("invalid type: " + describe_number(num) + ", expected " + std::string(expecting));
}

// Reads an integer token into 128 bits with exact overflow detection. It stops at the first
// non-digit, so a fraction or exponent is left for the next read or finish to reject.
bool Reader::read_i128(i128& out) {
  if (failed_) return false;
  unsigned char c;
  if (!skip_ws_peek(c)) return fail_eof_value();
  const std::size_t n = text_.size();
  bool neg = false;
  if (c == '-') {
    neg = true;
    ++pos_;
  }
  if (pos_ >= n) return fail("invalid number");
  c = static_cast<unsigned char>(text_[pos_]);
  if (c == '0') {
    ++pos_;
    // Leading zeros are rejected, as in parse_number_token.
    if (pos_ < n && is_digit(static_cast<unsigned char>(text_[pos_]))) return fail_peek("invalid number");
    out = 0;
    return true;
  }
  if (!is_digit(c)) {
    ++pos_;
    return fail("invalid number");
  }
  // Magnitude limit: 2^127 - 1, or 2^127 for a negative number. The first 19
  // digits cannot overflow and are gathered in 64 bits.
  const u128 limit = (static_cast<u128>(1) << 127) - (neg ? 0 : 1);
  const u128 limit_div10 = limit / 10;
  const unsigned limit_mod10 = static_cast<unsigned>(limit % 10);
  std::uint64_t small = 0;
  std::size_t digits = 0;
  while (digits < 19 && pos_ < n && is_digit(c = static_cast<unsigned char>(text_[pos_]))) {
    small = small * 10 + (c - '0');
    ++digits;
    ++pos_;
  }
  u128 mag = small;
  bool overflow = false;
  while (pos_ < n && is_digit(c = static_cast<unsigned char>(text_[pos_]))) {
    unsigned d = c - '0';
    // mag * 10 + d stays within limit exactly when mag < limit/10, or mag equals it and d <=
    // limit%10.
    if (mag > limit_div10 || (mag == limit_div10 && d > limit_mod10)) overflow = true;
    if (!overflow) mag = mag * 10 + d;
    ++pos_;
  }
  if (overflow) return fail("number out of range");
  // A magnitude of 2^127 wraps in unsigned negation to the i128 minimum.
  out = neg ? static_cast<i128>(static_cast<u128>(0) - mag) : static_cast<i128>(mag);
  return true;
}

bool Reader::read_string(std::string& out, std::string_view expecting) {
  if (failed_) return false;
  unsigned char c;
  if (!skip_ws_peek(c)) return fail_eof_value();
  if (c != '"') return fail_invalid_type(expecting);
  ++pos_;
  std::string_view s;
  if (!parse_string_raw(s)) return false;
  // Copied because s may view scratch_, which the next escaped string reuses.
  out.assign(s.data(), s.size());
  return true;
}

bool Reader::skip_value() { return skip_value_at_depth(); }

// For callers that have scanned a value themselves: the reader jumps to end, and clearing first_
// makes the next next_element expect a comma.
void Reader::skip_scanned(std::size_t end) {
  QO_CHECK(!failed_ && end >= pos_ && end <= text_.size());
  pos_ = end;
  first_ = false;
}

// Nesting still passes through open_level, so skipping honours the depth limit too.
bool Reader::skip_value_at_depth() {
  if (failed_) return false;
  unsigned char c;
  if (!skip_ws_peek(c)) return fail_eof_value();
  switch (c) {
    case 'n': ++pos_; return parse_ident("ull");
    case 't': ++pos_; return parse_ident("rue");
    case 'f': ++pos_; return parse_ident("alse");
    case '"': {
      ++pos_;
      std::string_view s;
      return parse_string_raw(s);
    }
    case '[': {
      if (!open_level()) return false;
      first_ = true;
      for (bool more; next_element(more) && more;) {
        if (!skip_value_at_depth()) return false;
      }
      // The loop ends on the closing bracket (more false) or on an error; failed_ tells which.
      return !failed_;
    }
    case '{': {
      if (!open_level()) return false;
      first_ = true;
      std::string_view key;
      for (bool more; next_member(key, more) && more;) {
        if (!skip_value_at_depth()) return false;
      }
      return !failed_;
    }
    default:
      if (c == '-' || is_digit(c)) {
        Number num;
        return parse_number_token(num);
      }
      return fail_peek("expected value");
  }
}

bool Reader::finish() {
  if (failed_) return false;
  unsigned char c;
  // Any byte left that is not whitespace is "trailing characters", named at its own column.
  if (skip_ws_peek(c)) return fail_peek("trailing characters");
  return true;
}

// ---------------------------------------------------------------------------
// containers

bool Reader::begin_container(unsigned char bracket, std::string_view expecting) {
  // A wrong type is reported naming what was found; on success the bracket is consumed and first_
  // lets the first element go without a comma.
  if (failed_) return false;
  unsigned char c;
  if (!skip_ws_peek(c)) return fail_eof_value();
  if (c != bracket) return fail_invalid_type(expecting);
  if (!open_level()) return false;
  first_ = true;
  return true;
}

bool Reader::begin_array(std::string_view expecting) { return begin_container('[', expecting); }

// "[1,]" gives "trailing comma" and "[1 2]" gives "expected `,` or `]`". At ']' the level is
// closed and more stays false.
bool Reader::next_element(bool& more) {
  more = false;
  if (failed_) return false;
  unsigned char c;
  if (!skip_ws_peek(c)) return fail("EOF while parsing a list");
  if (first_) {
    first_ = false;
  } else if (c == ',') {
    ++pos_;
    if (!skip_ws_peek(c)) return fail_eof_value();
    if (c == ']') return fail_peek("trailing comma");
    more = true;
    return true;
  } else if (c != ']') {
    return fail_peek("expected `,` or `]`");
  }
  if (c == ']') {
    ++pos_;
    close_level();
    return true;
  }
  more = true;
  return true;
}

// Closes a fixed-length sequence: another element gives "trailing characters", a comma then ']'
// gives "trailing comma".
bool Reader::end_seq() {
  if (failed_) return false;
  unsigned char c;
  if (!skip_ws_peek(c)) return fail("EOF while parsing a list");
  if (c == ']') {
    ++pos_;
    close_level();
    return true;
  }
  if (c == ',') {
    ++pos_;
    if (skip_ws_peek(c) && c == ']') return fail_peek("trailing comma");
  }
  return fail_peek("trailing characters");
}

bool Reader::begin_object(std::string_view expecting) { return begin_container('{', expecting); }

bool Reader::next_key(std::string_view& key, bool& more) {
  more = false;
  if (failed_) return false;
  unsigned char c;
  if (!skip_ws_peek(c)) return fail("EOF while parsing an object");
  if (first_) {
    first_ = false;
  } else if (c == ',') {
    ++pos_;
    if (!skip_ws_peek(c)) return fail_eof_value();
    // After a comma, a key must follow; the check on the next byte below reports anything else.
    if (c == '}') return fail_peek("trailing comma");
  } else if (c != '}') {
    return fail_peek("expected `,` or `}`");
  }
  if (c == '}') {
    ++pos_;
    close_level();
    return true;
  }
  // On success key views text_ or scratch_, the same as parse_string_raw.
  if (c != '"') return fail_peek("key must be a string");
  ++pos_;
  if (!parse_string_raw(key)) return false;
  more = true;
  return true;
}

bool Reader::parse_colon() {
  if (failed_) return false;
  unsigned char c;
  if (!skip_ws_peek(c)) return fail("EOF while parsing an object");
  if (c != ':') return fail_peek("expected `:`");
  ++pos_;
  return true;
}

// The colon is read only when a key was read, so at '}' nothing more is consumed.
bool Reader::next_member(std::string_view& key, bool& more) {
  if (!next_key(key, more)) return false;
  return !more || parse_colon();
}

// ---------------------------------------------------------------------------
// records, tuples, unions

bool Reader::read_record(std::string_view expecting, std::span<const Field> fields,
                         FieldFn read_field) {
  if (failed_) return false;
  // seen holds one bit per field in four 64-bit words, which limits a record to 256 fields.
  QO_CHECK(fields.size() <= kMaxFields);
  unsigned char c;
  if (!skip_ws_peek(c)) return fail_eof_value();
  if (c == '{') {
    if (!open_level()) return false;
    first_ = true;
    std::uint64_t seen[kMaxFields / 64] = {};
    std::string_view key;
    for (bool more; next_key(key, more) && more;) {
      std::size_t i = 0;
      while (i < fields.size() && fields[i].name != key) ++i;
      if (i == fields.size()) {
        // Unknown keys are skipped with their values.
        if (!parse_colon() || !skip_value()) return false;
        continue;
      }
      std::uint64_t bit = static_cast<std::uint64_t>(1) << (i % 64);
      if (seen[i / 64] & bit) return fail("duplicate field `" + std::string(fields[i].name) + "`");
      seen[i / 64] |= bit;
      // read_field reads the value from this reader, at the position after the colon.
      if (!parse_colon() || !read_field(i)) return false;
    }
    if (failed_) return false;
    // After '}', each Required field must have been seen; other fields may be absent.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      bool was_seen = (seen[i / 64] >> (i % 64)) & 1;
      if (!was_seen && fields[i].presence == Presence::Required)
        return fail("missing field `" + std::string(fields[i].name) + "`");
    }
    return true;
  }
  // The array form is positional: element i is field i.
  if (c == '[') {
    if (!open_level()) return false;
    first_ = true;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      bool more;
      if (!next_element(more)) return false;
      if (!more) {
        // The array ended early: fields that have a default may be left off
        // at the end; the first one that has none is reported by position.
        for (std::size_t j = i; j < fields.size(); ++j) {
          if (fields[j].presence != Presence::Defaulted) {
            return fail_invalid_length(
                j, std::string(expecting) + " with " + std::to_string(fields.size()) + " elements");
          }
        }
        return true;
      }
      if (!read_field(i)) return false;
    }
    // end_seq rejects elements beyond the last field.
    return end_seq();
  }
  return fail_invalid_type(expecting);
}

// Exactly n elements: fewer gives "invalid length i", more fails in end_seq.
bool Reader::read_tuple(std::size_t n, std::string_view expecting,
                        std::string_view length_expecting, FieldFn read_element) {
  if (failed_) return false;
  unsigned char c;
  if (!skip_ws_peek(c)) return fail_eof_value();
  if (c != '[') return fail_invalid_type(expecting);
  if (!open_level()) return false;
  first_ = true;
  for (std::size_t i = 0; i < n; ++i) {
    bool more;
    if (!next_element(more)) return false;
    if (!more) return fail_invalid_length(i, length_expecting);
    if (!read_element(i)) return false;
  }
  return end_seq();
}

// A variant is either a bare string, allowed only for unit variants, or an object with one key
// naming it. index is set before its content is read.
bool Reader::read_union(std::span<const Variant> variants, std::size_t& index,
                        FieldFn read_content) {
  if (failed_) return false;
  unsigned char c;
  if (!skip_ws_peek(c)) return fail_eof_value();
  auto find = [&](std::string_view name) -> bool {
    for (std::size_t i = 0; i < variants.size(); ++i) {
      if (variants[i].name == name) {
        index = i;
        return true;
      }
    }
    return fail(unknown_variant(name, variants));
  };
  if (c == '"') {
    ++pos_;
    std::string_view name;
    if (!parse_string_raw(name) || !find(name)) return false;
    VariantForm form = variants[index].form;
    if (form != VariantForm::Unit)
      return fail(std::string("invalid type: unit variant, expected ") + form_text(form));
    return true;
  }
  if (c != '{') return fail_peek("expected value");
  if (!open_level()) return false;
  if (!skip_ws_peek(c)) return fail_eof_value();
  // An empty object names no variant.
  if (c == '}') return fail_peek("expected value");
  if (c != '"') return fail_peek("key must be a string");
  ++pos_;
  std::string_view name;
  if (!parse_string_raw(name) || !find(name) || !parse_colon()) return false;
  // In object form a unit variant's content must be null.
  if (variants[index].form == VariantForm::Unit) {
    if (!read_null("unit")) return false;
  } else if (!read_content(index)) {
    return false;
  }
  if (failed_) return false;
  if (!skip_ws_peek(c)) return fail("EOF while parsing an object");
  // A second key, or anything but the closing brace, is rejected.
  if (c != '}') return fail("expected value");
  ++pos_;
  // Undoes the open_level above, since this object has no next_member call to close it.
  close_level();
  return true;
}

}  // namespace qo::json
