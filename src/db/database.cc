// Database construction, replacement, the in-memory constructor and the
// handle's share of the workspace lock.
#include "db/database.h"

#include <string_view>

#include <fmt/format.h>

#include "core/fault.h"
#include "core/ignore.h"
#include "db/workspace.h"

namespace qo::db {

ManifestFileSlot::Use::Use(ManifestFileSlot& s) : s_(s) {
  if (s_.busy_) throw Fault("manifest file handle used by two operations at once");
  s_.busy_ = true;
}

Database::Database(storage::PageCache cache, storage::CasStore store)
    : cas(std::move(store)), page_cache(std::move(cache)) {}

Database& Database::operator=(Database&& o) noexcept {
  if (this == &o) return *this;
  {
    // Moving the old contents out and dropping them here releases them in
    // the documented order (page cache first, lock file last).
    Database old(std::move(*this));
  }
  lock_file = std::move(o.lock_file);
  lock_holds = o.lock_holds;
  transaction = std::move(o.transaction);
  manifest_file = std::move(o.manifest_file);
  workspace_root = std::move(o.workspace_root);
  tables = std::move(o.tables);
  cas = std::move(o.cas);
  page_cache = std::move(o.page_cache);
  clock = o.clock;
  auto_flush = o.auto_flush;
  durable_flush = o.durable_flush;
  files_behind = o.files_behind;
  lost = o.lost;
  undo = o.undo;
  marker_left_behind = o.marker_left_behind;
  return *this;
}

Database Database::open_memory() {
  storage::PageCache cache(vle::Backend(vle::MemStore()), storage::PageCache::kDatabaseCapacity);
  return Database(std::move(cache), storage::CasStore::new_memory());
}

namespace {

// The refusal text of a lost handle in its two halves: what happened, and
// what to do.
struct LostText {
  std::string_view what;
  std::string_view todo;
};

LostText lost_text(LostReason reason) {
  switch (reason) {
    case LostReason::None:
      break;
    case LostReason::WorkspaceRollback:
      return {"handle lost its workspace in a failed rollback", "reopen it"};
    case LostReason::WorkspaceWrite:
      return {"handle lost its workspace after a failed write", "reopen it"};
    case LostReason::DatabaseRollback:
      return {"handle lost its database in a failed rollback", "close it"};
    case LostReason::DatabaseStatement:
      return {"handle lost its database after a failed statement", "close it"};
  }
  throw Fault("the text of a handle that is not lost");
}

}  // namespace

Status Database::check_usable() const {
  if (lost == LostReason::None) return ok_status();
  const LostText t = lost_text(lost);
  return QoError::transaction(fmt::format("{}; {}", t.what, t.todo));
}

QoError Database::lost_error(const QoError& cause) const {
  const LostText t = lost_text(lost);
  return QoError::transaction(fmt::format("{} ({}); {}", t.what, cause.display(), t.todo));
}

Result<const Table*> find_table(const Database& db, const std::string& name) {
  auto it = db.tables.find(name);
  if (it == db.tables.end()) return QoError::table_not_found(name);
  return &it->second;
}

Result<Table*> find_table(Database& db, const std::string& name) {
  auto it = db.tables.find(name);
  if (it == db.tables.end()) return QoError::table_not_found(name);
  return &it->second;
}

Status Database::hold_workspace_lock() {
  if (lock_holds > 0) {
    ++lock_holds;
    return ok_status();
  }
  if (!workspace_root) return QoError::transaction("no workspace to lock");
  if (!lock_file) {
    QO_ASSIGN(fs::File f, fs::open_at(*workspace_root, kLockFileName, fs::Mode::ReadWriteCreate));
    lock_file = std::move(f);
  }
  QO_TRY(take_transaction_lock(*lock_file));
  lock_holds = 1;
  return ok_status();
}

void Database::release_workspace_lock() noexcept {
  if (lock_holds == 0) return;
  if (--lock_holds == 0 && lock_file) {
    // Runs in destructors (WorkspaceHold): nothing may leave it. A lock not
    // given back is released when the handle closes its lock file.
    try {
      ignore_error(fs::unlock(*lock_file), "closing the handle releases the lock");
    } catch (...) {  // the same: the lock goes with the handle
    }
  }
}

Result<WorkspaceHold> WorkspaceHold::take(Database& db) {
  if (!db.workspace_root || db.in_transaction()) return WorkspaceHold(nullptr);
  // A hold inside another (the flush at a statement's end) shares what the
  // outer one took and checked.
  const bool first = db.lock_holds == 0;
  QO_TRY(db.hold_workspace_lock());
  WorkspaceHold hold(&db);
  if (first) {
    QO_TRY(db.verify_workspace_known());
    QO_TRY(db.verify_no_unfinished_transaction());
  }
  return hold;
}

}  // namespace qo::db
