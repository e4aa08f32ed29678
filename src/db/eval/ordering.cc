// Sorting, top-N selection and DISTINCT over decoded rows.
//
// Rows are separate allocations: walks over them fetch a few rows ahead.
// Sorting does not chase row pointers on every comparison: each row's first
// one or two keys are encoded once into a compact entry (variant index plus a
// 128-bit order-preserving image of the payload: exact for Null, Int and
// Decimal, the first 16 bytes for Text and Blob), the entries are sorted, and
// the rows are moved into the entries' order. Entries whose images tie on a
// Text or Blob key, and keys past the second, fall back to the full Value
// order. Every comparison ends with the row's input position, so the order
// is total and an unstable sort yields exactly the stable order.
#include "db/eval/ordering.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

#include "db/eval/predicate_eval.h"
#include "db/eval/row_hash.h"

namespace qo::db {

namespace {

constexpr u128 kSignFlip = static_cast<u128>(1) << 127;

u128 be_prefix(const std::uint8_t* p, std::size_t n) {
  unsigned char buf[16] = {};
  if (n != 0) std::memcpy(buf, p, n < 16 ? n : 16);
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;
  for (int i = 0; i < 8; ++i) hi = (hi << 8) | buf[i];
  for (int i = 8; i < 16; ++i) lo = (lo << 8) | buf[i];
  return (static_cast<u128>(hi) << 64) | lo;
}

inline void encode_cell(const Value& v, u128& key, std::uint8_t& kind) {
  kind = static_cast<std::uint8_t>(v.kind());
  switch (v.kind()) {
    case Value::Kind::Null:
      key = 0;
      break;
    case Value::Kind::Int:
      key = static_cast<u128>(static_cast<i128>(*v.if_int())) ^ kSignFlip;
      break;
    case Value::Kind::Decimal:
      key = static_cast<u128>(*v.if_decimal()) ^ kSignFlip;
      break;
    case Value::Kind::Text: {
      const std::string& s = *v.if_text();
      key = be_prefix(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
      break;
    }
    case Value::Kind::Blob: {
      const Bytes& b = *v.if_blob();
      key = be_prefix(b.data(), b.size());
      break;
    }
  }
}

// Kinds at or above this one (Text, Blob) have inexact key images.
constexpr std::uint8_t kTextKind = static_cast<std::uint8_t>(Value::Kind::Text);

template <int N>
struct Entry {
  u128 key[N];
  std::uint32_t idx;
  std::uint8_t kind[N];
};

template <int N>
class EntryLess {
 public:
  EntryLess(const std::vector<Row>& rows, std::span<const SortKey> keys) : rows_(rows), keys_(keys) {}

  bool operator()(const Entry<N>& a, const Entry<N>& b) const {
    const std::size_t inline_keys = keys_.size() < N ? keys_.size() : N;
    for (std::size_t j = 0; j < inline_keys; ++j) {
      int c = 0;
      if (a.kind[j] != b.kind[j]) {
        c = a.kind[j] < b.kind[j] ? -1 : 1;
      } else if (a.key[j] != b.key[j]) {
        c = a.key[j] < b.key[j] ? -1 : 1;
      } else if (a.kind[j] >= kTextKind) {
        c = full(a.idx, b.idx, keys_[j].pos);
      }
      if (c != 0) return keys_[j].desc ? c > 0 : c < 0;
    }
    for (std::size_t j = inline_keys; j < keys_.size(); ++j) {
      int c = full(a.idx, b.idx, keys_[j].pos);
      if (c != 0) return keys_[j].desc ? c > 0 : c < 0;
    }
    return a.idx < b.idx;
  }

 private:
  int full(std::uint32_t a, std::uint32_t b, std::size_t pos) const {
    auto c = Value::order(rows_[a][pos], rows_[b][pos]);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  const std::vector<Row>& rows_;
  std::span<const SortKey> keys_;
};

template <int N>
inline void fill_entry(Entry<N>& e, const Row& row, std::size_t i, std::span<const SortKey> keys) {
  const std::size_t inline_keys = keys.size() < N ? keys.size() : N;
  e.idx = static_cast<std::uint32_t>(i);
  for (std::size_t j = 0; j < N; ++j) {
    if (j < inline_keys) {
      encode_cell(row[keys[j].pos], e.key[j], e.kind[j]);
    } else {
      e.key[j] = 0;
      e.kind[j] = 0;
    }
  }
}

template <int N>
void gather(std::vector<Row>& rows, const Entry<N>* first, std::size_t count) {
  std::vector<Row> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back(std::move(rows[first[i].idx]));
  rows = std::move(out);
}

template <int N>
std::vector<Entry<N>> make_entries(const std::vector<Row>& rows, std::span<const SortKey> keys) {
  std::vector<Entry<N>> entries(rows.size());
  constexpr std::size_t kAhead = 16;  // rows live in separate allocations: fetch ahead
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i + kAhead < rows.size()) __builtin_prefetch(rows[i + kAhead].data() + keys[0].pos);
    fill_entry<N>(entries[i], rows[i], i, keys);
  }
  return entries;
}

template <int N>
void sort_with_entries(std::vector<Row>& rows, std::span<const SortKey> keys) {
  auto entries = make_entries<N>(rows, keys);
  std::sort(entries.begin(), entries.end(), EntryLess<N>(rows, keys));
  gather<N>(rows, entries.data(), entries.size());
}

template <int N>
void top_with_entries(std::vector<Row>& rows, std::span<const SortKey> keys, std::size_t k) {
  EntryLess<N> less(rows, keys);
  if (k < rows.size() / 16) {
    // Small k: one pass keeping the k smallest entries in a max-heap; a row
    // costs one comparison with the heap's top unless it belongs among them.
    // The input is consumed: a row that cannot be among the k (rejected now,
    // or evicted later) is released at once, while it is still in cache.
    std::vector<Entry<N>> heap;
    heap.reserve(k + 1);
    constexpr std::size_t kAhead = 16;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (i + kAhead < rows.size()) __builtin_prefetch(rows[i + kAhead].data() + keys[0].pos);
      Entry<N> e;
      if (heap.size() == k) {
        // Quick reject on the first key alone: a row that sorts strictly
        // after the heap's largest entry on it can never enter.
        encode_cell(rows[i][keys[0].pos], e.key[0], e.kind[0]);
        const Entry<N>& top = heap.front();
        int c = e.kind[0] != top.kind[0] ? (e.kind[0] < top.kind[0] ? -1 : 1)
                                         : (e.key[0] != top.key[0] ? (e.key[0] < top.key[0] ? -1 : 1) : 0);
        if (keys[0].desc) c = -c;
        if (c > 0) {
          Row().swap(rows[i]);
          continue;
        }
      }
      fill_entry<N>(e, rows[i], i, keys);
      if (heap.size() < k) {
        heap.push_back(e);
        std::push_heap(heap.begin(), heap.end(), less);
      } else if (less(e, heap.front())) {
        std::pop_heap(heap.begin(), heap.end(), less);
        const std::uint32_t evicted = heap.back().idx;
        heap.back() = e;
        std::push_heap(heap.begin(), heap.end(), less);
        Row().swap(rows[evicted]);
      } else {
        Row().swap(rows[i]);
      }
    }
    std::sort_heap(heap.begin(), heap.end(), less);
    gather<N>(rows, heap.data(), heap.size());
    return;
  }
  // Otherwise quickselect (expected linear), then a sort of the k survivors.
  auto entries = make_entries<N>(rows, keys);
  std::nth_element(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(k), entries.end(), less);
  std::sort(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(k), less);
  gather<N>(rows, entries.data(), k);
}

bool fits_entries(const std::vector<Row>& rows) {
  return rows.size() < std::numeric_limits<std::uint32_t>::max();
}

}  // namespace

Result<std::vector<SortKey>> order_keys(std::span<const query::OrderBy> order_by,
                                        std::span<const std::string> names) {
  std::vector<SortKey> keys;
  keys.reserve(order_by.size());
  for (const query::OrderBy& o : order_by) {
    QO_ASSIGN(std::size_t pos, projection_col_pos(names, o.column));
    keys.push_back(SortKey{pos, o.desc});
  }
  return keys;
}

std::strong_ordering cmp_by_keys(std::span<const Value> a, std::span<const Value> b,
                                 std::span<const SortKey> keys) {
  for (const SortKey& k : keys) {
    auto c = Value::order(a[k.pos], b[k.pos]);
    if (c != 0) return k.desc ? 0 <=> c : c;
  }
  return std::strong_ordering::equal;
}

void sort_rows_by_keys(std::vector<Row>& rows, std::span<const SortKey> keys) {
  if (keys.empty() || rows.size() < 2) return;
  if (!fits_entries(rows)) {
    std::stable_sort(rows.begin(), rows.end(),
                     [&](const Row& a, const Row& b) { return cmp_by_keys(a, b, keys) < 0; });
    return;
  }
  if (keys.size() == 1) {
    sort_with_entries<1>(rows, keys);
  } else {
    sort_with_entries<2>(rows, keys);
  }
}

Status sort_rows(std::vector<Row>& rows, std::span<const std::string> names,
                 std::span<const query::OrderBy> order_by) {
  if (order_by.empty()) return ok_status();
  QO_ASSIGN(auto keys, order_keys(order_by, names));
  sort_rows_by_keys(rows, keys);
  return ok_status();
}

std::vector<Row> take_top_n(std::vector<Row>&& rows, std::span<const SortKey> keys, std::uint64_t k) {
  std::vector<Row> out = std::move(rows);
  if (k >= out.size()) {
    sort_rows_by_keys(out, keys);
    return out;
  }
  const auto kk = static_cast<std::size_t>(k);
  if (keys.empty() || kk == 0) {
    out.resize(kk);
    return out;
  }
  if (!fits_entries(out)) {
    std::stable_sort(out.begin(), out.end(),
                     [&](const Row& a, const Row& b) { return cmp_by_keys(a, b, keys) < 0; });
    out.resize(kk);
    return out;
  }
  if (keys.size() == 1) {
    top_with_entries<1>(out, keys, kk);
  } else {
    top_with_entries<2>(out, keys, kk);
  }
  return out;
}

void dedup_rows(std::vector<Row>& rows) {
  if (rows.size() < 2) return;
  RowCompactor distinct(rows);
  for (std::size_t i = 0; i < rows.size(); ++i) distinct.offer(i);
  distinct.finish();
}

}  // namespace qo::db
