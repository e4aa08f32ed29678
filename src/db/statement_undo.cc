// StatementUndo: the records of a statement's direct changes and their undo
// (see statement_undo.h for the invariants).
#include "db/statement_undo.h"

#include <utility>

#include "core/fault.h"
#include "db/database.h"

namespace qo::db {

StoreMark StoreMark::take(const Database& db) noexcept {
  return StoreMark{db.clock, db.cas.size(), db.page_cache.backend().page_count()};
}

void StoreMark::restore(Database& db) const noexcept {
  db.page_cache.truncate_pages(pages);
  db.cas.truncate(blobs);
  db.clock = clock;
}

StatementUndo::StatementUndo(Database& db) noexcept
    : db_(&db), stores_(StoreMark::take(db)), manifest_writes_(db.manifest_file.writes()) {
  db.undo = this;
}

StatementUndo::~StatementUndo() { detach(); }

void StatementUndo::detach() noexcept {
  armed_ = false;
  // The database may have been replaced meanwhile (a rollback inside the
  // frame): it points to this undo only while this one records for it.
  if (db_->undo == this) db_->undo = nullptr;
}

void StatementUndo::hand_to_frame() noexcept { detach(); }

storage::ChainPosition* StatementUndo::chain_of(Table& t) {
  if (chain_table_ == nullptr) {
    chain_ = t.chain().position();
    chain_table_ = &t;
  }
  QO_CHECK(chain_table_ == &t);
  return &chain_;
}

const std::vector<Value>& StatementUndo::row_appended(Table& t, RowLocator locator, std::vector<Value> row) {
  QO_CHECK(row_table_ == nullptr);
  row_ = std::move(row);
  row_locator_ = locator;
  row_table_ = &t;
  return row_;
}

void StatementUndo::mark_made(Table& t, RowLocator locator) {
  QO_CHECK(mark_table_ == nullptr);
  mark_table_ = &t;
  mark_locator_ = locator;
}

void StatementUndo::table_created(Catalog::iterator it) noexcept { created_ = it; }

void StatementUndo::table_dropped(Catalog::node_type node) noexcept { dropped_ = std::move(node); }

void StatementUndo::index_replacing(Table& t, IndexMap::node_type old) noexcept {
  index_table_ = &t;
  index_old_ = std::move(old);
}

void StatementUndo::index_set(IndexMap::iterator it) noexcept { index_new_ = it; }

void StatementUndo::unique_marked(Table& t, std::set<std::string>::iterator it) noexcept {
  unique_table_ = &t;
  unique_it_ = it;
}

void StatementUndo::finish() noexcept {
  detach();
  // What was kept aside goes with the statement.
  dropped_ = Catalog::node_type();
  index_old_ = IndexMap::node_type();
  row_.clear();
}

bool StatementUndo::undo(Database& db) noexcept {
  if (!armed_) return true;
  detach();
  bool undone = true;
  // CREATE [UNIQUE] INDEX: the mark, then the index (the one it replaced
  // back in its place).
  if (unique_table_ != nullptr) unique_table_->unique_columns.erase(unique_it_);
  if (index_table_ != nullptr) {
    if (index_new_) index_table_->indexes.erase(*index_new_);
    if (index_old_) index_table_->indexes.insert(std::move(index_old_));
  }
  // CREATE TABLE, DROP TABLE.
  if (created_) db.tables.erase(*created_);
  if (dropped_) db.tables.insert(std::move(dropped_));
  // A row: its index entries (each the last locator of its key, where the
  // insert got that far), then the chain.
  if (row_table_ != nullptr) {
    row_table_->take_back_index_entries(row_, row_locator_);
    row_table_->unique_keys.drop();
    row_.clear();
  }
  // A deletion mark.
  if (mark_table_ != nullptr) {
    undone = mark_table_->chain().unmark_deleted(db.page_cache, mark_locator_);
    mark_table_->unique_keys.drop();
  }
  if (chain_table_ != nullptr) {
    chain_table_->chain().cut_back(chain_);
    chain_table_->unique_keys.drop();
  }
  // The pages and blobs the statement added, and the clock.
  stores_.restore(db);
  return undone;
}

}  // namespace qo::db
