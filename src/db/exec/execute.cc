// The statement dispatcher, INSERT row completion, CREATE UNIQUE INDEX's
// duplicate test, prepare and query_with.
#include "db/exec/execute.h"

#include <fmt/format.h>

#include <set>
#include <utility>
#include <vector>

#include "db/exec/atomic.h"
#include "db/exec/ddl.h"
#include "db/exec/insert.h"
#include "db/exec/row_sources.h"
#include "db/exec/select.h"
#include "db/exec/update_delete.h"
#include "db/explain/explain.h"
#include "engine/query/parser.h"
#include "engine/query/placeholders.h"

namespace qo::db {

namespace {

using query::Statement;

// Validates each row against the table and the rows before it, then stores
// them: one row directly, two or more all-or-nothing.
Result<QueryResult> store_rows(Database& db, const std::string& table, std::vector<Row> rows) {
  const auto count = static_cast<std::uint64_t>(rows.size());
  if (rows.size() < 2) {
    for (Row& row : rows) QO_TRY(insert_validated(db, table, std::move(row)));
    return QueryResult::Mutated{count};
  }
  QO_TRY(atomic_mutation(db, [&]() -> Status {
    for (Row& row : rows) QO_TRY(insert_validated(db, table, std::move(row)));
    return ok_status();
  }));
  return QueryResult::Mutated{count};
}

Result<QueryResult> insert_one(Database& db, Statement::Insert st) {
  if (db.is_read_only()) return QoError::read_only();
  QO_TRY(validate_insert_values(db, st.table, st.values, {}));
  QO_TRY(insert_validated(db, st.table, std::move(st.values)));
  return QueryResult::Mutated{1};
}

Result<QueryResult> insert_many(Database& db, Statement::InsertMany st) {
  if (db.is_read_only()) return QoError::read_only();
  for (std::size_t i = 0; i < st.rows.size(); ++i) {
    QO_TRY(validate_insert_values(db, st.table, st.rows[i], std::span<const Row>(st.rows.data(), i)));
  }
  return store_rows(db, st.table, std::move(st.rows));
}

// The DEFAULT of a column, else NULL.
Value default_of(const Table& t, const std::string& column) {
  auto it = t.defaults.find(column);
  return it == t.defaults.end() ? Value::null() : it->second;
}

Value cell_value(const Table& t, const std::string& column, const query::InsertValue& cell) {
  if (const Value* v = cell.get_if<Value>()) return *v;
  return default_of(t, column);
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
    for (const std::string& c : t.columns) row.push_back(default_of(t, c));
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

Result<QueryResult> insert_with_columns(Database& db, Statement::InsertWithColumns st) {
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

// Int i and Decimal i * 1,000,000 are one key, so that a set finds every
// pair that values_equal finds equal.
Value equality_key(const Value& v) {
  if (const std::int64_t* i = v.if_int()) return Value::decimal(static_cast<i128>(*i) * 1000000);
  return v;
}

Status create_index(Database& db, const Statement::CreateIndex& st) {
  if (!st.unique) return create_index_bounded(db, st.table, st.column);
  QO_ASSIGN(Selection sel, select_filtered_bounded(db, st.table, nullptr, std::nullopt));
  std::size_t pos = 0;
  {
    auto found = db.tables.at(st.table).column_index(st.column);
    if (!found) return QoError::schema(fmt::format("no column `{}`", st.column));
    pos = *found;
  }
  std::set<Value> seen;
  for (Row& row : sel.rows) {
    if (row[pos].is_null()) continue;
    if (!seen.insert(equality_key(row[pos])).second) {
      return QoError::schema(fmt::format("cannot create unique index: duplicate value in `{}`", st.column));
    }
  }
  QO_TRY(create_index_bounded(db, st.table, st.column));
  db.tables.at(st.table).unique_columns.insert(st.column);
  if (db.auto_flush) return db.flush();
  return ok_status();
}

Result<QueryResult> update_default(Database& db, const Statement::UpdateDefault& st) {
  auto it = db.tables.find(st.table);
  if (it == db.tables.end()) return QoError::table_not_found(st.table);
  const Value value = default_of(it->second, st.column);
  QO_ASSIGN(std::uint64_t n, update_where_bounded(db, st.table, st.column, value, st.where_clause));
  return QueryResult::Mutated{n};
}

Result<QueryResult> done(Status st) {
  if (!st.ok()) return std::move(st).error();
  return QueryResult::Done{};
}

}  // namespace

Result<QueryResult> execute_statement(Database& db, query::Statement statement) {
  using Statement = query::Statement;
  if (auto* e = statement.get_if<Statement::Explain>()) return explain_statement(db, *e->statement);
  if (statement.is<Statement::Begin>()) return done(db.begin_transaction());
  if (statement.is<Statement::Commit>()) return done(db.commit_transaction());
  if (statement.is<Statement::Rollback>()) return done(db.rollback_transaction());
  if (auto* c = statement.get_if<Statement::CreateTable>()) return done(execute_create_table(db, std::move(*c)));
  if (auto* c = statement.get_if<Statement::CreateTableIfNotExists>()) {
    return done(execute_create_table_if_not_exists(db, std::move(*c)));
  }
  if (auto* c = statement.get_if<Statement::CreateTableWithSchema>()) {
    return done(execute_create_table_with_schema(db, std::move(*c)));
  }
  if (auto* i = statement.get_if<Statement::Insert>()) return insert_one(db, std::move(*i));
  if (auto* i = statement.get_if<Statement::InsertMany>()) return insert_many(db, std::move(*i));
  if (auto* i = statement.get_if<Statement::InsertWithColumns>()) return insert_with_columns(db, std::move(*i));
  if (auto* c = statement.get_if<Statement::CreateIndex>()) return done(create_index(db, *c));
  if (statement.is<Statement::SelectSimple>() || statement.is<Statement::Select>()) {
    return execute_any_select(db, statement);
  }
  if (auto* u = statement.get_if<Statement::Update>()) {
    QO_ASSIGN(std::uint64_t n, update_where_bounded(db, u->table, u->column, u->value, u->where_clause));
    return QueryResult::Mutated{n};
  }
  if (auto* u = statement.get_if<Statement::UpdateDefault>()) return update_default(db, *u);
  if (auto* d = statement.get_if<Statement::Delete>()) {
    QO_ASSIGN(std::uint64_t n, delete_where_bounded(db, d->table, d->where_clause));
    return QueryResult::Mutated{n};
  }
  if (auto* d = statement.get_if<Statement::DropTable>()) return done(drop_table(db, d->table));
  if (auto* d = statement.get_if<Statement::DropTableIfExists>()) {
    return done(execute_drop_table_if_exists(db, d->table));
  }
  throw Fault("execute_statement: unknown statement form");
}

Result<PreparedStatement> prepare(const Database& /*db*/, std::string_view sql) {
  PreparedStatement p{std::string(sql), query::parameter_count(sql)};
  const std::vector<Value> nulls(p.param_count);
  QO_ASSIGN(std::string bound, query::bind_params(sql, nulls));
  QO_TRY(query::parse(bound));
  return p;
}

Result<QueryResult> query_with(Database& db, std::string_view sql, std::span<const Value> params) {
  QO_ASSIGN(std::string bound, query::bind_params(sql, params));
  QO_ASSIGN(query::Statement statement, query::parse(bound));
  return execute_statement(db, std::move(statement));
}

Result<QueryResult> query_with(Database& db, std::string_view sql, const query::TokenTemplate* tmpl,
                               query::StatementCache* cache, std::span<const Value> params) {
  if (tmpl != nullptr) {
    if (cache != nullptr) {
      if (std::optional<query::Statement> kept = cache->lookup(params)) {
        return execute_statement(db, std::move(*kept));
      }
    }
    if (std::optional<query::TokenList> tokens = query::splice_tokens(*tmpl, params)) {
      if (std::optional<query::Statement> statement = query::parse_tokens(std::move(*tokens))) {
        if (cache != nullptr) cache->learn(*tmpl, params, *statement);
        return execute_statement(db, std::move(*statement));
      }
    }
  }
  return query_with(db, sql, params);
}

}  // namespace qo::db
