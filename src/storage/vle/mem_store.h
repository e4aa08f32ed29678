// MemStore: the page store of in-memory and imported databases. Pages live
// in one list indexed by page id; the page count is the list length and ids
// are dense from 0. Nothing reaches the disk. Growing the list never moves
// the pages already stored, so a growing database holds its pages once, not
// twice while a contiguous array is reallocated.
//
// Each page carries a "verified" mark: set by the page cache once the stored
// bytes passed their checksum test (or were written with a checksum it has
// just computed from them), cleared by every write of the page. Only writes
// through this class change stored bytes, so a marked page still holds the
// bytes that were verified and need not be verified again. A verified page
// may also carry a PageNote that a reader derived from its bytes; it goes
// away with the mark.
//
// The page list is a vector of pages owned one by one: growing it moves
// pointers, never pages, and moving the store moves the vector (it cannot
// fail, as the store's noexcept moves require; a std::deque allocates even
// to be moved). An append changes both lists or neither.
#pragma once

#include <cstdint>
#include <memory>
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
  // Removes the pages from id `count` on (pages appended by a statement
  // that is being undone); nothing when there are no more.
  void truncate(std::uint64_t count) noexcept;
  // PageFault when id >= page count.
  Status write_page(std::uint64_t id, const Page& page);
  // Copies page by page in order; the first id beyond the end fails with
  // PageFault for that id, and the pages before it stay written.
  Status write_pages_from(std::uint64_t first, std::span<const Page> pages);
  Result<Page> read_page(std::uint64_t id) const;
  // The stored page when id is in range and marked verified, else nullptr.
  // The pointer stays valid until the page is written or the store moves.
  const Page* verified_page(std::uint64_t id) const {
    return id < pages_.size() && verified_[static_cast<std::size_t>(id)] ? pages_[static_cast<std::size_t>(id)].get()
                                                                         : nullptr;
  }
  // Marks page id (when in range) as holding verified bytes.
  void mark_verified(std::uint64_t id) {
    if (id < pages_.size()) verified_[static_cast<std::size_t>(id)] = true;
  }
  // The note kept with a verified page, or nullptr.
  const PageNote* note(std::uint64_t id) const {
    const auto i = static_cast<std::size_t>(id);
    return i < notes_.size() && notes_[i].valid && verified_[i] ? &notes_[i] : nullptr;
  }
  // Keeps `note` with page id when the page is marked verified (it must
  // describe the page's current bytes); otherwise does nothing.
  void keep_note(std::uint64_t id, const PageNote& note);
  Status read_page_into(std::uint64_t id, Page& out) const;
  // Test reference (through Backend::read_all_pages).
  std::vector<Page> read_all_pages() const;
  // Page id's bytes in place (id < page count), for whole-store copies that
  // should not pass through a temporary page.
  const Page& page_at(std::uint64_t id) const { return *pages_[static_cast<std::size_t>(id)]; }
  // Appends a page holding a copy of bytes (exactly one page long); returns
  // its id.
  std::uint64_t append_page(std::span<const std::uint8_t, kPageSize> bytes);

 private:
  // Appends `page` with its mark cleared; both lists or neither.
  std::uint64_t push(std::unique_ptr<Page> page);

  std::vector<std::unique_ptr<Page>> pages_;
  std::vector<bool> verified_;  // one mark per page, see the note above
  // Indexed by page id; grows only when a note is kept.
  std::vector<PageNote> notes_;
  void forget(std::size_t i) {
    verified_[i] = false;
    if (i < notes_.size()) notes_[i].valid = false;
  }
};

}  // namespace qo::vle
