// The all-or-nothing frame of statements that change several rows.
//
// Outside a transaction the change runs inside an implicit one (a complete
// BEGIN and COMMIT): begin, run, commit; a failed change or a failed commit
// is rolled back. Inside the caller's explicit transaction the change runs
// directly; nothing is committed, and a failure rolls back the caller's
// whole transaction, so that no transaction remains open.
//
// An INSERT of several rows into an in-memory database outside a transaction
// runs in a frame of its own, append_atomically, in place of the implicit
// transaction, whose BEGIN would encode the whole database as its snapshot:
// an INSERT only appends (records into the tail page and new pages, blobs,
// versions of the clock), so an AppendMark remembers where each of those
// ended and a failure cuts everything after it. It ends with a flush, as
// COMMIT and a snapshot's roll-back do, so that the page store holds the
// same bytes after it as after the implicit transaction (a dropped table's
// pages keep what the last flush wrote); BEGIN's flush would change nothing
// that the last one does not. The statement's index entries and UNIQUE counts are
// added only after the frame succeeded, so there is nothing of them to undo.
//
// Invariant: after a failure outside a transaction the database holds what
// it held before the statement (after append_atomically: every result, error
// and export afterwards is the one the implicit transaction's roll-back
// would give); after a failure inside one, what it held before that
// transaction's BEGIN.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

#include "core/errors.h"
#include "core/result.h"
#include "db/database.h"
#include "storage/row_chain.h"

namespace qo::db {

// Where the appends of one statement to one table start.
class AppendMark {
 public:
  // Whether a statement that only appends rows to one table may run in
  // append_atomically in place of the implicit transaction: an in-memory
  // database (no workspace, not an image) with no transaction open.
  static bool applies(const Database& db);

  // The state of `table` (which exists) and of the stores now.
  AppendMark(const Database& db, const std::string& table);

  // Puts back the clock, the blob store, the page store and the table's
  // chain as they were at the mark, dropping every cached page the
  // statement added.
  void cut(Database& db) const;

 private:
  std::string table_;
  std::uint64_t clock_;
  std::uint64_t blobs_;
  std::uint64_t pages_;
  storage::RowChain chain_;
};

namespace atomic_detail {

// Success of the callback in an implicit transaction: the transaction must
// still be open ("transaction callback changed the transaction state"), then
// commit; a failed commit is rolled back (outcome ignored) and reported.
Status finish_implicit(Database& db);

// Failure e of the callback: rolls back what is still open and gives the
// error to report (e itself, or the combined text when the roll-back fails
// too).
QoError fail(Database& db, bool explicit_transaction, QoError e);

// The end of append_atomically after the appends gave `appended`: the
// commit's flush, or the cut and its flush (as the implicit transaction's
// commit and roll-back would end).
Status finish_appends(Database& db, const AppendMark& mark, Status appended);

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

// Runs append() -> Status, which may only append rows to `table`, all or
// nothing where AppendMark::applies: mark, append, then flush (COMMIT's); a
// failure of the appends or of that flush cuts back to the mark and flushes
// again. Errors as atomic_mutation gives them.
template <class F>
Status append_atomically(Database& db, const std::string& table, F&& append) {
  const AppendMark mark(db, table);
  return atomic_detail::finish_appends(db, mark, append());
}

// Test seam: while one is alive on a thread, AppendMark::applies is false on
// that thread, so that statements take the implicit transaction (the
// reference append_atomically is tested against).
class AppendMarkOff {
 public:
  AppendMarkOff();
  ~AppendMarkOff();
  AppendMarkOff(const AppendMarkOff&) = delete;
  AppendMarkOff& operator=(const AppendMarkOff&) = delete;

 private:
  bool previous_;
};

}  // namespace qo::db
