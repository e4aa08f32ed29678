// Database: the open database behind one C handle, owning everything the
// handle can reach. Three forms, told apart by two fields:
//   in memory   memory page store,    no workspace_root, auto_flush false
//   workspace   chunk-file page store, workspace_root,    auto_flush true
//   image       image page store (read-only), no workspace_root
//
// Release order (the members are declared in reverse so that C++ destroys
// them in this order): page_cache (closes the chunk files; unflushed dirty
// pages are discarded), cas, tables, workspace_root, manifest_file,
// transaction, lock_file last (the workspace lock is released only after
// every other file of the database is closed). Destroying a database never
// flushes, commits or rolls back.
//
// Exclusive use: the page cache faults (qo::Fault) when a second operation
// enters it while one runs; the cached manifest handle is guarded the same
// way by ManifestFileSlot.
//
// Design note: two handles on one workspace.
//  1. Every write to a workspace (a writing statement outside a transaction,
//     BEGIN, the flush of an export) happens while this handle holds the
//     workspace lock (its own open of ".qo_transaction.lock", taken without
//     waiting; WorkspaceHold), so two writers never interleave.
//  2. Holding it, before anything changes, the handle checks that the
//     manifest is still the one it last read or wrote (KnownManifest);
//     otherwise another handle changed the workspace and this one's memory
//     is stale: the write fails with a Transaction error that asks for a
//     reopen, and nothing changes. A handle that only reads takes no lock.
//  3. The manifest's identity: a handle keeps the file it knows open, marked
//     as known (fs::mark_known). A rewrite either moves the name to another
//     file (a new one renamed over it, or one swapped in by an exchange) or,
//     for a text that fits in one page, writes in place at the manifest's
//     name. No writer writes a text into a file that another handle knows
//     except in place at that name (a file that another handle knows at the
//     temporary name is never reused: the name is removed and a new file
//     made), and before the name leaves a file that another handle knows,
//     the writer appends a blank to it (the manifest reads the same). Such
//     a file never comes back under the name. So a handle's file is still
//     the manifest exactly while the name leads to it (one look at the name,
//     through the workspace's descriptor and not following a link, against
//     the identity the open of the file found) and, for a text that fits in
//     one page, holds that text (one read). The name is looked at whatever
//     the size: a manifest removed, or replaced by a link, under the handle
//     would otherwise take the next in-place write into a file that no name
//     leads to, and the write would be lost.
//  4. A transaction that never finished: its marker means that the next open
//     rolls the workspace back to that transaction's BEGIN, so a write now
//     would be lost. Every marker that a handle of this library can leave
//     behind comes after a manifest change that 3 already catches: a BEGIN
//     writes its marker only after its durable flush replaced the manifest
//     (disowning the file every other handle knew), and a restore that
//     fails part-way has replaced it too or keeps the marker of a
//     transaction that such a BEGIN opened. No handle can open the
//     workspace while such a marker is in place (the open restores first, or
//     fails). The one exception is this very handle's own BEGIN that failed
//     after its marker was renamed into place and could not take it back:
//     its own durable flush wrote the manifest it knows. That handle
//     remembers it (marker_left_behind) and refuses every write as stale; no
//     write looks for the marker on disk.
// Public API for statement execution:
//   - the fields below, read and written directly in the roles documented;
//   - is_read_only(): test first in every mutating statement (ReadOnly);
//   - flush(): the end of every statement that changed the database
//     (db/exec/execute.h, end_statement) calls it when auto_flush is set;
//   - WorkspaceHold: taken by every writing statement outside a transaction;
//   - undo: every change made outside the all-or-nothing frame is recorded
//     there first, while a statement that may write runs
//     (db/statement_undo.h);
//   - begin_transaction / commit_transaction / rollback_transaction;
//   - db::validate_schema_metadata (catalog.h) for a new table's schema.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/fs.h"
#include "core/result.h"
#include "core/value.h"
#include "db/index_check.h"
#include "db/manifest.h"
#include "db/table.h"
#include "storage/cas_store.h"
#include "storage/page_cache.h"

namespace qo::db {

class StatementUndo;

// Why a handle refuses every statement, transaction call and export: what
// it holds (or, for a workspace, what its files hold) can no longer be told.
// Set once, never cleared on the handle; a workspace handle is reopened, an
// in-memory one closed.
enum class LostReason : std::uint8_t {
  None,
  WorkspaceRollback,   // a workspace rollback failed after the database was let go
  WorkspaceWrite,      // a failed statement's undo could not bring the files back
  DatabaseRollback,    // a snapshot rollback failed after the database was let go
  DatabaseStatement,   // a failed statement could not be undone in memory
};

// The state before an open transaction.
struct SnapshotBackup {
  Bytes image;  // a complete image of the database taken at BEGIN
  // The indexes not proven against their rows at BEGIN, with what each
  // still owed (db/index_check.h): the image's other indexes are proven and
  // owe nothing when a rollback restores them.
  UnprovenIndexes unproven;
};
// The backup lives on disk, beside the workspace's files (the marker and the
// backup directory), reached through Database::workspace_root.
struct WorkspaceBackup {};
using TransactionBackup = std::variant<SnapshotBackup, WorkspaceBackup>;

// The workspace form holds one count of the handle's workspace lock
// (Database::lock_file) from BEGIN until COMMIT or ROLLBACK ends it.
struct ActiveTransaction {
  TransactionBackup backup;
  bool saved_auto_flush = false;
  bool saved_durable_flush = false;
};

// What a handle last read or wrote as the workspace's "qo_manifest.json".
// The file itself is the slot's cached handle, which carries the mark that
// this handle knows it (fs::mark_known).
struct KnownManifest {
  enum class State : std::uint8_t {
    Unknown,  // nothing known: every check fails
    Absent,   // no manifest (a new workspace never flushed)
    Present,  // the cached file, with `text` when it fits in one page
  };
  // A text up to this size lies inside the file's first page.
  static constexpr std::size_t kPageText = 4096;

  State state = State::Unknown;
  std::optional<std::string> text;

  void set_present(std::string_view content) {
    state = State::Present;
    if (content.size() <= kPageText) {
      text = std::string(content);
    } else {
      text.reset();
    }
  }
};

// The cached handle on the manifest file this handle knows (read-only after
// an open, read-write after its first write) and what it knows of it; used
// by one operation at a time (a second concurrent user is an internal fault).
class ManifestFileSlot {
 public:
  class Use {
   public:
    explicit Use(ManifestFileSlot& s);
    ~Use() { s_.busy_ = false; }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    std::optional<fs::File>& file() { return s_.file_; }
    bool& writable() { return s_.writable_; }
    KnownManifest& known() { return s_.known_; }
    std::string& buffer() { return s_.buffer_; }
    // A write put new contents at the manifest's name.
    void count_write() { ++s_.writes_; }

   private:
    ManifestFileSlot& s_;
  };

  ManifestFileSlot() = default;
  ManifestFileSlot(ManifestFileSlot&& o) noexcept
      : file_(std::move(o.file_)), writable_(o.writable_), known_(std::move(o.known_)), writes_(o.writes_) {}
  ManifestFileSlot& operator=(ManifestFileSlot&& o) noexcept {
    file_ = std::move(o.file_);
    writable_ = o.writable_;
    known_ = std::move(o.known_);
    writes_ = o.writes_;
    return *this;
  }
  bool is_cached() const { return file_.has_value(); }
  const KnownManifest& known() const { return known_; }
  // How many writes put new contents at the manifest's name: a failed
  // statement tells by it whether its manifest reached the file.
  std::uint64_t writes() const { return writes_; }

 private:
  std::optional<fs::File> file_;
  bool writable_ = false;
  KnownManifest known_;
  std::uint64_t writes_ = 0;
  std::string buffer_;  // reused by the check of a text that fits in a page
  bool busy_ = false;
};

class Database {
 public:
  // ---- fields, in reverse release order ----
  // Workspace: the handle's own open of ".qo_transaction.lock", kept from
  // the open; holding the lock is a count (a writing statement, an open
  // transaction) so that an implicit transaction inside a statement shares
  // the statement's lock instead of conflicting with it.
  std::optional<fs::File> lock_file;
  int lock_holds = 0;
  std::optional<ActiveTransaction> transaction;
  ManifestFileSlot manifest_file;
  // Workspace: the workspace directory, opened once by the open (a link on
  // the way is the caller's own). Every file of the workspace is reached
  // through it (workspace.h), and its path text names them in messages.
  std::optional<fs::Dir> workspace_root;
  Catalog tables;
  storage::CasStore cas;
  storage::PageCache page_cache;
  // ---- plain values ----
  std::uint64_t clock = 0;     // version counter; the default snapshot of every read
  bool auto_flush = false;     // each mutating statement ends with flush()
  bool durable_flush = false;  // a flush fsyncs chunk files and replaces the manifest atomically
  // Memory holds changes that the workspace's files lack: set when a writing
  // statement begins, cleared by every complete flush.
  bool files_behind = false;
  // Set when the handle can no longer tell what it holds (LostReason): it
  // refuses everything (check_usable) until it is closed.
  LostReason lost = LostReason::None;
  // The undo of the statement running now, while it records (a statement
  // that may write, outside the all-or-nothing frame); else nullptr. Every
  // change outside the frame is recorded there before it is made.
  StatementUndo* undo = nullptr;
  // A BEGIN of this handle failed after its marker was in place and could
  // not take it back: every write is refused as stale (design note 4).
  bool marker_left_behind = false;

  Database(storage::PageCache cache, storage::CasStore store);
  Database(Database&&) noexcept = default;
  // Releases the old contents in the release order above, then takes o's.
  Database& operator=(Database&& o) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database() = default;

  // ---- constructors ----
  // A new empty in-memory database; cannot fail.
  static Database open_memory();
  // A workspace directory (created with its parents when missing); an
  // interrupted transaction is recovered first.
  static Result<Database> open_dev(const std::string& path);
  // The recovery and the reading of open_dev, for a caller that holds the
  // workspace lock already (open_dev itself, and ROLLBACK, which opens the
  // workspace again without letting the lock go, through the directory it
  // opened first). No lock file is set.
  static Result<Database> open_dev_locked(fs::Dir root);
  // A read-only image file.
  static Result<Database> open_prod(const std::string& path);
  // An image held in memory, loaded into a new in-memory database. Trusts
  // nothing in the bytes.
  static Result<Database> import_bytes(std::span<const std::uint8_t> bytes);

  bool is_read_only() const { return page_cache.backend().is_read_only(); }
  // The Transaction error of the reason the handle was lost (`lost`), once
  // it is set: every statement, transaction call and export asks first.
  //   WorkspaceRollback  "handle lost its workspace in a failed rollback; reopen it"
  //   WorkspaceWrite     "handle lost its workspace after a failed write; reopen it"
  //   DatabaseRollback   "handle lost its database in a failed rollback; close it"
  //   DatabaseStatement  "handle lost its database after a failed statement; close it"
  Status check_usable() const;
  // The error of the call that lost the handle (`lost` is set), which says
  // so itself: the text above with the display text of the failure that
  // lost it in parentheses before "; ", e.g. "handle lost its workspace in a
  // failed rollback (i/o error: Input/output error (os error 5)); reopen it".
  QoError lost_error(const QoError& cause) const;
  // Marks the handle lost after a statement's change could not be taken
  // back: WorkspaceWrite for a workspace, DatabaseStatement otherwise.
  void lose_after_failed_statement() noexcept {
    lost = workspace_root ? LostReason::WorkspaceWrite : LostReason::DatabaseStatement;
  }

  // ---- persistence ----
  // Moves everything held only in memory to the page store and, for a
  // workspace, rewrites the manifest. Nothing on an image. `every_run`: the
  // page writes go on past a failing run (PageCache::flush), for the flush
  // that brings a failed statement's files back.
  Status flush(bool every_run = false);
  // The two ends of an export, which reads the pages from the page store
  // after the first and before the second.
  // flush_for_export: flush(), except on a workspace whose files hold
  // everything already (files_behind clear): there it writes nothing, takes
  // no lock and leaves the manifest file alone, so that a handle that only
  // reads neither waits for nor disturbs the handle that writes; outside a
  // transaction it checks (verify_workspace_known) that the files are still
  // the ones this handle knows, since another handle's pages may hold rows
  // and deletion marks above this handle's clock.
  // confirm_export_read: on a workspace outside a transaction, takes the
  // lock without waiting and checks the workspace again, then lets the lock
  // go: no other handle wrote a page while the export read them, and none
  // was writing one (else the Transaction error of the lock or the check).
  Status flush_for_export();
  Status confirm_export_read();
  // The flush of a statement that changed nothing but the clock and deletion
  // marks, on a workspace whose files were current when it began: the
  // manifest (with the new clock) first, then the pages, `marked_page` (the
  // page holding the mark, if any) last (see flush.cc).
  Status flush_marks(std::optional<std::uint64_t> marked_page);
  Status write_manifest_fast(const fs::Dir& root, std::span<const std::uint8_t> bytes);
  Status write_manifest_atomic(const fs::Dir& root, std::span<const std::uint8_t> bytes);

  // ---- two handles (design note above) ----
  // Takes one count of the workspace lock (the first takes the lock without
  // waiting: Transaction "workspace transaction is active in another handle
  // or process: {}" when another holds it) and gives one back.
  Status hold_workspace_lock();
  void release_workspace_lock() noexcept;
  // Transaction "workspace was changed by another handle; reopen it" unless
  // the workspace's manifest is the one this handle last read or wrote
  // (design note 3).
  Status verify_workspace_known();
  // The same error when a transaction that never finished left its marker
  // in place (design note 4): the next open rolls the workspace back to
  // that transaction's BEGIN, so a write now would be lost.
  Status verify_no_unfinished_transaction() const;
  // The manifest of the live database: the workspace form (no plan) or the
  // image form (with the export's index plan), which adds the blob pool's
  // directory.
  Result<Manifest> build_manifest(ManifestForm form, const IndexPlan* plan) const;

  // ---- image export ----
  Result<Bytes> bake_to_bytes();
  struct IndexRegion {
    Bytes bytes;
    std::vector<std::pair<std::string, std::vector<BinIndexDesc>>> table_descs;
  };
  IndexRegion build_index_region() const;

  // ---- transactions ----
  Status begin_transaction();
  Status commit_transaction();
  // A workspace is restored and opened again under the lock that the
  // transaction holds, so no other handle comes between. When either fails
  // the handle is lost (WorkspaceRollback) and the error returned; the lock
  // is released either way. A snapshot lets the changed database go before
  // it imports the image again (one database in memory at a time); when the
  // import fails the handle is lost (DatabaseRollback).
  Status rollback_transaction();
  // The roll-back of qo_close: as ROLLBACK on disk, but the workspace is not
  // opened again, since the handle goes; the database is left empty.
  Status roll_back_for_close();
  bool in_transaction() const { return transaction.has_value(); }
};

// The catalog entry of `name` (exact bytes); TableNotFound when absent.
Result<const Table*> find_table(const Database& db, const std::string& name);
Result<Table*> find_table(Database& db, const std::string& name);

// One writer's hold on a workspace outside a transaction: the lock taken and
// the workspace verified (Database design note). Nothing for a database
// without a workspace or inside a transaction (its BEGIN did both). Released
// when dropped; a database replaced meanwhile (a failed implicit
// transaction's rollback re-opens it) has nothing left to release. A hold
// taken inside another shares the outer one's lock and check.
class WorkspaceHold {
 public:
  static Result<WorkspaceHold> take(Database& db);
  WorkspaceHold(WorkspaceHold&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  WorkspaceHold& operator=(WorkspaceHold&&) = delete;
  WorkspaceHold(const WorkspaceHold&) = delete;
  WorkspaceHold& operator=(const WorkspaceHold&) = delete;
  ~WorkspaceHold() {
    if (db_ != nullptr) db_->release_workspace_lock();
  }

 private:
  explicit WorkspaceHold(Database* db) : db_(db) {}
  Database* db_;
};

}  // namespace qo::db
