// The version counter's one door: every row version an INSERT or UPDATE
// appends and every deletion mark takes its version from take_version, and a
// statement asks check_versions_left before it changes anything.
//
// Invariants:
//  1. The clock never passes the largest u64: take_version refuses at the
//     last version instead of wrapping (a wrapped clock would hide every
//     stored row).
//  2. A statement that would need more versions than remain is refused as a
//     whole before it changes anything, in memory or on disk: each asks for
//     its need once it is known (INSERT: its rows, after validation; UPDATE:
//     its matches + 1, after its checks; DELETE: one). A writable database
//     whose clock stands at the last version refuses every statement that
//     would change it (execute.cc); it still opens, reads and exports.
//  3. A table's record counter (row_versions) follows the same rule: a
//     statement that would store more records in a table than its counter
//     has left is refused whole, with the clock's checks, before it changes
//     anything (a wrapped counter would make the table's chain unreadable).
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "core/errors.h"
#include "core/result.h"
#include "db/database.h"
#include "db/table.h"

namespace qo::db {

inline constexpr std::uint64_t kLastVersion = std::numeric_limits<std::uint64_t>::max();

// ResourceLimit "version counter exhausted".
QoError versions_exhausted();

// Nothing when `n` more versions remain after the clock, else the error
// above.
inline Status check_versions_left(const Database& db, std::uint64_t n) {
  if (kLastVersion - db.clock < n) return versions_exhausted();
  return ok_status();
}

// ResourceLimit "record counter of table `{table}` exhausted".
QoError records_exhausted(const std::string& table);

// Nothing when table `name` can store `n` more records, else the error
// above.
inline Status check_records_left(const Table& t, const std::string& name, std::uint64_t n) {
  if (kLastVersion - t.row_versions < n) return records_exhausted(name);
  return ok_status();
}

// Advances the clock by one and gives the new version; at the last version
// the error above, and the clock stays.
inline Result<std::uint64_t> take_version(Database& db) {
  if (db.clock == kLastVersion) return versions_exhausted();
  return ++db.clock;
}

}  // namespace qo::db
