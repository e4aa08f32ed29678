// The commit and roll-back halves of the all-or-nothing frame.
#include "core/ignore.h"
#include "db/exec/atomic.h"

#include <fmt/format.h>

#include "db/workspace.h"

namespace qo::db::atomic_detail {

Status finish_implicit(Database& db) {
  if (!db.in_transaction()) return QoError::transaction("transaction callback changed the transaction state");
  Status committed = db.commit_transaction();
  if (!committed.ok()) {
    ignore_error(db.rollback_transaction(), "the commit's own error is the one reported");
    return committed;
  }
  return ok_status();
}

QoError fail(Database& db, bool explicit_transaction, QoError e) {
  // A callback that ended the transaction itself leaves nothing to undo.
  if (!db.in_transaction()) return e;
  Status rolled_back = db.rollback_transaction();
  if (rolled_back.ok()) return e;
  const std::string r = rolled_back.error().display();
  if (explicit_transaction) {
    return QoError::transaction(
        fmt::format("statement failed ({}); transaction rollback also failed ({})", e.display(), r));
  }
  return QoError::transaction(fmt::format("operation failed ({}); rollback also failed ({})", e.display(), r));
}

}  // namespace qo::db::atomic_detail
