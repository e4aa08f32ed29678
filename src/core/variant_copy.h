// copy_variant: copy construction of a std::variant that leaves nothing
// half-built behind when the copy of its alternative throws.
//
// With g++ 12, libstdc++ copies a variant whose alternatives it counts as
// never valueless (each small and trivially copyable, or a std::string,
// std::vector or smart pointer) in the new object's own storage; when the
// alternative's copy throws (std::bad_alloc for a long text), it destroys
// that storage before its index is set, dispatching on an invalid index
// through a wild pointer. Value and json::Value are such variants. Building
// the copy with the in-place constructor of the source's alternative avoids
// that path: a constructor that throws leaves no object to destroy, so the
// exception unwinds like any other.
#pragma once

#include <cstddef>
#include <utility>
#include <variant>

namespace qo {

// A copy of `src`, which must hold an alternative (not be valueless).
template <class V, std::size_t I = 0>
V copy_variant(const V& src) {
  if constexpr (I + 1 < std::variant_size_v<V>) {
    if (src.index() != I) return copy_variant<V, I + 1>(src);
  }
  return V(std::in_place_index<I>, *std::get_if<I>(&src));
}

}  // namespace qo
