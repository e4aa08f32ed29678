// A small database fixture for the read-side tests: tables made directly in
// the catalog, rows appended the way INSERT stores them (tail page in memory,
// full pages handed to the cache, every index updated), deletions written
// into envelopes, raw records for damaged-data cases, and SQL run through the
// parser and the SELECT / EXPLAIN entries. Results are rendered as compact
// text ("1|a;2|b") so that cases fit in tables.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/types.h"
#include "db/database.h"
#include "db/exec/query_result.h"
#include "db/exec/row_sources.h"
#include "db/exec/select.h"
#include "db/explain/explain.h"
#include "engine/query/parser.h"
#include "storage/record.h"
#include "storage/row_page.h"

namespace qo::db::exec_testing {

inline Value N() { return Value::null(); }
inline Value I(std::int64_t v) { return Value::integer(v); }
inline Value D(i128 millionths) { return Value::decimal(millionths); }
inline Value T(const std::string& s) { return Value::text(s); }

// "NULL" for Null, display text otherwise; Decimal shows its six digits.
inline std::string cell(const Value& v) { return v.is_null() ? std::string("NULL") : v.display(); }

inline std::string render_rows(const std::vector<Row>& rows) {
  std::string out;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (r > 0) out += ';';
    for (std::size_t c = 0; c < rows[r].size(); ++c) {
      if (c > 0) out += '|';
      out += cell(rows[r][c]);
    }
  }
  return out;
}

inline std::string render_columns(const std::vector<std::string>& columns) {
  std::string out;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) out += ',';
    out += columns[i];
  }
  return out;
}

// Appends one encoded record to the table's chain and returns its locator.
inline RowLocator append_record(Database& db, Table& t, const Bytes& rec) {
  if (!t.tail_page) {
    const std::uint64_t id = db.page_cache.alloc_page().value();
    t.tail_page = storage::RowPage::new_page(id);
    t.first_page = id;
    t.tail_id = id;
  }
  auto slot = t.tail_page->insert(rec);
  if (!slot.ok()) {
    const std::uint64_t id = db.page_cache.alloc_page().value();
    t.tail_page->set_next_page(id);
    db.page_cache.write(*t.tail_id, t.tail_page->bytes()).value();
    t.tail_page = storage::RowPage::new_page(id);
    t.tail_id = id;
    slot = t.tail_page->insert(rec);
  }
  ++t.row_versions;
  return make_locator(*t.tail_id, slot.value());
}

class ExecDb {
 public:
  Database db = Database::open_memory();

  Table& table(const std::string& name, std::vector<std::string> columns) {
    Table t;
    t.columns = std::move(columns);
    return db.tables.insert_or_assign(name, std::move(t)).first->second;
  }

  // Stores one row at the next version and indexes it.
  RowLocator insert(const std::string& name, std::vector<Value> values) {
    Table& t = db.tables.at(name);
    const std::uint64_t version = db.clock + 1;
    Bytes rec = record::encode_record(RecordEnvelope{version, 0, 0}, values, db.cas).value();
    const RowLocator loc = append_record(db, t, rec);
    for (auto& [column, index] : t.indexes) index.insert(values[*t.column_index(column)], loc);
    db.clock = version;
    return loc;
  }

  // Stores raw record bytes (any shape) at the next version; not indexed.
  RowLocator insert_raw(const std::string& name, const Bytes& rec) {
    const RowLocator loc = append_record(db, db.tables.at(name), rec);
    ++db.clock;
    return loc;
  }

  // A record whose envelope says (created, deleted) and whose row holds
  // `values` (which may not match the table's shape).
  Bytes record_of(std::uint64_t created, std::uint64_t deleted, const std::vector<Value>& values) {
    return record::encode_record(RecordEnvelope{created, deleted, 0}, values, db.cas).value();
  }

  // Marks the record deleted at the next version.
  void remove(const std::string& name, RowLocator loc) {
    Table& t = db.tables.at(name);
    const std::uint64_t version = ++db.clock;
    const std::uint64_t page = locator_page(loc);
    const std::uint16_t slot = locator_slot(loc);
    if (t.tail_id && *t.tail_id == page) {
      t.tail_page->patch_envelope_deleted(slot, version).value();
    } else {
      db.page_cache
          .with_page_mut(page, [&](storage::RowPage& p) -> Status { return p.patch_envelope_deleted(slot, version); })
          .value();
    }
  }

  // Builds the index on `column` from every record of the chain.
  void index(const std::string& name, const std::string& column) {
    Table& t = db.tables.at(name);
    storage::SecondaryIndex idx;
    const std::size_t pos = *t.column_index(column);
    std::optional<std::uint64_t> page = t.first_page;
    while (page) {
      const std::uint64_t id = *page;
      auto take = [&](const auto& p) -> std::optional<std::uint64_t> {
        for (std::uint16_t s = 0; s < p.slot_count(); ++s) {
          auto rec = p.record(s).value();
          auto row = record::decode_row(rec.subspan(kEnvelopeSize), db.cas);
          if (row.ok() && row->size() > pos) idx.insert((*row)[pos], make_locator(id, s));
        }
        return p.next_page();
      };
      if (t.tail_id && *t.tail_id == id) {
        page = take(*t.tail_page);
      } else {
        page = db.page_cache
                   .with_page(id, [&](const storage::RowPageRef& p) -> Result<std::optional<std::uint64_t>> {
                     return take(p);
                   })
                   .value();
      }
    }
    t.indexes.insert_or_assign(column, std::move(idx));
  }

  Result<QueryResult> run(const std::string& sql) { return run_on(db, sql); }

  static Result<QueryResult> run_on(Database& d, const std::string& sql) {
    QO_ASSIGN(query::Statement st, query::parse(sql));
    if (const auto* e = st.get_if<query::Statement::Explain>()) return explain_statement(d, *e->statement);
    return execute_any_select(d, st);
  }

  // Rows of a successful statement as text; a failure as "ERR <display>".
  std::string rows(const std::string& sql) { return rows_on(db, sql); }
  static std::string rows_on(Database& d, const std::string& sql) {
    auto r = run_on(d, sql);
    if (!r.ok()) return "ERR " + r.error().display();
    const QueryResult::Rows* rs = r->if_rows();
    if (rs == nullptr) return "NOT ROWS";
    return render_rows(rs->rows);
  }
  std::string columns(const std::string& sql) {
    auto r = run(sql);
    if (!r.ok()) return "ERR " + r.error().display();
    return render_columns(r->if_rows()->columns);
  }
};

}  // namespace qo::db::exec_testing
