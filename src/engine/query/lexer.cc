// The SQL lexer and the positioned error text. ASCII is handled on a fast
// path; other characters are decoded from UTF-8 and classified with ICU
// (Alphabetic property, Number general category). A token allocates nothing
// beyond its own text, and texts up to the string's inline capacity do not
// allocate at all. A long statement's list takes room for exactly its
// tokens: once it is long, the rest of the text is counted ahead.
#include "engine/query/lexer.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <limits>

#include "core/ignore.h"
#include "core/text.h"
#include "core/value.h"

namespace qo::query {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one character at byte i (i < n) into c and returns its byte
// length. A byte that does not start a valid UTF-8 sequence decodes as one
// character U+FFFD of length 1, so every byte belongs to exactly one
// character and a line feed is always a character of its own.
std::size_t decode(const unsigned char* p, std::size_t n, std::size_t i, char32_t& c) {
  unsigned char b = p[i];
  if (b < 0x80) {
    c = b;
    return 1;
  }
  std::size_t len;
  char32_t v;
  char32_t min;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
    v = b & 0x1Fu;
    min = 0x80;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    v = b & 0x0Fu;
    min = 0x800;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    v = b & 0x07u;
    min = 0x10000;
  } else {
    c = kReplacement;
    return 1;
  }
  if (n - i < len) {
    c = kReplacement;
    return 1;
  }
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char cb = p[i + k];
    if ((cb & 0xC0u) != 0x80u) {
      c = kReplacement;
      return 1;
    }
    v = (v << 6) | (cb & 0x3Fu);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
    c = kReplacement;
    return 1;
  }
  c = v;
  return len;
}

// Unicode White_Space outside ASCII (the ASCII ones are handled inline).
bool is_unicode_space(char32_t c) {
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Non-ASCII characters that may begin or continue a word: Alphabetic, or
// general category Number (Nd, Nl, No).
bool is_unicode_word_char(char32_t c) {
  auto uc = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(uc, UCHAR_ALPHABETIC)) return true;
  auto cat = u_charType(uc);
  return cat == U_DECIMAL_DIGIT_NUMBER || cat == U_LETTER_NUMBER || cat == U_OTHER_NUMBER;
}

bool is_ascii_digit(unsigned char b) { return b >= '0' && b <= '9'; }
bool is_ascii_word(unsigned char b) {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || is_ascii_digit(b) || b == '_';
}

// Tokens reserved before lexing at most (256 KiB of tokens).
constexpr std::size_t kFirstReserve = 4096;
// Up to this many tokens the list doubles when full; a list that fills at
// this size or more counts the rest of the text's tokens and takes room for
// exactly those (1 MiB of tokens).
constexpr std::size_t kCountFrom = 16384;

// A pass over the text: Build makes the token list; Count only counts the
// tokens (copying no text) and stops at the first error, where Build stops
// too.
enum class Pass { Build, Count };

template <Pass kPass>
class Lexer {
 public:
  explicit Lexer(std::string_view sql)
      : sql_(sql), p_(reinterpret_cast<const unsigned char*>(sql.data())), n_(sql.size()) {}
  // A pass that starts where another stands, between two tokens.
  Lexer(std::string_view sql, std::size_t i, std::size_t cp, std::size_t depth) : Lexer(sql) {
    i_ = i;
    cp_ = cp;
    depth_ = depth;
  }

  // Tokens counted by a Count pass.
  std::size_t count() const { return count_; }

  // Build: the token list. Count: an empty list.
  Result<TokenList> run(std::size_t* char_count) {
    TokenList out;
    // Room for one token per four bytes, as a short statement has, but no
    // more than kFirstReserve tokens: a long text literal is one token
    // however long it is.
    if constexpr (kPass == Pass::Build) out.reserve(std::min(n_ / 4 + 2, kFirstReserve));
    while (i_ < n_) {
      unsigned char b = p_[i_];
      if (b >= 0x80) {
        char32_t c;
        std::size_t len = decode(p_, n_, i_, c);
        if (is_unicode_space(c)) {
          i_ += len;
          ++cp_;
        } else if (c != kReplacement && is_unicode_word_char(c)) {
          add_word(out);
        } else {
          std::string msg = "unexpected character `";
          append_utf8(msg, c);
          msg += "`";
          return error(cp_, msg);
        }
        continue;
      }
      switch (b) {
        case ' ':
        case '\t':
        case '\n':
        case '\v':
        case '\f':
        case '\r':
          ++i_;
          ++cp_;
          continue;
        case '(':
          if (++depth_ > kMaxParenDepth) {
            return error(cp_, "SQL expression nesting exceeds the " + std::to_string(kMaxParenDepth) +
                                  "-level limit");
          }
          single(out, Tok::Kind::LParen);
          continue;
        case ')':
          if (depth_ > 0) --depth_;
          single(out, Tok::Kind::RParen);
          continue;
        case ',': single(out, Tok::Kind::Comma); continue;
        case '=': single(out, Tok::Kind::Eq); continue;
        case '*': single(out, Tok::Kind::Star); continue;
        case '.': single(out, Tok::Kind::Dot); continue;
        case ';': single(out, Tok::Kind::Semicolon); continue;
        case '!':
          if (i_ + 1 < n_ && p_[i_ + 1] == '=') {
            pair(out, Tok::Kind::Ne);
            continue;
          }
          return error(cp_, "expected `=` after `!`");
        case '<':
          if (i_ + 1 < n_ && p_[i_ + 1] == '=') {
            pair(out, Tok::Kind::Le);
          } else if (i_ + 1 < n_ && p_[i_ + 1] == '>') {
            pair(out, Tok::Kind::Ne);
          } else {
            single(out, Tok::Kind::Lt);
          }
          continue;
        case '>':
          if (i_ + 1 < n_ && p_[i_ + 1] == '=') {
            pair(out, Tok::Kind::Ge);
          } else {
            single(out, Tok::Kind::Gt);
          }
          continue;
        case '\'': {
          std::size_t at = cp_;
          QO_ASSIGN(Tok t, string_literal());
          add(out, at, [&] { return std::move(t); });
          continue;
        }
        case '-':
          if (!(i_ + 1 < n_ && is_ascii_digit(p_[i_ + 1]))) return error(cp_, "expected digits");
          [[fallthrough]];
        case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9': {
          std::size_t at = cp_;
          QO_ASSIGN(const Number num, number());
          add(out, at, [&] {
            return num.is_decimal ? Tok::dec(num.value) : Tok::integer(static_cast<std::int64_t>(num.value));
          });
          continue;
        }
        default:
          break;
      }
      if (is_ascii_word(b)) {  // digits were taken above
        add_word(out);
        continue;
      }
      return error(cp_, std::string("unexpected character `") + static_cast<char>(b) + "`");
    }
    if (char_count != nullptr) *char_count = cp_;
    return out;
  }

 private:
  QoError error(std::size_t at, std::string_view msg) const {
    return QoError::query(point_at(sql_, at, msg));
  }

  // Appends the token that make() gives, at character position `at` (Count:
  // counts it; make() is not called). The token has been read: i_ stands
  // after it. Inlined into the loop, with growing kept out of it.
  template <class Make>
  [[gnu::always_inline]] void add(TokenList& out, std::size_t at, Make&& make) {
    if constexpr (kPass == Pass::Build) {
      if (out.size() == out.capacity()) grow(out);
      out.push_back(TokAt{make(), at});
    } else {
      ++count_;
    }
  }

  // Room for the next token. A short list doubles; a long one takes room
  // for exactly the tokens still to come, counted from here, so that its
  // memory follows its tokens, not the length of the text (a long literal
  // or a long run of spaces after short rows is one token or none) and it
  // is copied to grow once more at most.
  [[gnu::noinline]] void grow(TokenList& out) {
    const std::size_t size = out.size();
    if (size < kCountFrom) {
      out.reserve(2 * size + 16);
      return;
    }
    Lexer<Pass::Count> rest(sql_, i_, cp_, depth_);
    ignore_error(rest.run(nullptr), "this pass stops at the same error, after the tokens counted before it");
    out.reserve(size + 1 + rest.count());
  }

  void single(TokenList& out, Tok::Kind k) {
    const std::size_t at = cp_;
    ++i_;
    ++cp_;
    add(out, at, [k] { return Tok(k); });
  }
  void pair(TokenList& out, Tok::Kind k) {
    const std::size_t at = cp_;
    i_ += 2;
    cp_ += 2;
    add(out, at, [k] { return Tok(k); });
  }
  void add_word(TokenList& out) {
    const std::size_t at = cp_;
    const std::string_view w = word();
    add(out, at, [w] { return Tok::word(std::string(w)); });
  }

  // The text of a word from i_: ASCII letters, digits and `_`, and
  // non-ASCII Alphabetic or Number characters.
  std::string_view word() {
    std::size_t start = i_;
    while (i_ < n_) {
      unsigned char b = p_[i_];
      if (b < 0x80) {
        if (!is_ascii_word(b)) break;
        ++i_;
        ++cp_;
        continue;
      }
      char32_t c;
      std::size_t len = decode(p_, n_, i_, c);
      if (c == kReplacement || !is_unicode_word_char(c)) break;
      i_ += len;
      ++cp_;
    }
    return sql_.substr(start, i_ - start);
  }

  // A string literal from the opening quote at i_; '' stands for one quote.
  // (Count: the literal is checked, its text not copied.)
  Result<Tok> string_literal() {
    std::size_t open_cp = cp_;
    ++i_;
    ++cp_;
    std::string text;
    std::size_t seg = i_;
    while (true) {
      if (i_ >= n_) return error(open_cp, "unterminated string literal");
      unsigned char b = p_[i_];
      if (b == '\'') {
        if constexpr (kPass == Pass::Build) text.append(sql_.data() + seg, i_ - seg);
        if (i_ + 1 < n_ && p_[i_ + 1] == '\'') {
          if constexpr (kPass == Pass::Build) text.push_back('\'');
          i_ += 2;
          cp_ += 2;
          seg = i_;
          continue;
        }
        ++i_;
        ++cp_;
        return Tok::str(std::move(text));
      }
      if (b < 0x80) {
        ++i_;
      } else {
        char32_t c;
        i_ += decode(p_, n_, i_, c);
      }
      ++cp_;
    }
  }

  // A number's value: an Int's, or a Decimal's count of millionths.
  struct Number {
    bool is_decimal = false;
    i128 value = 0;
  };

  // A number from i_ (a `-` followed by a digit, or a digit).
  Result<Number> number() {
    std::size_t start = i_;
    std::size_t start_cp = cp_;
    bool neg = p_[i_] == '-';
    if (neg) ++i_;
    std::size_t int_begin = i_;
    // Read as the digits go by (wrapping harmlessly past 19 digits): up to
    // 18 digits the value cannot leave the Int range.
    std::uint64_t mag = 0;
    while (i_ < n_ && is_ascii_digit(p_[i_])) mag = mag * 10 + (p_[i_++] - '0');
    std::size_t int_end = i_;
    if (i_ < n_ && p_[i_] == '.') {
      ++i_;
      std::size_t frac_begin = i_;
      while (i_ < n_ && is_ascii_digit(p_[i_])) ++i_;
      std::size_t frac_end = i_;
      cp_ += i_ - start;
      if (frac_end == frac_begin) return error(start_cp, "expected digits after `.`");
      return decimal(start_cp, neg, int_begin, int_end, frac_begin, frac_end);
    }
    cp_ += i_ - start;
    if (int_end - int_begin > 18) {
      QO_ASSIGN(mag, checked_magnitude(start, start_cp, neg, int_begin, int_end));
    }
    // Two's-complement conversion: 0 - 2^63 gives the smallest i64.
    return Number{false, neg ? static_cast<std::int64_t>(0 - mag) : static_cast<std::int64_t>(mag)};
  }

  // The magnitude of a long integer literal, checked against the Int range.
  Result<std::uint64_t> checked_magnitude(std::size_t start, std::size_t start_cp, bool neg, std::size_t int_begin,
                                          std::size_t int_end) const {
    // Magnitude limit: 2^63 for a negative literal, 2^63 - 1 otherwise.
    std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) +
                          (neg ? 1u : 0u);
    std::uint64_t mag = 0;
    for (std::size_t k = int_begin; k < int_end; ++k) {
      auto d = static_cast<std::uint64_t>(p_[k] - '0');
      if (mag > (limit - d) / 10) {
        return error(start_cp, "invalid integer `" + std::string(sql_.substr(start, int_end - start)) + "`");
      }
      mag = mag * 10 + d;
    }
    return mag;
  }

  // Decimal conversion: integer part I, fraction cut (not rounded) or padded
  // to six digits F; value I * kDecimalScale + F, negated for a leading `-`.
  Result<Number> decimal(std::size_t start_cp, bool neg, std::size_t ib, std::size_t ie, std::size_t fb,
                      std::size_t fe) {
    i128 ip = 0;
    for (std::size_t k = ib; k < ie; ++k) {
      i128 d = p_[k] - '0';
      if (ip > (kI128Max - d) / 10) return error(start_cp, "decimal literal out of range");
      ip = ip * 10 + d;
    }
    i128 frac = 0;
    for (std::size_t k = 0; k < 6; ++k) {
      frac *= 10;
      if (fb + k < fe) frac += p_[fb + k] - '0';
    }
    if (ip > kI128Max / kDecimalScale) return error(start_cp, "decimal literal out of range");
    i128 v = ip * kDecimalScale;
    if (v > kI128Max - frac) return error(start_cp, "decimal literal out of range");
    v += frac;
    return Number{true, neg ? -v : v};
  }

  std::string_view sql_;
  const unsigned char* p_;
  std::size_t n_;
  std::size_t i_ = 0;         // byte index of the next unread character
  std::size_t cp_ = 0;        // character position of the next unread character
  std::size_t depth_ = 0;     // open parentheses
  std::size_t count_ = 0;     // tokens counted (Count)
};

}  // namespace

bool eq_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    auto x = static_cast<unsigned char>(a[k]);
    auto y = static_cast<unsigned char>(b[k]);
    if (x == y) continue;
    if ((x | 0x20u) != (y | 0x20u)) return false;
    unsigned char lx = static_cast<unsigned char>(x | 0x20u);
    if (lx < 'a' || lx > 'z') return false;
  }
  return true;
}

bool Tok::is_word_ci(std::string_view kw) const {
  return kind_ == Kind::Word && eq_ascii_ci(text_, kw);
}

std::string_view kind_name(Tok::Kind k) {
  switch (k) {
    case Tok::Kind::Word: return "Word";
    case Tok::Kind::Str: return "Str";
    case Tok::Kind::Int: return "Int";
    case Tok::Kind::Dec: return "Dec";
    case Tok::Kind::LParen: return "LParen";
    case Tok::Kind::RParen: return "RParen";
    case Tok::Kind::Comma: return "Comma";
    case Tok::Kind::Eq: return "Eq";
    case Tok::Kind::Ne: return "Ne";
    case Tok::Kind::Lt: return "Lt";
    case Tok::Kind::Le: return "Le";
    case Tok::Kind::Gt: return "Gt";
    case Tok::Kind::Ge: return "Ge";
    case Tok::Kind::Star: return "Star";
    case Tok::Kind::Dot: return "Dot";
    case Tok::Kind::Semicolon: return "Semicolon";
  }
  return "?";
}

void Tok::append_debug(std::string& out) const {
  out += kind_name(kind_);
  switch (kind_) {
    case Kind::Word:
    case Kind::Str:
      out.push_back('(');
      append_debug_str(out, text_);
      out.push_back(')');
      break;
    case Kind::Int:
    case Kind::Dec:
      out.push_back('(');
      out += i128_to_string(dec_value());
      out.push_back(')');
      break;
    default:
      break;
  }
}

std::string Tok::debug() const {
  std::string s;
  append_debug(s);
  return s;
}

Result<TokenList> tokenize(std::string_view sql, std::size_t* char_count) {
  return Lexer<Pass::Build>(sql).run(char_count);
}

std::size_t char_count(std::string_view sql) {
  const auto* p = reinterpret_cast<const unsigned char*>(sql.data());
  std::size_t n = sql.size();
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      ++i;
    } else {
      char32_t c;
      i += decode(p, n, i, c);
    }
    ++count;
  }
  return count;
}

std::string point_at(std::string_view sql, std::size_t position, std::string_view message) {
  const auto* p = reinterpret_cast<const unsigned char*>(sql.data());
  std::size_t n = sql.size();
  // Byte offset of character min(position, number of characters); the line
  // start follows the last line feed before it, and the column counts the
  // characters from the line start.
  std::size_t i = 0;
  std::size_t chars = 0;
  std::size_t line = 1;
  std::size_t line_start = 0;
  std::size_t col_chars = 0;
  while (i < n && chars < position) {
    std::size_t len = 1;
    if (p[i] >= 0x80) {
      char32_t c;
      len = decode(p, n, i, c);
    }
    if (p[i] == '\n') {
      ++line;
      line_start = i + 1;
      col_chars = 0;
    } else {
      ++col_chars;
    }
    i += len;
    ++chars;
  }
  std::size_t line_end = i;
  while (line_end < n && p[line_end] != '\n') ++line_end;
  std::size_t column = col_chars + 1;

  std::string out;
  out.reserve(message.size() + 48 + (line_end - line_start) + column);
  out += message;
  out += " (line ";
  out += std::to_string(line);
  out += ", column ";
  out += std::to_string(column);
  out += ")\n  ";
  out.append(sql.data() + line_start, line_end - line_start);
  out += "\n  ";
  out.append(column - 1, ' ');
  out.push_back('^');
  return out;
}

}  // namespace qo::query
