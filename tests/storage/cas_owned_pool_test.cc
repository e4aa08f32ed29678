// Blob store holding an imported pool: entries refer into the store's own
// copy, survive the caller's buffer and a move of the store, and take part
// in deduplication like any other entry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/cas_store.h"

namespace qo::storage {
namespace {

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes entry(const CasStore& s, std::uint64_t i) {
  const auto b = s.get(i);
  return b ? Bytes(b->begin(), b->end()) : Bytes{};
}

TEST(CasOwnedPool, EntriesReadTheStoresCopyAndDeduplicate) {
  Bytes caller = bytes_of("alphabetagamma");
  CasStore s = CasStore::new_memory();
  const std::span<const std::uint8_t> pool = s.own_pool(caller);
  ASSERT_EQ(pool.size(), caller.size());
  EXPECT_NE(pool.data(), caller.data());
  const std::span<const std::uint8_t> alpha = pool.subspan(0, 5);
  const std::span<const std::uint8_t> beta = pool.subspan(5, 4);
  EXPECT_EQ(s.put_pooled(alpha, blake3(alpha)).value(), 0u);
  EXPECT_EQ(s.put_pooled(beta, blake3(beta)).value(), 1u);
  // Same digest again, from the pool or through put: the first entry.
  EXPECT_EQ(s.put_pooled(alpha, blake3(alpha)).value(), 0u);
  EXPECT_EQ(s.put(bytes_of("beta")).value(), 1u);
  EXPECT_EQ(s.put(bytes_of("gamma")).value(), 2u);
  EXPECT_EQ(s.size(), 3u);

  // The caller's buffer changes and the store moves: entries are unchanged.
  std::fill(caller.begin(), caller.end(), std::uint8_t{'#'});
  CasStore moved = std::move(s);
  EXPECT_EQ(entry(moved, 0), bytes_of("alpha"));
  EXPECT_EQ(entry(moved, 1), bytes_of("beta"));
  EXPECT_EQ(entry(moved, 2), bytes_of("gamma"));
  EXPECT_EQ(moved.digest(0), blake3(bytes_of("alpha")));
  const PackedPool packed = moved.pack();
  EXPECT_EQ(packed.pool, bytes_of("alphabetagamma"));
  EXPECT_EQ(packed.directory, (CasDirectory{{0, 5}, {5, 4}, {9, 5}}));
}

TEST(CasOwnedPool, EmptyPoolHoldsEmptyBlob) {
  CasStore s = CasStore::new_memory();
  const std::span<const std::uint8_t> pool = s.own_pool({});
  EXPECT_TRUE(pool.empty());
  const std::span<const std::uint8_t> empty = pool.subspan(0, 0);
  EXPECT_EQ(s.put_pooled(empty, blake3(empty)).value(), 0u);
  EXPECT_TRUE(s.get(0)->empty());
  EXPECT_EQ(s.put(Bytes{}).value(), 0u);
}

}  // namespace
}  // namespace qo::storage
