// The UNIQUE checks' count of the rows that hold a value, through a table's
// UniqueKeys (db/unique_keys.h, with the invariants) or, where those cannot
// answer, through the row sources. Execution code: the catalog keeps the
// counts but never reads rows to build them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/result.h"
#include "core/value.h"
#include "db/database.h"
#include "db/unique_keys.h"

namespace qo::db {

// The number of rows of `table` visible at the clock whose value at
// `position` (the UNIQUE column `column`) equals v, v not Null: through the
// column's index when it has one, else through the table's UniqueKeys (built
// first when absent, with the errors of the scan it replaces), else (while
// invariant 4 holds) by scanning. The same count, and the same errors, as
// select_filtered_bounded with WHERE column = v.
Result<std::uint64_t> unique_holders(Database& db, const std::string& table, const std::string& column,
                                     std::size_t position, const Value& v);

// Test seam: while one is alive on a thread, unique_holders on that thread
// always scans and the rows of a statement are compared one by one, the
// references the structures are tested against. Tables' counts are still
// kept up to date meanwhile.
class UniqueKeysScanReference {
 public:
  UniqueKeysScanReference();
  ~UniqueKeysScanReference();
  UniqueKeysScanReference(const UniqueKeysScanReference&) = delete;
  UniqueKeysScanReference& operator=(const UniqueKeysScanReference&) = delete;

 private:
  bool previous_;
};

// Whether a UniqueKeysScanReference is alive on this thread.
bool unique_keys_scan_reference();

}  // namespace qo::db
