// The unit every page store keeps: one 4096-byte page, addressed by a dense
// 64-bit id from 0. A page store knows nothing of what a page holds.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace qo::vle {

inline constexpr std::size_t kPageSize = 4096;

// One page's bytes. A std::vector<Page> is contiguous, so a run of pages is
// also one byte buffer of count * kPageSize bytes.
using Page = std::array<std::uint8_t, kPageSize>;

// A few words that a reader derived from a page's bytes, kept beside the page
// while those bytes stay unchanged. Stores and the page cache keep and drop
// notes but never look inside them (storage/row_chain.h writes and reads
// them).
struct PageNote {
  std::array<std::uint64_t, 4> words{};
  bool valid = false;
};

}  // namespace qo::vle
