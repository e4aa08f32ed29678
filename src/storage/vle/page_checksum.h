// The page checksum: a 32-bit value derived from BLAKE3, stored at bytes
// 24..27 of every page the page cache writes back. Invariant: a stored 0
// means "no checksum" and is always accepted; a computed 0 is stored as 1, so
// a checksummed page never reads as unchecksummed.
#pragma once

#include <cstdint>
#include <span>

#include "core/result.h"
#include "storage/vle/page.h"

namespace qo::vle {

inline constexpr std::size_t kChecksumOffset = 24;

// BLAKE3 of bytes 0..23 followed by bytes 28..4095; the first four digest
// bytes as a little-endian u32; 0 becomes 1.
std::uint32_t page_checksum(const Page& page);
// The folding step of page_checksum: the first four digest bytes as a
// little-endian u32, 0 replaced by 1.
std::uint32_t checksum_from_digest(std::span<const std::uint8_t, 4> digest_prefix);

// The u32 stored at offset 24.
std::uint32_t stored_checksum(const Page& page);
// Computes page_checksum and stores it at offset 24.
void stamp_checksum(Page& page);

// Accepts a page whose stored checksum is 0; otherwise fails with
// Corruption "page {id} checksum mismatch (stored 0x........, computed 0x........)"
// when the stored and computed values differ.
Status verify_page_checksum(std::uint64_t id, const Page& page);

}  // namespace qo::vle
