// Secondary index operations and the binary codec; see secondary_index.h.
#include "storage/secondary_index.h"

#include <memory>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace qo::storage {

// ---- Locators ----

void SecondaryIndex::Locators::set_heap(std::vector<RowLocator>* h) {
  // The vector's address becomes the word with the top bit set as its tag. Every caller in this
  // file calls this only while the word holds no heap list (one inline locator, the empty word, or
  // a pointer copied from another Locators), so overwriting the word frees nothing and leaks
  // nothing.
  const auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(h));
  // Heap addresses of user space never use the top bit.
  QO_CHECK((bits & kHeap) == 0);
  word_ = bits | kHeap;
}

// Copying the word alone would leave both objects owning one vector, so a heap list is replaced by
// a copy of its own; an inline locator or the empty word is copied as it is.
SecondaryIndex::Locators::Locators(const Locators& o) : word_(o.word_) {
  if (const std::vector<RowLocator>* h = o.heap()) set_heap(new std::vector<RowLocator>(*h));
}

// Builds the copy first and then move-assigns it, which frees the old heap list. If copying the
// vector throws, *this is left unchanged.
SecondaryIndex::Locators& SecondaryIndex::Locators::operator=(const Locators& o) {
  if (this != &o) *this = Locators(o);
  return *this;
}

// The self-check keeps a list from deleting its own vector. The source is left as the empty word,
// so its destructor frees nothing.
SecondaryIndex::Locators& SecondaryIndex::Locators::operator=(Locators&& o) noexcept {
  if (this != &o) {
    delete heap();
    word_ = o.word_;
    o.word_ = kHeap;
  }
  return *this;
}

// Four cases. An inline locator with another pushed on it becomes a heap list (5 then 7 gives {5,
// 7}). An existing heap list grows in place. The empty word takes the locator inline. A lone
// locator with the top bit set would read as a pointer, so it gets a heap list of one.
void SecondaryIndex::Locators::push_back(RowLocator loc) {
  if ((word_ & kHeap) == 0) {
    // One inline locator becomes a heap list of two.
    auto* h = new std::vector<RowLocator>{word_, loc};
    set_heap(h);
    return;
  }
  if (std::vector<RowLocator>* h = heap()) {
    h->push_back(loc);
  } else if ((loc & kHeap) == 0) {
    word_ = loc;
  } else {
    set_heap(new std::vector<RowLocator>{loc});
  }
}

// A single locator goes through push_back so that it can stay inline. A longer list extends an
// existing heap list in place, or else builds one new vector holding the old locators and then the
// new ones.
void SecondaryIndex::Locators::append(std::span<const RowLocator> list) {
  if (list.empty()) return;
  if (list.size() == 1) {
    push_back(list[0]);
    return;
  }
  if (std::vector<RowLocator>* h = heap()) {
    h->insert(h->end(), list.begin(), list.end());
    return;
  }
  // Until release, the unique_ptr frees the vector if reserve or insert throws, and the word still
  // holds the old list untouched.
  auto h = std::make_unique<std::vector<RowLocator>>();  // owned until it replaces the list
  h->reserve(size() + list.size());
  // For an inline locator, old is a span over word_ itself. It is read before set_heap overwrites
  // the word.
  const auto old = view();
  h->insert(h->end(), old.begin(), old.end());
  h->insert(h->end(), list.begin(), list.end());
  set_heap(h.release());
}

// Only the last locator can be taken back. An inline match becomes the empty word. A heap list
// that shrinks to nothing is freed. A heap list left with one locator that fits inline goes back
// to the one-word form, so the list has the same shape it had before the matching push_back.
bool SecondaryIndex::Locators::remove_last(RowLocator loc) noexcept {
  if ((word_ & kHeap) == 0) {
    if (word_ != loc) return false;
    word_ = kHeap;
    return true;
  }
  std::vector<RowLocator>* h = heap();
  if (h == nullptr || h->empty() || h->back() != loc) return false;
  h->pop_back();
  if (h->empty()) {
    delete h;
    word_ = kHeap;
  } else if (h->size() == 1 && (h->front() & kHeap) == 0) {
    // Back to one inline locator, as push_back found it.
    word_ = h->front();
    delete h;
  }
  return true;
}

// ---- Map ----

using IntMap = SecondaryIndex::Map::IntTree;
using OtherMap = SecondaryIndex::Map::OtherTree;

// The Null key lives in its own optional. The tree is readied with its current size before
// try_emplace, so that the insertion completes even when memory runs out. try_emplace copies the
// Value key only when the key is absent.
SecondaryIndex::Locators& SecondaryIndex::Map::slot(const Value& key) {
  switch (key.kind()) {
    case Value::Kind::Null:
      if (!null_) null_.emplace();
      return *null_;
    case Value::Kind::Int:
      ready_btree_insert(ints_.size());
      return ints_.try_emplace(*key.if_int()).first->second;
    default:
      ready_btree_insert(others_.size());
      return others_.try_emplace(key).first->second;
  }
}

// Null and Int keys never store the Value, so they take the const path. Only the other kinds move
// the key into the tree, and only when it is absent.
SecondaryIndex::Locators& SecondaryIndex::Map::slot(Value&& key) {
  if (key.is_null() || key.is_int()) return slot(std::as_const(key));
  ready_btree_insert(others_.size());
  return others_.try_emplace(std::move(key)).first->second;
}

const SecondaryIndex::Locators* SecondaryIndex::Map::find(const Value& key) const {
  switch (key.kind()) {
    case Value::Kind::Null:
      return null_ ? &*null_ : nullptr;
    case Value::Kind::Int: {
      const auto it = ints_.find(*key.if_int());
      return it == ints_.end() ? nullptr : &it->second;
    }
    default: {
      const auto it = others_.find(key);
      return it == others_.end() ? nullptr : &it->second;
    }
  }
}

// The end of others_ becomes Part::End. operator== treats any two End iterators as equal, so end()
// is one position whatever other_ holds.
SecondaryIndex::Map::const_iterator SecondaryIndex::Map::at_others(OtherMap::const_iterator it) const {
  const_iterator r;
  r.map_ = this;
  r.part_ = it == others_.end() ? const_iterator::Part::End : const_iterator::Part::Others;
  r.other_ = it;
  return r;
}

// Running off the Int keys continues at the first Decimal, Text or Blob key. This is how iteration
// crosses parts and skips an empty Int part.
SecondaryIndex::Map::const_iterator SecondaryIndex::Map::at_ints(IntMap::const_iterator it) const {
  if (it == ints_.end()) return at_others(others_.begin());
  const_iterator r;
  r.map_ = this;
  r.part_ = const_iterator::Part::Ints;
  r.int_ = it;
  return r;
}

// The Null key sorts first when present; otherwise iteration starts at the first Int key, or
// further on.
SecondaryIndex::Map::const_iterator SecondaryIndex::Map::begin() const {
  if (null_) {
    const_iterator r;
    r.map_ = this;
    r.part_ = const_iterator::Part::Null;
    return r;
  }
  return at_ints(ints_.begin());
}

SecondaryIndex::Map::const_iterator SecondaryIndex::Map::end() const { return at_others(others_.end()); }

// Every Int key sorts above Null and below every other kind, so only one part is searched. For
// example, with Int keys {3, 5, 9}, seek(Int 5, after) gives 9 and seek(Int 10, after) gives the
// first Other key or End. A Null v sorts below everything, so it starts at begin(), or at the Int
// part when after is set.
SecondaryIndex::Map::const_iterator SecondaryIndex::Map::seek(const Value& v, bool after) const {
  switch (v.kind()) {
    case Value::Kind::Null:
      return after ? at_ints(ints_.begin()) : begin();
    case Value::Kind::Int: {
      const std::int64_t k = *v.if_int();
      return at_ints(after ? ints_.upper_bound(k) : ints_.lower_bound(k));
    }
    default:
      return at_others(after ? others_.upper_bound(v) : others_.lower_bound(v));
  }
}

// Incrementing End is a checked failure. Each step that leaves a part goes through at_ints or
// at_others, which fall through to the next part.
SecondaryIndex::Map::const_iterator& SecondaryIndex::Map::const_iterator::operator++() {
  switch (part_) {
    case Part::Null:
      *this = map_->at_ints(map_->ints_.begin());
      break;
    case Part::Ints:
      *this = map_->at_ints(std::next(int_));
      break;
    case Part::Others:
      *this = map_->at_others(std::next(other_));
      break;
    case Part::End:
      QO_CHECK(false);
  }
  return *this;
}

// For example, from the first Other key with Int keys {3, 9}, this steps to 9. With no Int keys,
// it steps to Null, and the check fails if there is no Null key, since nothing lies before the
// first entry.
SecondaryIndex::Map::const_iterator& SecondaryIndex::Map::const_iterator::operator--() {
  // Steps back into the previous non-empty part: Others, then Ints, then Null.
  if (part_ == Part::End || part_ == Part::Others) {
    const auto first = part_ == Part::End ? map_->others_.end() : other_;
    if (first != map_->others_.begin()) {
      part_ = Part::Others;
      other_ = std::prev(first);
      return *this;
    }
    part_ = Part::Ints;
    int_ = map_->ints_.end();
  }
  if (part_ == Part::Ints) {
    if (int_ != map_->ints_.begin()) {
      --int_;
      return *this;
    }
    part_ = Part::Null;
    QO_CHECK(map_->null_.has_value());
    return *this;
  }
  QO_CHECK(false);  // before the first entry
  return *this;
}

// An Int key is rebuilt as a Value on each call; for_each in the header avoids this cost.
Value SecondaryIndex::Map::const_iterator::key() const {
  switch (part_) {
    case Part::Null: return Value::null();
    case Part::Ints: return Value::integer(int_->first);
    case Part::Others: return other_->first;
    case Part::End: break;
  }
  QO_CHECK(false);
  return {};
}

std::span<const RowLocator> SecondaryIndex::Map::const_iterator::list() const {
  switch (part_) {
    case Part::Null: return map_->null_->view();
    case Part::Ints: return int_->second.view();
    case Part::Others: return other_->second.view();
    case Part::End: break;
  }
  QO_CHECK(false);
  return {};
}

// This gives the structural order without building a Value for an Int key. An Int entry is above a
// Null v and below any Decimal, Text or Blob v. The Null entry is equal only to a Null v.
std::strong_ordering SecondaryIndex::Map::const_iterator::compare(const Value& v) const {
  switch (part_) {
    case Part::Null: return v.is_null() ? std::strong_ordering::equal : std::strong_ordering::less;
    case Part::Ints:
      if (const std::int64_t* i = v.if_int()) return int_->first <=> *i;
      return v.is_null() ? std::strong_ordering::greater : std::strong_ordering::less;
    case Part::Others: return Value::order(other_->first, v);
    case Part::End: break;
  }
  QO_CHECK(false);
  return std::strong_ordering::equal;
}

// ---- SecondaryIndex ----

void SecondaryIndex::insert(const Value& key, RowLocator loc) {
  // locators_ counts each insertion, so a locator inserted twice under one key counts twice.
  // insert leaves shape_ and top_int_ untouched.
  map_.slot(key).push_back(loc);
  ++locators_;
}

void SecondaryIndex::insert(Value&& key, RowLocator loc) {
  map_.slot(std::move(key)).push_back(loc);
  ++locators_;
}

// A list left empty is erased along with its key, so no empty key is left behind. map_.size() and
// iteration then match the state before the insert.
bool SecondaryIndex::remove_last(const Value& key, RowLocator loc) noexcept {
  switch (key.kind()) {
    case Value::Kind::Null:
      if (!map_.null_ || !map_.null_->remove_last(loc)) return false;
      if (map_.null_->empty()) map_.null_.reset();
      break;
    case Value::Kind::Int: {
      const auto it = map_.ints_.find(*key.if_int());
      if (it == map_.ints_.end() || !it->second.remove_last(loc)) return false;
      if (it->second.empty()) map_.ints_.erase(it);
      break;
    }
    default: {
      const auto it = map_.others_.find(key);
      if (it == map_.others_.end() || !it->second.remove_last(loc)) return false;
      if (it->second.empty()) map_.others_.erase(it);
      break;
    }
  }
  --locators_;
  return true;
}

std::span<const RowLocator> SecondaryIndex::get(const Value& key) const {
  const Locators* l = map_.find(key);
  if (l == nullptr) return {};
  return l->view();
}

// The lower bound picks the first entry. The upper bound is tested per entry, and the walk stops
// at the first key past it. For example, Included 3 to Excluded 9 over {3, 5, 9} yields 3 and 5. A
// lower bound above the upper one stops at the first entry and yields nothing.
std::vector<SecondaryIndex::Map::Entry> SecondaryIndex::range_lists(const IndexBound& lower,
                                                                   const IndexBound& upper) const {
  Map::const_iterator it;
  switch (lower.kind) {
    case IndexBound::Kind::Unbounded: it = map_.begin(); break;
    case IndexBound::Kind::Included: it = map_.seek(lower.value, false); break;
    case IndexBound::Kind::Excluded: it = map_.seek(lower.value, true); break;
  }
  const Map::const_iterator end = map_.end();
  std::vector<Map::Entry> out;
  for (; it != end; ++it) {
    if (upper.kind != IndexBound::Kind::Unbounded) {
      const auto c = it.compare(upper.value);
      if (c > 0 || (c == 0 && upper.kind == IndexBound::Kind::Excluded)) break;
    }
    out.push_back(*it);
  }
  return out;
}

std::vector<RowLocator> SecondaryIndex::range(const IndexBound& lower, const IndexBound& upper) const {
  std::vector<RowLocator> out;
  for (const Map::Entry& e : range_lists(lower, upper)) out.insert(out.end(), e.second.begin(), e.second.end());
  return out;
}

// The list of each entry is copied out of its span, so the pairs stay valid after the index
// changes.
IndexPairs SecondaryIndex::to_pairs() const {
  IndexPairs out;
  out.reserve(map_.size());
  for (const auto& [key, list] : map_) out.emplace_back(key, std::vector<RowLocator>(list.begin(), list.end()));
  return out;
}

// Pairs are taken by value, so each key is moved into the index rather than copied.
SecondaryIndex SecondaryIndex::from_pairs(IndexPairs pairs) {
  SecondaryIndex idx;
  for (auto& [key, list] : pairs) idx.append_pair(std::move(key), list);
  return idx;
}

// The first new locator must exceed the last one already held, because joined lists count as one
// list. For example, held {4, 8} with list {8, 10} clears lists_ascending. lowest and highest
// track every locator for the page check in check_stored.
void SecondaryIndex::note_list(std::span<const RowLocator> list, const Locators& joined) {
  if (list.empty()) return;
  const std::span<const RowLocator> before = joined.view();
  if (!before.empty() && list.front() <= before.back()) shape_.lists_ascending = false;
  RowLocator previous = list.front();
  shape_.lowest = std::min(shape_.lowest, previous);
  shape_.highest = std::max(shape_.highest, previous);
  for (const RowLocator loc : list.subspan(1)) {
    if (loc <= previous) shape_.lists_ascending = false;
    shape_.lowest = std::min(shape_.lowest, loc);
    shape_.highest = std::max(shape_.highest, loc);
    previous = loc;
  }
}

// top_int_ is read only when ints is non-empty. Until then it holds no key.
void SecondaryIndex::append_pair(std::int64_t key, std::span<const RowLocator> list) {
  IntMap& ints = map_.ints_;
  // The end is the place of a key above all others (and a wrong hint for
  // any other key, which is then searched for); a key met again has its
  // locators appended to the list it already has.
  const bool above = ints.empty() || key > top_int_;
  // The tree is readied before try_emplace for the same reason as in slot: the insertion must
  // complete even when memory runs out.
  ready_btree_insert(ints.size());
  Locators& held = ints.try_emplace(ints.end(), key)->second;
  // Every Int key sorts above Null and below the Decimal, Text and Blob
  // ones; only the last key may be met again at once.
  if (!map_.others_.empty() || (!above && key != top_int_)) shape_.keys_ascending = false;
  // For a new top key with one locator, held is freshly created and empty, so no order within the
  // list can be broken. The locator is pushed directly, and only lowest and highest are noted.
  if (above) {
    top_int_ = key;
    if (list.size() == 1) {
      // The common pair: a new key with one locator.
      const RowLocator loc = list.front();
      shape_.lowest = std::min(shape_.lowest, loc);
      shape_.highest = std::max(shape_.highest, loc);
      held.push_back(loc);
      ++locators_;
      return;
    }
  }
  note_list(list, held);
  held.append(list);
  locators_ += list.size();
}

// Int keys go to the integer overload, so top_int_ and the Int part's order are kept in one place.
void SecondaryIndex::append_pair(Value&& key, std::span<const RowLocator> list) {
  if (const std::int64_t* i = key.if_int()) {
    append_pair(*i, list);
    return;
  }
  OtherMap& others = map_.others_;
  if (key.is_null()) {
    // Null sorts below every other key.
    if (!map_.ints_.empty() || !others.empty()) shape_.keys_ascending = false;
  } else if (others.empty() || ValueCompare()(others.rbegin()->first, key) < 0) {
    // The key is new, so its list is checked against an empty one.
    note_list(list, Locators());
    Locators locators(list);
    ready_btree_insert(others.size());
    // The hint is right because the key is above every key in others_. The locators are built
    // before the tree is readied, so nothing allocates between the two steps.
    others.emplace_hint(others.end(), std::move(key), std::move(locators));
    locators_ += list.size();
    return;
  } else if (ValueCompare()(others.rbegin()->first, key) != 0) {
    shape_.keys_ascending = false;
  }
  // For a Null key, an equal key, or a key out of order, slot searches for it and joins the list
  // onto whatever the key already holds.
  Locators& held = map_.slot(std::move(key));
  note_list(list, held);
  held.append(list);
  locators_ += list.size();
}

// The checks run in the order the header lists. The page test uses only the least and greatest
// locator noted by append_pair. It is skipped when there are no locators, because lowest and
// highest then still hold their starting values. For example, with pages {10, 20}, a least locator
// on page 9 is reported. A table without a chain refuses any locator.
Status SecondaryIndex::check_stored(const StoredRecords& records, StoredLayout layout) const {
  if (layout == StoredLayout::Exact && !shape_.keys_ascending) return QoError::corruption("index: keys out of order");
  if (!shape_.lists_ascending) return QoError::corruption("index: locators of a key out of order");
  if (locators_ != 0) {
    auto outside = [](RowLocator loc) {
      return QoError::corruption(fmt::format("index: locator {} outside the table's pages", loc));
    };
    if (!records.pages || locator_page(shape_.lowest) < records.pages->first) return outside(shape_.lowest);
    if (locator_page(shape_.highest) > records.pages->second) return outside(shape_.highest);
  }
  if (layout == StoredLayout::Exact && locators_ != records.count) {
    return QoError::corruption(
        fmt::format("index: locator count does not match the table's {} stored records", records.count));
  }
  return ok_status();
}

namespace {

// Binary key tags: those of the row codec, without the blob-store ones.
constexpr std::uint8_t kKeyNull = 0;
constexpr std::uint8_t kKeyInt = 1;
constexpr std::uint8_t kKeyText = 2;
constexpr std::uint8_t kKeyBlob = 3;
constexpr std::uint8_t kKeyDecimal = 6;

// This limit caps only the reserve. A longer list still grows through push_back, one checked read
// at a time.
constexpr std::size_t kMaxReserve = 1024;

std::uint32_t checked_u32(std::size_t n) {
  // Counts beyond u32 cannot be written in this form; no index reaches them.
  QO_CHECK(n <= std::numeric_limits<std::uint32_t>::max());
  return static_cast<std::uint32_t>(n);
}

// Writes the binary form at a cursor into a buffer that grows only when an
// entry does not fit, so the form is written in one walk of the index with
// no per-field growth; the caller trims the buffer to the cursor at the end.
class IndexWriter {
 public:
  // out may already hold bytes. start_ marks where this form begins, and the buffer grows by
  // expected bytes past it.
  IndexWriter(Bytes& out, std::size_t expected) : out_(out), start_(out.size()), pos_(start_) {
    out_.resize(pos_ + expected);
  }
  // The buffer is trimmed back to the cursor, dropping the unused room that need added.
  ~IndexWriter() { out_.resize(pos_); }
  IndexWriter(const IndexWriter&) = delete;
  IndexWriter& operator=(const IndexWriter&) = delete;

  // Room for the next n bytes; the form written so far doubles at most, so
  // growth stays proportional to the index, not to what out held before.
  void need(std::size_t n) {
    // For example, starting at 0 with 100 bytes written and 10 bytes of room, need(20) resizes to
    // 100 + max(20, 100) = 200.
    if (out_.size() - pos_ < n) out_.resize(pos_ + std::max(n, pos_ - start_));
  }
  // byte, u32, u64 and raw write without any bounds check. Each must be covered by an earlier
  // need.
  void byte(std::uint8_t b) { out_[pos_++] = b; }
  void u32(std::uint32_t v) {
    le::store_u32(out_.data() + pos_, v);
    pos_ += 4;
  }
  void u64(std::uint64_t v) {
    le::store_u64(out_.data() + pos_, v);
    pos_ += 8;
  }
  void raw(const std::uint8_t* data, std::size_t len) {
    if (len != 0) std::memcpy(out_.data() + pos_, data, len);
    pos_ += len;
  }

 private:
  Bytes& out_;
  std::size_t start_;
  std::size_t pos_;
};

// Bytes of one entry beyond its key: the list's count and locators.
std::size_t list_bytes(std::span<const RowLocator> list) { return 4 + 8 * list.size(); }

}  // namespace

// Entries are written in ascending key order: Null, then Ints, then the rest. This is the order
// the Exact check in decode_stored requires, so an index's own output passes it.
void SecondaryIndex::encode_binary_into(Bytes& out) const {
  // Sized for the common entry: an integer key with one locator.
  IndexWriter w(out, 4 + map_.size() * (1 + 8 + 4 + 8));
  auto list_of = [&w](std::span<const RowLocator> list) {
    w.u32(checked_u32(list.size()));
    for (const RowLocator loc : list) w.u64(loc);
  };
  auto bytes_of = [&w](std::uint8_t tag, const std::uint8_t* data, std::size_t len) {
    w.byte(tag);
    w.u32(checked_u32(len));
    w.raw(data, len);
  };
  w.need(4);
  w.u32(checked_u32(map_.size()));
  if (map_.null_) {
    w.need(1 + list_bytes(map_.null_->view()));
    w.byte(kKeyNull);
    list_of(map_.null_->view());
  }
  for (const auto& [key, list] : map_.ints_) {
    w.need(1 + 8 + list_bytes(list.view()));
    w.byte(kKeyInt);
    // The key is stored as the two's-complement bits of the i64. decode_binary casts them back.
    w.u64(static_cast<std::uint64_t>(key));
    list_of(list.view());
  }
  for (const auto& [key, list] : map_.others_) {
    switch (key.kind()) {
      case Value::Kind::Decimal: {
        // The Decimal key is written as 16 bytes, low word first, matching load_i128 in
        // decode_binary.
        const u128 u = static_cast<u128>(*key.if_decimal());
        w.need(1 + 16 + list_bytes(list.view()));
        w.byte(kKeyDecimal);
        w.u64(static_cast<std::uint64_t>(u));
        w.u64(static_cast<std::uint64_t>(u >> 64));
        break;
      }
      case Value::Kind::Text: {
        const std::string& s = *key.if_text();
        w.need(1 + 4 + s.size() + list_bytes(list.view()));
        bytes_of(kKeyText, reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
        break;
      }
      case Value::Kind::Blob: {
        const Bytes& b = *key.if_blob();
        w.need(1 + 4 + b.size() + list_bytes(list.view()));
        bytes_of(kKeyBlob, b.data(), b.size());
        break;
      }
      case Value::Kind::Null:
      case Value::Kind::Int:
        // slot routes Null and Int keys to their own parts, so neither kind can appear in others_.
        QO_CHECK(false);  // held in their own parts
    }
    list_of(list.view());
  }
}

Bytes SecondaryIndex::encode_binary() const {
  Bytes out;
  encode_binary_into(out);
  return out;
}

// The checked index is marked AwaitsRowCheck. No checksum covers the image, so reads must compare
// it with the rows before relying on it.
Result<SecondaryIndex> SecondaryIndex::decode_stored(std::span<const std::uint8_t> bytes,
                                                     const StoredRecords& records) {
  QO_ASSIGN(SecondaryIndex idx, decode_binary(bytes));
  QO_TRY(idx.check_stored(records, StoredLayout::Exact));
  idx.trust_ = RowTrust::AwaitsRowCheck;
  return idx;
}

// Each load is preceded by a test of the bytes left (n - pos). Since pos never passes n, the
// subtraction cannot wrap.
Result<SecondaryIndex> SecondaryIndex::decode_binary(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  const std::size_t n = bytes.size();
  std::size_t pos = 0;
  auto corrupt = [](const char* what) { return QoError::corruption(what); };

  if (n < 4) return corrupt("index: truncated u32");
  const std::uint32_t keys = le::load_u32(p);
  pos = 4;
  SecondaryIndex idx;
  std::vector<RowLocator> list;
  // A damaged key count cannot run long: each entry uses at least 5 bytes (tag and list count), so
  // the bytes run out first and give a truncation error.
  for (std::uint32_t k = 0; k < keys; ++k) {
    if (pos >= n) return corrupt("index: truncated at value tag");
    const std::uint8_t tag = p[pos++];
    // The kKeyNull case leaves key default-constructed. That is the Value for_each passes for the
    // Null entry.
    Value key;
    switch (tag) {
      case kKeyNull:
        break;
      case kKeyInt:
        if (n - pos < 8) return corrupt("index: truncated u64");
        key = Value::integer(static_cast<std::int64_t>(le::load_u64(p + pos)));
        pos += 8;
        break;
      case kKeyText:
      case kKeyBlob: {
        if (n - pos < 4) return corrupt("index: truncated u32");
        const std::size_t len = le::load_u32(p + pos);
        pos += 4;
        if (n - pos < len) return corrupt("index: truncated payload");
        const std::span<const std::uint8_t> payload(p + pos, len);
        pos += len;
        if (tag == kKeyText) {
          // A Text key must hold valid UTF-8. A Blob key takes its bytes as they are.
          if (!utf8_valid(payload)) return corrupt("index: invalid utf-8 key");
          key = Value::text(std::string_view(reinterpret_cast<const char*>(payload.data()), len));
        } else {
          key = Value::blob(payload);
        }
        break;
      }
      case kKeyDecimal:
        if (n - pos < 16) return corrupt("index: truncated i128");
        key = Value::decimal(le::load_i128(p + pos));
        pos += 16;
        break;
      default:
        // Tags 4 and 5, and any tag above 6, are refused.
        return QoError::corruption(fmt::format("index: bad value tag 0x{:02X}", tag));
    }
    if (n - pos < 4) return corrupt("index: truncated u32");
    const std::uint32_t count = le::load_u32(p + pos);
    pos += 4;
    list.clear();
    // The list is reused across keys. clear keeps its capacity, so later keys seldom allocate.
    list.reserve(std::min<std::size_t>(count, kMaxReserve));
    for (std::uint32_t c = 0; c < count; ++c) {
      if (n - pos < 8) return corrupt("index: truncated u64");
      const RowLocator loc = le::load_u64(p + pos);
      pos += 8;
      list.push_back(loc);
    }
    // A key that occurs twice has its lists joined in file order; keys in
    // ascending order, as encode_binary writes them, go to the end of the
    // map without a search. What the entries show of the layout is noted
    // for check_stored.
    idx.append_pair(std::move(key), list);
  }
  // Bytes after the last key are ignored.
  return idx;
}

}  // namespace qo::storage
