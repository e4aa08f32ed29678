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
#pragma once

#include <cstdint>
#include <limits>

#include "core/errors.h"
#include "core/result.h"
#include "db/database.h"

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

// Advances the clock by one and gives the new version; at the last version
// the error above, and the clock stays.
inline Result<std::uint64_t> take_version(Database& db) {
  if (db.clock == kLastVersion) return versions_exhausted();
  return ++db.clock;
}

}  // namespace qo::db
