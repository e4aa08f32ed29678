// Cursor: the parser's reading state over one statement's token list. The
// list and the text copy never change after construction; only `pos` and
// the per-statement predicate node counter move. Every error it makes is a
// Query error carrying the positioned text of `point_at`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/result.h"
#include "core/value.h"
#include "engine/query/lexer.h"

namespace qo::query {

// Predicate nodes allowed per statement (WHERE, HAVING, CASE WHEN and CHECKs
// together).
inline constexpr std::uint64_t kMaxPredicateNodes = 256;

class Cursor {
 public:
  Cursor(TokenList tokens, std::string text, std::size_t end);
  // Counts the characters of `text` for end_pos.
  Cursor(TokenList tokens, std::string text);

  // A Query error at `position` whose text is point_at(sql, position, message).
  QoError err_at(std::size_t position, std::string_view message) const;

  // The token at pos, or nullptr at the end; consumes nothing.
  const Tok* peek() const { return pos < toks.size() ? &toks[pos].tok : nullptr; }
  // The token `ahead` places after pos (0 is peek()), or nullptr.
  const Tok* peek_ahead(std::size_t ahead) const {
    return pos + ahead < toks.size() ? &toks[pos + ahead].tok : nullptr;
  }
  // Position of the token at pos, or end_pos when none is left.
  std::size_t current_position() const { return pos < toks.size() ? toks[pos].pos : end_pos; }

  // The token at pos, and pos advances. The token stays owned by the list,
  // which never changes, so the pointer stays valid for the cursor's life.
  // At the end: "unexpected end of statement" at end_pos.
  Result<const Tok*> next();
  // The next token's text when it is a Word (case kept), else
  // "expected identifier, found {:?}".
  Result<std::string> ident();
  // NULL (any ASCII case), Int, Dec or Str as a Value, else
  // "expected a value, found {:?}".
  Result<Value> value();
  // The next token must equal `t`: "expected {:?}, found {:?}".
  Status expect(const Tok& t);
  Status expect(Tok::Kind k) { return expect(Tok(k)); }
  // The next token must be the Word `kw` ignoring ASCII case:
  // "expected `{kw}`, found {:?}".
  Status keyword(std::string_view kw);
  // ident, then optionally "." and a second ident, joined by one ".".
  Result<std::string> column_ref();
  // One more predicate node; above the limit fails at `position`.
  Status count_predicate_node(std::size_t position);

  // Fields, in this order.
  TokenList toks;
  std::string sql;
  std::size_t pos = 0;
  std::size_t end_pos = 0;
  std::uint64_t predicate_nodes = 0;

 private:
  QoError end_error() const;
};

// True when the token at the cursor is the Word `kw` ignoring ASCII case.
bool peek_kw(const Cursor& c, std::string_view kw);

}  // namespace qo::query
