// Statement execution: the one door from the C interface and the SQL-dump
// importer into the engine. execute_statement dispatches a parsed statement
// to the handler of its form (std::visit: a form without a handler does not
// compile) and ends it in end_statement. prepare checks SQL with `?`
// placeholders for later runs; query_with binds, parses and executes.
//
// Invariants:
//  1. No state is kept between statements; everything lives in the Database.
//  2. end_statement is the one place that ends every statement: handlers
//     never flush; a statement that changed the database outside the
//     all-or-nothing frame is flushed there when auto_flush is set (a
//     workspace outside a transaction), after it succeeded, exactly once.
//  3. A statement that may write holds the workspace (WorkspaceHold: the
//     lock, and the check that no other handle changed it) from before its
//     handler runs until after its end, so a stale handle fails before it
//     changes anything and two handles never write at once. Reads and the
//     transaction statements take no hold (BEGIN takes its own).
//  4. A writable database whose version counter stands at its largest value
//     refuses every statement that may write, before the hold is taken
//     (ResourceLimit "version counter exhausted", db/exec/versions.h).
//  5. A statement that fails changes nothing. One that may write runs with
//     its undo (db/statement_undo.h) recording every change made outside
//     the all-or-nothing frame; on an error, or on anything thrown, the
//     undo puts memory back, and on a workspace outside a transaction the
//     files are brought back under the statement's own hold (only what the
//     failed write may have left: see take_back in execute.cc). Where that
//     cannot be done the handle is lost (Database::lost) and refuses
//     everything. std::bad_alloc becomes ResourceLimit "out of memory while
//     running the statement"; anything else thrown goes on to the C
//     boundary after the undo.
//  6. The statement (or ROLLBACK call) that loses the handle says so itself:
//     its error is Database::lost_error of its failure (the refusal text
//     with the failure's text in it), or the all-or-nothing frame's
//     "... rollback also failed (...)" text, which tells it already. Only
//     the calls after it answer with the bare refusal text.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/value.h"
#include "db/database.h"
#include "db/exec/outcome.h"
#include "db/exec/query_result.h"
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
Result<QueryResult> execute_statement(Database& db, query::Statement&& statement);

// ROLLBACK, as a statement and as the C call: Database::rollback_transaction,
// with a failure that loses the handle (every failed roll-back of an open
// transaction does) reported as Database::lost_error of it, memory running
// out as out_of_memory("running the statement").
Status rollback_and_report(Database& db);

// Ends a statement whose handler gave `outcome`: an error passes unchanged;
// an Effect::Direct or Effect::Marks change is flushed when auto_flush is
// set, and a flush error is the statement's error (execute_statement then
// takes the change back). `files_were_current`: the workspace's files held
// everything when the statement began, so that a Marks change may write its
// manifest first.
Result<QueryResult> end_statement(Database& db, Result<Outcome> outcome, bool files_were_current = false);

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
