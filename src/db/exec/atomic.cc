// The commit and roll-back halves of the all-or-nothing frame, and the cut of
// an append mark.
#include "core/ignore.h"
#include "db/exec/atomic.h"

#include <fmt/format.h>

#include "db/table.h"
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

namespace qo::db {

namespace {

thread_local bool tl_mark_off = false;

}  // namespace

bool AppendMark::applies(const Database& db) {
  return !tl_mark_off && !db.in_transaction() && !db.workspace_root && db.page_cache.backend().mem() != nullptr;
}

AppendMark::AppendMark(const Database& db, const std::string& table)
    : table_(table),
      clock_(db.clock),
      blobs_(db.cas.size()),
      pages_(db.page_cache.backend().page_count()),
      chain_(db.tables.at(table).chain()) {}

void AppendMark::cut(Database& db) const {
  Table& t = db.tables.at(table_);
  db.page_cache.truncate_memory(pages_);
  // The statement may have handed the tail it started from to the cache,
  // linked to a page now gone; the restored tail copy is that page's
  // current content.
  if (chain_.tail_page) db.page_cache.discard(*chain_.tail_id);
  t.chain() = chain_;
  db.cas.truncate(blobs_);
  db.clock = clock_;
}

AppendMarkOff::AppendMarkOff() : previous_(tl_mark_off) { tl_mark_off = true; }
AppendMarkOff::~AppendMarkOff() { tl_mark_off = previous_; }

}  // namespace qo::db
