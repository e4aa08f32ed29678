// INSERT: row completion, row validation and the append of one record to a
// table's page chain.
#include "db/exec/insert.h"

#include <fmt/format.h>

#include <limits>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/types.h"
#include "db/catalog.h"
#include "db/eval/predicate_eval.h"
#include "db/exec/atomic.h"
#include "db/exec/row_sources.h"
#include "db/table.h"
#include "engine/query/ast.h"
#include "storage/record.h"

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

  QO_ASSIGN(const RowLocator locator, t.chain().append(db.page_cache, rec));

  for (auto& [column, index] : t.indexes) {
    if (auto pos = t.column_index(column)) index.insert(row[*pos], locator);
  }
  return ok_status();
}

namespace {

using query::Statement;

// Stores rows that passed validate_insert_values: one row directly, two or
// more all-or-nothing.
Result<Outcome> store_rows(Database& db, const std::string& table, std::vector<Row> rows) {
  const auto count = static_cast<std::uint64_t>(rows.size());
  if (rows.size() < 2) {
    for (Row& row : rows) QO_TRY(insert_validated(db, table, std::move(row)));
    return mutated_outcome(count, rows.empty() ? Effect::None : Effect::Direct);
  }
  QO_TRY(atomic_mutation(db, [&]() -> Status {
    for (Row& row : rows) QO_TRY(insert_validated(db, table, std::move(row)));
    return ok_status();
  }));
  return mutated_outcome(count, Effect::Framed);
}

Value cell_value(const Table& t, const std::string& column, const query::InsertValue& cell) {
  if (const Value* v = cell.get_if<Value>()) return *v;
  return t.default_of(column);
}

// One full row (every column, in table order) from a row of cells.
Result<Row> complete_row(const Database& db, const std::string& table,
                         const std::optional<std::vector<std::string>>& columns,
                         const std::vector<query::InsertValue>& cells) {
  auto it = db.tables.find(table);
  if (it == db.tables.end()) return QoError::table_not_found(table);
  const Table& t = it->second;
  Row row;
  if (columns) {
    if (columns->size() != cells.size()) {
      return QoError::schema(fmt::format("INSERT target list has {} columns but row has {} values", columns->size(),
                                         cells.size()));
    }
    row.reserve(t.columns.size());
    for (const std::string& c : t.columns) row.push_back(t.default_of(c));
    std::set<std::string_view> seen;
    for (std::size_t i = 0; i < columns->size(); ++i) {
      const std::string& name = (*columns)[i];
      if (!seen.insert(name).second) {
        return QoError::schema(fmt::format("duplicate INSERT target column `{}`", name));
      }
      auto pos = t.column_index(name);
      if (!pos) return QoError::schema(fmt::format("no column `{}`", name));
      row[*pos] = cell_value(t, name, cells[i]);
    }
    return row;
  }
  if (cells.size() != t.columns.size()) {
    return QoError::schema(
        fmt::format("table `{}` expects {} columns, got {}", table, t.columns.size(), cells.size()));
  }
  row.reserve(cells.size());
  for (std::size_t i = 0; i < cells.size(); ++i) row.push_back(cell_value(t, t.columns[i], cells[i]));
  return row;
}

}  // namespace

Result<Outcome> execute_insert(Database& db, Statement::Insert st) {
  if (db.is_read_only()) return QoError::read_only();
  QO_TRY(validate_insert_values(db, st.table, st.values, {}));
  QO_TRY(insert_validated(db, st.table, std::move(st.values)));
  return mutated_outcome(1, Effect::Direct);
}

Result<Outcome> execute_insert_many(Database& db, Statement::InsertMany st) {
  if (db.is_read_only()) return QoError::read_only();
  for (std::size_t i = 0; i < st.rows.size(); ++i) {
    QO_TRY(validate_insert_values(db, st.table, st.rows[i], std::span<const Row>(st.rows.data(), i)));
  }
  return store_rows(db, st.table, std::move(st.rows));
}

Result<Outcome> execute_insert_with_columns(Database& db, Statement::InsertWithColumns st) {
  if (db.is_read_only()) return QoError::read_only();
  std::vector<Row> rows;
  rows.reserve(st.rows.size());
  for (const auto& cells : st.rows) {
    QO_ASSIGN(Row row, complete_row(db, st.table, st.columns, cells));
    QO_TRY(validate_insert_values(db, st.table, row, rows));
    rows.push_back(std::move(row));
  }
  return store_rows(db, st.table, std::move(rows));
}

}  // namespace qo::db
