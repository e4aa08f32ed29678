// The all-or-nothing frame of statements that change several rows.
//
// Outside a transaction the change runs inside an implicit one (a complete
// BEGIN and COMMIT): begin, run, commit; a failed change or a failed commit
// is rolled back. Inside the caller's explicit transaction the change runs
// directly; nothing is committed, and a failure rolls back the caller's
// whole transaction, so that no transaction remains open.
//
// Invariant: after a failure outside a transaction the database holds what
// it held before the statement; after a failure inside one, what it held
// before that transaction's BEGIN.
#pragma once

#include <type_traits>
#include <utility>

#include "core/errors.h"
#include "core/result.h"
#include "db/database.h"

namespace qo::db {

namespace atomic_detail {

// Success of the callback in an implicit transaction: the transaction must
// still be open ("transaction callback changed the transaction state"), then
// commit; a failed commit is rolled back (outcome ignored) and reported.
Status finish_implicit(Database& db);

// Failure e of the callback: rolls back what is still open and gives the
// error to report (e itself, or the combined text when the roll-back fails
// too).
QoError fail(Database& db, bool explicit_transaction, QoError e);

}  // namespace atomic_detail

// Runs callback() -> Result<T> (or Status) all-or-nothing and returns its
// result; errors of BEGIN, of the callback and of COMMIT come back unchanged
// except where a failed roll-back combines them (Transaction errors).
template <class F>
auto atomic_mutation(Database& db, F&& callback) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  const bool explicit_transaction = db.in_transaction();
  if (!explicit_transaction) {
    Status begun = db.begin_transaction();
    if (!begun.ok()) return R(std::move(begun).error());
  }
  R result = callback();
  if (!result.ok()) return R(atomic_detail::fail(db, explicit_transaction, std::move(result).error()));
  if (!explicit_transaction) {
    Status done = atomic_detail::finish_implicit(db);
    if (!done.ok()) return R(std::move(done).error());
  }
  return result;
}

}  // namespace qo::db
