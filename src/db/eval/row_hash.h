// Hashing of values and rows under structural equality (same variant, same
// payload: Int 1 and Decimal 1.000000 differ), and two hash sets of row
// positions built on it: RowIndexSet (whole rows of one vector, for
// DISTINCT) and GroupIndex (group keys, probed with the key columns of an
// input row without building a key).
//
// Invariant: equal values under Value::operator== hash equally.
#pragma once

#include <absl/hash/hash.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

#include "core/fault.h"
#include "core/value.h"
#include "db/exec/query_result.h"
#include "storage/flat_hash.h"

namespace qo::db {

inline std::uint64_t mix64(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

inline std::uint64_t hash_value(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return 0x9e3779b97f4a7c15ULL;
    case Value::Kind::Int:
      return mix64(static_cast<std::uint64_t>(*v.if_int()) ^ 0x1000000000000001ULL);
    case Value::Kind::Decimal: {
      auto d = static_cast<u128>(*v.if_decimal());
      return mix64(static_cast<std::uint64_t>(d) ^ 0x2000000000000002ULL) ^
             mix64(static_cast<std::uint64_t>(d >> 64) + 0x51ULL);
    }
    case Value::Kind::Text: {
      const std::string& s = *v.if_text();
      return absl::Hash<std::string_view>()(s) ^ 0x3000000000000003ULL;
    }
    case Value::Kind::Blob: {
      const Bytes& b = *v.if_blob();
      return absl::Hash<std::string_view>()(
                 std::string_view(reinterpret_cast<const char*>(b.data()), b.size())) ^
             0x4000000000000004ULL;
    }
  }
  return 0;
}

inline std::uint64_t hash_combine(std::uint64_t h, std::uint64_t v) {
  return mix64(h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2)));
}

inline std::uint64_t hash_row(std::span<const Value> row) {
  std::uint64_t h = 0x243f6a8885a308d3ULL;
  for (const Value& v : row) h = hash_combine(h, hash_value(v));
  return h;
}

// Positions into one vector of rows, unique under whole-row equality.
class RowIndexSet {
 public:
  explicit RowIndexSet(const std::vector<Row>& rows) : set_(0, Hash{&rows}, Eq{&rows}) {
    QO_CHECK(rows.size() < std::numeric_limits<std::uint32_t>::max());
  }
  void reserve(std::size_t n) { set_.reserve(n); }
  // Adds position i unless an equal row is already present.
  bool insert(std::size_t i) { return set_.insert(static_cast<std::uint32_t>(i)).second; }

 private:
  struct Hash {
    const std::vector<Row>* rows;
    std::size_t operator()(std::uint32_t i) const { return hash_row((*rows)[i]); }
  };
  struct Eq {
    const std::vector<Row>* rows;
    bool operator()(std::uint32_t a, std::uint32_t b) const { return (*rows)[a] == (*rows)[b]; }
  };
  storage::FlatHashSet<std::uint32_t, Hash, Eq> set_;
};

// DISTINCT over one vector of rows, applied while the rows are visited:
// offer(i) for i = 0, 1, ... in order, then finish(). Keeps the first of
// each set of structurally equal rows, in order, compacting the vector; a
// kept row is first moved to the next free slot, so every position in the
// set names a live row.
class RowCompactor {
 public:
  explicit RowCompactor(std::vector<Row>& rows) : rows_(rows), seen_(rows) { seen_.reserve(rows.size()); }
  void offer(std::size_t i) {
    if (w_ != i) rows_[w_] = std::move(rows_[i]);
    if (seen_.insert(w_)) ++w_;
  }
  void finish() { rows_.resize(w_); }

 private:
  std::vector<Row>& rows_;
  RowIndexSet seen_;
  std::size_t w_ = 0;
};

// Group keys (copies of the key columns) with their dense ids in order of
// first appearance. find_or_add probes with an input row and the key
// positions, and copies the key only for a new group.
class GroupIndex {
 public:
  explicit GroupIndex(std::span<const std::size_t> positions)
      : positions_(positions.begin(), positions.end()),
        set_(0, Hash{this}, Eq{this}) {}
  GroupIndex(const GroupIndex&) = delete;  // the set's functors point at this object
  GroupIndex& operator=(const GroupIndex&) = delete;

  // The group id of `row`'s key, creating the group when it is new.
  std::size_t find_or_add(std::span<const Value> row) {
    Probe probe{row};
    auto it = set_.find(probe);
    if (it != set_.end()) return *it;
    Row key;
    key.reserve(positions_.size());
    for (std::size_t p : positions_) key.push_back(row[p]);
    keys_.push_back(std::move(key));
    auto id = static_cast<std::uint32_t>(keys_.size() - 1);
    set_.insert(id);
    return id;
  }
  const std::vector<Row>& keys() const { return keys_; }
  std::vector<Row>& keys() { return keys_; }

 private:
  struct Probe {
    std::span<const Value> row;
  };
  std::uint64_t hash_probe(const Probe& p) const {
    std::uint64_t h = 0x243f6a8885a308d3ULL;
    for (std::size_t pos : positions_) h = hash_combine(h, hash_value(p.row[pos]));
    return h;
  }
  bool equal_probe(const Probe& p, std::uint32_t id) const {
    const Row& k = keys_[id];
    for (std::size_t j = 0; j < positions_.size(); ++j) {
      if (!(p.row[positions_[j]] == k[j])) return false;
    }
    return true;
  }
  struct Hash {
    using is_transparent = void;
    const GroupIndex* g;
    std::size_t operator()(std::uint32_t id) const { return hash_row(g->keys_[id]); }
    std::size_t operator()(const Probe& p) const { return g->hash_probe(p); }
  };
  struct Eq {
    using is_transparent = void;
    const GroupIndex* g;
    bool operator()(std::uint32_t a, std::uint32_t b) const { return g->keys_[a] == g->keys_[b]; }
    bool operator()(const Probe& p, std::uint32_t id) const { return g->equal_probe(p, id); }
    bool operator()(std::uint32_t id, const Probe& p) const { return g->equal_probe(p, id); }
  };

  std::vector<std::size_t> positions_;
  std::vector<Row> keys_;
  storage::FlatHashSet<std::uint32_t, Hash, Eq> set_;
};

}  // namespace qo::db
