// MemStore: the page store of in-memory and imported databases. Pages live
// in one list indexed by page id; the page count is the list length and ids
// are dense from 0. Nothing reaches the disk. The list is a deque: growing it
// never moves the pages already stored, so a growing database holds its pages
// once, not twice while a contiguous array is reallocated.
//
// Each page carries a "verified" mark: set by the page cache once the stored
// bytes passed their checksum test (or were written with a checksum it has
// just computed from them), cleared by every write of the page. Only writes
// through this class change stored bytes, so a marked page still holds the
// bytes that were verified and need not be verified again. A verified page
// may also carry an EnvelopeSummary that a reader derived from its bytes; it
// goes away with the mark.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "core/result.h"
#include "storage/vle/page.h"

namespace qo::vle {

// What a reader learned from walking the record envelopes of a stored row
// page without error, kept with the page while its bytes stay unchanged.
struct EnvelopeSummary {
  std::uint64_t max_created = 0;                               // largest created_version
  std::uint64_t min_deleted = UINT64_MAX;                      // smallest non-zero deleted_version
  std::uint64_t next_page = UINT64_MAX;                        // the stored link (all bits set: none)
  std::uint16_t records = 0;                                   // slot count
  bool valid = false;
  // Every record of the page is visible at version s.
  bool all_visible_at(std::uint64_t s) const { return max_created <= s && s < min_deleted; }
};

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
  // The stored page when id is in range and marked verified, else nullptr.
  // The pointer stays valid until the page is written or the store moves.
  const Page* verified_page(std::uint64_t id) const {
    return id < pages_.size() && verified_[static_cast<std::size_t>(id)] ? &pages_[static_cast<std::size_t>(id)]
                                                                         : nullptr;
  }
  // Marks page id (when in range) as holding verified bytes.
  void mark_verified(std::uint64_t id) {
    if (id < pages_.size()) verified_[static_cast<std::size_t>(id)] = true;
  }
  // The summary kept with a verified page, or nullptr.
  const EnvelopeSummary* summary(std::uint64_t id) const {
    const auto i = static_cast<std::size_t>(id);
    return i < summaries_.size() && summaries_[i].valid && verified_[i] ? &summaries_[i] : nullptr;
  }
  // Keeps `summary` with page id when the page is marked verified (it must
  // describe the page's current bytes); otherwise does nothing.
  void keep_summary(std::uint64_t id, const EnvelopeSummary& summary);
  Status read_page_into(std::uint64_t id, Page& out) const;
  std::vector<Page> read_all_pages() const { return {pages_.begin(), pages_.end()}; }
  // Page id's bytes in place (id < page count), for whole-store copies that
  // should not pass through a temporary page.
  const Page& page_at(std::uint64_t id) const { return pages_[static_cast<std::size_t>(id)]; }
  // Appends a page holding a copy of bytes (exactly one page long); returns
  // its id.
  std::uint64_t append_page(std::span<const std::uint8_t, kPageSize> bytes);

 private:
  std::deque<Page> pages_;
  std::vector<bool> verified_;  // one mark per page, see the note above
  // Indexed by page id; grows only when a summary is kept.
  std::vector<EnvelopeSummary> summaries_;
  void forget(std::size_t i) {
    verified_[i] = false;
    if (i < summaries_.size()) summaries_[i].valid = false;
  }
};

}  // namespace qo::vle
