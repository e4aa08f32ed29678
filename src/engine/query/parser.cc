// Statement entry: lexing, dispatch on the first word, the short statements
// (BEGIN, COMMIT, ROLLBACK, DROP TABLE, the EXPLAIN prefix) and the refusal
// of anything but semicolons after the statement.
#include "engine/query/parser.h"

#include <utility>

#include "engine/query/parser_internal.h"

namespace qo::query {

using detail::peek_is;
using detail::quoted;
using detail::with_debug;

namespace {

// next consumes SELECT before parse_select runs, so parse_select starts after that word, just as
// it does from dispatch; the position is taken first so that the error points at the wrong token.
Result<Statement> parse_explain(Cursor& c) {
  std::size_t at = c.current_position();
  QO_ASSIGN(const Tok* t, c.next());
  if (!t->is_word_ci("select")) return c.err_at(at, with_debug("EXPLAIN requires SELECT, found ", *t));
  QO_ASSIGN(Statement inner, parse_select(c));
  return Statement::Explain{Box<Statement>(std::move(inner))};
}

// Switching on the word's length narrows the candidates before the case-insensitive compares,
// which need equal lengths anyway; an unmatched word such as "vacuum" fails at first_pos with the
// word shown in upper case.
Result<Statement> dispatch(Cursor& c, const Tok& first, std::size_t first_pos) {
  const std::string& w = first.text();
  switch (w.size()) {
    case 4:
      if (eq_ascii_ci(w, "drop")) return parse_drop(c);
      break;
    case 5:
      if (eq_ascii_ci(w, "begin")) {
        consume_optional_transaction(c);
        return Statement::Begin{};
      }
      break;
    case 6:
      if (eq_ascii_ci(w, "select")) return parse_select(c);
      if (eq_ascii_ci(w, "insert")) return parse_insert(c);
      if (eq_ascii_ci(w, "update")) return parse_update(c);
      if (eq_ascii_ci(w, "delete")) return parse_delete(c);
      if (eq_ascii_ci(w, "create")) return parse_create(c);
      if (eq_ascii_ci(w, "commit")) {
        consume_optional_transaction(c);
        return Statement::Commit{};
      }
      break;
    case 7:
      if (eq_ascii_ci(w, "explain")) return parse_explain(c);
      break;
    case 8:
      if (eq_ascii_ci(w, "rollback")) {
        consume_optional_transaction(c);
        return Statement::Rollback{};
      }
      break;
    default:
      break;
  }
  return c.err_at(first_pos, quoted("unsupported statement `", ascii_upper(w)));
}

// The grammar over a cursor positioned at the statement's first token.
Result<Statement> parse_statement(Cursor& c) {
  // The position is taken before next, so errors point at the first token; an empty token list
  // fails here with the end-of-statement error.
  std::size_t first_pos = c.current_position();
  QO_ASSIGN(const Tok* first, c.next());
  if (!first->is_word()) return c.err_at(first_pos, with_debug("unsupported statement token ", *first));
  QO_ASSIGN(Statement st, dispatch(c, *first, first_pos));

  while (peek_is(c, Tok::Kind::Semicolon)) ++c.pos;
  // A token left after the semicolons fails: in "BEGIN; SELECT" the word SELECT gets the
  // misplaced-construct message, while a non-word gets its debug text.
  if (const Tok* left = c.peek()) {
    std::size_t at = c.current_position();
    if (left->is_word()) {
      return c.err_at(at, quoted("unsupported or misplaced SQL construct `", ascii_upper(left->text())));
    }
    std::string msg = with_debug("unexpected token ", *left);
    msg += " after the statement";
    return c.err_at(at, msg);
  }
  return st;
}

}  // namespace

// A lexing error returns before any cursor exists; otherwise the character count becomes end_pos.
Result<Statement> parse(std::string_view sql) {
  std::size_t chars = 0;
  QO_ASSIGN(TokenList toks, tokenize(sql, &chars));
  Cursor c(std::move(toks), std::string(sql), chars);
  return parse_statement(c);
}

std::optional<Statement> parse_tokens(TokenList tokens) { return parse_tokens_kept(tokens); }

// Failures come back only as nullopt, so the error text is never shown and an empty text with
// end_pos 0 is enough; the list is moved back whether or not parsing succeeds.
std::optional<Statement> parse_tokens_kept(TokenList& tokens) {
  // The cursor never changes its list, so the list comes back as it went in.
  Cursor c(std::move(tokens), std::string(), 0);
  auto st = parse_statement(c);
  tokens = std::move(c.toks);
  if (!st.ok()) return std::nullopt;
  return std::move(st).value();
}

// After IF the word EXISTS is required, so "DROP TABLE IF t" fails at t.
Result<Statement> parse_drop(Cursor& c) {
  QO_TRY(c.keyword("table"));
  bool if_exists = false;
  if (peek_kw(c, "if")) {
    ++c.pos;
    QO_TRY(c.keyword("exists"));
    if_exists = true;
  }
  QO_ASSIGN(std::string table, c.ident());
  if (if_exists) return Statement::DropTableIfExists{std::move(table)};
  return Statement::DropTable{std::move(table)};
}

// At most one TRANSACTION word is consumed after BEGIN, COMMIT or ROLLBACK.
void consume_optional_transaction(Cursor& c) {
  if (peek_kw(c, "transaction")) ++c.pos;
}

}  // namespace qo::query
