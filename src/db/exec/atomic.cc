// The commit and roll-back halves of the all-or-nothing frame, and the cut of
// an append mark.
#include "db/exec/atomic.h"

#include <new>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "db/table.h"
#include "db/workspace.h"

namespace qo::db {

namespace {

thread_local bool tl_mark_off = false;

// The error of a change (or a roll-back) that ran out of memory.
QoError exhausted() { return out_of_memory("running the statement"); }

// The error of a failed change e whose roll-back failed too with r.
QoError combined(bool explicit_transaction, const QoError& e, const QoError& r) {
  if (explicit_transaction) {
    return QoError::transaction(fmt::format("statement failed ({}); transaction rollback also failed ({})",
                                            e.display(), r.display()));
  }
  return QoError::transaction(fmt::format("operation failed ({}); rollback also failed ({})", e.display(), r.display()));
}

// The roll-back of append_atomically: the cut, then the flush that leaves
// the page store as the snapshot it replaces would (it also replaces the
// cached copy of the table's tail page, which the statement may have handed
// over linked to a page now gone, by the restored tail copy).
Status roll_back_appends(Database& db, AppendMark& mark) {
  mark.cut(db);
  return db.flush();
}

}  // namespace

void cut_after_throw(Database& db, AppendMark& mark) noexcept {
  try {
    if (roll_back_appends(db, mark).ok()) return;
  } catch (...) {  // the flush could not run: the page store may differ from a roll-back's
  }
  mark.cut(db);
  db.lose_after_failed_statement();
}

namespace atomic_detail {

namespace {

// A failed roll-back let the database go and marked the handle lost; one
// that threw before that did not.
void lost_in_rollback(Database& db) noexcept {
  if (db.lost == LostReason::None) {
    db.lost = db.workspace_root ? LostReason::WorkspaceRollback : LostReason::DatabaseRollback;
  }
}

// Rolls the open transaction back; true when that succeeded. Otherwise the
// handle is lost and `failure` holds the roll-back's error, or nothing when
// it ran out of memory. Anything else thrown is thrown on, the handle lost.
bool roll_back(Database& db, std::optional<QoError>& failure) {
  try {
    if (attempt([&] { return db.rollback_transaction(); }, failure)) return true;
  } catch (...) {
    lost_in_rollback(db);
    throw;
  }
  lost_in_rollback(db);
  return false;
}

}  // namespace

Status finish_implicit(Database& db) {
  if (!db.in_transaction()) return QoError::transaction("transaction callback changed the transaction state");
  // A commit that fails, or runs out of memory, is rolled back below.
  std::optional<QoError> failure;
  try {
    if (attempt([&] { return db.commit_transaction(); }, failure)) return ok_status();
  } catch (...) {
    fail_on_throw(db);
    throw;
  }
  // A commit that passed its commit point has ended the transaction: its
  // error says the change is committed, and nothing is rolled back.
  if (!db.in_transaction()) return failure ? std::move(*failure) : exhausted();
  return fail(db, false, std::move(failure));
}

void fail_on_throw(Database& db) noexcept {
  if (!db.in_transaction()) return;
  try {
    Status rolled_back = db.rollback_transaction();
    if (rolled_back.ok()) return;
  } catch (...) {  // handled below: whatever the roll-back left cannot be told
  }
  lost_in_rollback(db);
}

QoError fail(Database& db, bool explicit_transaction, std::optional<QoError> e) {
  // A callback that ended the transaction itself leaves nothing to undo.
  if (!db.in_transaction()) return e ? std::move(*e) : exhausted();
  // The roll-back comes before any text is made: making one may run out of
  // memory too, and the transaction must not stay open then.
  std::optional<QoError> r;
  if (roll_back(db, r)) return e ? std::move(*e) : exhausted();
  return combined(explicit_transaction, e ? *e : exhausted(), r ? *r : exhausted());
}

Status finish_appends(Database& db, AppendMark& mark, Status appended) {
  try {
    // The appends' error, or the commit's flush's.
    Status failed = std::move(appended);
    if (failed.ok()) {
      failed = db.flush();
      if (failed.ok()) return failed;
    }
    Status rolled_back = roll_back_appends(db, mark);
    if (rolled_back.ok()) return failed;
    // As where the cut's flush throws: the page store may differ from what
    // the roll-back would leave.
    db.lose_after_failed_statement();
    return combined(false, failed.error(), rolled_back.error());
  } catch (...) {
    cut_after_throw(db, mark);
    throw;
  }
}

}  // namespace atomic_detail

bool AppendMark::applies(const Database& db) {
  return !tl_mark_off && !db.in_transaction() && !db.workspace_root && db.page_cache.backend().mem() != nullptr;
}

AppendMark::AppendMark(Database& db, const std::string& table)
    : table_(&db.tables.at(table)), stores_(StoreMark::take(db)), chain_(table_->chain().position()) {
  if (db.undo != nullptr) db.undo->hand_to_frame();
}

void AppendMark::cut(Database& db) noexcept {
  table_->chain().cut_back(chain_);
  stores_.restore(db);
}

AppendMarkOff::AppendMarkOff() : previous_(tl_mark_off) { tl_mark_off = true; }
AppendMarkOff::~AppendMarkOff() { tl_mark_off = previous_; }

}  // namespace qo::db
