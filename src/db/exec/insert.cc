// Row validation and the append of one record to a table's page chain.
#include "db/exec/insert.h"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "core/errors.h"
#include "core/types.h"
#include "db/catalog.h"
#include "db/eval/predicate_eval.h"
#include "db/exec/row_sources.h"
#include "db/table.h"
#include "engine/query/ast.h"
#include "storage/record.h"
#include "storage/row_page.h"

namespace qo::db {

namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMaxU64 - b ? kMaxU64 : a + b; }

// Envelope (24) and the row's field count (2).
constexpr std::uint64_t kRecordFixedBytes = 26;

std::uint64_t bytes_field_size(std::size_t length) {
  if (length > record::kInlineLimit) return 9;  // tag and the blob store's entry index
  return static_cast<std::uint64_t>(length) + 3;  // tag, u16 length, bytes
}

QoError too_large(std::uint64_t size) {
  return QoError::schema(
      fmt::format("record of {} bytes exceeds page capacity ({})", size, record::kMaxRecordSize));
}

}  // namespace

std::uint64_t record_size_estimate(std::span<const Value> values) {
  std::uint64_t size = kRecordFixedBytes;
  for (const Value& v : values) {
    std::uint64_t field = 1;
    switch (v.kind()) {
      case Value::Kind::Null: field = 1; break;
      case Value::Kind::Int: field = 9; break;
      case Value::Kind::Decimal: field = 17; break;
      case Value::Kind::Text: field = bytes_field_size(v.as_text().size()); break;
      case Value::Kind::Blob: field = bytes_field_size(v.as_blob().size()); break;
    }
    size = saturating_add(size, field);
  }
  return size;
}

Status validate_record_shape(std::span<const Value> values) {
  if (values.size() > kMaxColumns) return QoError::schema("too many columns (max 65535)");
  const std::uint64_t size = record_size_estimate(values);
  if (size > record::kMaxRecordSize) return too_large(size);
  return ok_status();
}

Status validate_row_constraints(Database& db, const std::string& table, std::span<const Value> values) {
  auto it = db.tables.find(table);
  if (it == db.tables.end()) return QoError::table_not_found(table);
  const Table& t = it->second;
  if (values.size() != t.columns.size()) {
    return QoError::schema(
        fmt::format("table `{}` expects {} columns, got {}", table, t.columns.size(), values.size()));
  }
  QO_TRY(validate_record_shape(values));
  for (const std::string& name : t.not_null_columns) {
    auto pos = t.column_index(name);
    if (pos && values[*pos].is_null()) return QoError::schema(fmt::format("column `{}` may not be NULL", name));
  }
  std::size_t number = 0;
  for (const query::Predicate& check : t.checks) {
    ++number;
    QO_ASSIGN(Truth truth, check_result(check, t.columns, values));
    if (truth.has_value() && !*truth) {
      return QoError::schema(fmt::format("CHECK constraint {} failed on table `{}`", number, table));
    }
  }
  return ok_status();
}

Status validate_insert_values(Database& db, const std::string& table, std::span<const Value> values,
                              std::span<const Row> earlier_rows) {
  QO_TRY(validate_row_constraints(db, table, values));
  // Copied: the lookups below may not hold references into the catalog
  // across the row source call.
  std::vector<std::pair<std::string, std::size_t>> unique;
  {
    const Table& t = db.tables.at(table);
    for (const std::string& name : t.unique_columns) {
      if (auto pos = t.column_index(name)) unique.emplace_back(name, *pos);
    }
  }
  for (const auto& [name, pos] : unique) {
    const Value& v = values[pos];
    if (v.is_null()) continue;
    for (const Row& earlier : earlier_rows) {
      if (pos < earlier.size() && values_equal(earlier[pos], v)) {
        return QoError::schema(fmt::format("duplicate value for unique column `{}`", name));
      }
    }
    const query::Predicate eq = query::Predicate::eq(name, v);
    QO_ASSIGN(Selection found, select_filtered_bounded(db, table, &eq, std::nullopt));
    if (!found.rows.empty()) return QoError::schema(fmt::format("duplicate value for unique column `{}`", name));
  }
  return ok_status();
}

Status insert_validated(Database& db, const std::string& table, Row row) {
  if (db.is_read_only()) return QoError::read_only();
  QO_TRY(validate_record_shape(row));
  auto it = db.tables.find(table);
  if (it == db.tables.end()) return QoError::table_not_found(table);
  Table& t = it->second;

  const std::uint64_t version = db.clock + 1;
  db.clock = version;

  Bytes rec;
  rec.reserve(static_cast<std::size_t>(record_size_estimate(row)));
  RecordEnvelope{version, 0, 0}.encode(rec);
  QO_TRY(record::encode_row_into(rec, row, db.cas));
  if (rec.size() > record::kMaxRecordSize) return too_large(rec.size());

  if (!t.tail_page && t.tail_id) {
    // A chain without its in-memory tail copy: take the copy from the cache
    // rather than start a second chain, which would orphan the first.
    QO_ASSIGN(storage::RowPage tail,
              db.page_cache.with_page(*t.tail_id, [](const storage::RowPageRef& p) -> Result<storage::RowPage> {
                return storage::RowPage::from_page(p.bytes());
              }));
    t.tail_page = std::move(tail);
  }
  if (!t.tail_page) {
    QO_ASSIGN(const std::uint64_t id, db.page_cache.alloc_page());
    t.tail_page.emplace(id);
    t.tail_id = id;
    if (!t.first_page) t.first_page = id;
  }

  RowLocator locator = 0;
  auto slot = t.tail_page->insert(rec);
  if (slot.ok()) {
    locator = make_locator(*t.tail_id, *slot);
  } else if (slot.error().kind() == QoError::Kind::PageFull) {
    QO_ASSIGN(const std::uint64_t next_id, db.page_cache.alloc_page());
    t.tail_page->set_next_page(next_id);
    Status handed = db.page_cache.write(*t.tail_id, t.tail_page->bytes());
    if (!handed.ok()) {
      // The cache refused the full page: it stays the tail, unlinked again,
      // and the new page id is left unused (ids are never reused).
      t.tail_page->set_next_page(std::nullopt);
      return handed;
    }
    storage::RowPage fresh(next_id);
    QO_ASSIGN(const std::uint16_t k, fresh.insert(rec));
    t.tail_page = std::move(fresh);
    t.tail_id = next_id;
    locator = make_locator(next_id, k);
  } else {
    return std::move(slot).error();
  }
  ++t.row_versions;

  for (auto& [column, index] : t.indexes) {
    if (auto pos = t.column_index(column)) index.insert(row[*pos], locator);
  }
  if (db.auto_flush) return db.flush();
  return ok_status();
}

}  // namespace qo::db
