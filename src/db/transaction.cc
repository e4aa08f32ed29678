// Transactions, in two forms chosen by workspace_root:
//
// Snapshot (memory and imported databases): BEGIN keeps a complete image;
// ROLLBACK imports it back in place of the database; COMMIT drops it.
//
// Workspace: BEGIN takes the lock, checks that the workspace is the one this
// handle knows (Database design notes 3 and 4) and that "chunks" and "blobs"
// still name the folders the handle holds, flushes durably, refuses a
// marker already in place, copies the data entries into the backup
// directory, fsyncs the workspace directory and publishes the marker; COMMIT
// flushes durably, fsyncs the workspace directory, removes the marker and
// fsyncs the directory again (THE COMMIT POINT: from then on no open undoes
// the transaction), then drops the backup and the lock; ROLLBACK closes
// every file of the workspace, restores the backup (into the folders the
// handle held, refused before anything changes when their names no longer
// lead to them) and opens the workspace again, which must find those very
// folders, all under the lock the transaction holds: were the lock let go
// between the restore and the open, another handle's open or write could
// take it and make this handle's open fail, and the handle would carry on
// without its workspace. A rollback that fails leaves the handle lost
// (LostReason::WorkspaceRollback): it refuses everything until it is closed.
//
// The commit point. Once the marker's removal has returned, no open undoes
// the transaction: a failure after it (the directory fsync that makes the
// removal durable) ends the transaction as a commit does and says so ("the
// change is committed but ..."), since the handle and any later open show
// the change. Every failure before it leaves the transaction open and its
// backup whole: a retried COMMIT or a ROLLBACK works.
//
// Directory order. Entries of one directory reach the disk in no set order
// until that directory is fsynced. So the workspace directory is fsynced
// after the manifest's rename and the backup directory's creation and before
// the marker is renamed in (else a power cut could keep the marker without
// its backup), and after COMMIT's manifest rename and before the marker's
// removal (else it could keep the removal and lose the rename: no marker,
// the old manifest, and chunk pages already overwritten).
#include <cerrno>
#include <new>
#include <utility>

#include "core/fault.h"
#include "core/ignore.h"
#include "db/database.h"
#include "db/index_check.h"
#include "db/workspace.h"
#include "storage/vle/dev_store.h"

namespace qo::db {

namespace {

// The folders the handle holds: its page store's "chunks" and its blob
// store's "blobs" (once it has opened one).
HeldFolders held_folders(const Database& db) {
  const vle::DevStore* dev = db.page_cache.backend().dev();
  return HeldFolders{dev != nullptr ? &dev->chunks() : nullptr, db.cas.blobs_folder()};
}

// Runs the durable flush with durable_flush forced on, restoring the flag
// whatever the outcome.
Status durable_flush_now(Database& db, bool restore_to) {
  db.durable_flush = true;
  Status st;
  try {
    st = db.flush();
  } catch (...) {
    db.durable_flush = restore_to;
    throw;
  }
  db.durable_flush = restore_to;
  return st;
}

// Undoes a marker that was renamed into place by a BEGIN that then failed, so
// that no later open rolls back work done after this failed BEGIN.
// The backup goes only once the removal is durable: should the removal be
// lost in a crash, the marker that comes back still has its backup. False
// when the marker may still be in place (its removal failed otherwise than
// because it was never renamed in): the handle then refuses every write
// from now on (Database design note 4), since the next open rolls back to
// this BEGIN, which is what the files hold now.
bool withdraw_marker(const fs::Dir& root) {
  // Never renamed in (a BEGIN that failed or ran out of memory before the
  // rename): nothing to withdraw, and no error text to build.
  if (auto there = fs::lstat_at(root, kMarkerName); there.ok() && there->kind == fs::Kind::Missing) return true;
  if (Status removed = fs::unlink_at(root, kMarkerName); !removed.ok()) {
    return removed.error().kind() == QoError::Kind::Io && removed.error().os_code() == ENOENT;
  }
  if (!sync_directory(root).ok()) return true;
  try {
    ignore_error(fs::remove_tree_at(root, kBackupDirName), "a leftover backup is removed by the next open");
  } catch (const std::bad_alloc&) {  // the same: the marker is gone
  }
  return true;
}

// withdraw_marker, or, where that fails or throws (memory running out in
// the file layer throws), the handle remembers that the marker may still
// be in place.
void withdraw_or_remember(Database& db, const fs::Dir& root) noexcept {
  try {
    if (withdraw_marker(root)) return;
  } catch (...) {  // the marker may be in place: remembered below
  }
  db.marker_left_behind = true;
}

Status begin_workspace(Database& db, const fs::Dir& root, bool saved_auto, bool saved_durable) {
  // 1. The lock (one count of the handle's; every failure below gives it
  //    back), and the check that the workspace is the one this handle knows
  //    (refused before anything is written): a transaction that left its
  //    marker behind replaced the manifest, or was this handle's own.
  QO_ASSIGN(WorkspaceHold hold, WorkspaceHold::take(db));
  // 1b. "chunks" and "blobs" must still name the folders this handle reads
  //     and writes (the backup is copied from those, and the next open
  //     restores it by the names), and no link or special file may lie
  //     where the durable flush could open one before the copy refuses it.
  const HeldFolders held = held_folders(db);
  QO_TRY(check_held_folders(root, held));
  for (const fs::Dir* folder : {held.chunks, held.blobs}) {
    if (folder != nullptr) QO_TRY(validate_folder_entries(*folder));
  }
  // 2. Durable flush.
  QO_TRY(durable_flush_now(db, saved_durable));
  // 3. A marker that step 1 could not see: one put in place by other means.
  //    (A failure to look, here and below, is its own error.)
  QO_ASSIGN(const bool marker_there, entry_present(root, kMarkerName));
  if (marker_there) return QoError::transaction("workspace already has an active recovery marker");
  // 4. Leftovers of an earlier BEGIN.
  QO_ASSIGN(const bool old_backup, entry_present(root, kBackupDirName));
  if (old_backup) QO_TRY(fs::remove_tree_at(root, kBackupDirName));
  QO_ASSIGN(const bool old_temp, entry_present(root, kMarkerTempName));
  if (old_temp) QO_TRY(fs::unlink_at(root, kMarkerTempName));
  // 5-7. The backup: manifest, chunks, blobs (those that exist), synced;
  //      blob files as links (see workspace.h); the held folders through
  //      their descriptors.
  QO_TRY(fs::mkdir_at(root, kBackupDirName));
  QO_ASSIGN(const fs::Dir backup, fs::open_dir_at(root, kBackupDirName));
  QO_TRY(back_up_data_entries(root, backup, held));
  QO_TRY(sync_directory(backup));
  // 7b. The backup directory's entry and the manifest's rename, durable
  //     before the marker can be.
  QO_TRY(sync_directory(root));
  ActiveTransaction tx{WorkspaceBackup{}, saved_auto, saved_durable};
  // 8. The marker: temporary file, fsync, rename, directory fsync. If the
  //    final fsync fails the marker is already in place: take it back out so
  //    that the failed BEGIN leaves nothing for a later open to roll back.
  //    Should that fail too, this handle refuses every write from now on
  //    (Database design note 4).
  Status marked;
  try {
    marked = write_transaction_marker(root);
  } catch (...) {
    // Thrown past the rename, the marker may be in place: taken out as
    // after a failure; the first exception is the one that leaves.
    withdraw_or_remember(db, root);
    throw;
  }
  if (!marked.ok()) {
    withdraw_or_remember(db, root);
    return marked;
  }
  // 9. Record the transaction (built before the marker, so that nothing
  //    after the marker is in place can throw); it keeps the count of the
  //    lock taken in 1.
  db.transaction = std::move(tx);
  db.auto_flush = false;
  ++db.lock_holds;
  return ok_status();
}

}  // namespace

Status Database::begin_transaction() {
  QO_TRY(check_usable());
  if (is_read_only()) return QoError::read_only();
  if (transaction) return QoError::transaction("a transaction is already active");
  const bool saved_auto = auto_flush;
  const bool saved_durable = durable_flush;
  if (!workspace_root) {
    QO_ASSIGN(Bytes image, bake_to_bytes());
    transaction =
        ActiveTransaction{SnapshotBackup{std::move(image), unproven_indexes(tables)}, saved_auto, saved_durable};
    auto_flush = false;
    return ok_status();
  }
  return begin_workspace(*this, *workspace_root, saved_auto, saved_durable);
}

Status Database::commit_transaction() {
  QO_TRY(check_usable());
  if (!transaction) return QoError::transaction("no transaction is active");
  const bool workspace = std::holds_alternative<WorkspaceBackup>(transaction->backup);
  if (workspace) {
    // Steps 2-4: durable flush, directory fsync (the manifest's rename
    // durable), marker removal, directory fsync (the commit point). Any
    // failure keeps the transaction open.
    const fs::Dir& root = *workspace_root;
    // A marker removed by other means is refused before the flush writes
    // anything: the failed COMMIT then leaves the files as they were, and
    // looked at again after the flush, just before the commit point.
    constexpr std::string_view kMarkerMissing = "filesystem transaction recovery marker is missing";
    QO_ASSIGN(const bool marked_before, entry_present(root, kMarkerName));
    if (!marked_before) return QoError::transaction(std::string(kMarkerMissing));
    Status flushed = durable_flush_now(*this, transaction->saved_durable_flush);
    QO_TRY(flushed);
    QO_TRY(sync_directory(root));
    QO_ASSIGN(const bool marked, entry_present(root, kMarkerName));
    if (!marked) return QoError::transaction(std::string(kMarkerMissing));
    QO_TRY(fs::unlink_at(root, kMarkerName));
    // The marker is gone: committed, whatever follows. Steps 5-6 end the
    // transaction before anything else can fail or throw; the directory
    // fsync that makes the removal durable comes after.
    auto_flush = transaction->saved_auto_flush;
    durable_flush = transaction->saved_durable_flush;
    transaction.reset();
    Status synced;
    bool sync_ran = false;
    try {
      synced = sync_directory(root);
      sync_ran = true;
      ignore_error(fs::remove_tree_at(root, kBackupDirName), "a leftover backup is removed by the next open");
    } catch (const std::bad_alloc&) {
      if (!sync_ran) synced = out_of_memory("syncing the workspace directory");
    } catch (...) {
      release_workspace_lock();
      throw;
    }
    release_workspace_lock();
    if (!synced.ok()) {
      return QoError::io("the change is committed but the directory sync failed: " + synced.error().text(),
                         synced.error().os_code());
    }
    return ok_status();
  }
  QO_TRY(flush());
  auto_flush = transaction->saved_auto_flush;
  durable_flush = transaction->saved_durable_flush;
  transaction.reset();
  return ok_status();
}

namespace {

// Second descriptors of the folders a handle holds, which outlive its
// database: a ROLLBACK lets the database go before it restores into them.
struct KeptFolders {
  std::optional<fs::Dir> chunks;
  std::optional<fs::Dir> blobs;
  HeldFolders view() const { return HeldFolders{chunks ? &*chunks : nullptr, blobs ? &*blobs : nullptr}; }
};

Status keep_folders(const HeldFolders& held, KeptFolders& kept) {
  if (held.chunks != nullptr) {
    QO_ASSIGN(fs::Dir chunks, held.chunks->dup());
    kept.chunks = std::move(chunks);
  }
  if (held.blobs != nullptr) {
    QO_ASSIGN(fs::Dir blobs, held.blobs->dup());
    kept.blobs = std::move(blobs);
  }
  return ok_status();
}

// Closes every file of the workspace (unflushed pages are discarded) but the
// lock file, which comes back to the caller still holding the lock, the
// workspace directory, which comes back for the open that follows, and the
// folders the handle held (`kept`), and restores the backup into them under
// the lock (steps 1 and 2 of a workspace ROLLBACK). The database left
// behind is lost until the caller replaces it by the one it opens, so that
// nothing thrown on the way leaves a usable empty database.
Status restore_holding_lock(Database& db, fs::Dir& root, std::optional<fs::File>& lock, KeptFolders& kept) {
  QO_CHECK(db.workspace_root.has_value());
  // Lost first: if making the empty database throws, the handle keeps its
  // changed contents but refuses them.
  db.lost = LostReason::WorkspaceRollback;
  lock = std::move(db.lock_file);
  root = std::move(*db.workspace_root);
  Status held = keep_folders(held_folders(db), kept);
  db = Database::open_memory();
  db.lost = LostReason::WorkspaceRollback;
  QO_TRY(held);
  return restore_workspace_transaction(root, kept.view());
}

// Lets the changed database go (releasing its memory before the image is
// read back), leaving the handle lost until the import replaces it.
void let_go_for_import(Database& db) {
  db.lost = LostReason::DatabaseRollback;
  Database changed(std::move(db));
  db.lost = LostReason::DatabaseRollback;
}

}  // namespace

Status Database::rollback_transaction() {
  QO_TRY(check_usable());
  if (!transaction) return QoError::transaction("no transaction is active");
  ActiveTransaction tx = std::move(*transaction);
  transaction.reset();
  if (auto* snap = std::get_if<SnapshotBackup>(&tx.backup)) {
    // The handle is lost from here until the import has replaced it: a
    // failed (or thrown) import leaves it refusing everything, never with
    // the transaction's changes kept as if committed.
    let_go_for_import(*this);
    QO_ASSIGN(Database restored, import_bytes(snap->image));
    restore_row_trust(restored.tables, snap->unproven);
    *this = std::move(restored);
    auto_flush = tx.saved_auto_flush;
    durable_flush = tx.saved_durable_flush;
    return ok_status();
  }
  // The statement around an implicit transaction keeps its own count of the
  // lock; the transaction's count ends here.
  QO_CHECK(lock_holds >= 1 && lock_file.has_value() && workspace_root.has_value());
  const int outer_holds = lock_holds - 1;
  // 1-2. Close the workspace's files and restore, under the lock.
  std::optional<fs::File> lock;
  fs::Dir root;
  KeptFolders kept;
  Status restored = restore_holding_lock(*this, root, lock, kept);
  // 3. Open the workspace again, still under the lock, through the
  //    directory that the first open opened (its path is not looked up
  //    again); it must find the folders the restore filled.
  Result<Database> reopened =
      restored.ok() ? open_dev_locked(std::move(root)) : Result<Database>(std::move(restored).error());
  if (reopened.ok()) {
    if (Status same = check_same_folders(kept.view(), held_folders(*reopened)); !same.ok()) {
      reopened = std::move(same).error();
    }
  }
  if (!reopened.ok()) {
    // Closing the lock file releases the lock; a marker left in place is
    // acted upon by the next open. The handle stays lost.
    lock.reset();
    return std::move(reopened).error();
  }
  *this = std::move(reopened).value();
  auto_flush = tx.saved_auto_flush;
  durable_flush = tx.saved_durable_flush;
  // 4. Hand the lock file over; the lock is released unless a statement
  //    still holds it.
  lock_file = std::move(lock);
  lock_holds = outer_holds + 1;
  release_workspace_lock();
  return ok_status();
}

Status Database::roll_back_for_close() {
  if (!transaction) return ok_status();
  ActiveTransaction tx = std::move(*transaction);
  transaction.reset();
  // A snapshot goes with the database.
  if (!std::holds_alternative<WorkspaceBackup>(tx.backup)) return ok_status();
  std::optional<fs::File> lock;
  fs::Dir root;
  KeptFolders kept;
  return restore_holding_lock(*this, root, lock, kept);
}

}  // namespace qo::db
