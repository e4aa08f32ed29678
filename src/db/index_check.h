// The check of a table's secondary indexes against its stored rows, for
// indexes read back from an image, which carries no checksum over them.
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
#pragma once

#include <string>

#include "core/errors.h"
#include "core/result.h"
#include "db/table.h"
#include "storage/cas_store.h"
#include "storage/page_cache.h"

namespace qo::db {

// Every index of `table` (called `name`) on one of its columns, against the
// rows; one walk of the chain serves them all. A mismatch is Corruption
// "index on `{table}`.`{column}` does not match the table's rows: {what}";
// errors of the walk (pages, records) end the check unchanged. An index on a
// name that is no column of the table files no row and is left alone: no
// statement reads it.
Status check_indexes_against_rows(storage::PageCache& cache, const storage::CasStore& cas, const std::string& name,
                                  const Table& table);

}  // namespace qo::db
