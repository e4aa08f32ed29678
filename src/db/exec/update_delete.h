// UPDATE and DELETE. Neither changes a stored row in place: DELETE writes the
// deleting version into each matched record's envelope; UPDATE does the same
// and appends each changed row as a new record at the end of the chain.
//
// Version steps: a DELETE takes exactly one version, also when nothing
// matches; an UPDATE matching n >= 1 rows takes n + 1 (d for marking, then
// d + 1 .. d + n for the new rows in match order); an UPDATE matching nothing
// takes none.
//
// Invariants:
//  1. Everything that can fail is checked before anything is written.
//  2. Every UPDATE that matches a row, and every DELETE matching two or more,
//     runs inside the all-or-nothing frame (db/exec/atomic.h).
//  3. mark_deletes is the one place where row versions are marked deleted
//     (and leave the table's UNIQUE counts, db/unique_keys.h); each mark
//     goes through the table's RowChain (in-memory tail copy, or a
//     cache page changed on a private copy that is published only on
//     success: a failed mark never leaves a half-written page in the cache).
//  4. Index entries are only ever added.
//  5. Nothing here writes to the workspace; the statement's end does.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/result.h"
#include "core/value.h"
#include "db/database.h"
#include "db/exec/outcome.h"
#include "db/exec/row_sources.h"
#include "engine/query/ast.h"

namespace qo::db {

// Takes one version d, marks every matched record deleted at d (in order;
// the first error stops it, earlier marks stay) and gives the number of
// matches.
Result<std::uint64_t> apply_deletes(Database& db, const std::string& table, std::span<const Match> matches);

// DELETE FROM table WHERE where: the number of rows deleted.
Result<std::uint64_t> delete_where_bounded(Database& db, const std::string& table, const query::Predicate& where);

// UPDATE table SET column = value WHERE where: the number of rows changed.
Result<std::uint64_t> update_where_bounded(Database& db, const std::string& table, const std::string& column,
                                           const Value& value, const query::Predicate& where);

// The statement forms: Mutated with the number of rows changed. UPDATE ...
// SET c = DEFAULT takes the column's DEFAULT, else NULL (TableNotFound
// first).
Result<Outcome> execute_update(Database& db, const query::Statement::Update& st);
Result<Outcome> execute_update_default(Database& db, const query::Statement::UpdateDefault& st);
Result<Outcome> execute_delete(Database& db, const query::Statement::Delete& st);

}  // namespace qo::db
