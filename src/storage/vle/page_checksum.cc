#include "storage/vle/page_checksum.h"

#include <blake3.h>
#include <fmt/format.h>

#include <array>
#include <cstring>

#include "core/types.h"

// The page checksum hashes 4092 bytes: three whole 1 KiB BLAKE3 chunks and
// a final chunk of 1020 bytes. Through the public incremental API that
// length costs about three times a 4096-byte hash, because the hasher can
// only batch the first two chunks for SIMD. So the checksum builds the same
// BLAKE3 tree itself from the primitives of the very C implementation we
// link (the chunk batch and the single compression): the first 15 blocks of
// all four chunks in one SIMD batch, each chunk's final block alone, then
// the two parent nodes and the root. The digest is bit-for-bit BLAKE3's (the tests compare
// it with the public one-shot hash of the same bytes).
extern "C" {
void blake3_compress_in_place(std::uint32_t cv[8], const std::uint8_t block[BLAKE3_BLOCK_LEN],
                              std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags);
void blake3_hash_many(const std::uint8_t* const* inputs, std::size_t num_inputs, std::size_t blocks,
                      const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                      std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end, std::uint8_t* out);
}

namespace qo::vle {

namespace {

constexpr std::uint8_t kChunkStart = 1 << 0;
constexpr std::uint8_t kChunkEnd = 1 << 1;
constexpr std::uint8_t kParent = 1 << 2;
constexpr std::uint8_t kRoot = 1 << 3;
constexpr std::uint32_t kIv[8] = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au,
                                  0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u};
constexpr std::size_t kChunk = BLAKE3_CHUNK_LEN;  // 1024
constexpr std::size_t kBlock = BLAKE3_BLOCK_LEN;  // 64
constexpr std::size_t kCovered = kPageSize - 4;   // 4092
constexpr std::size_t kLastChunk = kCovered - 3 * kChunk;  // 1020

void store_cv(std::uint8_t* out, const std::uint32_t cv[8]) {
  for (int i = 0; i < 8; ++i) le::store_u32(out + 4 * i, cv[i]);
}

void load_cv(std::uint32_t cv[8], const std::uint8_t* in) {
  for (int i = 0; i < 8; ++i) cv[i] = le::load_u32(in + 4 * i);
}

}  // namespace

std::uint32_t page_checksum(const Page& page) {
  static_assert(kChunk == 1024 && kBlock == 64 && kLastChunk == 1020);
  // Covered byte k is page byte k for k < 24 and page byte k + 4 after, so
  // only chunk 0 straddles the skipped field; chunks 1 to 3 are read in
  // place.
  std::array<std::uint8_t, kChunk> chunk0;
  std::memcpy(chunk0.data(), page.data(), kChecksumOffset);
  std::memcpy(chunk0.data() + kChecksumOffset, page.data() + kChecksumOffset + 4, kChunk - kChecksumOffset);
  const std::uint8_t* chunk_at[4] = {chunk0.data(), page.data() + kChunk + 4, page.data() + 2 * kChunk + 4,
                                     page.data() + 3 * kChunk + 4};

  // The first 15 blocks of all four chunks in one SIMD batch (chunk i gets
  // counter i); the batch ends without the chunk-end flag, so its outputs
  // are the chaining values to continue from.
  std::array<std::uint8_t, 4 * 32> batch;
  blake3_hash_many(chunk_at, 4, 15, kIv, 0, true, 0, kChunkStart, 0, batch.data());

  // Each chunk's final block: a whole block for chunks 0 to 2, the last 60
  // bytes (zero-padded) for chunk 3.
  std::array<std::uint8_t, 4 * 32> cvs;
  std::array<std::uint8_t, kBlock> tail{};
  std::memcpy(tail.data(), chunk_at[3] + 15 * kBlock, kLastChunk - 15 * kBlock);
  std::uint32_t cv[8];
  for (int c = 0; c < 4; ++c) {
    load_cv(cv, batch.data() + 32 * c);
    if (c < 3) {
      blake3_compress_in_place(cv, chunk_at[c] + 15 * kBlock, kBlock, static_cast<std::uint64_t>(c), kChunkEnd);
    } else {
      blake3_compress_in_place(cv, tail.data(), static_cast<std::uint8_t>(kLastChunk - 15 * kBlock), 3, kChunkEnd);
    }
    store_cv(cvs.data() + 32 * c, cv);
  }

  // parent(c0, c1) and parent(c2, c3), then the root over both.
  std::array<std::uint8_t, kBlock> root_block;
  for (int half = 0; half < 2; ++half) {
    std::memcpy(cv, kIv, sizeof cv);
    blake3_compress_in_place(cv, cvs.data() + 64 * half, kBlock, 0, kParent);
    store_cv(root_block.data() + 32 * half, cv);
  }
  std::memcpy(cv, kIv, sizeof cv);
  blake3_compress_in_place(cv, root_block.data(), kBlock, 0, kParent | kRoot);
  // The digest's first four bytes are the first root word, little-endian.
  return cv[0] == 0 ? 1 : cv[0];
}

std::uint32_t checksum_from_digest(std::span<const std::uint8_t, 4> d) {
  const std::uint32_t v = le::load_u32(d.data());
  return v == 0 ? 1 : v;
}

std::uint32_t stored_checksum(const Page& page) {
  return le::load_u32(page.data() + kChecksumOffset);
}

void stamp_checksum(Page& page) {
  le::store_u32(page.data() + kChecksumOffset, page_checksum(page));
}

Status verify_page_checksum(std::uint64_t id, const Page& page) {
  std::uint32_t stored = stored_checksum(page);
  if (stored == 0) return {};
  std::uint32_t computed = page_checksum(page);
  if (stored != computed) {
    return QoError::corruption(
        fmt::format("page {} checksum mismatch (stored {:#010x}, computed {:#010x})", id, stored, computed));
  }
  return {};
}

}  // namespace qo::vle
