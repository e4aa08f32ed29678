// FlatHashSet and FlatHashMap: Abseil's flat hash containers whose growth
// is safe when memory runs out.
//
// An Abseil Swiss table (the version this project builds with) takes its new
// capacity before it allocates the bigger array; when that allocation throws,
// the table is left unfit to use or to destroy (its destructor walks and
// frees arrays of the wrong size, or a static array it never allocated).
// These wrappers never let a table grow itself: before an insertion that
// could make it grow, a bigger table is built aside and the elements are
// moved into it. When building it throws, the bigger table holds no memory
// and is dropped without its destructor, and the table in use is untouched:
// every insertion either happens or throws with nothing changed.
//
// Invariant: after every insertion the capacity is above 16 and at least
// size * 32 / 25. A Swiss table allocates only when its growth room is used
// up; at that load it then drops its tombstones in place instead, so it
// never allocates by itself (erase, clear and lookups never allocate).
//
// Only the operations that add one element (insert, emplace, try_emplace,
// operator[]) and reserve are offered as ways to add; the ones that could
// add many at once are removed, and so is copying.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <new>
#include <utility>

namespace qo::storage {

template <class Table>
class GrowsAside : public Table {
 public:
  using Table::Table;
  GrowsAside() = default;
  GrowsAside(const GrowsAside&) = delete;
  GrowsAside& operator=(const GrowsAside&) = delete;
  GrowsAside(GrowsAside&&) noexcept = default;
  GrowsAside& operator=(GrowsAside&&) noexcept = default;

  template <class V>
  auto insert(V&& v) {
    room_for(1);
    return Table::insert(std::forward<V>(v));
  }
  auto insert(const typename Table::value_type& v) {
    room_for(1);
    return Table::insert(v);
  }
  auto insert(typename Table::value_type&& v) {
    room_for(1);
    return Table::insert(std::move(v));
  }
  template <class... A>
  auto emplace(A&&... a) {
    room_for(1);
    return Table::emplace(std::forward<A>(a)...);
  }
  template <class K, class... A>
  auto try_emplace(K&& k, A&&... a) {
    room_for(1);
    return Table::try_emplace(std::forward<K>(k), std::forward<A>(a)...);
  }
  template <class K>
  auto& operator[](K&& k) {
    room_for(1);
    return Table::operator[](std::forward<K>(k));
  }
  // Room for n elements in all.
  void reserve(std::size_t n) {
    if (!has_room(this->capacity(), n)) grow_aside(n);
  }

  template <class... A>
  void insert(A&&...) = delete;  // several elements, or a hint
  template <class... A>
  void emplace_hint(A&&...) = delete;
  template <class... A>
  void merge(A&&...) = delete;
  void rehash(std::size_t) = delete;

 private:
  static bool has_room(std::size_t capacity, std::size_t n) { return capacity > 16 && n * 32 <= capacity * 25; }

  void room_for(std::size_t more) {
    if (!has_room(this->capacity(), this->size() + more)) grow_aside(this->size() + more);
  }

  // Moves the elements into a table with room for twice n (at least 16).
  void grow_aside(std::size_t n) {
    alignas(Table) unsigned char storage[sizeof(Table)];
    Table* bigger = ::new (storage) Table(0, this->hash_function(), this->key_eq(), this->get_allocator());
    // A table whose reserve threw owns no memory: `storage` is simply left
    // (running its destructor would free an array it never had).
    bigger->reserve(std::max<std::size_t>(2 * n, 16));
    for (auto it = this->begin(); it != this->end();) {
      auto next = std::next(it);
      bigger->insert(this->extract(it));  // room reserved: no allocation
      it = next;
    }
    static_cast<Table&>(*this) = std::move(*bigger);
    bigger->~Table();
  }
};

template <class K, class Hash = typename absl::flat_hash_set<K>::hasher,
          class Eq = typename absl::flat_hash_set<K, Hash>::key_equal>
using FlatHashSet = GrowsAside<absl::flat_hash_set<K, Hash, Eq>>;

template <class K, class V, class Hash = typename absl::flat_hash_map<K, V>::hasher,
          class Eq = typename absl::flat_hash_map<K, V, Hash>::key_equal>
using FlatHashMap = GrowsAside<absl::flat_hash_map<K, V, Hash, Eq>>;

}  // namespace qo::storage
