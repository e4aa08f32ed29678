// The SQL grammar: a recursive-descent parser from one statement's text to
// one `Statement`. `parse` is the entry; the other functions are the grammar
// rules, each called with the statement's cursor and leaving it on the first
// token after what it read. Every failure is a Query error with the
// positioned text of `point_at`; nothing survives a failed call.
//
// Limits: 64 open parentheses (lexer), scalar expressions nested at most 64
// levels, 256 predicate nodes per statement (each comparison and each AND/OR
// connective of WHERE, HAVING, CASE WHEN and CHECK together). Together they
// bound the recursion depth of every rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "engine/query/ast.h"
#include "engine/query/cursor.h"

namespace qo::query {

// Nesting limit of scalar expressions (a SELECT item is at depth 0).
inline constexpr std::size_t kMaxScalarDepth = 64;

// ---- Entry and short statements -------------------------------------------

// Lexes and parses exactly one statement (trailing semicolons allowed).
Result<Statement> parse(std::string_view sql);
// Parses an already lexed statement, as parse does after lexing. Without the
// text there is no error text to give, so any failure is nullopt; a caller
// that needs the error parses the text.
std::optional<Statement> parse_tokens(TokenList tokens);
// parse_tokens that hands the list back unchanged afterwards, for a caller
// that parses the same tokens again with a few of them replaced.
std::optional<Statement> parse_tokens_kept(TokenList& tokens);
// After DROP: TABLE [IF EXISTS] name.
Result<Statement> parse_drop(Cursor& c);
// Consumes a following TRANSACTION word, if any.
void consume_optional_transaction(Cursor& c);

// ---- CREATE ---------------------------------------------------------------

// After CREATE: TABLE ... or [UNIQUE] INDEX ON t (c).
Result<Statement> parse_create(Cursor& c);
// After a column name: true when a declared type (with its optional size and
// scale) was read and dropped; false, consuming nothing, when none is there.
Result<bool> consume_declared_type(Cursor& c);
// After DEFAULT: a NULL, integer, decimal or text literal, optionally in
// parentheses.
Result<Value> parse_default_literal(Cursor& c);
// On CHECK: CHECK ( predicate ).
Result<Predicate> parse_check_constraint(Cursor& c);

// ---- INSERT, UPDATE, DELETE -----------------------------------------------

Result<Statement> parse_insert(Cursor& c);  // after INSERT
Result<Statement> parse_update(Cursor& c);  // after UPDATE
Result<Statement> parse_delete(Cursor& c);  // after DELETE

// ---- SELECT ---------------------------------------------------------------

// After SELECT: SelectSimple for one table without alias or join, else Select.
Result<Statement> parse_select(Cursor& c);
Result<SelectItem> parse_select_item(Cursor& c);

// A table reference and the position of its qualifier token (the alias when
// there is one, else the name).
struct TableRefAt {
  TableRef table;
  std::size_t qualifier_pos = 0;
};
Result<TableRefAt> parse_table_ref(Cursor& c);
Result<OrderBy> parse_order_key(Cursor& c);
// `keyword` is "limit" or "offset"; absent when the next token is not it.
Result<std::optional<std::uint64_t>> parse_row_count(Cursor& c, std::string_view keyword);
// True for the words that may not serve as an alias (ASCII case ignored).
bool is_reserved_word(std::string_view word);
// Output label of an aggregate: "count" for COUNT(*), else "sum(price)".
std::string agg_label(const Aggregate& agg);

// ---- Predicates, HAVING, scalar expressions --------------------------------

Result<Predicate> parse_predicate(Cursor& c);   // OR chain of AND chains
Result<Predicate> parse_and(Cursor& c);         // AND chain of comparisons
Result<Predicate> parse_comparison(Cursor& c);  // one comparison or ( predicate )
// After BETWEEN: low AND high.
Result<Predicate> parse_between(Cursor& c, std::string column, bool negated);
// After IN: ( literal, ... ).
Result<Predicate> parse_in(Cursor& c, std::string column, bool negated);
Result<HavingPred> parse_having(Cursor& c);
Result<HavingPred> parse_having_and(Cursor& c);
Result<HavingPred> parse_having_compare(Cursor& c);
Result<ScalarExpr> parse_scalar_expr_at_depth(Cursor& c, std::size_t depth);
// On CASE: CASE WHEN p THEN e ... [ELSE e] END, results one level deeper.
Result<ScalarExpr> parse_case(Cursor& c, std::size_t depth);
// On an aggregate name followed by "(": NAME(*) or NAME(column).
Result<Aggregate> parse_aggregate(Cursor& c);
// COUNT, SUM, MIN, MAX or AVG in any ASCII case; none otherwise.
std::optional<AggFunc> agg_func(std::string_view name);

}  // namespace qo::query
