// HeadReader: the first bytes of stored pages, for a walk that needs only
// pages' heads and meets many of them (the open's walk over every table's
// page chain), without reading or copying whole pages.
//
// A memory store's heads are read in place. A file's (a workspace's chunk
// files, an opened image's private copy) are read through a read-only
// mapping of one window of kWindowBytes of the file at a time: touching a
// page's first bytes through a mapping costs a share of one page fault (the
// kernel maps a page's neighbours with it), where a read of them costs a
// system call each. Only the window is mapped, so the pages touched never
// add more than a window to the process's resident memory, and the file's
// own reads and writes are not disturbed.
//
// The mapping is read only where the file holds bytes: the window is cut at
// the file's size as found when the file was opened, and head bytes past it
// read as zeros (a chunk file is as long as its highest written page; a page
// id handed out and never written reads as zeros). The files read are ones
// no writer of the library shortens (chunk files are never truncated; an
// image's copy is private), and a walk runs while the open holds the
// workspace, so the size found stays the size.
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
  // The mapped window: a multiple of every system page size in use.
  static constexpr std::uint64_t kWindowBytes = std::uint64_t{1} << 20;

  explicit HeadReader(const Backend& store) : store_(store) {}
  HeadReader(const HeadReader&) = delete;
  HeadReader& operator=(const HeadReader&) = delete;

  // The first kHeadBytes of page `id` as stored; the span lives until the
  // next call. PageFault for id >= the store's page count; a file that
  // cannot be opened or mapped is Io.
  Result<std::span<const std::uint8_t, kHeadBytes>> head(std::uint64_t id);
  // Whether the end of its file cut the head last given (zeros past it): the
  // page is not stored whole, and a read of it fails.
  bool cut() const { return cut_off_; }

 private:
  // The head at byte `offset` of the file whose number is `file` (a chunk
  // number; 0 for an image), which open() -> Result<const fs::File*> gives
  // when it is not the one being read.
  template <class Open>
  Result<std::span<const std::uint8_t, kHeadBytes>> from_file(std::uint64_t file, std::uint64_t offset, Open&& open);

  const Backend& store_;
  std::optional<std::uint64_t> file_number_;  // the file read, by number
  const fs::File* file_ = nullptr;            // that file: chunk_file_, or an image's copy
  fs::File chunk_file_;
  std::uint64_t file_size_ = 0;
  fs::Mapping window_;                       // empty past the file's end
  std::optional<std::uint64_t> window_at_;  // the window's offset in the file
  std::array<std::uint8_t, kHeadBytes> cut_{};  // a head that the file's end cuts, zero-filled
  bool cut_off_ = false;
};

}  // namespace qo::vle
