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
//  3. A mark goes to the table's in-memory tail page directly, or through
//     PageCache::with_page_mut, which publishes the changed copy only on
//     success: a failed mark never leaves a half-written page in the cache.
//  4. Index entries are only ever added.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/result.h"
#include "core/value.h"
#include "db/database.h"
#include "db/exec/row_sources.h"
#include "engine/query/ast.h"
#include "storage/row_page.h"

namespace qo::db {

// Writes `version` into the deleted_version word of the record at `slot`.
Status patch_delete_at(storage::RowPage& page, std::uint16_t slot, std::uint64_t version);

// Takes one version d, marks every matched record deleted at d (in order;
// the first error stops it, earlier marks stay), flushes when auto_flush is
// set, and gives the number of matches.
Result<std::uint64_t> apply_deletes(Database& db, const std::string& table, std::span<const Match> matches);

// DELETE FROM table WHERE where: the number of rows deleted.
Result<std::uint64_t> delete_where_bounded(Database& db, const std::string& table, const query::Predicate& where);

// UPDATE table SET column = value WHERE where: the number of rows changed.
Result<std::uint64_t> update_where_bounded(Database& db, const std::string& table, const std::string& column,
                                           const Value& value, const query::Predicate& where);

}  // namespace qo::db
