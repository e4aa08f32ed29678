// Compact and pretty JSON writing onto a caller's string, staged through a
// fixed buffer so that each token costs one bounds check.
#include "json/writer.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/fault.h"
#include "core/value.h"

namespace qo::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

constexpr bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;

// High bit of each byte of v that is zero / below n (n <= 0x80). Carry-free,
// so every flag is exact.
inline std::uint64_t zero_bytes(std::uint64_t v) { return ~(((v & kLow7) + kLow7) | v) & kHighs; }
inline std::uint64_t bytes_below(std::uint64_t v, std::uint64_t n) {
  return ~(((v & kLow7) + kOnes * (0x80 - n)) | v) & kHighs;
}

// Flags the bytes of v that need an escape: '"', '\\' and controls.
inline std::uint64_t escape_flags(std::uint64_t v) {
  return zero_bytes(v ^ (kOnes * '"')) | zero_bytes(v ^ (kOnes * '\\')) | bytes_below(v, 0x20);
}

// The k (1..7) bytes at p as the low bytes of a word, the rest zero, reading
// nothing outside [begin, p + k): the text's last eight bytes when it has
// eight, else overlapping small loads.
inline std::uint64_t load_tail(const char* begin, const char* p, std::size_t k) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  if (p + k - begin >= 8) {
    std::uint64_t v;
    std::memcpy(&v, p + k - 8, 8);
    return v >> (8 * (8 - k));
  }
  if (k >= 4) {
    std::uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + k - 4, 4);
    return static_cast<std::uint64_t>(lo) | (static_cast<std::uint64_t>(hi) << (8 * (k - 4)));
  }
  return static_cast<std::uint64_t>(u[0]) | (static_cast<std::uint64_t>(u[k >> 1]) << (8 * (k >> 1))) |
         (static_cast<std::uint64_t>(u[k - 1]) << (8 * (k - 1)));
}

// First byte in [p, end) that needs an escape, or end; eight bytes at a time.
// `begin` <= p starts the whole text: a tail shorter than eight bytes is read
// as the last eight bytes of the text, the flags of bytes before p shifted out.
const char* find_escape(const char* begin, const char* p, const char* end) {
  if constexpr (std::endian::native == std::endian::little) {
    while (end - p >= 8) {
      std::uint64_t v;
      std::memcpy(&v, p, 8);
      std::uint64_t mask = escape_flags(v);
      if (mask != 0) return p + (std::countr_zero(mask) >> 3);
      p += 8;
    }
    std::size_t rest = static_cast<std::size_t>(end - p);
    if (rest != 0 && end - begin >= 8) {
      std::uint64_t v;
      std::memcpy(&v, end - 8, 8);
      std::uint64_t mask = escape_flags(v) >> (8 * (8 - rest));
      return mask != 0 ? p + (std::countr_zero(mask) >> 3) : end;
    }
  }
  while (p < end && !needs_escape(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// Writes v in decimal at p (room for 40 bytes); returns the end.
char* write_u128(char* p, u128 v) {
  constexpr std::uint64_t k1e19 = 10000000000000000000ULL;
  if (v <= UINT64_MAX) return std::to_chars(p, p + 20, static_cast<std::uint64_t>(v)).ptr;
  std::uint64_t low = static_cast<std::uint64_t>(v % k1e19);
  u128 high = v / k1e19;
  p = write_u128(p, high);
  char digits[20];
  char* e = std::to_chars(digits, digits + 20, low).ptr;
  std::size_t n = static_cast<std::size_t>(e - digits);
  std::memset(p, '0', 19 - n);
  std::memcpy(p + 19 - n, digits, n);
  return p + 19;
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
  Writer w(out);
  w.string(s);
}

void append_f64(std::string& out, double v) {
  // Shortest round-trip digits in scientific form, e.g. "-1.8446744073709552e+19".
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  QO_CHECK(r.ec == std::errc());
  const char* p = buf;
  const char* end = r.ptr;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[32];
  std::size_t nd = 0;
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') digits[nd++] = *p;
  }
  QO_CHECK(p < end);
  int exp = 0;
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exp);
  if (exp < 0) {
    out.append("0.", 2);
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out.append(digits, nd);
    return;
  }
  std::size_t int_len = static_cast<std::size_t>(exp) + 1;
  if (nd <= int_len) {
    out.append(digits, nd);
    out.append(int_len - nd, '0');
    out.append(".0", 2);
  } else {
    out.append(digits, int_len);
    out.push_back('.');
    out.append(digits + int_len, nd - int_len);
  }
}

void Writer::flush() {
  if (len_ != 0) {
    out_(buf_, len_);
    len_ = 0;
  }
}

void Writer::put_long(const char* s, std::size_t n) {
  flush();
  if (n < kBufSize) {
    std::memcpy(buf_, s, n);
    len_ = n;
  } else {
    out_(s, n);
  }
}

// Writes the escape sequence of byte c at o; returns the end.
inline char* write_escape(char* o, unsigned char c) {
  o[0] = '\\';
  switch (c) {
    case '"': o[1] = '"'; return o + 2;
    case '\\': o[1] = '\\'; return o + 2;
    case '\n': o[1] = 'n'; return o + 2;
    case '\r': o[1] = 'r'; return o + 2;
    case '\t': o[1] = 't'; return o + 2;
    case '\b': o[1] = 'b'; return o + 2;
    case '\f': o[1] = 'f'; return o + 2;
    default:
      o[1] = 'u';
      o[2] = '0';
      o[3] = '0';
      o[4] = kHex[c >> 4];
      o[5] = kHex[c & 0xF];
      return o + 6;
  }
}

void Writer::put_string(std::string_view s) {
  // Fast path: the whole escaped text (at most 6 bytes per byte, the quotes
  // and one word of slack for whole-word stores) fits in the buffer.
  const std::size_t n = s.size();
  if (n > (kBufSize - 16) / 6) {
    put_string_slow(s);
    return;
  }
  if (kBufSize - len_ < 6 * n + 16) flush();
  const char* p = s.data();
  const char* end = p + n;
  char* o = buf_ + len_;
  *o++ = '"';
  if constexpr (std::endian::native == std::endian::little) {
    while (end - p >= 8) {
      std::uint64_t v;
      std::memcpy(&v, p, 8);
      std::memcpy(o, &v, 8);
      std::uint64_t mask = escape_flags(v);
      if (mask == 0) {
        p += 8;
        o += 8;
        continue;
      }
      std::size_t k = static_cast<std::size_t>(std::countr_zero(mask) >> 3);
      o = write_escape(o + k, static_cast<unsigned char>(p[k]));
      p += k + 1;
    }
    // The last k < 8 bytes as one word (no byte outside the text is read);
    // when none needs an escape the word is stored whole and o advances by k.
    std::size_t k = static_cast<std::size_t>(end - p);
    if (k != 0) {
      std::uint64_t v = load_tail(s.data(), p, k);
      if ((escape_flags(v) & ((std::uint64_t{1} << (8 * k)) - 1)) == 0) {
        std::memcpy(o, &v, 8);
        o += k;
        p = end;
      }
    }
  }
  for (; p < end; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (needs_escape(c)) {
      o = write_escape(o, c);
    } else {
      *o++ = static_cast<char>(c);
    }
  }
  *o++ = '"';
  len_ = static_cast<std::size_t>(o - buf_);
}

void Writer::put_string_slow(std::string_view s) {
  put('"');
  const char* p = s.data();
  const char* end = p + s.size();
  for (;;) {
    const char* q = find_escape(s.data(), p, end);
    put(p, static_cast<std::size_t>(q - p));
    if (q == end) break;
    char* o = room(6);
    len_ = static_cast<std::size_t>(write_escape(o, static_cast<unsigned char>(*q)) - buf_);
    p = q + 1;
  }
  put('"');
}

void Writer::newline_indent(std::size_t depth) {
  // A line feed and up to 64 levels of indentation in one copy.
  static constexpr char kIndent[] =
      "\n                                                                "
      "                                                                ";
  std::size_t n = depth * 2;
  if (n < sizeof kIndent - 1) {
    put(kIndent, n + 1);
    return;
  }
  put('\n');
  while (n > 0) {
    std::size_t k = n < kBufSize ? n : kBufSize;
    std::memset(room(k), ' ', k);
    len_ += k;
    n -= k;
  }
}

void Writer::begin_top() {
  QO_CHECK(!wrote_top_);
  wrote_top_ = true;
}

char* write_i128(char* p, qo::i128 v) {
  if (v < 0) {
    *p++ = '-';
    return write_u128(p, static_cast<u128>(0) - static_cast<u128>(v));
  }
  return write_u128(p, static_cast<u128>(v));
}

void Writer::i128(qo::i128 v) {
  before_value();
  len_ = static_cast<std::size_t>(write_i128(room(41), v) - buf_);
  after_value();
}

void Writer::f64(double v) {
  before_value();
  if (!std::isfinite(v)) {
    put("null", 4);
  } else {
    std::string text;
    append_f64(text, v);
    put(text.data(), text.size());
  }
  after_value();
}

void Writer::string(std::string_view s) {
  before_value();
  put_string(s);
  after_value();
}

void Writer::push_level_slow(bool object) {
  if (spill_.empty()) spill_.assign(inline_levels_, inline_levels_ + depth_);
  spill_.resize(depth_);
  spill_.push_back({object, false});
  ++depth_;
}

void Writer::decimal_string(qo::i128 millionths) {
  before_value();
  // Sign, up to 33 integer digits, '.', 6 digits and the two quotes.
  char* p = room(48);
  *p++ = '"';
  u128 mag = millionths < 0 ? static_cast<u128>(0) - static_cast<u128>(millionths) : static_cast<u128>(millionths);
  if (millionths < 0) *p++ = '-';
  std::uint64_t frac;
  if (mag <= UINT64_MAX) {
    const auto m = static_cast<std::uint64_t>(mag);
    p = std::to_chars(p, p + 20, m / kDecimalScale).ptr;
    frac = m % kDecimalScale;
  } else {
    p = write_u128(p, mag / kDecimalScale);
    frac = static_cast<std::uint64_t>(mag % kDecimalScale);
  }
  *p = '.';
  for (int i = 6; i >= 1; --i) {
    p[i] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  p[7] = '"';
  len_ = static_cast<std::size_t>(p + 8 - buf_);
  after_value();
}

void Writer::key(std::string_view k) {
  QO_CHECK(depth_ != 0 && levels()[depth_ - 1].object && !after_key_);
  Level& top = levels()[depth_ - 1];
  if (top.has_value) put(',');
  top.has_value = true;
  if (style_ == Style::Pretty) {
    newline_indent(depth_);
    put_string(k);
    put(": ", 2);
  } else {
    put_string(k);
    put(':');
  }
  after_key_ = true;
}

}  // namespace qo::json
