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
// that the last one does not. The statement's index entries and UNIQUE
// counts are added only after the frame succeeded; should that throw, they
// are taken back and the mark cut as a failure inside the frame would be.
//
// Invariants:
//  1. After a failure outside a transaction the database holds what it held
//     before the statement (after append_atomically: every result, error
//     and export afterwards is the one the implicit transaction's roll-back
//     would give); after a failure inside one, what it held before that
//     transaction's BEGIN.
//  2. Memory running out inside atomic_mutation (std::bad_alloc from the
//     change or the commit) is a failure like an error: the change is rolled
//     back and the error is out_of_memory("running the statement").
//     Anything else thrown there, and anything thrown inside
//     append_atomically (by the appends or the flush that ends it), is
//     handled as a failure, then thrown on: the change is rolled back first.
//     Where that roll-back cannot be completed the handle is lost
//     (Database::lost).
//  3. A commit that passed its commit point and then failed ended the
//     transaction (its error says the change is committed): it is never
//     rolled back.
//  4. The frame takes over from the statement's undo (StatementUndo): the
//     statement changed nothing before it, and the frame takes back its own
//     change.
//  5. A failure whose roll-back failed too (the handle is then lost) says so
//     itself: "operation failed (E); rollback also failed (R)", inside an
//     explicit transaction "statement failed (E); transaction rollback also
//     failed (R)", E and R the display texts of the two failures (R the
//     out-of-memory text where the roll-back ran out of memory). This holds
//     for a failed commit too, whose roll-back is otherwise not reported.
#pragma once

#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "core/errors.h"
#include "core/result.h"
#include "db/database.h"
#include "db/statement_undo.h"
#include "storage/row_chain.h"

namespace qo::db {

// Where the appends of one statement to one table start.
class AppendMark {
 public:
  // Whether a statement that only appends rows to one table may run in
  // append_atomically in place of the implicit transaction: an in-memory
  // database (no workspace, not an image) with no transaction open.
  static bool applies(const Database& db);

  // The state of `table` (which exists) and of the stores now. The
  // statement's undo hands over to the frame.
  AppendMark(Database& db, const std::string& table);

  // The table's chain position, for RowChain::append to keep the tail page
  // that its appends move away from.
  storage::ChainPosition* chain() { return &chain_; }

  // Puts back the clock, the blob store, the page store and the table's
  // chain as they were at the mark, dropping every cached page the
  // statement added. Allocates nothing.
  void cut(Database& db) noexcept;

 private:
  Table* table_;
  StoreMark stores_;
  storage::ChainPosition chain_;
};

namespace atomic_detail {

// Success of the callback in an implicit transaction: the transaction must
// still be open ("transaction callback changed the transaction state"), then
// commit; a failed commit (memory running out in it included) is rolled
// back and reported as fail() reports a failure of the callback.
Status finish_implicit(Database& db);

// Failure of the callback, with the error e, or with none when memory ran
// out (a std::bad_alloc thrown inside it): rolls back what is still open
// (before making any text) and gives the error to report: e (or the
// out-of-memory text) when the roll-back succeeded, the combined text of
// invariant 5 when it failed too.
QoError fail(Database& db, bool explicit_transaction, std::optional<QoError> e);

// Something was thrown inside the frame: rolls back what is still open
// (as a failure would; the handle is lost where that fails or throws too).
void fail_on_throw(Database& db) noexcept;

// The end of append_atomically after the appends gave `appended`: the
// commit's flush, or the cut and its flush (as the implicit transaction's
// commit and roll-back would end).
Status finish_appends(Database& db, AppendMark& mark, Status appended);

}  // namespace atomic_detail

// Something was thrown after the appends of `mark` (or after the frame that
// ended them): cuts back to the mark and flushes, as the roll-back of the
// implicit transaction would; the handle is lost when that flush fails or
// throws.
void cut_after_throw(Database& db, AppendMark& mark) noexcept;

// Runs callback() -> Result<T> (or Status) all-or-nothing and returns its
// result; errors of BEGIN, of the callback and of COMMIT come back unchanged
// except where a failed roll-back combines them (Transaction errors,
// invariant 5). Memory running out in the callback or the commit gives the
// out-of-memory error; anything else thrown is thrown on after the
// roll-back (invariant 2).
template <class F>
auto atomic_mutation(Database& db, F&& callback) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  if (db.undo != nullptr) db.undo->hand_to_frame();
  const bool explicit_transaction = db.in_transaction();
  if (!explicit_transaction) {
    Status begun = db.begin_transaction();
    if (!begun.ok()) return R(std::move(begun).error());
  }
  std::optional<R> result;
  try {
    result.emplace(callback());
  } catch (const std::bad_alloc&) {
    // Memory ran out in the change: rolled back below, as an error would be.
  } catch (...) {
    atomic_detail::fail_on_throw(db);
    throw;
  }
  if (!result) return R(atomic_detail::fail(db, explicit_transaction, std::nullopt));
  if (!result->ok()) return R(atomic_detail::fail(db, explicit_transaction, std::move(*result).error()));
  if (!explicit_transaction) {
    Status done = atomic_detail::finish_implicit(db);
    if (!done.ok()) return R(std::move(done).error());
  }
  return std::move(*result);
}

// Runs append(ChainPosition*) -> Status, which may only append rows to the
// table of `mark` (passing it the position to each RowChain::append), all
// or nothing where AppendMark::applies: append, then flush (COMMIT's); a
// failure of the appends or of that flush cuts back to the mark and flushes
// again; where that flush fails too the handle is lost. Errors as
// atomic_mutation gives them; anything thrown is thrown on after the cut.
template <class F>
Status append_atomically(Database& db, AppendMark& mark, F&& append) {
  Status appended;
  try {
    appended = append(mark.chain());
  } catch (...) {
    cut_after_throw(db, mark);
    throw;
  }
  return atomic_detail::finish_appends(db, mark, std::move(appended));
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
