// The check of a table's secondary indexes against its stored rows, for
// indexes read back from an image, which carries no checksum over them. It
// runs when a statement first reads through such an index (a table walk,
// which an image load would otherwise pay for every index up front), and
// once per index.
//
// An index built by this engine files every record of the table's chain,
// deleted versions included, under the value the record holds in the
// indexed column, each key's locators in ascending order (secondary_index.h,
// invariant 5). The check walks the chain once and proves exactly that:
//   1. each key's locators are strictly ascending;
//   2. each record's locator is filed under the value the record holds;
//   3. the index holds as many locators as the chain holds records.
// Records have distinct locators, so 2 puts that many distinct (key, locator)
// pairs into the index and 3 leaves no room for any other: the index is the
// one an insertion of every record would build, list order included.
//
// The walk meets the records in ascending locator order (pages and slots
// are only appended), so each index is first laid out as one list of
// (locator, key) ascending by locator, and the i-th record must be its i-th
// entry: one pass over the rows and the lists, comparing the record's field
// bytes with the key's, and 2 and 3 hold together. Cost: about a table
// scan, plus 16 bytes per locator while the check runs.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/result.h"
#include "db/table.h"
#include "storage/cas_store.h"
#include "storage/page_cache.h"

namespace qo::db {

// Compares every index of `table` (called `name`) that awaits its row check
// (SecondaryIndex::awaits_row_check: one read back from an image) with the
// rows, in one walk of the chain, each index on its own: those that match
// are marked checked, one that does not keeps awaiting, so that every read
// through it is refused and reads through the others are not. Returns the
// mismatch of `reading` (the index a statement is about to read through),
// Corruption "index on `{table}`.`{column}` does not match the table's rows:
// {what}"; nothing when it matched or awaited nothing. Errors of the walk
// (pages, records) end the check with every index left as it was. An index
// on a name that is no column of the table files no row: it is left
// unproven (its keys checked per record), and the readers refuse it.
Status check_stored_indexes(storage::PageCache& cache, const storage::CasStore& cas, const std::string& name,
                            const Table& table, const storage::SecondaryIndex& reading);

// An index that is not proven against the rows it files, with what a read
// through it still owes (SecondaryIndex::RowTrust).
struct UnprovenIndex {
  std::string table;
  std::string column;
  storage::SecondaryIndex::RowTrust trust;
};
using UnprovenIndexes = std::vector<UnprovenIndex>;
UnprovenIndexes unproven_indexes(const Catalog& tables);

// For a catalog just read back from an image that this process made of its
// own database (an in-memory transaction's snapshot): gives every index the
// trust it had when the image was made, `unproven` naming those that were
// not proven, so that restoring the snapshot costs no comparison with the
// rows and keeps every check still owed for an index taken from outside.
void restore_row_trust(const Catalog& tables, const UnprovenIndexes& unproven);

}  // namespace qo::db
