// StatementCache: a prepared statement's parsed form, reused across runs.
// For one pattern of value kinds (which placeholders hold NULL, an integer,
// a decimal, a text) it keeps the statement parsed once with marker values
// in its placeholders and where each marker sits among the statement's
// values; a run with values of the same kinds copies that statement and
// puts its values in place instead of parsing.
//
// Invariants:
//  1. Only statement forms whose every value is read as one literal token
//     are kept (INSERT of value rows, UPDATE, DELETE, and single-table
//     SELECTs with a plain column list and no HAVING): the grammar takes
//     such a token by its kind, never by its content, so statements of one
//     kind pattern differ only in those values.
//  2. An entry is kept only when each marker is found exactly once among
//     the statement's values and putting the first run's values in place of
//     the markers gives exactly the statement parsed from those values.
//  3. An entry never changes once published, and publishing is one atomic
//     pointer exchange: runs of one statement on several threads take no
//     lock. One entry per statement; other kind patterns parse as before.
#pragma once

#include <atomic>
#include <optional>
#include <span>
#include <string_view>

#include "core/result.h"
#include "core/value.h"
#include "engine/query/ast.h"
#include "engine/query/placeholders.h"

namespace qo::query {

class StatementCache {
 public:
  StatementCache() = default;
  ~StatementCache();
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // The statement for `params`, when the kept entry has their kinds.
  std::optional<Statement> lookup(std::span<const Value> params) const;
  // The same, made in `out` (not moved there afterwards); false, with `out`
  // left as it was, when no entry is kept for the values' kinds.
  bool lookup_into(std::span<const Value> params, std::optional<Statement>& out) const;

  // After `parsed` came from parsing `tmpl` spliced with `params`: makes
  // and publishes the entry when none was published yet (or publishes that
  // none can be kept, so that later runs do not try again). Learning is
  // only a saving: when memory runs short it publishes nothing and throws
  // nothing, and a later run tries again.
  void learn(const TokenTemplate& tmpl, std::span<const Value> params, const Statement& parsed);
  // The same, reusing `tokens` (the template's tokens, as spliced for
  // `parsed`) for the statement with markers instead of a copy of the
  // template; they are left with the markers in.
  void learn(const TokenTemplate& tmpl, std::span<const Value> params, const Statement& parsed, TokenList& tokens);

  struct Entry;  // defined with the operations

 private:
  std::atomic<const Entry*> entry_{nullptr};
};

// The statement of `sql` with `params` bound, made in `out`, exactly as
// parsing the text bind_params gives (the same statement, the same errors):
// from `cache` when it keeps one for the values' kinds; else from the
// values' tokens spliced into `tmpl` (made from the same `sql` by
// make_token_template) and parsed without lexing the bound text, the cache
// learning from that parse; else by binding the text and parsing it. `tmpl`
// and `cache` may be null. The statement is built where the caller keeps it:
// a statement is costly to move.
Status bind_statement(std::string_view sql, const TokenTemplate* tmpl, StatementCache* cache,
                      std::span<const Value> params, std::optional<Statement>& out);

// The values of `s` that a placeholder can stand for, in one fixed order
// (the order of the statement's fields and of the predicate tree, left
// before right); false for a form that invariant 1 does not cover.
bool statement_values(Statement& s, std::vector<Value*>& out);

}  // namespace qo::query
