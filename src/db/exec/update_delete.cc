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

namespace qo::db {

namespace {

// Marks every match deleted at `version`, in match order.
Status mark_deleted(Database& db, Table& t, std::span<const Match> matches, std::uint64_t version) {
  for (const Match& m : matches) {
    const std::uint64_t page = locator_page(m.locator);
    const std::uint16_t slot = locator_slot(m.locator);
    if (t.tail_id && *t.tail_id == page && t.tail_page) {
      QO_TRY(t.tail_page->patch_envelope_deleted(slot, version));
    } else {
      QO_TRY(db.page_cache.with_page_mut(
          page, [&](storage::RowPage& p) -> Status { return patch_delete_at(p, slot, version); }));
    }
  }
  return ok_status();
}

Table* find_table(Database& db, const std::string& name) {
  auto it = db.tables.find(name);
  return it == db.tables.end() ? nullptr : &it->second;
}

}  // namespace

Status patch_delete_at(storage::RowPage& page, std::uint16_t slot, std::uint64_t version) {
  return page.patch_envelope_deleted(slot, version);
}

Result<std::uint64_t> apply_deletes(Database& db, const std::string& table, std::span<const Match> matches) {
  const std::uint64_t d = db.clock + 1;
  db.clock = d;
  Table* t = find_table(db, table);
  if (t == nullptr) return QoError::table_not_found(table);
  QO_TRY(mark_deleted(db, *t, matches, d));
  if (db.auto_flush) QO_TRY(db.flush());
  return static_cast<std::uint64_t>(matches.size());
}

Result<std::uint64_t> delete_where_bounded(Database& db, const std::string& table, const query::Predicate& where) {
  if (db.is_read_only()) return QoError::read_only();
  QO_ASSIGN(std::vector<Match> matches, collect_matching(db, table, where, db.clock));
  if (matches.size() < 2) return apply_deletes(db, table, matches);
  return atomic_mutation(db, [&]() { return apply_deletes(db, table, matches); });
}

Result<std::uint64_t> update_where_bounded(Database& db, const std::string& table, const std::string& column,
                                           const Value& value, const query::Predicate& where) {
  if (db.is_read_only()) return QoError::read_only();
  std::size_t k = 0;
  bool not_null = false;
  bool unique = false;
  {
    const Table* t = find_table(db, table);
    if (t == nullptr) return QoError::table_not_found(table);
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
    const query::Predicate eq = query::Predicate::eq(column, value);
    QO_ASSIGN(Selection holders, select_filtered_bounded(db, table, &eq, std::nullopt));
    if (matches.size() != 1 || holders.rows.size() > already) {
      return QoError::schema(fmt::format("duplicate value for unique column `{}`", column));
    }
  }
  for (const Match& m : matches) {
    Row copy = m.row;
    copy[k] = value;
    QO_TRY(validate_row_constraints(db, table, copy));
  }

  return atomic_mutation(db, [&]() -> Result<std::uint64_t> {
    const std::uint64_t d = db.clock + 1;
    db.clock = d;
    {
      Table* t = find_table(db, table);
      if (t == nullptr) return QoError::table_not_found(table);
      QO_TRY(mark_deleted(db, *t, matches, d));
    }
    for (Match& m : matches) {
      m.row[k] = value;
      QO_TRY(insert_validated(db, table, std::move(m.row)));
    }
    if (db.auto_flush) QO_TRY(db.flush());
    return static_cast<std::uint64_t>(matches.size());
  });
}

}  // namespace qo::db
