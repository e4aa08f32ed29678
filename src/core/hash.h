// BLAKE3 digests (unkeyed): one-shot and incremental. Digests address blobs
// and yield page checksums.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

namespace qo {

using Digest = std::array<std::uint8_t, 32>;

Digest blake3(std::span<const std::uint8_t> data);

class Blake3Hasher {
 public:
  Blake3Hasher();
  ~Blake3Hasher();
  Blake3Hasher(const Blake3Hasher&) = delete;
  Blake3Hasher& operator=(const Blake3Hasher&) = delete;
  void update(std::span<const std::uint8_t> data);
  Digest finalize() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qo
