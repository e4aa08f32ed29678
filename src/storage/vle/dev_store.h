// DevStore: the page store of a workspace directory. Page p lives in chunk
// file root/"chunks"/"chunk_{p >> 14:05}.qod" at byte offset
// (p & 16383) * 4096; a chunk holds at most 16,384 raw pages, no header, and
// is only as long as its highest written page.
//
// Invariants:
//  1. At most one chunk file is held open for writing (the writer); it is
//     replaced only after the new chunk file opened successfully.
//  2. dirty_chunks holds every chunk written (or attempted) since the last
//     successful sync_data; a chunk is added before its write is tried.
//  3. page_count is changed only by alloc_page; writes neither check nor
//     change it, reads refuse ids at or beyond it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/btree_set.h>

#include "core/fs.h"
#include "core/result.h"
#include "storage/btree_stock.h"
#include "storage/vle/page.h"

namespace qo::vle {

inline constexpr std::uint64_t kChunkPageShift = 14;
inline constexpr std::uint64_t kPagesPerChunk = std::uint64_t{1} << kChunkPageShift;  // 16,384

class DevStore {
 public:
  DevStore(DevStore&&) noexcept = default;
  DevStore& operator=(DevStore&&) noexcept = default;
  DevStore(const DevStore&) = delete;
  DevStore& operator=(const DevStore&) = delete;

  // A new workspace store: page count 0; root/"chunks" and any missing
  // ancestors are created (an existing directory is fine).
  static Result<DevStore> create(std::string root);
  // An existing workspace with the manifest's page count; root/"chunks" is
  // created if missing. The count is checked first (check_page_count).
  static Result<DevStore> open(std::string root, std::uint64_t page_count);
  // A page count may run ahead of the chunk files by this many pages: ids
  // handed out and never written (the id of a new tail page whose hand-over
  // failed stays unused) at the end of the count.
  static constexpr std::uint64_t kSparePages = kPagesPerChunk;
  // Corruption "page count {} is more than the chunk files hold ({} pages)"
  // when page_count exceeds, by more than kSparePages, the pages that the
  // regular files named as chunk files hold (each at most kPagesPerChunk,
  // a partial last page counted whole). So no count read from a manifest
  // makes anything allocate for pages that no file holds. Up to kSparePages
  // nothing is looked at.
  static Status check_page_count(const std::string& root, std::uint64_t page_count);

  // root/"chunks"/"chunk_{:05}.qod".
  static std::string chunk_path(std::string_view root, std::uint64_t chunk);
  static std::uint64_t chunk_of(std::uint64_t id) { return id >> kChunkPageShift; }
  static std::uint64_t offset_in_chunk(std::uint64_t id) { return (id & (kPagesPerChunk - 1)) * kPageSize; }

  const std::string& root() const { return root_; }
  std::uint64_t page_count() const { return page_count_; }
  // Returns the next id and counts it; nothing is written.
  std::uint64_t alloc_page() { return page_count_++; }

  Status write_page(std::uint64_t id, const Page& page);
  // One write per chunk-bounded piece of the run first .. first + n - 1.
  Status write_pages_from(std::uint64_t first, std::span<const Page> pages);
  // PageFault for id >= page_count; otherwise a fresh read-only handle.
  Result<Page> read_page(std::uint64_t id) const;
  Status read_page_into(std::uint64_t id, Page& out) const;
  // Pages 0 .. page_count - 1; each chunk file opened once. Test reference
  // (through Backend::read_all_pages); nothing in the library calls it.
  Result<std::vector<Page>> read_all_pages() const;
  // fsyncs every dirty chunk in ascending order, then the "chunks"
  // directory (so newly created chunk files survive a crash) unless every
  // dirty chunk's entry was made durable by an earlier sync of this store,
  // then forgets them. The first failure leaves every chunk dirty.
  Status sync_data();

  // Chunk numbers; an insertion is prepared with ready_btree_insert.
  using ChunkSet = absl::btree_set<std::uint64_t, std::less<std::uint64_t>, storage::StockedAllocator<std::uint64_t>>;
  const ChunkSet& dirty_chunks() const { return dirty_chunks_; }
  std::optional<std::uint64_t> writer_chunk() const {
    return writer_ ? std::optional<std::uint64_t>(writer_chunk_) : std::nullopt;
  }

 private:
  DevStore(std::string root, std::uint64_t page_count) : root_(std::move(root)), page_count_(page_count) {}
  // Makes the writer hold chunk n (opening it read-write, created if
  // missing, never truncated); on failure the previous writer is kept.
  Status writer_for(std::uint64_t n);

  std::string root_;
  std::uint64_t page_count_ = 0;
  std::uint64_t writer_chunk_ = 0;
  std::optional<fs::File> writer_;
  ChunkSet dirty_chunks_;
  // Chunks whose file was fsynced by a sync_data that then fsynced the
  // directory: their directory entries are durable.
  ChunkSet entry_synced_;
};

}  // namespace qo::vle
