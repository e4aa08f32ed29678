// Outcome: what a statement handler gives the dispatcher (execute.cc), its
// result and what it changed. The dispatcher's one statement end
// (end_statement) decides from the change what still has to be written.
//
// Invariant: a handler that changed the database outside the all-or-nothing
// frame says Effect::Direct and writes nothing itself; the statement's end
// writes it (a workspace outside a transaction flushes). Every such change
// is recorded for the statement's undo as it is made (db/statement_undo.h).
#pragma once

#include <cstdint>
#include <utility>

#include "core/result.h"
#include "db/exec/query_result.h"

namespace qo::db {

enum class Effect {
  // Changed nothing (SELECT, EXPLAIN, a form that found nothing to do, an
  // UPDATE that matched no row), or a transaction statement, whose own
  // protocol writes the workspace.
  None,
  // Changed the database outside the all-or-nothing frame.
  Direct,
  // As Direct, but changed nothing except the clock and deletion marks (a
  // DELETE of at most one row): its flush may write the manifest first.
  Marks,
  // Changed it inside the all-or-nothing frame (db/exec/atomic.h): the
  // frame's commit, implicit or the caller's COMMIT, writes the change.
  Framed,
};

struct Outcome {
  QueryResult result;
  Effect effect = Effect::None;
};

// Done with `effect`, or the error of `st`.
inline Result<Outcome> done_outcome(Status st, Effect effect) {
  if (!st.ok()) return std::move(st).error();
  return Outcome{QueryResult::Done{}, effect};
}

// Mutated(n) with `effect`.
inline Outcome mutated_outcome(std::uint64_t n, Effect effect) { return Outcome{QueryResult::Mutated{n}, effect}; }

}  // namespace qo::db
