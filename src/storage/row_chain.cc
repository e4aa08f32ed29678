// RowChain: appends at the tail, delete marks, the tail hand-over and the
// tail's load at opening (see row_chain.h for the invariants).
#include "storage/row_chain.h"

#include <fmt/format.h>

#include "storage/store_faults.h"
#include "storage/vle/page_checksum.h"

namespace qo::storage {

void RowChain::cut_back(ChainPosition& mark) noexcept {
  if (mark.displaced) {
    // The tail the mark knew, which an append filled and linked onward.
    tail_page = std::move(mark.displaced);
    mark.displaced.reset();
  } else if (!mark.had_tail_copy) {
    // No copy at the mark (no chain, or a tail read through the cache):
    // the cache's page was never changed by an append.
    tail_page.reset();
  }
  if (tail_page && mark.tail_known) tail_page->cut_back(mark.tail_slots, mark.tail_free);
  first_page = mark.first_page;
  tail_id = mark.tail_id;
  row_versions = mark.row_versions;
}

Result<RowLocator> RowChain::append(PageCache& cache, std::span<const std::uint8_t> record, ChainPosition* mark,
                                    std::optional<RowPage>* displaced) {
  if (!tail_page && tail_id) {
    // A chain without its in-memory tail copy: take the copy from the cache
    // rather than start a second chain, which would orphan the first.
    QO_ASSIGN(RowPage tail, cache.with_page(*tail_id, [](const RowPageRef& p) -> Result<RowPage> {
      return RowPage::from_page(p.bytes());
    }));
    if (mark != nullptr && !mark->tail_known && mark->tail_id == tail_id) {
      mark->tail_slots = tail.slot_count();
      mark->tail_free = tail.free_space_ptr();
      mark->tail_known = true;
    }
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
    // The new page is built before the full one is linked to it, so that
    // nothing thrown on the way leaves the tail linked to a page never
    // written.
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
    if (mark != nullptr) {
      if (!mark->displaced && mark->tail_id == tail_id) mark->displaced = std::move(tail_page);
    } else if (displaced != nullptr) {
      *displaced = std::move(tail_page);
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

void RowChain::take_back_append(RowLocator locator, std::optional<RowPage>& displaced,
                                std::uint64_t pages_before) noexcept {
  --row_versions;
  const std::uint64_t page = locator_page(locator);
  if (displaced) {
    // The append filled the tail and moved on: the full page is the tail
    // again, its link to the new page gone.
    tail_page = std::move(displaced);
    displaced.reset();
    tail_id = tail_page->page_id();
    tail_page->cut_back(tail_page->slot_count(), tail_page->free_space_ptr());
    return;
  }
  if (page >= pages_before && first_page == page) {
    // The append started the chain.
    first_page.reset();
    tail_id.reset();
    tail_page.reset();
    return;
  }
  // The record was the tail's last: it lies at the free-space pointer.
  if (RowPage* tail = held_tail(page)) {
    const std::uint16_t slot = locator_slot(locator);
    const auto at = tail->slot(slot);
    if (at.ok() && slot + 1 == tail->slot_count()) {
      tail->cut_back(slot, static_cast<std::uint16_t>(at->first + at->second));
    }
  }
}

bool RowChain::unmark_deleted(PageCache& cache, RowLocator locator) noexcept {
  const std::uint64_t page = locator_page(locator);
  const std::uint16_t slot = locator_slot(locator);
  if (RowPage* tail = held_tail(page)) return tail->patch_envelope_deleted(slot, 0).ok();
  if (cache.never_changed(page)) return true;  // the statement failed before it marked the row
  if (cache.change_resident(page, [&](vle::Page& p) { return patch_envelope_deleted_in(p, slot, 0).ok(); })) {
    return true;
  }
  try {
    return mark_deleted(cache, locator, 0).ok();
  } catch (...) {
    return false;
  }
}

Status RowChain::hand_over_tail(PageCache& cache) const {
  if (!tail_id || !tail_page) return ok_status();
  return cache.write(*tail_id, tail_page->bytes());
}

Result<std::uint16_t> RowChain::records_on(PageCache& cache, std::uint64_t page) const {
  if (const RowPage* tail = held_tail(page)) return tail->slot_count();
  return cache.with_page_read_through(page, [](const RowPageRef& p) -> Result<std::uint16_t> { return p.slot_count(); });
}

void RowChain::begin_checked_walk() const {
  awaited_->check.emplace(awaited_->loaded->chains()[awaited_->self]);
  awaited_->pages.clear();
}

Status RowChain::checked_walk_page(PageCache& cache, std::uint64_t at, std::optional<std::uint64_t> next) const {
  AwaitedCheck& w = *awaited_;
  w.pages.push_back(at);
  const LoadedChains& loaded = *w.loaded;
  if (at != loaded.chains()[w.self].tail_id) {
    // The page was just read: resident, or the tail copy.
    QO_ASSIGN(const std::uint16_t records, records_on(cache, at));
    const ChainCheck::Owner owner = [&](std::uint64_t page) { return loaded.end_owner(w.self, page); };
    if (std::optional<std::string> refusal = w.check->step(at, records, next.value_or(kNoNextPage), owner)) {
      return QoError::corruption(std::move(*refusal));
    }
    return ok_status();
  }
  // The loaded tail: pages past it were linked by this handle.
  if (std::optional<std::string> refusal = w.check->finish()) return QoError::corruption(std::move(*refusal));
  if (loaded_pages_) loaded_pages_->complete(w.pages);
  awaited_.reset();
  return ok_status();
}

Status RowChain::load_tail(const vle::Backend& store, std::string_view table, std::uint64_t clock) {
  if (!tail_id) return ok_status();
  const std::uint64_t tail = *tail_id;
  QO_ASSIGN(vle::Page page, store.read_page(tail));
  QO_TRY(vle::verify_page_checksum(tail, page));
  QO_ASSIGN(RowPage rp, RowPage::from_page(std::span<const std::uint8_t>(page)));
  // A page in another page's place is named as such, whatever its link.
  QO_TRY(verify_page_id(tail, page));
  if (const auto next = rp.next_page(); next && *next >= store.page_count()) rp.set_next_page(std::nullopt);
  rp.void_after(clock);
  if (rp.next_page().has_value()) {
    return QoError::corruption(fmt::format("table `{}` tail page {} links to another page", table, tail));
  }
  tail_page = std::move(rp);
  return ok_status();
}

}  // namespace qo::storage
