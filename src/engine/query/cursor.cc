// Cursor operations. Errors about a found token point at that token's
// position, taken before it is consumed; running out of tokens is always
// "unexpected end of statement" at end_pos, whatever was expected.
#include "engine/query/cursor.h"

#include <limits>
#include <utility>

namespace qo::query {

// The caller supplies end_pos: parse passes the character count from tokenize, and
// parse_tokens_kept passes 0 along with an empty text.
Cursor::Cursor(TokenList tokens, std::string text, std::size_t end)
    : toks(std::move(tokens)), sql(std::move(text)), end_pos(end) {}

// end_pos is the number of characters of the text, so running out of tokens points just past the
// last one; for "SELECT" end_pos is 6 and the caret sits at column 7.
Cursor::Cursor(TokenList tokens, std::string text)
    : toks(std::move(tokens)), sql(std::move(text)), end_pos(char_count(sql)) {}

QoError Cursor::err_at(std::size_t position, std::string_view message) const {
  return QoError::query(point_at(sql, position, message));
}

QoError Cursor::end_error() const { return err_at(end_pos, "unexpected end of statement"); }

// The bounds check comes before indexing, and pos moves only on success, so a failed call leaves
// the cursor where it stood.
Result<const Tok*> Cursor::next() {
  if (pos >= toks.size()) return end_error();
  return &toks[pos++].tok;
}

Result<std::string> Cursor::ident() {
  if (pos >= toks.size()) return end_error();
  const TokAt& t = toks[pos];
  // On a mismatch pos does not move, and the error points at the offending token's own position.
  if (!t.tok.is_word()) {
    std::string msg = "expected identifier, found ";
    t.tok.append_debug(msg);
    return err_at(t.pos, msg);
  }
  ++pos;
  return t.tok.text();
}

// A minus sign is already part of an Int or Dec token from the lexer, so negative literals arrive
// here as one token.
Result<Value> Cursor::value() {
  if (pos >= toks.size()) return end_error();
  const TokAt& t = toks[pos];
  switch (t.tok.kind()) {
    case Tok::Kind::Int:
      ++pos;
      return Value::integer(t.tok.int_value());
    case Tok::Kind::Dec:
      ++pos;
      return Value::decimal(t.tok.dec_value());
    case Tok::Kind::Str:
      ++pos;
      return Value::text(t.tok.text());
    case Tok::Kind::Word:
      // eq_ascii_ci needs equal lengths, so "Null" matches but "nulls" falls through to the error.
      if (eq_ascii_ci(t.tok.text(), "null")) {
        ++pos;
        return Value::null();
      }
      break;
    default:
      break;
  }
  std::string msg = "expected a value, found ";
  t.tok.append_debug(msg);
  return err_at(t.pos, msg);
}

Status Cursor::expect(const Tok& want) {
  if (pos >= toks.size()) return end_error();
  const TokAt& t = toks[pos];
  // Equality compares kind, both numeric halves and the exact text, so a Word is matched
  // case-sensitively here, unlike keyword().
  if (!(t.tok == want)) {
    std::string msg = "expected ";
    want.append_debug(msg);
    msg += ", found ";
    t.tok.append_debug(msg);
    return err_at(t.pos, msg);
  }
  ++pos;
  return ok_status();
}

Status Cursor::keyword(std::string_view kw) {
  if (pos >= toks.size()) return end_error();
  const TokAt& t = toks[pos];
  if (!t.tok.is_word_ci(kw)) {
    std::string msg = "expected `";
    msg += kw;
    msg += "`, found ";
    t.tok.append_debug(msg);
    return err_at(t.pos, msg);
  }
  ++pos;
  return ok_status();
}

Result<std::string> Cursor::column_ref() {
  QO_ASSIGN(std::string name, ident());
  // The dot is taken only when present; "t.c" yields "t.c", while "t." followed by a non-word
  // fails inside the second ident at that token.
  if (pos < toks.size() && toks[pos].tok.is(Tok::Kind::Dot)) {
    ++pos;
    QO_ASSIGN(std::string second, ident());
    name.push_back('.');
    name += second;
  }
  return name;
}

Status Cursor::count_predicate_node(std::size_t position) {
  // The increment saturates, so the counter cannot wrap to 0 and pass the check again; the 257th
  // call reaches 257 > 256 and fails, as does every later call.
  if (predicate_nodes < std::numeric_limits<std::uint64_t>::max()) ++predicate_nodes;
  if (predicate_nodes > kMaxPredicateNodes) {
    return err_at(position, "predicate complexity exceeds the " + std::to_string(kMaxPredicateNodes) +
                                "-node limit");
  }
  return ok_status();
}

bool peek_kw(const Cursor& c, std::string_view kw) {
  const Tok* t = c.peek();
  return t != nullptr && t->is_word_ci(kw);
}

}  // namespace qo::query
