// MemStore: the page store of in-memory and imported databases. Pages live
// in one list indexed by page id; the page count is the list length and ids
// are dense from 0. Nothing reaches the disk. The list is a deque: growing it
// never moves the pages already stored, so a growing database holds its pages
// once, not twice while a contiguous array is reallocated.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "core/result.h"
#include "storage/vle/page.h"

namespace qo::vle {

class MemStore {
 public:
  MemStore() = default;
  MemStore(MemStore&&) noexcept = default;
  MemStore& operator=(MemStore&&) noexcept = default;
  MemStore(const MemStore&) = delete;
  MemStore& operator=(const MemStore&) = delete;

  std::uint64_t page_count() const { return pages_.size(); }

  // Appends a zero-filled page; returns its id (the previous page count).
  std::uint64_t alloc_page();
  // PageFault when id >= page count.
  Status write_page(std::uint64_t id, const Page& page);
  // Copies page by page in order; the first id beyond the end fails with
  // PageFault for that id, and the pages before it stay written.
  Status write_pages_from(std::uint64_t first, std::span<const Page> pages);
  Result<Page> read_page(std::uint64_t id) const;
  Status read_page_into(std::uint64_t id, Page& out) const;
  std::vector<Page> read_all_pages() const { return {pages_.begin(), pages_.end()}; }

 private:
  std::deque<Page> pages_;
};

}  // namespace qo::vle
