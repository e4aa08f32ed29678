// SecondaryIndex: an ordered map from a column value to the locators of the
// records that held it, plus its two persisted forms (pairs, for the
// workspace manifest; binary, for an image's index region).
//
// Binary form (little-endian): u32 key count K, then per key: tag (0 Null,
// 1 Int i64, 2 Text u32 len + bytes, 3 Blob u32 len + bytes, 6 Decimal i128),
// u32 locator count C, C u64 locators.
//
// Invariants:
//   1. Keys are ordered by the structural order of Value (variant first:
//      Int 1 and Decimal 1.000000 are different keys).
//   2. Each key's list keeps insertion order; nothing is ever removed.
//   3. Decoding never reserves more than 1024 locators ahead of the bytes
//      actually read.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include <absl/container/btree_map.h>
#include <absl/container/inlined_vector.h>
#include <absl/types/compare.h>

#include "core/result.h"
#include "core/types.h"
#include "core/value.h"

namespace qo::storage {

// The structural order as a three-way comparison, so that the B-tree stops
// its node search on an equal key; Int keys, the common case, compare
// inline.
struct ValueCompare {
  absl::weak_ordering operator()(const Value& a, const Value& b) const {
    const std::int64_t* x = a.if_int();
    const std::int64_t* y = b.if_int();
    if (x != nullptr && y != nullptr) {
      return *x < *y ? absl::weak_ordering::less
                     : (*y < *x ? absl::weak_ordering::greater : absl::weak_ordering::equivalent);
    }
    const auto c = Value::order(a, b);
    return c < 0 ? absl::weak_ordering::less
                 : (c > 0 ? absl::weak_ordering::greater : absl::weak_ordering::equivalent);
  }
};

// One side of a range: open, or inclusive / exclusive of a value.
struct IndexBound {
  enum class Kind : std::uint8_t { Unbounded, Included, Excluded };
  Kind kind = Kind::Unbounded;
  Value value;

  static IndexBound unbounded() { return {}; }
  static IndexBound included(Value v) { return {Kind::Included, std::move(v)}; }
  static IndexBound excluded(Value v) { return {Kind::Excluded, std::move(v)}; }
};

using IndexPairs = std::vector<std::pair<Value, std::vector<RowLocator>>>;

class SecondaryIndex {
 public:
  // A key's locators. Most keys hold one record, which then lives inside the
  // map entry itself: no separate allocation per key.
  using Locators = absl::InlinedVector<RowLocator, 1>;
  using Map = absl::btree_map<Value, Locators, ValueCompare>;

  SecondaryIndex() = default;

  // Appends loc to the key's list, creating the key when absent.
  void insert(const Value& key, RowLocator loc);
  void insert(Value&& key, RowLocator loc);
  // The key's list in stored order; empty when absent.
  std::span<const RowLocator> get(const Value& key) const;
  // The lists of every key within the bounds, keys ascending, each list in
  // stored order. Bounds that enclose no key give an empty result.
  std::vector<RowLocator> range(const IndexBound& lower, const IndexBound& upper) const;

  // Ascending iteration: for (const auto& [key, list] : index.map()) ...
  // Descending: map().rbegin() .. map().rend(); each list still in stored
  // order.
  const Map& map() const { return map_; }
  std::size_t key_count() const { return map_.size(); }
  bool empty() const { return map_.empty(); }

  // Copies of every (key, list) pair, keys ascending.
  IndexPairs to_pairs() const;
  // Pairs in any order; a key met again has its locators appended.
  static SecondaryIndex from_pairs(IndexPairs pairs);

  Bytes encode_binary() const;
  void encode_binary_into(Bytes& out) const;
  // Corruption "index: ..." on any damage; nothing partial is returned.
  static Result<SecondaryIndex> decode_binary(std::span<const std::uint8_t> bytes);

  friend bool operator==(const SecondaryIndex& a, const SecondaryIndex& b) { return a.map_ == b.map_; }

 private:
  Map map_;
};

}  // namespace qo::storage
