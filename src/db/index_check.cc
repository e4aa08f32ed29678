// Secondary indexes against the rows they file; see index_check.h.
#include "db/index_check.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "storage/record.h"

namespace qo::db {

namespace {

struct Checked {
  const std::string* column;
  const storage::SecondaryIndex* index;
  std::size_t pos;  // the column's position in the rows
};

QoError mismatch(const std::string& table, const Checked& c, const std::string& what) {
  return QoError::corruption(
      fmt::format("index on `{}`.`{}` does not match the table's rows: {}", table, *c.column, what));
}

}  // namespace

Status check_stored_indexes(storage::PageCache& cache, const storage::CasStore& cas, const std::string& name,
                            const Table& table) {
  std::vector<Checked> checked;
  for (const auto& [column, index] : table.indexes) {
    if (!index.awaits_row_check()) continue;
    if (const std::optional<std::size_t> pos = table.column_index(column)) {
      checked.push_back(Checked{&column, &index, *pos});
    } else {
      index.mark_row_checked();
    }
  }
  if (checked.empty()) return ok_status();
  // 1. Each key's locators strictly ascending.
  for (const Checked& c : checked) {
    bool ascending = true;
    c.index->for_each([&](const auto&, std::span<const RowLocator> list) {
      if (std::adjacent_find(list.begin(), list.end(), std::greater_equal<RowLocator>()) != list.end()) {
        ascending = false;
      }
    });
    if (!ascending) return mismatch(name, c, "locators of a key out of order");
  }
  // 2. Every record filed under the value it holds.
  const std::size_t ncols = table.columns.size();
  std::uint64_t records = 0;
  std::vector<std::uint32_t> field_at;
  QO_TRY(table.chain().walk(cache, [&](std::uint64_t page, std::uint16_t slot,
                                       std::span<const std::uint8_t> rec) -> Status {
    if (rec.size() < kEnvelopeSize) return QoError::buffer_too_small(kEnvelopeSize, rec.size());
    const std::span<const std::uint8_t> body = rec.subspan(kEnvelopeSize);
    QO_TRY(record::index_row(body, cas, field_at));
    if (field_at.size() != ncols) return QoError::corruption("record field count does not match table columns");
    const RowLocator loc = make_locator(page, slot);
    for (const Checked& c : checked) {
      const std::span<const RowLocator> list = c.index->get(record::decode_field(body, field_at[c.pos], cas));
      if (!std::binary_search(list.begin(), list.end(), loc)) {
        return mismatch(name, c, fmt::format("the record at locator {} is not filed under the value it holds", loc));
      }
    }
    ++records;
    return ok_status();
  }));
  // 3. No locator beyond the records'.
  for (const Checked& c : checked) {
    if (c.index->locator_count() != records) {
      return mismatch(name, c, fmt::format("{} locators for {} records", c.index->locator_count(), records));
    }
  }
  for (const Checked& c : checked) c.index->mark_row_checked();
  return ok_status();
}

}  // namespace qo::db
