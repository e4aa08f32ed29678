// Test helpers that drive a Database the way statement execution will: create
// a table in the catalog, append rows to its tail page (a new page when the
// tail is full), index them, and read the visible rows back through the chain.
#pragma once

#include <string>
#include <vector>

#include "core/types.h"
#include "db/database.h"
#include "storage/record.h"
#include "storage/row_page.h"

namespace qo::testing {

inline db::Table& add_table(db::Database& db, const std::string& name, std::vector<std::string> columns) {
  db::Table t;
  t.columns = std::move(columns);
  return db.tables.insert_or_assign(name, std::move(t)).first->second;
}

// Appends one row with a fresh version; flushes when the database says so.
inline Status insert_row(db::Database& db, const std::string& table, std::vector<Value> values) {
  db::Table& t = db.tables.at(table);
  const std::uint64_t version = db.clock + 1;
  QO_ASSIGN(Bytes rec, record::encode_record(RecordEnvelope{version, 0, 0}, values, db.cas));
  if (!t.tail_page) {
    QO_ASSIGN(std::uint64_t id, db.page_cache.alloc_page());
    t.tail_page = storage::RowPage::new_page(id);
    t.first_page = id;
    t.tail_id = id;
  }
  auto slot = t.tail_page->insert(rec);
  if (!slot.ok()) {
    if (slot.error().kind() != QoError::Kind::PageFull) return std::move(slot).error();
    QO_ASSIGN(std::uint64_t id, db.page_cache.alloc_page());
    t.tail_page->set_next_page(id);
    QO_TRY(db.page_cache.write(*t.tail_id, t.tail_page->bytes()));
    t.tail_page = storage::RowPage::new_page(id);
    t.tail_id = id;
    slot = t.tail_page->insert(rec);
    if (!slot.ok()) return std::move(slot).error();
  }
  const RowLocator loc = make_locator(*t.tail_id, *slot);
  for (auto& [column, index] : t.indexes) index.insert(values[*t.column_index(column)], loc);
  ++t.row_versions;
  db.clock = version;
  if (db.auto_flush) return db.flush();
  return ok_status();
}

// Every record of the table's chain (live or not), in chain order.
inline Result<std::vector<std::vector<Value>>> all_rows(db::Database& db, const std::string& table) {
  const db::Table& t = db.tables.at(table);
  std::vector<std::vector<Value>> out;
  std::optional<std::uint64_t> next = t.first_page;
  while (next) {
    const std::uint64_t id = *next;
    auto take = [&](std::uint16_t n, const auto& record_at) -> Status {
      for (std::uint16_t s = 0; s < n; ++s) {
        QO_ASSIGN(auto rec, record_at(s));
        QO_ASSIGN(auto row, record::decode_row(rec.subspan(kEnvelopeSize), db.cas));
        out.push_back(std::move(row));
      }
      return ok_status();
    };
    if (t.tail_page && id == *t.tail_id) {
      QO_TRY(take(t.tail_page->slot_count(), [&](std::uint16_t s) { return t.tail_page->record(s); }));
      next = std::nullopt;
    } else {
      Status st = db.page_cache.with_page(id, [&](const storage::RowPageRef& p) -> Status {
        QO_TRY(take(p.slot_count(), [&](std::uint16_t s) { return p.record(s); }));
        next = p.next_page();
        return ok_status();
      });
      QO_TRY(st);
    }
  }
  return out;
}

}  // namespace qo::testing
