// Table: one catalog entry (the name is the catalog key and is not stored
// again): its schema, its secondary indexes and its page chain. The chain's
// fields (first_page, tail_id, tail_page, row_versions) are those of its
// storage::RowChain base, which owns every access to the pages; they stay
// plain fields of the table for catalog loading and manifest building.
//
// Invariants:
//  1. first_page and tail_id are both present or both absent; a new table has
//     neither, and row_versions is 0 exactly when there is no chain.
//  2. The chain runs from first_page to tail_id through each page's next-page
//     link; tail_id's link is empty. Pages of a dropped table are never reused.
//  3. tail_page, when present, is the current content of page tail_id and is
//     newer than any copy in the page cache (storage/row_chain.h). Every
//     database loaded from a store (workspace, imported or opened image)
//     holds it for each table with a chain.
//  4. An index maps a value to the locators of every record of the chain that
//     held it, whatever the record's versions say; readers test visibility.
//  5. unique_keys, when present, counts the UNIQUE values of the rows visible
//     at the database's clock; every change it cannot follow drops it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/value.h"
#include "db/unique_keys.h"
#include "engine/query/ast.h"
#include "storage/row_chain.h"
#include "storage/secondary_index.h"

namespace qo::db {

struct Table : storage::RowChain {
  std::vector<std::string> columns;        // declaration order; field i of every row
  std::set<std::string> unique_columns;    // UNIQUE / PRIMARY KEY / unique index
  std::set<std::string> not_null_columns;  // NOT NULL / PRIMARY KEY
  std::map<std::string, Value> defaults;   // DEFAULT values by column
  std::vector<query::Predicate> checks;    // CHECK constraints in declaration order
  std::map<std::string, storage::SecondaryIndex> indexes;  // by column name
  // The counts behind the UNIQUE checks (db/unique_keys.h): never persisted,
  // exact or absent.
  UniqueKeysSlot unique_keys;

  // The table's page chain: appends, walks, reads and marks.
  storage::RowChain& chain() { return *this; }
  const storage::RowChain& chain() const { return *this; }

  // Takes back the index entries of a row appended at `locator` (each index
  // removes the locator where it is the last of the row's key: a row whose
  // indexing stopped part way loses what it got). Rows indexed after it
  // must have been taken back first. Allocates nothing.
  void take_back_index_entries(std::span<const Value> row, RowLocator locator) noexcept {
    for (auto it = indexes.rbegin(); it != indexes.rend(); ++it) {
      const auto pos = column_index(it->first);
      if (pos && *pos < row.size()) it->second.remove_last(row[*pos], locator);
    }
  }

  // The column's DEFAULT, else NULL.
  Value default_of(const std::string& column) const {
    auto it = defaults.find(column);
    return it == defaults.end() ? Value::null() : it->second;
  }

  // Position of a column (byte equality, first match).
  std::optional<std::size_t> column_index(const std::string& name) const {
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (columns[i] == name) return i;
    }
    return std::nullopt;
  }
};

// The catalog: tables by name, in ascending byte order of the names.
using Catalog = std::map<std::string, Table>;

}  // namespace qo::db
