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
//   4. Memory: an Int key with one locator costs one 16-byte map entry (the
//      integer and the locator word), with no allocation of its own; only
//      Decimal, Text and Blob keys are held as Values.
//   5. An index built by insertion over a table's chain holds one locator
//      per stored record (deleted versions included), filed under the value
//      the record holds; records are appended in ascending locator order
//      (pages are only appended), so each key's list is strictly ascending.
//      check_stored holds an index read back from storage (either form) to
//      what that allows, from what append_pair noted while it was read.
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <absl/container/btree_map.h>
#include <absl/types/compare.h>

#include "core/result.h"
#include "core/types.h"
#include "core/value.h"
#include "storage/btree_stock.h"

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

// The records of one table's chain, which an index of one of its columns
// must account for.
struct StoredRecords {
  // First and last page id of the chain (page ids ascend along a chain);
  // none for a table without a chain.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> pages;
  // Records stored in the chain, deleted versions included.
  std::uint64_t count = 0;
};

// What the pairs appended to an index (SecondaryIndex::append_pair, through
// which both stored forms are read) showed of its layout, noted as they came
// so that checking it costs no second walk of the index.
struct StoredShape {
  bool keys_ascending = true;   // each key at or above every key before it
  bool lists_ascending = true;  // each key's list, joined lists included, strictly ascending
  RowLocator lowest = ~RowLocator{0};  // the least and the greatest locator appended
  RowLocator highest = 0;
};

// What an index read back from storage is held to (check_stored).
enum class StoredLayout : std::uint8_t {
  // The layout an insertion of every record of the table builds: keys
  // ascending (a key written again at once has its lists joined), each key's
  // list strictly ascending, every locator on the chain's pages and exactly
  // one locator per stored record. An image's indexes, in either form.
  Exact,
  // Each key's list strictly ascending and on the chain's pages; keys in any
  // order (a key met again anywhere has its lists joined) and records may be
  // left out. A workspace manifest's pairs.
  Subset,
};

class SecondaryIndex {
 public:
  // A key's locators in one 64-bit word. Most keys hold one record, whose
  // locator is then the word itself; a longer list, an empty one, or a lone
  // locator with the top bit set lives in a heap list that the word points
  // to (top bit set). Lists keep insertion order.
  class Locators {
   public:
    Locators() noexcept : word_(kHeap) {}  // empty
    explicit Locators(std::span<const RowLocator> list) : Locators() { append(list); }
    Locators(const Locators& o);
    Locators(Locators&& o) noexcept : word_(o.word_) { o.word_ = kHeap; }
    Locators& operator=(const Locators& o);
    Locators& operator=(Locators&& o) noexcept;
    ~Locators() { delete heap(); }

    void push_back(RowLocator loc);
    void append(std::span<const RowLocator> list);
    // Removes loc when it is the list's last locator (true), keeping the
    // one-word form where the list had it before. Allocates nothing.
    bool remove_last(RowLocator loc) noexcept;

    std::span<const RowLocator> view() const {
      if ((word_ & kHeap) == 0) return {&word_, 1};
      const std::vector<RowLocator>* h = heap();
      if (h == nullptr) return {};
      return *h;
    }
    const RowLocator* begin() const { return view().data(); }
    const RowLocator* end() const {
      const auto v = view();
      return v.data() + v.size();
    }
    std::size_t size() const { return view().size(); }
    bool empty() const { return view().empty(); }

    friend bool operator==(const Locators& a, const Locators& b) {
      const auto x = a.view();
      const auto y = b.view();
      return std::equal(x.begin(), x.end(), y.begin(), y.end());
    }

   private:
    static constexpr std::uint64_t kHeap = std::uint64_t{1} << 63;
    std::vector<RowLocator>* heap() const {
      if ((word_ & kHeap) == 0) return nullptr;
      return reinterpret_cast<std::vector<RowLocator>*>(static_cast<std::uintptr_t>(word_ & ~kHeap));
    }
    void set_heap(std::vector<RowLocator>* h);
    std::uint64_t word_;  // kHeap alone: the empty list (a null heap pointer)
  };

  // The ordered map of keys to lists, in three parts that follow the
  // structural order of Value: the Null key, then Int keys held as plain
  // 64-bit integers, then every Decimal, Text and Blob key as a Value.
  // Iteration yields (key, list) entries by value: `first` is the key,
  // `second` a span over the stored list, valid until the index changes.
  class Map {
   public:
    // The two B-trees of keys; an insertion into one is prepared with
    // ready_btree_insert (storage/btree_stock.h), so that it ends whole when
    // memory runs out.
    using IntTree = absl::btree_map<std::int64_t, Locators, std::less<std::int64_t>,
                                    StockedAllocator<std::pair<const std::int64_t, Locators>>>;
    using OtherTree =
        absl::btree_map<Value, Locators, ValueCompare, StockedAllocator<std::pair<const Value, Locators>>>;
    struct Entry {
      Value first;
      std::span<const RowLocator> second;
    };
    class const_iterator {
     public:
      using iterator_category = std::bidirectional_iterator_tag;
      using value_type = Entry;
      using difference_type = std::ptrdiff_t;
      using reference = Entry;
      struct pointer {
        Entry e;
        const Entry* operator->() const { return &e; }
      };

      const_iterator() = default;
      Entry operator*() const { return Entry{key(), list()}; }
      pointer operator->() const { return pointer{**this}; }
      const_iterator& operator++();
      const_iterator operator++(int) {
        const_iterator t = *this;
        ++*this;
        return t;
      }
      const_iterator& operator--();
      const_iterator operator--(int) {
        const_iterator t = *this;
        --*this;
        return t;
      }
      friend bool operator==(const const_iterator& a, const const_iterator& b) {
        if (a.part_ != b.part_) return false;
        if (a.part_ == Part::Ints) return a.int_ == b.int_;
        if (a.part_ == Part::Others) return a.other_ == b.other_;
        return true;
      }

     private:
      friend class Map;
      friend class SecondaryIndex;
      enum class Part : std::uint8_t { Null, Ints, Others, End };
      Value key() const;
      std::span<const RowLocator> list() const;
      // The order of this entry's key against v.
      std::strong_ordering compare(const Value& v) const;

      const Map* map_ = nullptr;
      Part part_ = Part::End;
      IntTree::const_iterator int_;
      OtherTree::const_iterator other_;
    };
    using const_reverse_iterator = std::reverse_iterator<const_iterator>;
    using iterator = const_iterator;
    using reverse_iterator = const_reverse_iterator;

    const_iterator begin() const;
    const_iterator end() const;
    const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
    const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }
    std::size_t size() const { return (null_ ? 1 : 0) + ints_.size() + others_.size(); }
    bool empty() const { return size() == 0; }

    friend bool operator==(const Map& a, const Map& b) {
      return a.null_ == b.null_ && a.ints_ == b.ints_ && a.others_ == b.others_;
    }

   private:
    friend class SecondaryIndex;
    // The list of key, created empty when absent.
    Locators& slot(const Value& key);
    Locators& slot(Value&& key);
    const Locators* find(const Value& key) const;
    // First entry whose key is >= v (or > v when after is set).
    const_iterator seek(const Value& v, bool after) const;
    const_iterator at_ints(IntTree::const_iterator it) const;
    const_iterator at_others(OtherTree::const_iterator it) const;

    std::optional<Locators> null_;
    IntTree ints_;
    OtherTree others_;
  };

  SecondaryIndex() = default;

  // Appends loc to the key's list, creating the key when absent.
  void insert(const Value& key, RowLocator loc);
  void insert(Value&& key, RowLocator loc);
  // Takes back insert(key, loc): removes loc when it is the last locator of
  // the key's list, and the key with it when the list is left empty; true
  // when it was removed, false (nothing changed) otherwise. Allocates
  // nothing.
  bool remove_last(const Value& key, RowLocator loc) noexcept;
  // The key's list in stored order; empty when absent.
  std::span<const RowLocator> get(const Value& key) const;
  // The lists of every key within the bounds, keys ascending, each list in
  // stored order. Bounds that enclose no key give an empty result.
  std::vector<RowLocator> range(const IndexBound& lower, const IndexBound& upper) const;
  // The same keys with their lists, each list a span into the index (valid
  // until the index changes).
  std::vector<Map::Entry> range_lists(const IndexBound& lower, const IndexBound& upper) const;

  // Ascending iteration: for (const auto& [key, list] : index.map()) ...
  // Descending: map().rbegin() .. map().rend(); each list still in stored
  // order.
  const Map& map() const { return map_; }
  // The same walk without a Value per key: f(std::int64_t key, list) for
  // Int keys and f(const Value& key, list) for the others, keys ascending.
  template <class F>
  void for_each(F&& f) const {
    if (map_.null_) f(Value(), map_.null_->view());
    for (const auto& [key, list] : map_.ints_) f(key, list.view());
    for (const auto& [key, list] : map_.others_) f(key, list.view());
  }
  std::size_t key_count() const { return map_.size(); }
  // Whether every key is an Int (none when empty).
  bool int_keys_only() const { return !map_.null_ && map_.others_.empty(); }
  // Locators over all keys (a locator stored twice counts twice).
  std::size_t locator_count() const { return locators_; }
  bool empty() const { return map_.empty(); }

  // Copies of every (key, list) pair, keys ascending. Test reference: the
  // manifest writer reads the map in place (db/manifest_pairs.h).
  IndexPairs to_pairs() const;
  // Pairs in any order; a key met again has its locators appended.
  static SecondaryIndex from_pairs(IndexPairs pairs);
  // One pair of from_pairs: appends the list to the key's list, creating
  // the key (also with an empty list) when absent. A key above every key of
  // its part, as pairs in ascending order give, is added at the end
  // without a search. Notes what the pair shows of the layout
  // (stored_shape).
  void append_pair(Value&& key, std::span<const RowLocator> list);
  void append_pair(std::int64_t key, std::span<const RowLocator> list);
  // What the pairs appended so far showed; pairs only (insert notes nothing).
  const StoredShape& stored_shape() const { return shape_; }
  // For an index read back from storage through append_pair only (decoding
  // or a manifest's pairs) for a table holding `records`: Corruption when its
  // layout is not one `layout` allows. In this order: "index: keys out of
  // order" (Exact only), "index: locators of a key out of order", "index:
  // locator {} outside the table's pages" (the least locator below the
  // chain's first page, else the greatest above its last), "index: locator
  // count does not match the table's {} stored records" (Exact only).
  Status check_stored(const StoredRecords& records, StoredLayout layout) const;

  // Test reference: the export appends through encode_binary_into.
  Bytes encode_binary() const;
  void encode_binary_into(Bytes& out) const;
  // Corruption "index: ..." on any damage; nothing partial is returned.
  static Result<SecondaryIndex> decode_binary(std::span<const std::uint8_t> bytes);
  // decode_binary of an index stored for a table holding `records`, held to
  // what an insertion of the table's records builds (check_stored with
  // StoredLayout::Exact; a key equal to the one before has its list joined
  // to that key's, as decode_binary does). Whether each locator's record
  // holds its key is left to the comparison with the rows, which the result
  // awaits.
  static Result<SecondaryIndex> decode_stored(std::span<const std::uint8_t> bytes, const StoredRecords& records);

  // What is known of the index against the rows it files, and so what a
  // read through it owes. A read-side mark on a single-threaded database.
  enum class RowTrust : std::uint8_t {
    // Built here by inserting the records, or compared with the rows: a
    // read takes each locator's record as holding its key.
    Proven,
    // Read back from an image (decode_stored), which no checksum covers: it
    // is compared with the rows (db/index_check.h) before a statement first
    // reads through it.
    AwaitsRowCheck,
    // Taken as stored, never compared with the rows (a manifest's pairs):
    // every record read through it must hold the key it was found under.
    KeysPerRecord,
  };
  RowTrust row_trust() const { return trust_; }
  void set_row_trust(RowTrust t) const { trust_ = t; }
  bool awaits_row_check() const { return trust_ == RowTrust::AwaitsRowCheck; }
  void mark_row_checked() const { trust_ = RowTrust::Proven; }
  // Whether a read must check each record's key.
  bool owes_key_check() const { return trust_ != RowTrust::Proven; }

  friend bool operator==(const SecondaryIndex& a, const SecondaryIndex& b) { return a.map_ == b.map_; }

 private:
  // Notes in shape_ what appending `list` to `joined` (the key's list so
  // far, empty for a new key) shows.
  void note_list(std::span<const RowLocator> list, const Locators& joined);
  Map map_;
  std::size_t locators_ = 0;
  StoredShape shape_;
  std::int64_t top_int_ = 0;  // the greatest Int key appended (append_pair), while there is one
  mutable RowTrust trust_ = RowTrust::Proven;
};

}  // namespace qo::storage
