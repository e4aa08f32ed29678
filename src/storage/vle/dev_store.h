// DevStore: the page store of a workspace directory. Page p lives in chunk
// file root/"chunks"/"chunk_{p >> 14:05}.qod" at byte offset
// (p & 16383) * 4096; a chunk holds at most 16,384 raw pages, no header, and
// is only as long as its highest written page.
//
// The store reaches its files only through the "chunks" folder it opened
// when it was made (never through a link): whatever later replaces that
// name, its pages are read from and written to that folder.
//
// Invariants:
//  1. At most one chunk file is held open for writing (the writer); it is
//     replaced only after the new chunk file opened successfully.
//  2. dirty_chunks holds every chunk written (or attempted) since the last
//     successful sync_data; a chunk is added before its write is tried.
//  3. page_count is changed only by alloc_page and truncate; writes neither
//     check nor change it, reads refuse ids at or beyond it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/btree_set.h>

#include <algorithm>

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

  // A new workspace store: page count 0; "chunks" is made inside root when
  // missing (an existing directory is fine) and opened. A symbolic link
  // there, or anything else that is not a directory, is refused with
  // fs::not_directory.
  static Result<DevStore> create(const fs::Dir& root);
  // An existing workspace with the manifest's page count; "chunks" made and
  // opened as by create. The count is checked first (check_page_count).
  static Result<DevStore> open(const fs::Dir& root, std::uint64_t page_count);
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
  static Status check_page_count(const fs::Dir& chunks, std::uint64_t page_count);

  // "chunk_{:05}.qod", the chunk's name inside "chunks".
  static std::string chunk_name(std::uint64_t chunk);
  // root/"chunks"/chunk_name(chunk): the chunk file's path text.
  static std::string chunk_path(std::string_view root, std::uint64_t chunk);
  static std::uint64_t chunk_of(std::uint64_t id) { return id >> kChunkPageShift; }
  static std::uint64_t offset_in_chunk(std::uint64_t id) { return (id & (kPagesPerChunk - 1)) * kPageSize; }

  // The "chunks" folder the store opened.
  const fs::Dir& chunks() const { return chunks_; }
  std::uint64_t page_count() const { return page_count_; }
  // Returns the next id and counts it; nothing is written.
  std::uint64_t alloc_page() { return page_count_++; }
  // Counts no page from id `count` on (the ids a statement that is undone
  // allocated); what was written there stays in the chunk files, unread,
  // until those ids are handed out again.
  void truncate(std::uint64_t count) noexcept { page_count_ = std::min(page_count_, count); }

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
  DevStore(fs::Dir chunks, std::uint64_t page_count) : chunks_(std::move(chunks)), page_count_(page_count) {}
  // Makes the writer hold chunk n (opening it read-write, created if
  // missing, never truncated); on failure the previous writer is kept.
  Status writer_for(std::uint64_t n);

  fs::Dir chunks_;
  std::uint64_t page_count_ = 0;
  std::uint64_t writer_chunk_ = 0;
  std::optional<fs::File> writer_;
  ChunkSet dirty_chunks_;
  // Chunks whose file was fsynced by a sync_data that then fsynced the
  // directory: their directory entries are durable.
  ChunkSet entry_synced_;
};

}  // namespace qo::vle
