// Database: the open database behind one C handle, owning everything the
// handle can reach. Three forms, told apart by two fields:
//   in memory   memory page store,    no workspace_root, auto_flush false
//   workspace   chunk-file page store, workspace_root,    auto_flush true
//   image       image page store (read-only), no workspace_root
//
// Release order (the members are declared in reverse so that C++ destroys
// them in this order): page_cache (closes the chunk files; unflushed dirty
// pages are discarded), cas, tables, workspace_root, manifest_file,
// transaction last (its lock file closes only after every other file of the
// database). Destroying a database never flushes, commits or rolls back.
//
// Exclusive use: the page cache faults (qo::Fault) when a second operation
// enters it while one runs; the cached manifest handle is guarded the same
// way by ManifestFileSlot.
//
// Public API for statement execution:
//   - the fields below, read and written directly in the roles documented;
//   - is_read_only(): test first in every mutating statement (ReadOnly);
//   - flush(): the end of every statement that changed the database
//     (db/exec/execute.h, end_statement) calls it when auto_flush is set;
//   - begin_transaction / commit_transaction / rollback_transaction;
//   - db::validate_schema_metadata (catalog.h) for a new table's schema.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/fs.h"
#include "core/result.h"
#include "core/value.h"
#include "db/manifest.h"
#include "db/table.h"
#include "storage/cas_store.h"
#include "storage/page_cache.h"

namespace qo::db {

// The state before an open transaction.
struct SnapshotBackup {
  Bytes image;  // a complete image of the database taken at BEGIN
};
struct WorkspaceBackup {
  std::string root;  // the backup lives on disk (marker + backup directory)
};
using TransactionBackup = std::variant<SnapshotBackup, WorkspaceBackup>;

struct ActiveTransaction {
  TransactionBackup backup;
  std::optional<fs::File> lock_file;  // workspace form: holding it open holds the lock
  bool saved_auto_flush = false;
  bool saved_durable_flush = false;
};

// The cached read-write handle of the fast manifest writer, used by one
// operation at a time (a second concurrent user is an internal fault).
class ManifestFileSlot {
 public:
  class Use {
   public:
    explicit Use(ManifestFileSlot& s);
    ~Use() { s_.busy_ = false; }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    std::optional<fs::File>& file() { return s_.file_; }

   private:
    ManifestFileSlot& s_;
  };

  ManifestFileSlot() = default;
  ManifestFileSlot(ManifestFileSlot&& o) noexcept : file_(std::move(o.file_)) {}
  ManifestFileSlot& operator=(ManifestFileSlot&& o) noexcept {
    file_ = std::move(o.file_);
    return *this;
  }
  bool is_cached() const { return file_.has_value(); }

 private:
  std::optional<fs::File> file_;
  bool busy_ = false;
};

class Database {
 public:
  // ---- fields, in reverse release order ----
  std::optional<ActiveTransaction> transaction;
  ManifestFileSlot manifest_file;
  std::optional<std::string> workspace_root;
  Catalog tables;
  storage::CasStore cas;
  storage::PageCache page_cache;
  // ---- plain values ----
  std::uint64_t clock = 0;     // version counter; the default snapshot of every read
  bool auto_flush = false;     // each mutating statement ends with flush()
  bool durable_flush = false;  // a flush fsyncs chunk files and replaces the manifest atomically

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
  // A read-only image file.
  static Result<Database> open_prod(const std::string& path);
  // An image held in memory, loaded into a new in-memory database. Trusts
  // nothing in the bytes.
  static Result<Database> import_bytes(std::span<const std::uint8_t> bytes);

  bool is_read_only() const { return page_cache.backend().is_read_only(); }

  // ---- persistence ----
  // Moves everything held only in memory to the page store and, for a
  // workspace, rewrites the manifest. Nothing on an image.
  Status flush();
  Status write_manifest_fast(const std::string& root, std::span<const std::uint8_t> bytes);
  Status write_manifest_atomic(const std::string& root, std::span<const std::uint8_t> bytes);
  // The manifest of the live database: the workspace form (baked false, no
  // plan) or the image form (baked true, with the export's index plan).
  Result<Manifest> build_manifest(bool baked, const IndexPlan* plan) const;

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
  Status rollback_transaction();
  bool in_transaction() const { return transaction.has_value(); }
};

}  // namespace qo::db
