// `?` placeholders: counting them and substituting bound values as SQL text
// before the statement is parsed. A `?` is a placeholder only outside a
// single-quoted string (where '' is an escaped quote); substituted text is
// never scanned again.
//
// A statement run many times with new values may also keep its tokens: a
// TokenTemplate is made only when every placeholder stands between
// delimiters that end any token before it and after it, so that each bound
// value's SQL text lexes as exactly one token of its own and the tokens of
// the bound text are the template's with those tokens put in (positions
// aside). Positions matter only to error texts, so a caller that parses the
// spliced tokens must fall back to binding and parsing the text whenever
// that parse fails.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/value.h"
#include "engine/query/lexer.h"

namespace qo::query {

// Number of placeholders in `sql`. Never fails.
std::size_t parameter_count(std::string_view sql);

// `sql` with placeholder k (from 1, in text order) replaced by the SQL text of
// params[k-1]: NULL, the integer, the decimal's display text, or the text in
// single quotes with every quote doubled. Schema errors: a placeholder without
// a value, a Blob value, or more values than placeholders; the first met left
// to right is reported.
Result<std::string> bind_params(std::string_view sql, std::span<const Value> params);

// The tokens of `sql` with every placeholder lexed as the word NULL, and the
// index of each placeholder's token in text order.
struct TokenTemplate {
  TokenList tokens;
  std::vector<std::size_t> slots;
};

// The template of `sql`, or nullopt when a placeholder touches a character
// that could join the bound text to a neighbouring token, or when the text
// does not lex with NULL in every placeholder.
std::optional<TokenTemplate> make_token_template(std::string_view sql);

// The tokens that lexing bind_params(sql, params) would give (positions
// aside), or nullopt when the values cannot be spliced: a count that differs
// from the placeholders', a Blob, or a decimal whose text the lexer refuses
// (the smallest i128). The caller then binds the text.
std::optional<TokenList> splice_tokens(const TokenTemplate& tmpl, std::span<const Value> params);

// splice_tokens into `tokens`, a list that holds the template's tokens with
// any values spliced in before: only the placeholders' tokens are replaced.
// False, with `tokens` partly replaced, when splice_tokens gives nullopt.
bool splice_tokens_into(const TokenTemplate& tmpl, std::span<const Value> params, TokenList& tokens);

}  // namespace qo::query
