// RowChain: appends at the tail, delete marks, the tail hand-over and the
// tail's load at opening (see row_chain.h for the invariants).
#include "storage/row_chain.h"

#include <fmt/format.h>

#include "storage/store_faults.h"
#include "storage/vle/page_checksum.h"

namespace qo::storage {

Result<RowLocator> RowChain::append(PageCache& cache, std::span<const std::uint8_t> record) {
  if (!tail_page && tail_id) {
    // A chain without its in-memory tail copy: take the copy from the cache
    // rather than start a second chain, which would orphan the first.
    QO_ASSIGN(RowPage tail, cache.with_page(*tail_id, [](const RowPageRef& p) -> Result<RowPage> {
      return RowPage::from_page(p.bytes());
    }));
    tail_page = std::move(tail);
  }
  if (!tail_page) {
    QO_TRY(store_fault(StoreStep::PageAlloc));
    QO_ASSIGN(const std::uint64_t id, cache.alloc_page());
    tail_page.emplace(id);
    tail_id = id;
    if (!first_page) first_page = id;
  }

  RowLocator locator = 0;
  auto slot = tail_page->insert(record);
  if (slot.ok()) {
    locator = make_locator(*tail_id, *slot);
  } else if (slot.error().kind() == QoError::Kind::PageFull) {
    QO_TRY(store_fault(StoreStep::PageAlloc));
    QO_ASSIGN(const std::uint64_t next_id, cache.alloc_page());
    // The new tail is built whole before the full one is linked to it, so
    // that a failure (memory included) leaves no link to a page that was
    // never written; the new page id is then left unused (ids are never
    // reused).
    RowPage fresh(next_id);
    QO_ASSIGN(const std::uint16_t k, fresh.insert(record));
    tail_page->set_next_page(next_id);
    Status handed = store_fault(StoreStep::TailHandOver);
    try {
      if (handed.ok()) handed = cache.write(*tail_id, tail_page->bytes());
    } catch (...) {
      tail_page->set_next_page(std::nullopt);
      throw;
    }
    if (!handed.ok()) {
      // The cache refused the full page: it stays the tail, unlinked again.
      tail_page->set_next_page(std::nullopt);
      return std::move(handed).error();
    }
    tail_page = std::move(fresh);
    tail_id = next_id;
    locator = make_locator(next_id, k);
  } else {
    return std::move(slot).error();
  }
  ++row_versions;
  return locator;
}

Status RowChain::mark_deleted(PageCache& cache, RowLocator locator, std::uint64_t version) {
  const std::uint64_t page = locator_page(locator);
  const std::uint16_t slot = locator_slot(locator);
  if (RowPage* tail = held_tail(page)) return tail->patch_envelope_deleted(slot, version);
  return cache.with_page_mut(page, [&](RowPage& p) -> Status { return p.patch_envelope_deleted(slot, version); });
}

Status RowChain::hand_over_tail(PageCache& cache) const {
  if (!tail_id || !tail_page) return ok_status();
  return cache.write(*tail_id, tail_page->bytes());
}

Status RowChain::load_tail(const vle::Backend& store, std::string_view table, std::uint64_t clock) {
  if (!tail_id) return ok_status();
  const std::uint64_t tail = *tail_id;
  QO_ASSIGN(vle::Page page, store.read_page(tail));
  QO_TRY(vle::verify_page_checksum(tail, page));
  QO_ASSIGN(RowPage rp, RowPage::from_page(std::span<const std::uint8_t>(page)));
  if (const auto next = rp.next_page(); next && *next >= store.page_count()) rp.set_next_page(std::nullopt);
  rp.void_after(clock);
  if (rp.next_page().has_value()) {
    return QoError::corruption(fmt::format("table `{}` tail page {} links to another page", table, tail));
  }
  QO_TRY(verify_page_id(tail, page));
  tail_page = std::move(rp);
  return ok_status();
}

}  // namespace qo::storage
