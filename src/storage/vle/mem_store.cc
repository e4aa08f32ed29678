// MemStore: pages in one in-memory list; ids are list positions, dense from 0.
#include "storage/vle/mem_store.h"

#include <algorithm>

namespace qo::vle {

std::uint64_t MemStore::alloc_page() {
  std::uint64_t id = pages_.size();
  // The mark first: a page is never stored without its mark.
  verified_.push_back(false);
  try {
    pages_.emplace_back();
  } catch (...) {
    verified_.pop_back();
    throw;
  }
  pages_.back().fill(0);
  return id;
}

void MemStore::truncate(std::uint64_t count) noexcept {
  if (count >= pages_.size()) return;
  const auto n = static_cast<std::size_t>(count);
  pages_.resize(n);
  verified_.resize(n);
  if (notes_.size() > n) notes_.resize(n);
}

std::uint64_t MemStore::append_page(std::span<const std::uint8_t, kPageSize> bytes) {
  std::uint64_t id = pages_.size();
  Page& page = pages_.emplace_back();
  std::copy(bytes.begin(), bytes.end(), page.begin());
  verified_.push_back(false);
  return id;
}

void MemStore::keep_note(std::uint64_t id, const PageNote& note) {
  const auto i = static_cast<std::size_t>(id);
  if (i >= pages_.size() || !verified_[i]) return;
  if (notes_.size() <= i) notes_.resize(pages_.size());
  notes_[i] = note;
  notes_[i].valid = true;
}

Status MemStore::write_page(std::uint64_t id, const Page& page) {
  if (id >= pages_.size()) return QoError::page_fault(id);
  pages_[static_cast<std::size_t>(id)] = page;
  forget(static_cast<std::size_t>(id));
  return {};
}

Status MemStore::write_pages_from(std::uint64_t first, std::span<const Page> pages) {
  for (std::size_t i = 0; i < pages.size(); ++i) {
    // first + i cannot wrap before it exceeds the page count, which fits in
    // memory; the comparison is done without forming the sum past the end.
    if (first >= pages_.size() || i >= pages_.size() - first) return QoError::page_fault(first + i);
    pages_[static_cast<std::size_t>(first + i)] = pages[i];
    forget(static_cast<std::size_t>(first + i));
  }
  return {};
}

Result<Page> MemStore::read_page(std::uint64_t id) const {
  if (id >= pages_.size()) return QoError::page_fault(id);
  return pages_[static_cast<std::size_t>(id)];
}

Status MemStore::read_page_into(std::uint64_t id, Page& out) const {
  if (id >= pages_.size()) return QoError::page_fault(id);
  out = pages_[static_cast<std::size_t>(id)];
  return {};
}

}  // namespace qo::vle
