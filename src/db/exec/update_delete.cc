// UPDATE and DELETE: matching, checks, envelope marks and the rewritten rows.
#include "db/exec/update_delete.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "core/types.h"
#include "db/eval/predicate_eval.h"
#include "db/exec/atomic.h"
#include "db/exec/insert.h"
#include "db/table.h"
#include "db/exec/unique_check.h"
#include "db/exec/versions.h"
#include "db/statement_undo.h"
#include "db/unique_keys.h"
#include "storage/flat_hash.h"

namespace qo::db {

namespace {

// Takes the next version d and marks every match of `table` deleted at d,
// in match order.
Status mark_deletes(Database& db, const std::string& table, std::span<const Match> matches) {
  QO_ASSIGN(const std::uint64_t d, take_version(db));
  QO_ASSIGN(Table* t, find_table(db, table));
  // A record listed twice (an index naming it twice) is marked once and
  // leaves the UNIQUE counts once.
  storage::FlatHashSet<RowLocator> seen;
  if (matches.size() > 1 && t->unique_keys.get() != nullptr) seen.reserve(matches.size());
  for (const Match& m : matches) {
    // Outside the all-or-nothing frame (one match) the mark is recorded
    // for the statement's undo first.
    if (db.undo != nullptr) db.undo->mark_made(*t, m.locator);
    QO_TRY(t->chain().mark_deleted(db.page_cache, m.locator, d));
    if (t->unique_keys.get() == nullptr) continue;
    if (matches.size() == 1 || seen.insert(m.locator).second) t->unique_keys.removed(m.row);
  }
  return ok_status();
}

// A DELETE of two or more rows runs inside the all-or-nothing frame.
bool delete_is_framed(std::uint64_t matches) { return matches >= 2; }

// An UPDATE that matched nothing changed nothing; every other one ran inside
// the all-or-nothing frame.
Outcome update_outcome(std::uint64_t n) { return mutated_outcome(n, n == 0 ? Effect::None : Effect::Framed); }

}  // namespace

Result<std::uint64_t> apply_deletes(Database& db, const std::string& table, std::span<const Match> matches) {
  QO_TRY(mark_deletes(db, table, matches));
  return static_cast<std::uint64_t>(matches.size());
}

Result<std::uint64_t> delete_where_bounded(Database& db, const std::string& table, const query::Predicate& where) {
  if (db.is_read_only()) return QoError::read_only();
  QO_ASSIGN(std::vector<Match> matches, collect_matching(db, table, where, db.clock));
  QO_TRY(check_versions_left(db, 1));
  if (!delete_is_framed(matches.size())) return apply_deletes(db, table, matches);
  return atomic_mutation(db, [&]() { return apply_deletes(db, table, matches); });
}

Result<std::uint64_t> update_where_bounded(Database& db, const std::string& table, const std::string& column,
                                           const Value& value, const query::Predicate& where) {
  if (db.is_read_only()) return QoError::read_only();
  std::size_t k = 0;
  bool not_null = false;
  bool unique = false;
  {
    QO_ASSIGN(const Table* t, find_table(db, table));
    auto pos = t->column_index(column);
    if (!pos) return QoError::schema(fmt::format("no column `{}`", column));
    k = *pos;
    not_null = t->not_null_columns.contains(column);
    unique = t->unique_columns.contains(column);
  }
  QO_ASSIGN(std::vector<Match> matches, collect_matching(db, table, where, db.clock));
  if (matches.empty()) return std::uint64_t{0};

  if (not_null && value.is_null()) return QoError::schema(fmt::format("column `{}` may not be NULL", column));
  if (unique && !value.is_null()) {
    std::uint64_t already = 0;
    for (const Match& m : matches) {
      if (values_equal(m.row[k], value)) ++already;
    }
    QO_ASSIGN(const std::uint64_t holders, unique_holders(db, table, column, k, value));
    if (matches.size() != 1 || holders > already) {
      return QoError::schema(fmt::format("duplicate value for unique column `{}`", column));
    }
  }
  for (const Match& m : matches) {
    Row copy = m.row;
    copy[k] = value;
    QO_TRY(validate_row_constraints(db, table, copy));
  }
  // One version for the marks, one for each rewritten row.
  QO_TRY(check_versions_left(db, static_cast<std::uint64_t>(matches.size()) + 1));
  QO_TRY(check_records_left(db.tables.at(table), table, matches.size()));

  return atomic_mutation(db, [&]() -> Result<std::uint64_t> {
    QO_TRY(mark_deletes(db, table, matches));
    for (Match& m : matches) {
      m.row[k] = value;
      QO_TRY(insert_validated(db, table, std::move(m.row)));
    }
    return static_cast<std::uint64_t>(matches.size());
  });
}

Result<Outcome> execute_update(Database& db, const query::Statement::Update& st) {
  QO_ASSIGN(const std::uint64_t n, update_where_bounded(db, st.table, st.column, st.value, st.where_clause));
  return update_outcome(n);
}

Result<Outcome> execute_update_default(Database& db, const query::Statement::UpdateDefault& st) {
  QO_ASSIGN(const Table* t, find_table(db, st.table));
  const Value value = t->default_of(st.column);
  QO_ASSIGN(const std::uint64_t n, update_where_bounded(db, st.table, st.column, value, st.where_clause));
  return update_outcome(n);
}

// A DELETE takes a version even when it matches nothing, so it always
// changes the database.
Result<Outcome> execute_delete(Database& db, const query::Statement::Delete& st) {
  QO_ASSIGN(const std::uint64_t n, delete_where_bounded(db, st.table, st.where_clause));
  return mutated_outcome(n, delete_is_framed(n) ? Effect::Framed : Effect::Marks);
}

}  // namespace qo::db
