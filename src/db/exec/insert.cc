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
#include "db/table.h"
#include "db/exec/unique_check.h"
#include "db/exec/versions.h"
#include "db/statement_undo.h"
#include "db/unique_keys.h"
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

QoError duplicate(const std::string& column) {
  return QoError::schema(fmt::format("duplicate value for unique column `{}`", column));
}

// Positions of the table's UNIQUE columns, in ascending name order (none
// when the table does not exist).
std::vector<std::size_t> unique_positions(const Database& db, const std::string& table) {
  std::vector<std::size_t> out;
  auto it = db.tables.find(table);
  if (it == db.tables.end()) return out;
  for (const std::string& name : it->second.unique_columns) {
    if (auto pos = it->second.column_index(name)) out.push_back(*pos);
  }
  return out;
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

EarlierRows::EarlierRows(const Database& db, const std::string& table) : keys_(unique_positions(db, table)) {}

bool EarlierRows::holds(std::size_t position, const Value& v) const {
  if (!unique_keys_scan_reference()) return keys_.count(position, v) != 0;
  for (const Row& earlier : rows_) {
    if (position < earlier.size() && values_equal(earlier[position], v)) return true;
  }
  return false;
}

void EarlierRows::add(std::span<const Value> row) {
  keys_.add(row);
  if (unique_keys_scan_reference()) rows_.emplace_back(row.begin(), row.end());
}

Status validate_insert_values(Database& db, const std::string& table, std::span<const Value> values,
                              const EarlierRows* earlier) {
  QO_TRY(validate_row_constraints(db, table, values));
  // The checks below change no catalog entry (a count's build changes only
  // the table's counts), so the names may be read in place.
  const Table& t = db.tables.at(table);
  for (const std::string& name : t.unique_columns) {
    const auto pos = t.column_index(name);
    if (!pos) continue;
    const Value& v = values[*pos];
    if (v.is_null()) continue;
    if (earlier != nullptr && earlier->holds(*pos, v)) return duplicate(name);
    QO_ASSIGN(const std::uint64_t holders, unique_holders(db, table, name, *pos, v));
    if (holders != 0) return duplicate(name);
  }
  return ok_status();
}

namespace {

// Steps 3 to 7 of storing a row whose store is writable and whose shape
// passed: the next version, the encoding (blobs stored) and the append to
// the chain (`mark`: the position to cut back to, or `displaced`: where to
// keep a tail page the append moves away from; RowChain::append). Gives
// the record's locator.
Result<RowLocator> append_row(Database& db, Table& t, std::span<const Value> row, storage::ChainPosition* mark,
                              std::optional<storage::RowPage>* displaced = nullptr) {
  QO_ASSIGN(const std::uint64_t version, take_version(db));

  Bytes rec;
  rec.reserve(static_cast<std::size_t>(record_size_estimate(row)));
  RecordEnvelope{version, 0, 0}.encode(rec);
  QO_TRY(record::encode_row_into(rec, row, db.cas));
  if (rec.size() > record::kMaxRecordSize) return too_large(rec.size());

  return t.chain().append(db.page_cache, rec, mark, displaced);
}

// Step 8, which cannot fail: the row's locator into every index of its
// table, its values into the table's UNIQUE counts.
void index_row(Table& t, std::span<const Value> row, RowLocator locator) {
  for (auto& [column, index] : t.indexes) {
    if (auto pos = t.column_index(column)) index.insert(row[*pos], locator);
  }
  t.unique_keys.added(row);
}

}  // namespace

Status insert_validated(Database& db, const std::string& table, Row row) {
  if (db.is_read_only()) return QoError::read_only();
  QO_TRY(validate_record_shape(row));
  auto it = db.tables.find(table);
  if (it == db.tables.end()) return QoError::table_not_found(table);
  Table& t = it->second;
  QO_TRY(check_records_left(t, table, 1));
  // A statement outside the all-or-nothing frame records the row for its
  // undo: the tail page a full tail leaves behind, then the locator and the
  // row (moved) before it is indexed.
  StatementUndo* undo = db.undo;
  QO_ASSIGN(const RowLocator locator,
            append_row(db, t, row, nullptr, undo != nullptr ? undo->displaced_slot() : nullptr));
  if (undo != nullptr) {
    index_row(t, undo->row_appended(t, locator, std::move(row)), locator);
  } else {
    index_row(t, row, locator);
  }
  return ok_status();
}

namespace {

using query::Statement;

// Stores rows of a table that exists and that passed
// validate_insert_values: one row directly, two or more all-or-nothing; a
// statement whose rows need more versions, or more records of the table, than
// remain stores none.
Result<Outcome> store_rows(Database& db, const std::string& table, std::vector<Row> rows) {
  const auto count = static_cast<std::uint64_t>(rows.size());
  QO_TRY(check_versions_left(db, count));
  QO_TRY(check_records_left(db.tables.at(table), table, count));
  if (rows.size() < 2) {
    for (Row& row : rows) QO_TRY(insert_validated(db, table, std::move(row)));
    return mutated_outcome(count, rows.empty() ? Effect::None : Effect::Direct);
  }
  if (AppendMark::applies(db)) {
    // Every row appended, then, once that stands, every row indexed: the
    // frame has only appends to undo. (The store is a memory store and every
    // row passed its validation: steps 1 and 2 cannot fail.)
    Table& t = db.tables.at(table);
    std::vector<RowLocator> locators;
    locators.reserve(rows.size());
    AppendMark mark(db, table);
    QO_TRY(append_atomically(db, mark, [&](storage::ChainPosition* chain) -> Status {
      for (const Row& row : rows) {
        QO_ASSIGN(const RowLocator locator, append_row(db, t, row, chain));
        locators.push_back(locator);
      }
      return ok_status();
    }));
    std::size_t indexed = 0;
    try {
      for (; indexed < rows.size(); ++indexed) index_row(t, rows[indexed], locators[indexed]);
    } catch (...) {
      // The row that threw and every one before it, latest first; then the
      // appends, as a failure inside the frame would have cut them.
      for (std::size_t i = indexed + 1; i-- > 0;) t.take_back_index_entries(rows[i], locators[i]);
      t.unique_keys.drop();
      cut_after_throw(db, mark);
      throw;
    }
    return mutated_outcome(count, Effect::Framed);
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
  QO_TRY(validate_insert_values(db, st.table, st.values, nullptr));
  QO_TRY(insert_validated(db, st.table, std::move(st.values)));
  return mutated_outcome(1, Effect::Direct);
}

Result<Outcome> execute_insert_many(Database& db, Statement::InsertMany st) {
  if (db.is_read_only()) return QoError::read_only();
  EarlierRows earlier(db, st.table);
  for (const Row& row : st.rows) {
    QO_TRY(validate_insert_values(db, st.table, row, &earlier));
    earlier.add(row);
  }
  return store_rows(db, st.table, std::move(st.rows));
}

Result<Outcome> execute_insert_with_columns(Database& db, Statement::InsertWithColumns st) {
  if (db.is_read_only()) return QoError::read_only();
  EarlierRows earlier(db, st.table);
  std::vector<Row> rows;
  rows.reserve(st.rows.size());
  for (const auto& cells : st.rows) {
    QO_ASSIGN(Row row, complete_row(db, st.table, st.columns, cells));
    QO_TRY(validate_insert_values(db, st.table, row, &earlier));
    earlier.add(row);
    rows.push_back(std::move(row));
  }
  return store_rows(db, st.table, std::move(rows));
}

}  // namespace qo::db
