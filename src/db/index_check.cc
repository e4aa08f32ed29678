// Secondary indexes against the rows they file; see index_check.h.
#include "db/index_check.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "storage/record.h"

namespace qo::db {

namespace {

// One locator of an index with the key it is filed under: an Int key in
// int_key (other null), any other key at other.
struct Filed {
  RowLocator loc;
  std::int64_t int_key;
  const Value* other;
};

struct Checked {
  const std::string* column;
  const storage::SecondaryIndex* index;
  std::size_t pos;            // the column's position in the rows
  std::vector<Filed> filed;   // every locator of the index, ascending
};

QoError mismatch(const std::string& table, const Checked& c, const std::string& what) {
  return QoError::corruption(
      fmt::format("index on `{}`.`{}` does not match the table's rows: {}", table, *c.column, what));
}

// Every locator of the index with its key, keys ascending; false when a
// key's locators are not strictly ascending. The Null key is filed at
// null_key, which outlives the result.
bool gather(const storage::SecondaryIndex& index, const Value& null_key, std::vector<Filed>& out) {
  out.reserve(index.locator_count());
  bool ascending = true;
  index.for_each([&](const auto& key, std::span<const RowLocator> list) {
    if (std::adjacent_find(list.begin(), list.end(), std::greater_equal<RowLocator>()) != list.end()) {
      ascending = false;
    }
    for (const RowLocator loc : list) {
      if constexpr (std::is_same_v<std::decay_t<decltype(key)>, std::int64_t>) {
        out.push_back(Filed{loc, key, nullptr});
      } else {
        out.push_back(Filed{loc, 0, key.is_null() ? &null_key : &key});
      }
    }
  });
  return ascending;
}

// Orders filed by locator. Each key's run is ascending already; the runs
// are spread over the table's pages by page (counting), then each page's
// few entries sorted by slot.
void sort_by_locator(std::vector<Filed>& filed) {
  auto by_loc = [](const Filed& a, const Filed& b) { return a.loc < b.loc; };
  if (std::is_sorted(filed.begin(), filed.end(), by_loc)) return;
  std::uint64_t low = locator_page(filed.front().loc);
  std::uint64_t high = low;
  for (const Filed& f : filed) {
    low = std::min(low, locator_page(f.loc));
    high = std::max(high, locator_page(f.loc));
  }
  if (high - low >= filed.size()) {  // pages sparse among the locators
    std::sort(filed.begin(), filed.end(), by_loc);
    return;
  }
  const std::size_t pages = static_cast<std::size_t>(high - low) + 1;
  std::vector<std::size_t> end(pages + 1, 0);  // end[p + 1]: entries on pages up to p
  for (const Filed& f : filed) ++end[static_cast<std::size_t>(locator_page(f.loc) - low) + 1];
  for (std::size_t p = 1; p <= pages; ++p) end[p] += end[p - 1];
  std::vector<Filed> out(filed.size());
  for (const Filed& f : filed) out[end[static_cast<std::size_t>(locator_page(f.loc) - low)]++] = f;
  // end[p] is now the end of page p's entries, and their start end[p - 1].
  for (std::size_t p = 0; p < pages; ++p) {
    const auto first = out.begin() + static_cast<std::ptrdiff_t>(p == 0 ? 0 : end[p - 1]);
    const auto last = out.begin() + static_cast<std::ptrdiff_t>(end[p]);
    if (!std::is_sorted(first, last, by_loc)) std::sort(first, last, by_loc);
  }
  filed.swap(out);
}

bool holds(std::span<const std::uint8_t> body, std::uint32_t at, const storage::CasStore& cas, const Filed& f) {
  if (f.other != nullptr) return record::field_equals(body, at, cas, *f.other);
  return body[at] == record::kTagInt && static_cast<std::int64_t>(le::load_u64(body.data() + at + 1)) == f.int_key;
}

}  // namespace

Status check_stored_indexes(storage::PageCache& cache, const storage::CasStore& cas, const std::string& name,
                            const Table& table) {
  std::vector<Checked> checked;
  for (const auto& [column, index] : table.indexes) {
    if (!index.awaits_row_check()) continue;
    if (const std::optional<std::size_t> pos = table.column_index(column)) {
      checked.push_back(Checked{&column, &index, *pos, {}});
    } else {
      index.mark_row_checked();
    }
  }
  if (checked.empty()) return ok_status();
  // 1. Each key's locators strictly ascending; the locators then in one
  // ascending list per index.
  const Value null_key;
  for (Checked& c : checked) {
    if (!gather(*c.index, null_key, c.filed)) return mismatch(name, c, "locators of a key out of order");
    sort_by_locator(c.filed);
  }
  // 2. The chain's records come in ascending locator order (pages are only
  // appended, slots within a page too), so the i-th record must be the i-th
  // locator of every index, filed under the value it holds.
  const std::size_t ncols = table.columns.size();
  std::uint64_t records = 0;
  RowLocator previous = 0;
  std::vector<std::uint32_t> field_at;
  QO_TRY(table.chain().walk(cache, [&](std::uint64_t page, std::uint16_t slot,
                                       std::span<const std::uint8_t> rec) -> Status {
    if (rec.size() < kEnvelopeSize) return QoError::buffer_too_small(kEnvelopeSize, rec.size());
    const std::span<const std::uint8_t> body = rec.subspan(kEnvelopeSize);
    QO_TRY(record::index_row(body, cas, field_at));
    if (field_at.size() != ncols) return QoError::corruption("record field count does not match table columns");
    const RowLocator loc = make_locator(page, slot);
    if (records > 0 && loc <= previous) {
      return mismatch(name, checked.front(), fmt::format("the record at locator {} is out of locator order", loc));
    }
    for (const Checked& c : checked) {
      if (records < c.filed.size() && c.filed[records].loc < loc) {
        const RowLocator stray = c.filed[records].loc;
        return mismatch(name, c,
                        records > 0 && stray == previous ? fmt::format("locator {} is filed twice", stray)
                                                         : fmt::format("locator {} files no record", stray));
      }
      if (records >= c.filed.size() || c.filed[records].loc != loc || !holds(body, field_at[c.pos], cas, c.filed[records])) {
        return mismatch(name, c, fmt::format("the record at locator {} is not filed under the value it holds", loc));
      }
    }
    previous = loc;
    ++records;
    return ok_status();
  }));
  // 3. No locator beyond the records'.
  for (const Checked& c : checked) {
    if (c.filed.size() != records) {
      return mismatch(name, c, fmt::format("{} locators for {} records", c.filed.size(), records));
    }
  }
  for (const Checked& c : checked) c.index->mark_row_checked();
  return ok_status();
}

AwaitingIndexes awaiting_row_check(const Catalog& tables) {
  AwaitingIndexes awaiting;
  for (const auto& [name, table] : tables) {
    for (const auto& [column, index] : table.indexes) {
      if (index.awaits_row_check()) awaiting.emplace_back(name, column);
    }
  }
  return awaiting;
}

void keep_awaiting_row_check(const Catalog& tables, const AwaitingIndexes& awaiting) {
  for (const auto& [name, table] : tables) {
    for (const auto& [column, index] : table.indexes) {
      const bool awaited = std::any_of(awaiting.begin(), awaiting.end(), [&](const auto& a) {
        return a.first == name && a.second == column;
      });
      if (!awaited) index.mark_row_checked();
    }
  }
}

}  // namespace qo::db
