// UniqueKeys: for the UNIQUE columns of one table, how many rows visible at
// the database's current version hold each value, answered in expected
// constant time. It serves the UNIQUE checks of INSERT and UPDATE in place of
// a scan of the table per checked value; the same structure holds the values
// of the rows of one statement validated so far.
//
//   ValueCounts      a multiset of values under the equality of predicates
//                    (db::values_equal: Int 1 and Decimal 1.000000 are one
//                    key; Null is never held)
//   UniqueKeys       one ValueCounts per UNIQUE column position
//   UniqueKeysSlot   a table's structure: absent until first needed, then
//                    kept exact by every change of the table
//   unique_holders   (db/exec/unique_check.h) the number of visible rows
//                    that hold a value in a UNIQUE column: the index when the
//                    column has one, else the structure (built by one scan
//                    when absent)
//
// Invariants:
//  1. Exact or absent: while a table holds a structure, its counts are those
//     of the rows visible at the database's clock. Every row version appended
//     (db/exec/insert.cc) is added and every visible version marked deleted
//     (db/exec/update_delete.cc) is removed; a removal the counts cannot
//     account for drops them. Nothing else changes which rows are visible
//     without replacing the table: ROLLBACK, a workspace re-open and an
//     import replace the whole catalog, DROP and CREATE TABLE replace the
//     entry, and a multi-row INSERT that is cut (db/exec/atomic.h) counts its
//     rows only once they all stand. A structure dropped or never built is
//     built by the next check that needs it.
//  2. The counts cover the UNIQUE columns that had no index when they were
//     built. A column with an index is checked through it, as the scan did
//     (it reads the index's candidates); a column made UNIQUE later, by
//     CREATE UNIQUE INDEX, always has one.
//  3. The build is the scan it replaces: the same walk with the same checks,
//     at the same moment (the first check of a value), so a damaged record
//     gives the same error; a failed build keeps nothing, so every later
//     check meets the same error again.
//  4. A record whose versions lie beyond the clock (left by an interrupted
//     write: its visibility changes as the clock moves on) keeps the table on
//     the scan until the clock has passed every such version.
//  5. Never persisted: the manifest, an image and EXPLAIN do not see it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/int128.h"
#include "core/result.h"
#include "core/value.h"
#include "storage/flat_hash.h"

namespace qo::db {

// A multiset of values: Int i and Decimal i * 1,000,000 are the same key,
// other values are equal when of the same variant and payload; Null is
// ignored. A key held once is a member of a set; a count above one is kept
// apart, as counts above one are rare in a UNIQUE column.
class ValueCounts {
 public:
  void add(const Value& v);
  // False when v (not Null) was not held: the caller's counts were wrong.
  bool remove(const Value& v);
  std::uint64_t count(const Value& v) const;
  // Distinct keys held.
  std::size_t size() const;
  // Bytes held by the hash tables (slots and control bytes; long texts and
  // blobs also own their bytes).
  std::size_t memory_bytes() const;

 private:
  // Int keys by blocks of 64 consecutive keys (block number k >> 6): a
  // block's first key is kept itself in `singles_`; from its second key on
  // the block is a mask with bit k & 63 per key in `blocks_`, until empty. A run of ids, the
  // usual PRIMARY KEY, costs about two bits a key and a few cache lines per
  // thousand keys; scattered ids cost one 8-byte slot each.
  class IntSet {
   public:
    bool insert(std::int64_t k);
    bool contains(std::int64_t k) const;
    bool erase(std::int64_t k);
    std::size_t size() const { return size_; }
    std::size_t memory_bytes() const;

   private:
    // Keys of one block are equivalent in `singles_`, which holds at most
    // one key per block.
    struct BlockHash {
      std::size_t operator()(std::int64_t k) const;
    };
    struct SameBlock {
      bool operator()(std::int64_t a, std::int64_t b) const { return (a >> 6) == (b >> 6); }
    };
    storage::FlatHashSet<std::int64_t, BlockHash, SameBlock> singles_;
    storage::FlatHashMap<std::int64_t, std::uint64_t> blocks_;
    std::size_t size_ = 0;
  };
  // Any other key type, as a hash set (transparent lookups for strings).
  template <class K, class Hash, class Eq>
  class KeySet {
   public:
    template <class Q>
    bool insert(const Q& k);
    template <class Q>
    bool contains(const Q& k) const {
      return set_.contains(k);
    }
    template <class Q>
    bool erase(const Q& k);
    std::size_t size() const { return set_.size(); }
    std::size_t memory_bytes() const;

   private:
    storage::FlatHashSet<K, Hash, Eq> set_;
  };
  struct I128Hash {
    std::size_t operator()(i128 v) const;
  };
  // Keys held once in `once`; keys held n > 1 times also in `more` with
  // n - 1.
  template <class K, class Set, class Hash = typename absl::flat_hash_set<K>::hasher,
            class Eq = typename absl::flat_hash_set<K>::key_equal>
  struct Counted {
    Set once;
    storage::FlatHashMap<K, std::uint64_t, Hash, Eq> more;

    template <class Q>
    void add(const Q& k);
    template <class Q>
    bool remove(const Q& k);
    template <class Q>
    std::uint64_t count(const Q& k) const;
    std::size_t memory_bytes() const;
  };
  template <class K, class Hash = typename absl::flat_hash_set<K>::hasher,
            class Eq = typename absl::flat_hash_set<K>::key_equal>
  using CountedKeys = Counted<K, KeySet<K, Hash, Eq>, Hash, Eq>;

  // f(keys, key) on the table that holds v's key, with the key in that
  // table's form; if_null for Null.
  template <class Self, class F, class R>
  static R on_key(Self& self, const Value& v, F&& f, R if_null);

  // Int keys, and Decimal keys that are whole numbers within the Int range.
  Counted<std::int64_t, IntSet> ints_;
  // Every other Decimal key, in millionths.
  CountedKeys<i128, I128Hash, std::equal_to<i128>> decimals_;
  CountedKeys<std::string> texts_;
  CountedKeys<std::string> blobs_;
};

// One ValueCounts per column position, for the rows added.
class UniqueKeys {
 public:
  explicit UniqueKeys(std::vector<std::size_t> positions);

  // A row's values at the positions (a row holds a value at each).
  void add(std::span<const Value> row);
  // False when a value was not held (the counts were wrong).
  bool remove(std::span<const Value> row);
  bool holds(std::size_t position) const;
  // The count of v in the column at `position` (0 when not a held position).
  std::uint64_t count(std::size_t position, const Value& v) const;
  const std::vector<std::size_t>& positions() const { return positions_; }
  std::size_t memory_bytes() const;

 private:
  std::vector<std::size_t> positions_;
  std::vector<ValueCounts> counts_;  // parallel to positions_
};

// A table's UniqueKeys, or nothing. Copying a table copies no structure (it
// is built again when needed).
class UniqueKeysSlot {
 public:
  UniqueKeysSlot() = default;
  UniqueKeysSlot(const UniqueKeysSlot&) {}
  UniqueKeysSlot& operator=(const UniqueKeysSlot&) {
    drop();
    return *this;
  }
  UniqueKeysSlot(UniqueKeysSlot&&) noexcept = default;
  UniqueKeysSlot& operator=(UniqueKeysSlot&&) noexcept = default;

  // A row version was appended (visible at the new clock) / a visible one was
  // marked deleted. A removal the counts cannot account for drops them.
  void added(std::span<const Value> row) {
    if (keys_) keys_->add(row);
  }
  void removed(std::span<const Value> row) {
    if (keys_ && !keys_->remove(row)) drop();
  }
  // Forgets the structure and any wait (invariant 1).
  void drop() {
    keys_.reset();
    scan_until_ = 0;
  }

  const UniqueKeys* get() const { return keys_.get(); }
  // Takes a structure just built.
  void keep(UniqueKeys keys) {
    keys_ = std::make_unique<UniqueKeys>(std::move(keys));
    scan_until_ = 0;
  }
  // The version below which the table is checked by scanning (invariant 4);
  // 0 when there is none.
  std::uint64_t scan_until() const { return scan_until_; }
  void scan_until(std::uint64_t version) {
    keys_.reset();
    scan_until_ = version;
  }

 private:
  std::unique_ptr<UniqueKeys> keys_;
  std::uint64_t scan_until_ = 0;
};

}  // namespace qo::db
