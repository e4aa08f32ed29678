// StockedAllocator: the allocator of the B-trees that indexes and stores
// keep, so that an insertion that has begun always ends whole when memory
// runs out.
//
// An Abseil B-tree (the version this project builds with) splits a full root
// by installing a new, empty root before it allocates the root's new
// sibling; when that allocation throws, the tree keeps a root without keys,
// and destroying the tree then frees that root but not the nodes below it.
// With this allocator a node allocation that finds no memory takes a spare
// block from a small stock instead, so the insertion finishes. Before each
// insertion the owner calls ready_btree_insert(size of the tree), which tops
// the stock up to a block for every node one insertion can add (one per
// level of the tree, and a new root): that is the one allocation that may
// throw, and it comes before anything changed.
//
// The stock belongs to the thread (a tree is used by one thread at a time)
// and is freed when the thread ends. The first use on a thread registers
// that release, which allocates a few bytes; the C interface makes that use
// before a call allocates anything (ffi::ready_thread). Its blocks are plain operator new
// blocks of kBlock bytes, larger than any node of the trees that use it;
// a tree frees a node the usual way, whichever block it came from.
#pragma once

#include <bit>
#include <cstddef>
#include <new>

namespace qo::storage {

namespace btree_stock {

inline constexpr std::size_t kBlock = 512;

// A spare block, or nullptr when the stock is empty.
void* take() noexcept;
// Tops the stock up to `blocks` spare blocks; throws std::bad_alloc (with
// every block it got kept) when memory runs out.
void fill(std::size_t blocks);
std::size_t count() noexcept;

}  // namespace btree_stock

// Makes sure an insertion into a B-tree of `size` elements that uses
// StockedAllocator can end whole. Cheap when the stock is full.
inline void ready_btree_insert(std::size_t size) {
  // Levels: nodes hold at least three children, so log3(size) + 2 bound the
  // height; one more for a new root. bit_width * 2 / 3 is above log3.
  const std::size_t needed = static_cast<std::size_t>(std::bit_width(size)) * 2 / 3 + 4;
  if (btree_stock::count() < needed) btree_stock::fill(needed);
}

template <class T>
class StockedAllocator {
 public:
  using value_type = T;
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

  StockedAllocator() noexcept = default;
  template <class U>
  StockedAllocator(const StockedAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    try {
      return static_cast<T*>(::operator new(bytes));
    } catch (const std::bad_alloc&) {
      if (bytes > btree_stock::kBlock) throw;
      void* spare = btree_stock::take();
      if (spare == nullptr) throw;
      return static_cast<T*>(spare);
    }
  }
  void deallocate(T* p, std::size_t) noexcept { ::operator delete(p); }

  template <class U>
  friend bool operator==(const StockedAllocator&, const StockedAllocator<U>&) noexcept {
    return true;
  }
};

}  // namespace qo::storage
