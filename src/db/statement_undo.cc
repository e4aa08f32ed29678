// StatementUndo: the records of a statement's direct changes and their undo
// (see statement_undo.h for the invariants).
#include "db/statement_undo.h"

#include <utility>

#include "db/database.h"

namespace qo::db {

void StoreMark::restore(Database& db) const noexcept {
  db.page_cache.truncate_pages(pages);
  db.cas.truncate(blobs);
  db.clock = clock;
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
