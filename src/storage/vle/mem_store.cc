// MemStore: pages in one in-memory list; ids are list positions, dense from 0.
#include "storage/vle/mem_store.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace qo::vle {

// The id is the old list length. The mark is appended first; if the page's append throws, the mark
// is removed again, so both lists keep one entry per page.
std::uint64_t MemStore::push(std::unique_ptr<Page> page) {
  const std::uint64_t id = pages_.size();
  verified_.push_back(false);
  try {
    pages_.push_back(std::move(page));
  } catch (...) {
    verified_.pop_back();
    throw;
  }
  return id;
}

std::uint64_t MemStore::alloc_page() { return push(std::make_unique<Page>()); }  // value-initialised: zeros

// A count at or above the page count changes nothing. notes_ may be shorter than the page list, so
// it is shrunk only when longer.
void MemStore::truncate(std::uint64_t count) noexcept {
  if (count >= pages_.size()) return;
  const auto n = static_cast<std::size_t>(count);
  pages_.resize(n);
  verified_.resize(n);
  if (notes_.size() > n) notes_.resize(n);
}

std::uint64_t MemStore::append_page(std::span<const std::uint8_t, kPageSize> bytes) {
  // The page starts uninitialised; the copy below fills all of its bytes.
  auto page = std::make_unique_for_overwrite<Page>();
  std::copy(bytes.begin(), bytes.end(), page->begin());
  return push(std::move(page));
}

// A full copy of every page, in id order.
std::vector<Page> MemStore::read_all_pages() const {
  std::vector<Page> out;
  out.reserve(pages_.size());
  for (const auto& page : pages_) out.push_back(*page);
  return out;
}

void MemStore::keep_note(std::uint64_t id, const PageNote& note) {
  const auto i = static_cast<std::size_t>(id);
  // A note for an unverified or out-of-range page is dropped. On first need notes_ grows to the
  // page count, so with 10 pages a note for id 3 leaves ids 0..9 with invalid entries except 3.
  if (i >= pages_.size() || !verified_[i]) return;
  if (notes_.size() <= i) notes_.resize(pages_.size());
  notes_[i] = note;
  notes_[i].valid = true;
}

Status MemStore::write_page(std::uint64_t id, const Page& page) {
  if (id >= pages_.size()) return QoError::page_fault(id);
  *pages_[static_cast<std::size_t>(id)] = page;
  // The stored bytes changed, so the mark and any note no longer describe them.
  forget(static_cast<std::size_t>(id));
  return {};
}

Status MemStore::write_pages_from(std::uint64_t first, std::span<const Page> pages) {
  for (std::size_t i = 0; i < pages.size(); ++i) {
    // first + i cannot wrap before it exceeds the page count, which fits in
    // memory; the comparison is done without forming the sum past the end.
    if (first >= pages_.size() || i >= pages_.size() - first) return QoError::page_fault(first + i);
    *pages_[static_cast<std::size_t>(first + i)] = pages[i];
    forget(static_cast<std::size_t>(first + i));
  }
  return {};
}

Result<Page> MemStore::read_page(std::uint64_t id) const {
  if (id >= pages_.size()) return QoError::page_fault(id);
  // Returns a copy; later writes do not affect it.
  return *pages_[static_cast<std::size_t>(id)];
}

Status MemStore::read_page_into(std::uint64_t id, Page& out) const {
  if (id >= pages_.size()) return QoError::page_fault(id);
  out = *pages_[static_cast<std::size_t>(id)];
  return {};
}

}  // namespace qo::vle
