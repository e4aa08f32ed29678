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

// The catalog's record is made by the first schema change, before the
// change (its construction allocates nothing).
void StatementUndo::table_created(Catalog::iterator it) noexcept { catalog().created = it; }

void StatementUndo::table_dropped(Catalog::node_type node) noexcept { catalog().dropped = std::move(node); }

void StatementUndo::index_replacing(Table& t, IndexMap::node_type old) noexcept {
  CatalogChanges& c = catalog();
  c.index_table = &t;
  c.index_old = std::move(old);
}

void StatementUndo::index_set(IndexMap::iterator it) noexcept { catalog().index_new = it; }

void StatementUndo::unique_marked(Table& t, std::set<std::string>::iterator it) noexcept {
  CatalogChanges& c = catalog();
  c.unique_table = &t;
  c.unique_it = it;
}

bool StatementUndo::undo(Database& db) noexcept {
  if (!armed_) return true;
  detach();
  bool undone = true;
  if (catalog_) {
    CatalogChanges& c = *catalog_;
    // CREATE [UNIQUE] INDEX: the mark, then the index (the one it replaced
    // back in its place).
    if (c.unique_table != nullptr) c.unique_table->unique_columns.erase(c.unique_it);
    if (c.index_table != nullptr) {
      if (c.index_new) c.index_table->indexes.erase(*c.index_new);
      if (c.index_old) c.index_table->indexes.insert(std::move(c.index_old));
    }
    // CREATE TABLE, DROP TABLE.
    if (c.created) db.tables.erase(*c.created);
    if (c.dropped) db.tables.insert(std::move(c.dropped));
  }
  // A row: its index entries (each the last locator of its key, where the
  // insert got that far), then the chain.
  if (row_table_ != nullptr) {
    row_table_->take_back_index_entries(row_, row_locator_);
    row_table_->unique_keys.drop();
    row_table_->chain().take_back_append(row_locator_, displaced_, stores_.pages);
    row_.clear();
  }
  // A deletion mark.
  if (mark_table_ != nullptr) {
    undone = mark_table_->chain().unmark_deleted(db.page_cache, mark_locator_);
    mark_table_->unique_keys.drop();
  }
  // The pages and blobs the statement added, and the clock.
  stores_.restore(db);
  return undone;
}

}  // namespace qo::db
