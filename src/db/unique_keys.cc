// UniqueKeys: the counts (see unique_keys.h for the invariants; their build
// and the UNIQUE count are db/exec/unique_check.cc's).
#include "db/unique_keys.h"

#include <absl/hash/hash.h>
#include <absl/strings/string_view.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>

#include "core/types.h"
#include "db/table.h"
#include "engine/query/ast.h"

namespace qo::db {

namespace {

// Keys of the string tables are looked up without a copy (their hasher
// takes Abseil's string view).
absl::string_view text_key(const std::string& s) { return {s.data(), s.size()}; }
// Views the bytes as characters, same length, so blob keys share the string-view lookup without a
// copy.
absl::string_view bytes_key(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Estimates a table's storage as one slot of T plus one byte per slot of capacity: a capacity of
// 16 for 8-byte keys gives 16 * 9 = 144 bytes.
template <class T>
std::size_t table_bytes(std::size_t capacity) {
  return capacity * (sizeof(T) + 1);
}

// Strings of capacity 15 or less are counted as holding no heap memory; a capacity of 31 counts 32
// bytes, the terminator included.
std::size_t string_heap_bytes(const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; }

}  // namespace

// Keys of one 64-wide block hash alike; singles_ is searched with any key of the block and then
// compared in full, which keeps at most one single per block.
std::size_t ValueCounts::IntSet::BlockHash::operator()(std::int64_t k) const {
  return absl::Hash<std::int64_t>()(k >> 6);
}

namespace {

// The low six bits pick the bit within the block of k >> 6: 70 is bit 6 of block 1, and -1 is bit
// 63 of block -1.
std::uint64_t bit_of(std::int64_t k) { return std::uint64_t{1} << (k & 63); }

}  // namespace

// A block is either one entry of singles_ or a mask in blocks_, never both. Inserting 3 then 5
// moves 3 out of singles_ and leaves block 0 with the mask 0x28. False on a duplicate, and size_
// then stays.
bool ValueCounts::IntSet::insert(std::int64_t k) {
  if (auto b = blocks_.find(k >> 6); b != blocks_.end()) {
    if ((b->second & bit_of(k)) != 0) return false;
    b->second |= bit_of(k);
  } else if (auto single = singles_.find(k); single != singles_.end()) {
    if (*single == k) return false;
    // The block's second key: the block becomes a mask.
    const std::uint64_t mask = bit_of(*single) | bit_of(k);
    singles_.erase(single);
    blocks_.emplace(k >> 6, mask);
  } else {
    singles_.insert(k);
  }
  ++size_;
  return true;
}

bool ValueCounts::IntSet::contains(std::int64_t k) const {
  if (auto b = blocks_.find(k >> 6); b != blocks_.end()) return (b->second & bit_of(k)) != 0;
  auto single = singles_.find(k);
  return single != singles_.end() && *single == k;
}

// A mask that drops to one bit stays a mask; only an empty mask is erased, so a later key of that
// block goes straight to the mask.
bool ValueCounts::IntSet::erase(std::int64_t k) {
  if (auto b = blocks_.find(k >> 6); b != blocks_.end()) {
    if ((b->second & bit_of(k)) == 0) return false;
    b->second &= ~bit_of(k);
    if (b->second == 0) blocks_.erase(b);
  } else {
    auto single = singles_.find(k);
    if (single == singles_.end() || *single != k) return false;
    singles_.erase(single);
  }
  --size_;
  return true;
}

std::size_t ValueCounts::IntSet::memory_bytes() const {
  return table_bytes<std::int64_t>(singles_.capacity()) +
         table_bytes<std::pair<const std::int64_t, std::uint64_t>>(blocks_.capacity());
}

template <class K, class Hash, class Eq>
template <class Q>
bool ValueCounts::KeySet<K, Hash, Eq>::insert(const Q& k) {
  // For another key type, such as a view, the key is built only after the lookup shows it is new.
  if constexpr (std::is_same_v<K, Q>) {
    return set_.insert(k).second;
  } else {
    if (set_.contains(k)) return false;
    set_.emplace(k);
    return true;
  }
}

template <class K, class Hash, class Eq>
template <class Q>
bool ValueCounts::KeySet<K, Hash, Eq>::erase(const Q& k) {
  auto it = set_.find(k);
  if (it == set_.end()) return false;
  set_.erase(it);
  return true;
}

template <class K, class Hash, class Eq>
std::size_t ValueCounts::KeySet<K, Hash, Eq>::memory_bytes() const {
  std::size_t n = table_bytes<K>(set_.capacity());
  if constexpr (std::is_same_v<K, std::string>) {
    for (const std::string& s : set_) n += string_heap_bytes(s);
  }
  return n;
}

// Hashes the two 64-bit halves of the value's bit pattern together.
std::size_t ValueCounts::I128Hash::operator()(i128 v) const {
  const auto u = static_cast<u128>(v);
  return absl::Hash<std::pair<std::uint64_t, std::uint64_t>>()(
      {static_cast<std::uint64_t>(u), static_cast<std::uint64_t>(u >> 64)});
}

// once holds each distinct key and more only the occurrences beyond the first: adding x three
// times leaves x in once and 2 under x in more, so count gives 3.
template <class K, class Set, class Hash, class Eq>
template <class Q>
void ValueCounts::Counted<K, Set, Hash, Eq>::add(const Q& k) {
  if (once.insert(k)) return;
  auto m = more.find(k);
  if (m == more.end()) {
    more.emplace(K(k), 1);
  } else {
    ++m->second;
  }
}

// Copies leave more first, so the key stays in once while any remain. False when the key was not
// counted at all.
template <class K, class Set, class Hash, class Eq>
template <class Q>
bool ValueCounts::Counted<K, Set, Hash, Eq>::remove(const Q& k) {
  if (!more.empty()) {
    auto m = more.find(k);
    if (m != more.end()) {
      if (--m->second == 0) more.erase(m);
      return true;
    }
  }
  return once.erase(k);
}

template <class K, class Set, class Hash, class Eq>
template <class Q>
std::uint64_t ValueCounts::Counted<K, Set, Hash, Eq>::count(const Q& k) const {
  if (!once.contains(k)) return 0;
  if (more.empty()) return 1;
  auto m = more.find(k);
  return m == more.end() ? 1 : 1 + m->second;
}

template <class K, class Set, class Hash, class Eq>
std::size_t ValueCounts::Counted<K, Set, Hash, Eq>::memory_bytes() const {
  std::size_t n = once.memory_bytes() + table_bytes<std::pair<const K, std::uint64_t>>(more.capacity());
  if constexpr (std::is_same_v<K, std::string>) {
    for (const auto& [s, c] : more) n += string_heap_bytes(s);
  }
  return n;
}

// NULL is never counted and yields if_null. A whole decimal is counted under its integer, so 2 and
// 2.0 are the same key.
template <class Self, class F, class R>
R ValueCounts::on_key(Self& self, const Value& v, F&& f, R if_null) {
  switch (v.kind()) {
    case Value::Kind::Null: return if_null;
    case Value::Kind::Int: return f(self.ints_, *v.if_int());
    case Value::Kind::Decimal:
      if (auto i = whole_decimal(*v.if_decimal())) return f(self.ints_, *i);
      return f(self.decimals_, *v.if_decimal());
    case Value::Kind::Text: return f(self.texts_, text_key(*v.if_text()));
    case Value::Kind::Blob: return f(self.blobs_, bytes_key(*v.if_blob()));
  }
  return if_null;
}

void ValueCounts::add(const Value& v) {
  // The comma expression gives the lambda a bool result for on_key's return type.
  on_key(*this, v, [](auto& keys, const auto& k) { return (keys.add(k), true); }, true);
}

bool ValueCounts::remove(const Value& v) {
  // Removing NULL reports true: it was never counted, so nothing is lost.
  return on_key(*this, v, [](auto& keys, const auto& k) { return keys.remove(k); }, true);
}

std::uint64_t ValueCounts::count(const Value& v) const {
  return on_key(*this, v, [](const auto& keys, const auto& k) { return keys.count(k); }, std::uint64_t{0});
}

// Distinct non-NULL keys, since once holds each key a single time.
std::size_t ValueCounts::size() const {
  return ints_.once.size() + decimals_.once.size() + texts_.once.size() + blobs_.once.size();
}

std::size_t ValueCounts::memory_bytes() const {
  return ints_.memory_bytes() + decimals_.memory_bytes() + texts_.memory_bytes() + blobs_.memory_bytes();
}

UniqueKeys::UniqueKeys(std::vector<std::size_t> positions)
    : positions_(std::move(positions)), counts_(positions_.size()) {}

void UniqueKeys::add(std::span<const Value> row) {
  // Every position must lie within row; nothing here checks it.
  for (std::size_t i = 0; i < positions_.size(); ++i) counts_[i].add(row[positions_[i]]);
}

bool UniqueKeys::remove(std::span<const Value> row) {
  bool exact = true;
  // The remove call comes before && so every column is updated even after one reports false; the
  // result is false when any value was not counted.
  for (std::size_t i = 0; i < positions_.size(); ++i) exact = counts_[i].remove(row[positions_[i]]) && exact;
  return exact;
}

bool UniqueKeys::holds(std::size_t position) const {
  return std::find(positions_.begin(), positions_.end(), position) != positions_.end();
}

// A column not held gives 0, as an absent value does.
std::uint64_t UniqueKeys::count(std::size_t position, const Value& v) const {
  for (std::size_t i = 0; i < positions_.size(); ++i) {
    if (positions_[i] == position) return counts_[i].count(v);
  }
  return 0;
}

std::size_t UniqueKeys::memory_bytes() const {
  std::size_t n = 0;
  for (const ValueCounts& c : counts_) n += c.memory_bytes();
  return n;
}

}  // namespace qo::db
