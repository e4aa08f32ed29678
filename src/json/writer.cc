// Compact and pretty JSON writing onto a caller's string.
#include "json/writer.h"

#include <charconv>
#include <cmath>

#include "core/fault.h"

namespace qo::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that need an escape: '"', '\\' and the controls below 0x20.
constexpr bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

void append_u128(std::string& out, u128 v) {
  char buf[40];
  char* end = buf + sizeof buf;
  char* p = end;
  do {
    *--p = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  out.append(p, static_cast<std::size_t>(end - p));
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
  out.push_back('"');
  const char* data = s.data();
  std::size_t n = s.size();
  std::size_t run = 0;  // start of the pending run of plain bytes
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    if (!needs_escape(c)) continue;
    out.append(data + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\"", 2); break;
      case '\\': out.append("\\\\", 2); break;
      case '\n': out.append("\\n", 2); break;
      case '\r': out.append("\\r", 2); break;
      case '\t': out.append("\\t", 2); break;
      case '\b': out.append("\\b", 2); break;
      case '\f': out.append("\\f", 2); break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, 6);
      }
    }
  }
  out.append(data + run, n - run);
  out.push_back('"');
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

void Writer::newline_indent(std::size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) {
    QO_CHECK(!wrote_top_);
    wrote_top_ = true;
    return;
  }
  Level& top = levels_.back();
  QO_CHECK(!top.object);  // object members need key() first
  if (top.has_value) out_.push_back(',');
  top.has_value = true;
  if (style_ == Style::Pretty) newline_indent(levels_.size());
}

void Writer::null() {
  before_value();
  out_.append("null", 4);
}

void Writer::boolean(bool v) {
  before_value();
  if (v) {
    out_.append("true", 4);
  } else {
    out_.append("false", 5);
  }
}

void Writer::u64(std::uint64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void Writer::i64(std::int64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void Writer::i128(qo::i128 v) {
  before_value();
  if (v < 0) {
    out_.push_back('-');
    append_u128(out_, static_cast<u128>(0) - static_cast<u128>(v));
  } else {
    append_u128(out_, static_cast<u128>(v));
  }
}

void Writer::f64(double v) {
  before_value();
  if (!std::isfinite(v)) {
    out_.append("null", 4);
    return;
  }
  append_f64(out_, v);
}

void Writer::string(std::string_view s) {
  before_value();
  append_string(out_, s);
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  levels_.push_back({false, false});
}

void Writer::end_array() {
  QO_CHECK(!levels_.empty() && !levels_.back().object && !after_key_);
  bool had = levels_.back().has_value;
  levels_.pop_back();
  if (had && style_ == Style::Pretty) newline_indent(levels_.size());
  out_.push_back(']');
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  levels_.push_back({true, false});
}

void Writer::key(std::string_view k) {
  QO_CHECK(!levels_.empty() && levels_.back().object && !after_key_);
  Level& top = levels_.back();
  if (top.has_value) out_.push_back(',');
  top.has_value = true;
  if (style_ == Style::Pretty) {
    newline_indent(levels_.size());
    append_string(out_, k);
    out_.append(": ", 2);
  } else {
    append_string(out_, k);
    out_.push_back(':');
  }
  after_key_ = true;
}

void Writer::end_object() {
  QO_CHECK(!levels_.empty() && levels_.back().object && !after_key_);
  bool had = levels_.back().has_value;
  levels_.pop_back();
  if (had && style_ == Style::Pretty) newline_indent(levels_.size());
  out_.push_back('}');
}

}  // namespace qo::json
