// Secondary indexes against the rows they file; see index_check.h.
#include "db/index_check.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "storage/record.h"

namespace qo::db {

namespace {

// One locator of an index and the key it is filed under: the key itself
// when every key of the index is an Int, else the key's number in the
// index's key table.
struct Filed {
  RowLocator loc;
  std::uint64_t key;
};

// A key of the index: an Int in `word`; a Decimal (its 16 bytes as rows
// store it), Text or Blob as `len` bytes at offset `word` of the key bytes.
struct Key {
  std::uint64_t word;
  std::uint32_t len;
  Value::Kind kind;
};

struct Checked {
  const std::string* column;
  const storage::SecondaryIndex* index;
  std::size_t pos;           // the column's position in the rows
  bool ints_only = false;    // Filed::key is the key itself
  std::vector<Filed> filed;  // every locator of the index, ascending
  std::vector<Key> keys;     // unless ints_only, in key order
  Bytes key_bytes;           // packed, so that the keys stay in the CPU caches
  std::optional<QoError> mismatch;  // once found, the index is out of the walk
};

QoError mismatch(const std::string& table, const Checked& c, const std::string& what) {
  return QoError::corruption(
      fmt::format("index on `{}`.`{}` does not match the table's rows: {}", table, *c.column, what));
}

// Orders filed by locator. A page's records sit in slots 0..k-1, so the
// locators of an index that matches the rows are, page by page, exactly
// those slots: each goes straight to its place (the page's start + slot).
// Any other set of locators (one the walk will refuse) is sorted plainly.
void sort_by_locator(std::vector<Filed>& filed, std::uint64_t low, std::uint64_t high) {
  auto by_loc = [](const Filed& a, const Filed& b) { return a.loc < b.loc; };
  if (high - low < filed.size()) {
    const std::size_t pages = static_cast<std::size_t>(high - low) + 1;
    auto page_of = [low](const Filed& f) { return static_cast<std::size_t>(locator_page(f.loc) - low); };
    std::vector<std::size_t> start(pages + 1, 0);  // start[p + 1]: locators on pages up to p
    for (const Filed& f : filed) ++start[page_of(f) + 1];
    for (std::size_t p = 1; p <= pages; ++p) start[p] += start[p - 1];
    constexpr RowLocator kEmpty = ~RowLocator{0};  // no page holds it: decode_stored bounds the pages
    std::vector<Filed> out(filed.size(), Filed{kEmpty, 0});
    bool placed = true;
    for (const Filed& f : filed) {
      const std::size_t p = page_of(f);
      const std::size_t at = start[p] + locator_slot(f.loc);
      if (at >= start[p + 1] || out[at].loc != kEmpty) {
        placed = false;
        break;
      }
      out[at] = f;
    }
    if (placed) {
      filed.swap(out);
      return;
    }
  }
  std::sort(filed.begin(), filed.end(), by_loc);
}

// Every locator of c's index with its key, ascending by locator; false
// when a key's locators are not strictly ascending.
bool gather(Checked& c) {
  const storage::SecondaryIndex& index = *c.index;
  c.ints_only = index.int_keys_only();
  c.filed.reserve(index.locator_count());
  bool ascending = true;  // each key's list
  bool sorted = true;     // the whole
  std::uint64_t low = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t high = 0;
  auto add = [&](std::span<const RowLocator> list, std::uint64_t key) {
    for (const RowLocator loc : list) {
      if (!c.filed.empty() && loc <= c.filed.back().loc) {
        sorted = false;
        if (c.filed.back().key == key) ascending = false;
      }
      low = std::min(low, locator_page(loc));
      high = std::max(high, locator_page(loc));
      c.filed.push_back(Filed{loc, key});
    }
  };
  index.for_each([&](const auto& key, std::span<const RowLocator> list) {
    if constexpr (std::is_same_v<std::decay_t<decltype(key)>, std::int64_t>) {
      if (c.ints_only) return add(list, static_cast<std::uint64_t>(key));
      c.keys.push_back(Key{static_cast<std::uint64_t>(key), 0, Value::Kind::Int});
    } else {
      Key k{c.key_bytes.size(), 0, key.kind()};
      if (const i128* d = key.if_decimal()) {
        le::put_i128(c.key_bytes, *d);
      } else if (const std::string* t = key.if_text()) {
        c.key_bytes.insert(c.key_bytes.end(), t->begin(), t->end());
      } else if (const Bytes* b = key.if_blob()) {
        c.key_bytes.insert(c.key_bytes.end(), b->begin(), b->end());
      }
      k.len = static_cast<std::uint32_t>(c.key_bytes.size() - k.word);
      c.keys.push_back(k);
    }
    add(list, c.keys.size() - 1);
  });
  if (!sorted && ascending) sort_by_locator(c.filed, low, high);
  return ascending;
}

bool holds(std::span<const std::uint8_t> body, std::uint32_t at, const storage::CasStore& cas, const Checked& c,
           const Filed& f) {
  auto is_int = [&](std::uint64_t v) { return body[at] == record::kTagInt && le::load_u64(body.data() + at + 1) == v; };
  if (c.ints_only) return is_int(f.key);
  const Key& k = c.keys[static_cast<std::size_t>(f.key)];
  if (k.kind == Value::Kind::Int) return is_int(k.word);
  const std::span<const std::uint8_t> bytes(c.key_bytes);
  return record::field_equals(body, at, cas, k.kind, bytes.subspan(static_cast<std::size_t>(k.word), k.len));
}

}  // namespace

Status check_stored_indexes(storage::PageCache& cache, const storage::CasStore& cas, const std::string& name,
                            const Table& table, const storage::SecondaryIndex& reading) {
  std::vector<Checked> checked;
  for (const auto& [column, index] : table.indexes) {
    if (!index.awaits_row_check()) continue;
    if (const std::optional<std::size_t> pos = table.column_index(column)) {
      checked.push_back(Checked{&column, &index, *pos, false, {}, {}, {}, std::nullopt});
    } else {
      index.set_row_trust(storage::SecondaryIndex::RowTrust::KeysPerRecord);
    }
  }
  // Each index is compared on its own: one that does not match leaves the
  // walk with its mismatch and keeps awaiting, the others go on.
  std::size_t live = checked.size();
  auto drop = [&](Checked& c, QoError e) {
    c.mismatch = std::move(e);
    --live;
  };
  // 1. Each key's locators strictly ascending; the locators then in one
  // ascending list per index.
  for (Checked& c : checked) {
    if (!gather(c)) drop(c, mismatch(name, c, "locators of a key out of order"));
  }
  // 2. The chain's records come in ascending locator order (pages are only
  // appended, slots within a page too), so the i-th record must be the i-th
  // locator of every index, filed under the value it holds.
  const std::size_t ncols = table.columns.size();
  std::uint64_t records = 0;
  RowLocator previous = 0;
  std::vector<std::uint32_t> field_at;
  if (live > 0) {
    QO_TRY(table.chain().walk(cache, [&](std::uint64_t page, std::uint16_t slot,
                                         std::span<const std::uint8_t> rec) -> Status {
      if (live == 0) return ok_status();
      if (rec.size() < kEnvelopeSize) return QoError::buffer_too_small(kEnvelopeSize, rec.size());
      const std::span<const std::uint8_t> body = rec.subspan(kEnvelopeSize);
      QO_TRY(record::index_row(body, cas, field_at));
      if (field_at.size() != ncols) return QoError::corruption("record field count does not match table columns");
      const RowLocator loc = make_locator(page, slot);
      if (records > 0 && loc <= previous) {
        // The chain itself goes back: no index built by insertion matches it.
        for (Checked& c : checked) {
          if (!c.mismatch) drop(c, mismatch(name, c, fmt::format("the record at locator {} is out of locator order", loc)));
        }
        return ok_status();
      }
      for (Checked& c : checked) {
        if (c.mismatch) continue;
        if (records < c.filed.size() && c.filed[records].loc < loc) {
          const RowLocator stray = c.filed[records].loc;
          drop(c, mismatch(name, c,
                           records > 0 && stray == previous ? fmt::format("locator {} is filed twice", stray)
                                                            : fmt::format("locator {} files no record", stray)));
        } else if (records >= c.filed.size() || c.filed[records].loc != loc ||
                   !holds(body, field_at[c.pos], cas, c, c.filed[records])) {
          drop(c, mismatch(name, c, fmt::format("the record at locator {} is not filed under the value it holds", loc)));
        }
      }
      previous = loc;
      ++records;
      return ok_status();
    }));
  }
  // 3. No locator beyond the records'. What matched is proven; what did not
  // still awaits, so that each later read through it is refused alike.
  std::optional<QoError> refused;
  for (Checked& c : checked) {
    if (!c.mismatch && c.filed.size() != records) {
      drop(c, mismatch(name, c, fmt::format("{} locators for {} records", c.filed.size(), records)));
    }
    if (!c.mismatch) {
      c.index->mark_row_checked();
    } else if (c.index == &reading) {
      refused = std::move(c.mismatch);
    }
  }
  if (refused) return std::move(*refused);
  return ok_status();
}

UnprovenIndexes unproven_indexes(const Catalog& tables) {
  UnprovenIndexes unproven;
  for (const auto& [name, table] : tables) {
    for (const auto& [column, index] : table.indexes) {
      if (index.owes_key_check()) unproven.push_back(UnprovenIndex{name, column, index.row_trust()});
    }
  }
  return unproven;
}

void restore_row_trust(const Catalog& tables, const UnprovenIndexes& unproven) {
  for (const auto& [name, table] : tables) {
    for (const auto& [column, index] : table.indexes) {
      index.mark_row_checked();
      for (const UnprovenIndex& u : unproven) {
        if (u.table == name && u.column == column) index.set_row_trust(u.trust);
      }
    }
  }
}

}  // namespace qo::db
