// BLAKE3: known digests, and the incremental hasher agreeing with the
// one-shot hash however the input is split.
#include "core/hash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qo {
namespace {

// Renders a digest as lowercase hex, two characters per byte with the high nibble first, so the
// byte 0xAF becomes "af" and a digest of n bytes becomes 2n characters.
std::string hex(const Digest& d) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (std::uint8_t b : d) {
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

// Views the string's characters as unsigned bytes without copying; the span borrows the string's
// storage and must not outlive it.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Blake3, KnownDigests) {
  // The one-shot hash of empty input and a fresh hasher finalized with no update must give the
  // same digest.
  EXPECT_EQ(hex(blake3({})), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(hex(blake3(bytes_of("abc"))),
            "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
  Blake3Hasher h;
  EXPECT_EQ(hex(h.finalize()), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

TEST(Blake3, IncrementalEqualsOneShotForAnySplit) {
  // Lengths around the 64-byte block and 1024-byte chunk boundaries, and a
  // multi-chunk input that reaches the tree-merging code.
  std::vector<std::uint8_t> data(10000);
  // The pattern i % 251 repeats every 251 bytes, a period that divides neither 64 nor 1024, so
  // neighbouring blocks and chunks hold different bytes.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i % 251);
  for (std::size_t len : {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65},
                          std::size_t{1023}, std::size_t{1024}, std::size_t{1025},
                          std::size_t{2048}, std::size_t{10000}}) {
    std::span<const std::uint8_t> in(data.data(), len);
    const Digest whole = blake3(in);
    // Split 0 and split len each make one update empty; for len 1 the splits 0, 0, 0, 0, 0, 1
    // repeat, which is harmless.
    for (std::size_t split : {std::size_t{0}, std::size_t{1}, len / 3, len / 2, len - 1, len}) {
      Blake3Hasher h;
      h.update(in.subspan(0, split));
      h.update(in.subspan(split));
      EXPECT_EQ(h.finalize(), whole) << "len " << len << " split " << split;
    }
    Blake3Hasher bytewise;
    // One byte per update moves the hasher's buffering across every block and chunk boundary one
    // step at a time.
    for (std::size_t i = 0; i < len; ++i) bytewise.update(in.subspan(i, 1));
    EXPECT_EQ(bytewise.finalize(), whole) << "len " << len << " byte by byte";
  }
}

TEST(Blake3, FinalizeLeavesTheHasherUsable) {
  Blake3Hasher h;
  h.update(bytes_of("ab"));
  // Finalizing does not consume the state: a second call gives the same digest, and a later update
  // continues from "ab", so the result equals the one-shot hash of "abc".
  const Digest first = h.finalize();
  EXPECT_EQ(h.finalize(), first);
  h.update(bytes_of("c"));
  EXPECT_EQ(h.finalize(), blake3(bytes_of("abc")));
}

}  // namespace
}  // namespace qo
