// HeadReader: the first bytes of stored pages, for walks that need only
// pages' heads (a page chain's links), without reading, copying or hashing
// whole pages. A memory store's heads are read in place; a file's (a
// workspace's chunk files, an opened image's private copy) by one
// positioned read each, through the file kept open while the walk stays in
// it. Head bytes past the end of a chunk file read as zeros, as a page whose
// id was handed out and never written does.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "core/fs.h"
#include "core/result.h"
#include "storage/vle/backend.h"

namespace qo::vle {

class HeadReader {
 public:
  // Bytes 0 .. kHeadBytes - 1 of a page.
  static constexpr std::size_t kHeadBytes = 32;

  explicit HeadReader(const Backend& store) : store_(store) {}
  HeadReader(const HeadReader&) = delete;
  HeadReader& operator=(const HeadReader&) = delete;

  // The first kHeadBytes of page `id` as stored; the span lives until the
  // next call. PageFault for id >= the store's page count; a file that
  // cannot be opened or read is Io.
  Result<std::span<const std::uint8_t, kHeadBytes>> head(std::uint64_t id);
  // Whether the end of its file cut the head last given (zeros past it): the
  // page is not stored whole, and a read of it fails.
  bool cut() const { return cut_; }

 private:
  // The head at byte `offset` of `file`.
  Result<std::span<const std::uint8_t, kHeadBytes>> from_file(const fs::File& file, std::uint64_t offset);

  const Backend& store_;
  std::optional<std::uint64_t> chunk_;  // the chunk file held open
  fs::File chunk_file_;
  std::array<std::uint8_t, kHeadBytes> buf_{};
  bool cut_ = false;
};

}  // namespace qo::vle
