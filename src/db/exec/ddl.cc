// CREATE TABLE, CREATE [UNIQUE] INDEX and DROP TABLE against the catalog.
#include "db/exec/ddl.h"

#include <fmt/format.h>

#include <set>
#include <utility>

#include "db/catalog.h"
#include "db/exec/row_sources.h"
#include "db/statement_undo.h"
#include "db/table.h"

namespace qo::db {

Status create_table_internal(Database& db, const std::string& name, std::vector<std::string> columns,
                             const std::vector<std::string>& unique_columns,
                             const std::vector<std::string>& not_null_columns, std::map<std::string, Value> defaults,
                             std::vector<query::Predicate> checks) {
  if (db.is_read_only()) return QoError::read_only();
  if (db.tables.contains(name)) return QoError::schema(fmt::format("table `{}` already exists", name));
  // `def` holds a pointer to the local `defaults`. That pointer is only read during validation,
  // before `defaults` is moved into the Table below, so the order of these steps matters.
  const SchemaDefinition def{name, columns, unique_columns, not_null_columns, &defaults, checks};
  QO_TRY(validate_schema_metadata(def, SchemaSource::Statement));

  Table t;
  t.columns = std::move(columns);
  t.unique_columns.insert(unique_columns.begin(), unique_columns.end());
  t.not_null_columns.insert(not_null_columns.begin(), not_null_columns.end());
  t.defaults = std::move(defaults);
  t.checks = std::move(checks);
  // emplace always inserts here, because the name was found absent above. The returned iterator is
  // handed to the undo so that a later failure removes exactly this entry.
  const auto created = db.tables.emplace(name, std::move(t)).first;
  if (db.undo != nullptr) db.undo->table_created(created);
  return ok_status();
}

Status create_index_bounded(Database& db, const std::string& table, const std::string& column) {
  auto it = db.tables.find(table);
  if (it == db.tables.end()) return QoError::table_not_found(table);
  Table& t = it->second;
  if (!t.column_index(column)) return QoError::schema(fmt::format("no column `{}`", column));
  // The new index is built by a full scan before the catalog is touched. A failed build returns
  // early and leaves any earlier index in place.
  QO_ASSIGN(storage::SecondaryIndex index, rebuild_index_by_scan(db.page_cache, db.cas, t, column));
  // The index it replaces is taken out first: the statement's undo keeps it
  // aside (to put back as it was), else it goes now.
  if (auto old = t.indexes.find(column); old != t.indexes.end()) {
    auto node = t.indexes.extract(old);
    if (db.undo != nullptr) db.undo->index_replacing(t, std::move(node));
  } else if (db.undo != nullptr) {
    // Even when there is no earlier index, the undo is told with an empty node before the new
    // index is set.
    db.undo->index_replacing(t, {});
  }
  // The earlier entry was extracted above, so the key is free and emplace always inserts.
  const auto set = t.indexes.emplace(column, std::move(index)).first;
  if (db.undo != nullptr) db.undo->index_set(set);
  return ok_status();
}

Status drop_table(Database& db, const std::string& name) {
  if (db.is_read_only()) return QoError::read_only();
  auto it = db.tables.find(name);
  if (it == db.tables.end()) return QoError::table_not_found(name);
  // The statement's undo keeps the table aside until the statement ends.
  auto node = db.tables.extract(it);
  if (db.undo != nullptr) db.undo->table_dropped(std::move(node));
  return ok_status();
}

bool has_index(const Database& db, const std::string& table, const std::string& column) {
  auto it = db.tables.find(table);
  // Only an exact column-name match counts; a missing table gives false rather than an error.
  return it != db.tables.end() && it->second.indexes.contains(column);
}

Result<Outcome> execute_create_table(Database& db, query::Statement::CreateTable st) {
  return done_outcome(
      create_table_internal(db, st.table, std::move(st.columns), st.unique_columns, st.not_null_columns, {}, {}),
      Effect::Direct);
}

Result<Outcome> execute_create_table_if_not_exists(Database& db, query::Statement::CreateTableIfNotExists st) {
  // Any table of that name counts, whatever its columns. Effect::None makes end_statement flush
  // nothing.
  if (db.tables.contains(st.table)) return done_outcome(ok_status(), Effect::None);
  return done_outcome(
      create_table_internal(db, st.table, std::move(st.columns), st.unique_columns, st.not_null_columns, {}, {}),
      Effect::Direct);
}

Result<Outcome> execute_create_table_with_schema(Database& db, query::Statement::CreateTableWithSchema st) {
  // Without if_not_exists, an existing name falls through to create_table_internal, which reports
  // "already exists".
  if (st.if_not_exists && db.tables.contains(st.table)) return done_outcome(ok_status(), Effect::None);
  std::vector<std::string> columns;
  std::vector<std::string> unique;
  std::vector<std::string> not_null;
  std::map<std::string, Value> defaults;
  columns.reserve(st.columns.size());
  for (query::ColumnDefinition& c : st.columns) {
    columns.push_back(c.name);
    if (c.unique) unique.push_back(c.name);
    if (c.not_null) not_null.push_back(c.name);
    // The first DEFAULT of a name is kept; a repeated column name is refused
    // by the schema rules anyway.
    if (c.default_value) defaults.emplace(c.name, std::move(*c.default_value));
  }
  // `unique` and `not_null` are copied into the table's sets, while columns, defaults and checks
  // are moved.
  return done_outcome(create_table_internal(db, st.table, std::move(columns), unique, not_null, std::move(defaults),
                                            std::move(st.checks)),
                      Effect::Direct);
}

namespace {

// The duplicate test of CREATE UNIQUE INDEX over the rows visible at the
// clock: TableNotFound, Schema "no column `{}`", or the duplicate error.
Status check_unique(Database& db, const std::string& table, const std::string& column) {
  // Selects every visible row with no filter. A missing table fails here, before the column test.
  QO_ASSIGN(Selection sel, select_filtered_bounded(db, table, nullptr, std::nullopt));
  const auto found = db.tables.at(table).column_index(column);
  if (!found) return QoError::schema(fmt::format("no column `{}`", column));
  std::set<Value> seen;
  Value scratch;
  for (const Row& row : sel.rows) {
    const Value& v = row[*found];
    // NULLs are skipped, so any number of NULL rows passes the test.
    if (v.is_null()) continue;
    // The key goes through numeric_key. insert's `.second` is false on the first repeated key,
    // which ends the scan with the error.
    if (!seen.insert(numeric_key(v, scratch)).second) {
      return QoError::schema(fmt::format("cannot create unique index: duplicate value in `{}`", column));
    }
  }
  return ok_status();
}

}  // namespace

Result<Outcome> execute_create_index(Database& db, const query::Statement::CreateIndex& st) {
  // The duplicate test runs before the build, so a duplicate leaves neither an index nor a mark.
  if (st.unique) QO_TRY(check_unique(db, st.table, st.column));
  QO_TRY(create_index_bounded(db, st.table, st.column));
  if (st.unique) {
    Table& t = db.tables.at(st.table);
    // `added` is false when the column was already UNIQUE. Only a newly added mark is recorded for
    // the undo, so taking the statement back leaves an earlier mark in place.
    const auto [marked, added] = t.unique_columns.insert(st.column);
    if (added && db.undo != nullptr) db.undo->unique_marked(t, marked);
  }
  // Every earlier step has already returned on error, so success is built directly as Done with a
  // Direct effect.
  return Outcome{QueryResult::Done{}, Effect::Direct};
}

Result<Outcome> execute_drop_table(Database& db, const query::Statement::DropTable& st) {
  return done_outcome(drop_table(db, st.table), Effect::Direct);
}

Result<Outcome> execute_drop_table_if_exists(Database& db, const query::Statement::DropTableIfExists& st) {
  // A missing table is success with Effect::None, so nothing is flushed.
  if (!db.tables.contains(st.table)) return done_outcome(ok_status(), Effect::None);
  return done_outcome(drop_table(db, st.table), Effect::Direct);
}

}  // namespace qo::db
