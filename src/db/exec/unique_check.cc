// The UNIQUE count of INSERT and UPDATE over a table's UniqueKeys: the build
// by one walk of the chain, and the scan it replaces (unique_check.h).
#include "db/exec/unique_check.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/types.h"
#include "db/exec/row_sources.h"
#include "db/table.h"
#include "engine/query/ast.h"

namespace qo::db {

namespace {

thread_local bool tl_scan_reference = false;

}  // namespace

namespace {

// The reference: the rows that WHERE column = v selects at the clock.
Result<std::uint64_t> scan_count(Database& db, const std::string& table, const std::string& column, const Value& v) {
  const query::Predicate eq = query::Predicate::eq(column, v);
  QO_ASSIGN(const Selection found, select_filtered_bounded(db, table, &eq, std::nullopt));
  return static_cast<std::uint64_t>(found.rows.size());
}

// One walk of the chain: every visible row's UNIQUE values counted. Keeps
// the structure, or the wait of invariant 4; keeps nothing on an error.
Status build(Database& db, Table& t) {
  // An indexed column is checked through its index; it needs no counts.
  std::vector<std::size_t> positions;
  for (const std::string& name : t.unique_columns) {
    auto p = t.column_index(name);
    if (p && !t.indexes.contains(name)) positions.push_back(*p);
  }
  UniqueKeys keys(std::move(positions));
  const std::uint64_t clock = db.clock;
  std::uint64_t beyond = 0;
  QO_TRY(visit_records(db, t, keys.positions(), clock, [&](const RecordEnvelope& env, const Row* visible) {
    beyond = std::max(beyond, env.created_version > clock ? env.created_version : 0);
    beyond = std::max(beyond, env.deleted_version > clock ? env.deleted_version : 0);
    if (visible != nullptr) keys.add(*visible);
  }));
  if (beyond != 0) {
    t.unique_keys.scan_until(beyond);
  } else {
    t.unique_keys.keep(std::move(keys));
  }
  return ok_status();
}

}  // namespace

Result<std::uint64_t> unique_holders(Database& db, const std::string& table, const std::string& column,
                                     std::size_t position, const Value& v) {
  auto it = db.tables.find(table);
  if (it == db.tables.end()) return QoError::table_not_found(table);
  Table& t = it->second;
  // An indexed column reads the index's candidates, as the scan would.
  if (tl_scan_reference || t.indexes.contains(column) || db.clock < t.unique_keys.scan_until()) {
    return scan_count(db, table, column, v);
  }
  if (t.unique_keys.get() == nullptr) QO_TRY(build(db, t));
  const UniqueKeys* keys = t.unique_keys.get();
  if (keys == nullptr || !keys->holds(position)) return scan_count(db, table, column, v);
  return keys->count(position, v);
}

bool unique_keys_scan_reference() { return tl_scan_reference; }

UniqueKeysScanReference::UniqueKeysScanReference() : previous_(tl_scan_reference) { tl_scan_reference = true; }
UniqueKeysScanReference::~UniqueKeysScanReference() { tl_scan_reference = previous_; }

}  // namespace qo::db
