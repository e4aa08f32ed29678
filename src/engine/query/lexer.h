// The SQL lexer: cuts one statement's text into tokens (`Tok`) with their
// character positions, all at once, before the grammar runs; and the
// positioned error text (`point_at`) that every syntax error carries.
// Invariant: positions count Unicode scalar values from 0, never bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/int128.h"
#include "core/result.h"

namespace qo::query {

// Limit on simultaneously open parentheses in one statement.
inline constexpr std::size_t kMaxParenDepth = 64;

// One lexical token. Word and Str carry a text, Int an i64, Dec an i128
// count of millionths; the punctuation variants carry nothing.
class Tok {
 public:
  // Declaration order is fixed (internal codes 0 to 15).
  enum class Kind : std::uint8_t {
    Word,
    Str,
    Int,
    Dec,
    LParen,
    RParen,
    Comma,
    Eq,
    Ne,
    Lt,
    Le,
    Gt,
    Ge,
    Star,
    Dot,
    Semicolon,
  };

  Tok() = default;  // LParen
  explicit Tok(Kind k) : kind_(k) {}
  static Tok word(std::string s) { return Tok(Kind::Word, std::move(s)); }
  static Tok str(std::string s) { return Tok(Kind::Str, std::move(s)); }
  static Tok integer(std::int64_t v) {
    Tok t(Kind::Int);
    t.set_num(v);
    return t;
  }
  static Tok dec(i128 millionths) {
    Tok t(Kind::Dec);
    t.set_num(millionths);
    return t;
  }

  Kind kind() const { return kind_; }
  bool is(Kind k) const { return kind_ == k; }
  bool is_word() const { return kind_ == Kind::Word; }
  // The text of a Word or Str (empty for other variants).
  const std::string& text() const { return text_; }
  std::int64_t int_value() const { return static_cast<std::int64_t>(num_lo_); }
  i128 dec_value() const { return static_cast<i128>((static_cast<u128>(num_hi_) << 64) | num_lo_); }

  // True for a Word equal to `kw` ignoring ASCII case (lengths equal).
  bool is_word_ci(std::string_view kw) const;

  // Debug text: Word("x"), Str("it's"), Int(-7), Dec(1500000), LParen, ...
  std::string debug() const;
  void append_debug(std::string& out) const;

  friend bool operator==(const Tok& a, const Tok& b) {
    return a.kind_ == b.kind_ && a.num_lo_ == b.num_lo_ && a.num_hi_ == b.num_hi_ && a.text_ == b.text_;
  }

 private:
  Tok(Kind k, std::string s) : kind_(k), text_(std::move(s)) {}
  void set_num(i128 v) {
    num_lo_ = static_cast<std::uint64_t>(static_cast<u128>(v));
    num_hi_ = static_cast<std::uint64_t>(static_cast<u128>(v) >> 64);
  }
  // The number as two 64-bit halves: an i128 member would align the token,
  // and every token of a statement, to 16 bytes (64 bytes with its position
  // instead of 80).
  Kind kind_ = Kind::LParen;
  std::string text_;
  std::uint64_t num_lo_ = 0;
  std::uint64_t num_hi_ = 0;
};

// Name of a payload-free variant as its debug text shows it ("LParen").
std::string_view kind_name(Tok::Kind k);

// A token and the character position of its first character.
struct TokAt {
  Tok tok;
  std::size_t pos = 0;
};

using TokenList = std::vector<TokAt>;
static_assert(sizeof(TokAt) <= 64, "a statement holds all its tokens at once: keep them small");

// Lexes the whole statement. On success, when `char_count` is given, it
// receives the number of characters of `sql`. The list's memory follows its
// tokens: a long list holds exactly as many as the statement has.
Result<TokenList> tokenize(std::string_view sql, std::size_t* char_count = nullptr);

// Number of characters (Unicode scalar values) of `sql`; a byte that is not
// part of valid UTF-8 counts as one character.
std::size_t char_count(std::string_view sql);

// The positioned error text: message, " (line L, column C)", a line feed,
// two spaces and the source line, a line feed, two spaces, C - 1 spaces and
// a caret. Only the line feed separates lines.
std::string point_at(std::string_view sql, std::size_t position, std::string_view message);

// ASCII-case-insensitive equality of two texts of the same length.
bool eq_ascii_ci(std::string_view a, std::string_view b);

}  // namespace qo::query
