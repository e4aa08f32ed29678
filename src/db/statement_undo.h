// StatementUndo: what a statement that may write has changed outside the
// all-or-nothing frame, recorded as it changes it, so that a statement that
// fails (an error, or anything thrown) leaves the database as it was before
// it. It serves the statements that change the database directly: a
// one-row INSERT, a DELETE of at most one row, CREATE TABLE, DROP TABLE and
// CREATE [UNIQUE] INDEX, in every form of database and inside an explicit
// transaction too. A statement that enters the frame (several rows) hands
// over to it: the frame takes back its own change, and nothing was changed
// before it.
//
//   StoreMark   the words of the stores a statement may grow: the clock,
//               the blob store's entry count and the page count
//   recorders   each called before the change it names (or, where the
//               change makes what is recorded, right after it, with nothing
//               that can fail in between)
//   undo        puts everything back, in the reverse order of a statement's
//               changes
//
// Invariants:
//  1. Cheap on success: a few words per statement, no allocation. A row
//     appended is recorded by its locator and kept by moving it in, so that
//     the record can be cut from its tail page again and its index entries
//     removed by key and locator; the tail page itself is kept only when
//     the append filled it and moved on (its bytes are then no longer the
//     chain's tail); a dropped table or a replaced index is kept aside as
//     its map node, so that putting it back allocates nothing.
//  2. The undo path allocates nothing and cannot fail, with one exception:
//     a deletion mark on a page that has left the cache is taken back
//     through PageCache::with_page_mut (a load and a copy); when that fails
//     the undo reports it and the caller gives the handle up.
//  3. UNIQUE counts of a table whose rows were touched are dropped (they
//     are built again when next needed); everything else is restored as it
//     was, the clock included, since nothing of the statement remains.
//  4. At most one row and one deletion mark are recorded per statement:
//     the statements above change no more; a second one is an internal
//     fault.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/fault.h"
#include "core/types.h"
#include "core/value.h"
#include "db/database.h"
#include "db/table.h"
#include "storage/row_chain.h"
#include "storage/secondary_index.h"

namespace qo::db {

// The clock, the blob store's entry count and the page count at a moment.
struct StoreMark {
  std::uint64_t clock = 0;
  std::uint64_t blobs = 0;
  std::uint64_t pages = 0;

  static StoreMark take(const Database& db) noexcept {
    return StoreMark{db.clock, db.cas.size(), db.page_cache.backend().page_count()};
  }
  // Drops every page and blob added since, and puts the clock back.
  void restore(Database& db) const noexcept;
};

class StatementUndo {
 public:
  using IndexMap = std::map<std::string, storage::SecondaryIndex>;

  // Arms the undo of one statement on `db` (db.undo points to it until it
  // is finished, undone or destroyed).
  explicit StatementUndo(Database& db) noexcept : db_(&db), stores_(StoreMark::take(db)) { db.undo = this; }
  ~StatementUndo() { detach(); }
  StatementUndo(const StatementUndo&) = delete;
  StatementUndo& operator=(const StatementUndo&) = delete;

  // Whether it still records (not yet handed to the frame, finished or
  // undone).
  bool armed() const { return armed_; }
  // The all-or-nothing frame takes over: nothing more is recorded and
  // nothing will be undone here.
  void hand_to_frame() noexcept { detach(); }
  // The statement's end is about to write the workspace's files: after a
  // failure they must be brought back to the restored state. The manifest
  // file's write count (ManifestFileSlot::writes) is noted: nothing before
  // the statement's end writes the manifest.
  void files_written() noexcept {
    wrote_files_ = true;
    manifest_writes_ = db_->manifest_file.writes();
  }
  bool wrote_files() const { return wrote_files_; }
  std::uint64_t manifest_writes() const { return manifest_writes_; }
  // The page holding the deletion mark recorded, if any.
  std::optional<std::uint64_t> marked_page() const {
    return mark_table_ != nullptr ? std::optional<std::uint64_t>(locator_page(mark_locator_)) : std::nullopt;
  }
  // Whether a deletion mark was recorded (and so taken back by undo).
  bool took_back_mark() const { return mark_table_ != nullptr; }

  // ---- recorders ----
  // Where RowChain::append keeps the tail page that the statement's append
  // moves away from (a full tail), for the append to be taken back.
  std::optional<storage::RowPage>* displaced_slot() { return &displaced_; }
  // `row` was appended to `t` at `locator` and is about to be indexed: it
  // is kept here (moved, not copied) and given back for the indexing. Up to
  // here an append changes nothing of the chain but on success; from here
  // on the append is taken back from the locator (RowChain::take_back_append).
  const std::vector<Value>& row_appended(Table& t, RowLocator locator, std::vector<Value>&& row) {
    QO_CHECK(row_table_ == nullptr);
    row_ = std::move(row);
    row_locator_ = locator;
    row_table_ = &t;
    return row_;
  }
  // The record at `locator` of `t` is about to be marked deleted.
  void mark_made(Table& t, RowLocator locator) {
    QO_CHECK(mark_table_ == nullptr);
    mark_table_ = &t;
    mark_locator_ = locator;
  }
  // A table was added to the catalog at `it`.
  void table_created(Catalog::iterator it) noexcept;
  // A table was taken out of the catalog: its node is kept aside.
  void table_dropped(Catalog::node_type node) noexcept;
  // `t`'s index of a column is about to be set: the index it replaces
  // (its node, empty when there is none) is kept aside.
  void index_replacing(Table& t, IndexMap::node_type old) noexcept;
  // The new index stands at `it`.
  void index_set(IndexMap::iterator it) noexcept;
  // A column name was added to `t`'s UNIQUE set at `it`.
  void unique_marked(Table& t, std::set<std::string>::iterator it) noexcept;

  // ---- the end ----
  // Success: disarms, and drops what was kept aside.
  void finish() noexcept {
    detach();
    catalog_.reset();
  }
  // Failure: puts back everything recorded (nothing once handed to the
  // frame or finished) and disarms. False when a deletion mark could not be
  // taken back (invariant 2).
  bool undo(Database& db) noexcept;

 private:
  void detach() noexcept {
    armed_ = false;
    // The database may have been replaced meanwhile (a rollback inside the
    // frame): it points to this undo only while this one records for it.
    if (db_->undo == this) db_->undo = nullptr;
  }

  Database* db_;
  bool armed_ = true;
  bool wrote_files_ = false;
  StoreMark stores_;
  std::uint64_t manifest_writes_ = 0;
  std::optional<storage::RowPage> displaced_;
  // The row appended.
  Table* row_table_ = nullptr;
  RowLocator row_locator_ = 0;
  std::vector<Value> row_;
  // The deletion mark.
  Table* mark_table_ = nullptr;
  RowLocator mark_locator_ = 0;
  // The changes of the schema statements, made only by them: the catalog,
  // an index and the UNIQUE mark.
  struct CatalogChanges {
    // Declared, not defaulted: a nested struct's member initializers are
    // complete only at the end of the enclosing class, and some compilers
    // then find it not default-constructible inside the class.
    CatalogChanges() {}
    std::optional<Catalog::iterator> created;
    Catalog::node_type dropped;
    Table* index_table = nullptr;
    IndexMap::node_type index_old;
    std::optional<IndexMap::iterator> index_new;
    Table* unique_table = nullptr;
    std::set<std::string>::iterator unique_it;
  };
  CatalogChanges& catalog() {
    if (!catalog_) catalog_.emplace();
    return *catalog_;
  }
  std::optional<CatalogChanges> catalog_;
};

}  // namespace qo::db
