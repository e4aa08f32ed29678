// The commit and roll-back halves of the all-or-nothing frame, and the cut of
// an append mark.
#include "core/ignore.h"
#include "db/exec/atomic.h"

#include <fmt/format.h>

#include "db/table.h"
#include "db/workspace.h"

namespace qo::db {

namespace {

thread_local bool tl_mark_off = false;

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

Status finish_implicit(Database& db) {
  if (!db.in_transaction()) return QoError::transaction("transaction callback changed the transaction state");
  Status committed = db.commit_transaction();
  if (!committed.ok()) {
    // A commit that passed its commit point has ended the transaction.
    if (db.in_transaction()) ignore_error(db.rollback_transaction(), "the commit's own error is the one reported");
    return committed;
  }
  return ok_status();
}

void fail_on_throw(Database& db) noexcept {
  if (!db.in_transaction()) return;
  try {
    Status rolled_back = db.rollback_transaction();
    if (rolled_back.ok()) return;
  } catch (...) {  // handled below: whatever the roll-back left cannot be told
  }
  // A failed roll-back let the database go and marked the handle lost;
  // one that threw before that did not.
  if (db.lost == LostReason::None) {
    db.lost = db.workspace_root ? LostReason::WorkspaceRollback : LostReason::DatabaseRollback;
  }
}

QoError fail(Database& db, bool explicit_transaction, QoError e) {
  // A callback that ended the transaction itself leaves nothing to undo.
  if (!db.in_transaction()) return e;
  Status rolled_back = db.rollback_transaction();
  if (rolled_back.ok()) return e;
  return combined(explicit_transaction, e, rolled_back.error());
}

Status finish_appends(Database& db, AppendMark& mark, Status appended) {
  try {
    if (appended.ok()) {
      Status committed = db.flush();
      if (committed.ok()) return committed;
      ignore_error(roll_back_appends(db, mark), "the commit's own error is the one reported");
      return committed;
    }
    QoError e = std::move(appended).error();
    Status rolled_back = roll_back_appends(db, mark);
    if (rolled_back.ok()) return e;
    return combined(false, e, rolled_back.error());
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
