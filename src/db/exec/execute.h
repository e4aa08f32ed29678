// Statement execution: the one door from the C interface and the SQL-dump
// importer into the engine. execute_statement dispatches a parsed statement
// to the code that carries out its form and holds the glue that belongs to
// no single form: completing INSERT rows (target lists, DEFAULT cells,
// DEFAULT VALUES), the duplicate test of CREATE UNIQUE INDEX and the value
// of UPDATE ... SET c = DEFAULT. prepare checks SQL with `?` placeholders
// for later runs; query_with binds, parses and executes.
//
// Invariants:
//  1. No state is kept between statements; everything lives in the Database.
//  2. Every row of an INSERT is validated before the first is stored; two or
//     more rows are stored all-or-nothing (db/exec/atomic.h).
//  3. An INSERT of any form on an image fails with ReadOnly before anything
//     else is looked at.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/value.h"
#include "db/database.h"
#include "db/eval/query_result.h"
#include "engine/query/ast.h"
#include "engine/query/placeholders.h"
#include "engine/query/statement_cache.h"

namespace qo::db {

// A prepared statement: the text as given (with its `?` marks) and the
// number of its placeholders. It names no database and runs against any.
struct PreparedStatement {
  std::string sql;
  std::size_t param_count = 0;
  friend bool operator==(const PreparedStatement&, const PreparedStatement&) = default;
};

// Runs one statement: Rows for SELECT and EXPLAIN, Mutated for INSERT,
// UPDATE and DELETE, Done for the rest.
Result<QueryResult> execute_statement(Database& db, query::Statement statement);

// Counts the placeholders and checks that the text parses with that many
// NULLs bound; no table or column is looked up. The database is not
// consulted.
Result<PreparedStatement> prepare(const Database& db, std::string_view sql);

// Binds `params` into `sql`, parses the result and executes it.
Result<QueryResult> query_with(Database& db, std::string_view sql, std::span<const Value> params);

// query_with for a statement whose tokens were kept (`tmpl`, made from the
// same `sql` by query::make_token_template): a statement kept in `cache`
// for the values' kinds is reused; otherwise the values' tokens are spliced
// into the kept ones and parsed without lexing the bound text (and the
// cache learns from that parse). Whenever neither can be done or the parse
// fails, it is query_with itself, so results and errors are the same.
Result<QueryResult> query_with(Database& db, std::string_view sql, const query::TokenTemplate* tmpl,
                               query::StatementCache* cache, std::span<const Value> params);

}  // namespace qo::db
