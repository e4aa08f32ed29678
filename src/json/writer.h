// json::Writer: streams JSON text onto the end of a caller's std::string (or
// other text buffer), in
// compact form (no whitespace at all) or pretty form (two spaces per level,
// one member or element per line, ": " after keys, "[]" and "{}" for empty
// containers, no trailing newline).
//
// Invariants: the writer only appends; it never fails. Strings are written
// with '"', '\\' and control characters escaped (\" \\ \n \r \t \b \f, the
// other controls as \u00XX with lowercase hex) and every other byte as is
// (the caller supplies UTF-8). Integers are plain decimal, i128 included.
// Calls must form one well-formed value (checked by QO_CHECK: a misuse is a
// bug, not an input error). Text is staged in a 4 KB buffer inside the
// writer: `out` is complete as soon as the top-level value is (and after
// flush()), never in the middle of a value. Appending to `out` may throw
// std::bad_alloc; the writer is then only fit to be destroyed, and its
// destructor never writes (so it never throws while that exception
// unwinds): text of an unfinished value that is still staged is dropped.
//
// Example:
//   std::string out;
//   json::Writer w(out, json::Style::Pretty);
//   w.begin_object();
//   w.key("clock"); w.u64(7);
//   w.key("tables"); w.begin_array(); w.end_array();
//   w.end_object();
//   // out == "{\n  \"clock\": 7,\n  \"tables\": []\n}"
#pragma once

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/fault.h"
#include "core/int128.h"

namespace qo::json {

enum class Style : std::uint8_t { Compact, Pretty };

class Writer {
 public:
  // `out` is a std::string or any text buffer with append(const char*,
  // std::size_t); the writer only appends to it.
  template <class Out>
  explicit Writer(Out& out, Style style = Style::Compact)
      : out_{&out, [](void* o, const char* s, std::size_t n) { static_cast<Out*>(o)->append(s, n); }},
        style_(style) {}
  ~Writer() = default;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  Style style() const { return style_; }

  void null() {
    before_value();
    put("null", 4);
    after_value();
  }
  void boolean(bool v) {
    before_value();
    if (v) {
      put("true", 4);
    } else {
      put("false", 5);
    }
    after_value();
  }
  void u64(std::uint64_t v) {
    before_value();
    char* p = room(20);
    len_ = static_cast<std::size_t>(std::to_chars(p, p + 20, v).ptr - buf_);
    after_value();
  }
  void i64(std::int64_t v) {
    before_value();
    char* p = room(20);
    len_ = static_cast<std::size_t>(std::to_chars(p, p + 20, v).ptr - buf_);
    after_value();
  }
  void i128(qo::i128 v);
  // A count of millionths as a JSON string holding its decimal display text:
  // sign when negative, integer part, ".", six fractional digits
  // ("1.500000", "-0.002500").
  void decimal_string(qo::i128 millionths);
  // Shortest text that reads back as the same double, with ".0" added to a
  // whole number ("1.0", "-0.0", "1e300" is written in full digits); a
  // non-finite value is written as null.
  void f64(double v);
  void string(std::string_view s);

  void begin_array() {
    before_value();
    put('[');
    push_level(false);
  }
  void end_array() { end_container(false, ']'); }
  void begin_object() {
    before_value();
    put('{');
    push_level(true);
  }
  // The next value written is this member's value.
  void key(std::string_view k);
  void end_object() { end_container(true, '}'); }

  // True once one complete top-level value has been written.
  bool done() const { return depth_ == 0 && wrote_top_; }

  // Text is staged in a small buffer: `out` holds everything written once a
  // complete top-level value has been written, and after flush().
  void flush();

  // --- specialised writers ----------------------------------------------------
  // A caller that formats a value of a known shape itself, exactly as the
  // calls above would (compact, or pretty for the level the value lies at),
  // writes it between begin_raw() and end_raw(). begin_raw() writes what
  // precedes the value (separator and, in pretty form, line break and
  // indentation); depth() is the number of containers open around it. The
  // text goes into the staging buffer: raw_room(n) gives room for
  // n <= kRawRoom bytes, raw_commit(end) keeps what was written up to end;
  // raw_string() writes a string literal exactly as string() does.
  static constexpr std::size_t kRawRoom = 4096;
  std::size_t depth() const { return depth_; }
  void begin_raw() { before_value(); }
  char* raw_room(std::size_t n) { return room(n); }
  void raw_commit(const char* end) { len_ = static_cast<std::size_t>(end - buf_); }
  void raw_string(std::string_view s) { put_string(s); }
  void end_raw() { after_value(); }

 private:
  struct Level {
    bool object;
    bool has_value;
  };
  static constexpr std::size_t kBufSize = kRawRoom;
  // Open containers live in an inline array; deeper nesting spills to the
  // heap (levels() points at whichever holds them).
  static constexpr std::size_t kInlineLevels = 32;

  void before_value() {
    if (after_key_) {
      after_key_ = false;
    } else {
      before_element();
    }
  }
  // A top-level value or an array element.
  void before_element() {
    if (depth_ == 0) {
      begin_top();
      return;
    }
    Level& top = levels()[depth_ - 1];
    QO_CHECK(!top.object);  // object members need key() first
    if (top.has_value) put(',');
    top.has_value = true;
    if (style_ == Style::Pretty) newline_indent(depth_);
  }
  void begin_top();
  void end_container(bool object, char bracket) {
    QO_CHECK(depth_ != 0 && levels()[depth_ - 1].object == object && !after_key_);
    bool had = levels()[depth_ - 1].has_value;
    --depth_;
    if (had && style_ == Style::Pretty) newline_indent(depth_);
    put(bracket);
    after_value();
  }
  void after_value() {
    if (depth_ == 0) flush();
  }
  Level* levels() { return spill_.empty() ? inline_levels_ : spill_.data(); }
  void push_level(bool object) {
    if (depth_ < kInlineLevels && spill_.empty()) {
      inline_levels_[depth_++] = {object, false};
    } else {
      push_level_slow(object);
    }
  }
  void push_level_slow(bool object);
  void newline_indent(std::size_t depth);
  // Room for n <= kBufSize bytes at buf_ + len_.
  char* room(std::size_t n) {
    if (kBufSize - len_ < n) flush();
    return buf_ + len_;
  }
  void put(char c) { *room(1) = c; ++len_; }
  void put(const char* s, std::size_t n) {
    if (n <= kBufSize - len_) {
      std::memcpy(buf_ + len_, s, n);
      len_ += n;
    } else {
      put_long(s, n);
    }
  }
  void put_long(const char* s, std::size_t n);
  void put_string(std::string_view s);
  void put_string_slow(std::string_view s);

  // Where the text goes: the caller's buffer and how to append to it.
  struct Sink {
    void* target;
    void (*append)(void* target, const char* s, std::size_t n);
    void operator()(const char* s, std::size_t n) const { append(target, s, n); }
  };
  Sink out_;
  Style style_;
  std::size_t depth_ = 0;
  Level inline_levels_[kInlineLevels];
  std::vector<Level> spill_;  // all levels, once the nesting outgrew inline_levels_
  bool after_key_ = false;
  bool wrote_top_ = false;
  std::size_t len_ = 0;
  char buf_[kBufSize];
};

// Appends s as a JSON string literal (quotes included).
void append_string(std::string& out, std::string_view s);

// Writes v in plain decimal at p (room for 41 bytes); returns the end.
char* write_i128(char* p, qo::i128 v);

// Appends a finite double as the shortest digits that read back as the same
// value, in plain positional notation with at least one fractional digit
// ("1.0", "-0.0", "0.001", "18446744073709552000.0").
void append_f64(std::string& out, double v);

}  // namespace qo::json
