// PageCache: loads, LRU eviction with write-back, run-wise flush (see the
// design notes in the header).
#include "storage/page_cache.h"

#include <algorithm>
#include <utility>

namespace qo::storage {

namespace {

// Capacity for one more element, grown geometrically, so that the next
// push_back cannot allocate.
template <class V>
void room_for_one_more(V& v) {
  if (v.size() == v.capacity()) v.reserve(std::max<std::size_t>(8, 2 * v.capacity()));
}

}  // namespace

PageCache::Busy::Busy(PageCache& c) : c_(c) {
  if (c.busy_) throw Fault("page cache entered by a second operation while one is running");
  c.busy_ = true;
}

PageCache::PageCache(vle::Backend backend, std::size_t capacity)
    : backend_(std::move(backend)), capacity_(std::max<std::size_t>(capacity, 1)) {}

PageCache::PageCache(PageCache&& o) noexcept
    : backend_(std::move(o.backend_)),
      index_(std::exchange(o.index_, {})),
      slots_(std::exchange(o.slots_, {})),
      free_slots_(std::exchange(o.free_slots_, {})),
      dirty_slots_(std::exchange(o.dirty_slots_, {})),
      dirty_ids_(std::exchange(o.dirty_ids_, {})),
      lru_head_(std::exchange(o.lru_head_, kNil)),
      lru_tail_(std::exchange(o.lru_tail_, kNil)),
      capacity_(o.capacity_),
      tick_(o.tick_),
      page_blocks_(std::exchange(o.page_blocks_, {})),
      block_size_(std::exchange(o.block_size_, 0)),
      block_used_(std::exchange(o.block_used_, 0)),
      spare_(std::move(o.spare_)),
      run_buf_(std::exchange(o.run_buf_, {})),
      busy_(o.busy_) {}

PageCache& PageCache::operator=(PageCache&& o) noexcept {
  if (this != &o) {
    backend_ = std::move(o.backend_);
    index_ = std::exchange(o.index_, {});
    slots_ = std::exchange(o.slots_, {});
    free_slots_ = std::exchange(o.free_slots_, {});
    dirty_slots_ = std::exchange(o.dirty_slots_, {});
    dirty_ids_ = std::exchange(o.dirty_ids_, {});
    lru_head_ = std::exchange(o.lru_head_, kNil);
    lru_tail_ = std::exchange(o.lru_tail_, kNil);
    capacity_ = o.capacity_;
    tick_ = o.tick_;
    page_blocks_ = std::exchange(o.page_blocks_, {});
    block_size_ = std::exchange(o.block_size_, 0);
    block_used_ = std::exchange(o.block_used_, 0);
    spare_ = std::move(o.spare_);
    run_buf_ = std::exchange(o.run_buf_, {});
    busy_ = o.busy_;
  }
  return *this;
}

Result<std::uint64_t> PageCache::alloc_page() {
  Busy busy(*this);
  return backend_.alloc_page();
}

Status PageCache::ensure_loaded(std::uint64_t id) {
  Busy busy(*this);
  QO_TRY(load(id));
  return {};
}

Status PageCache::evict_if_needed() {
  Busy busy(*this);
  return make_room();
}

void PageCache::discard(std::uint64_t id) {
  auto it = index_.find(id);
  if (it == index_.end()) return;
  const std::uint32_t s = it->second;
  index_.erase(it);
  set_dirty_id(id, false);
  slots_[s].dirty = false;
  slots_[s].note.valid = false;
  unlink(s);
  free_slots_.push_back(s);
}

void PageCache::truncate_pages(std::uint64_t count) noexcept {
  const std::uint64_t pages = backend_.page_count();
  if (count >= pages) return;
  // Only ids below the store's count can be cached: one lookup per page cut.
  for (std::uint64_t id = count; id < pages; ++id) discard(id);
  backend_.truncate_pages(count);
}

Result<std::uint32_t> PageCache::load(std::uint64_t id) {
  if (auto it = index_.find(id); it != index_.end()) return it->second;
  std::uint32_t s;
  if (const vle::Page* stored = backend_.verified_page(id)) {
    // Already verified (design note 5): neither the read nor the check can
    // fail, so room is made first and the page is copied once, straight in.
    QO_TRY(make_room());
    s = take_slot();
    *slots_[s].page = *stored;
  } else {
    if (!spare_) spare_ = std::make_unique<vle::Page>();
    QO_TRY(backend_.read_page_into(id, *spare_));
    QO_TRY(vle::verify_page_checksum(id, *spare_));
    QO_TRY(verify_page_id(id, *spare_));
    backend_.mark_verified(id);
    QO_TRY(make_room());
    s = take_slot();
    *slots_[s].page = *spare_;
  }
  Slot& slot = slots_[s];
  slot.id = id;
  slot.dirty = false;
  slot.note.valid = false;
  index_.emplace(id, s);
  ++tick_;
  slot.last_used = tick_;
  link_tail(s);
  return s;
}

Status PageCache::make_room() {
  while (index_.size() >= capacity_) {
    std::uint32_t v = lru_head_;
    QO_CHECK(v != kNil);
    Slot& victim = slots_[v];
    if (victim.dirty) {
      vle::stamp_checksum(*victim.page);
      QO_TRY(backend_.write_page(victim.id, *victim.page));
      backend_.mark_verified(victim.id);
      victim.dirty = false;
      set_dirty_id(victim.id, false);
    }
    // The store now holds the victim's bytes (a write-back changes only the
    // checksum field), so the note still describes them.
    if (victim.note.valid) backend_.keep_note(victim.id, victim.note);
    index_.erase(victim.id);
    unlink(v);
    free_slots_.push_back(v);
  }
  return {};
}

std::uint32_t PageCache::take_slot() {
  index_.reserve(index_.size() + 1);
  if (!free_slots_.empty()) {
    std::uint32_t s = free_slots_.back();
    free_slots_.pop_back();
    return s;
  }
  QO_CHECK(slots_.size() < kNil);
  // Every allocation first (design note 8): the lists' room, then the page
  // buffer; only then the new slot. The free list and the dirty list hold
  // every slot, so that freeing one (eviction, truncate_pages) or marking
  // one dirty again (change_resident) never allocates.
  room_for_one_more(slots_);
  if (free_slots_.capacity() < slots_.size() + 1) free_slots_.reserve(slots_.capacity());
  if (dirty_slots_.capacity() < slots_.size() + 1) dirty_slots_.reserve(slots_.capacity());
  if (block_used_ == block_size_) {
    const std::size_t size = std::clamp<std::size_t>(slots_.size(), 1, kMaxBlockPages);
    room_for_one_more(page_blocks_);
    page_blocks_.push_back(std::make_unique_for_overwrite<PaddedPage[]>(size));
    block_size_ = size;
    block_used_ = 0;
  }
  slots_.emplace_back();
  slots_.back().page = &page_blocks_.back()[block_used_++].page;
  return static_cast<std::uint32_t>(slots_.size() - 1);
}

void PageCache::room_for_dirty(std::uint64_t id) {
  const std::uint64_t word = id / 64;
  if (word >= dirty_ids_.size()) dirty_ids_.resize(static_cast<std::size_t>(word) + 1, 0);
  room_for_one_more(dirty_slots_);
}

void PageCache::link_tail(std::uint32_t s) {
  Slot& slot = slots_[s];
  slot.prev = lru_tail_;
  slot.next = kNil;
  if (lru_tail_ != kNil) slots_[lru_tail_].next = s;
  else lru_head_ = s;
  lru_tail_ = s;
}

void PageCache::unlink(std::uint32_t s) {
  Slot& slot = slots_[s];
  if (slot.prev != kNil) slots_[slot.prev].next = slot.next;
  else lru_head_ = slot.next;
  if (slot.next != kNil) slots_[slot.next].prev = slot.prev;
  else lru_tail_ = slot.prev;
  slot.prev = slot.next = kNil;
}

void PageCache::stamp(std::uint32_t s) {
  ++tick_;
  slots_[s].last_used = tick_;
  if (lru_tail_ != s) {
    unlink(s);
    link_tail(s);
  }
}

// After room_for_dirty(slot's id): allocates nothing.
void PageCache::mark_dirty(std::uint32_t s) {
  Slot& slot = slots_[s];
  slot.dirty = true;
  slot.note.valid = false;
  set_dirty_id(slot.id, true);
  if (!slot.listed) {
    slot.listed = true;
    dirty_slots_.push_back(s);
  }
}

Status PageCache::write(std::uint64_t id, std::span<const std::uint8_t> page) {
  QO_CHECK(page.size() == vle::kPageSize);
  Busy busy(*this);
  room_for_dirty(id);
  std::uint32_t s;
  if (auto it = index_.find(id); it != index_.end()) {
    s = it->second;
  } else {
    QO_TRY(make_room());
    s = take_slot();
    Slot& slot = slots_[s];
    slot.id = id;
    index_.emplace(id, s);
    link_tail(s);
  }
  std::copy(page.begin(), page.end(), slots_[s].page->begin());
  stamp(s);
  mark_dirty(s);
  return {};
}

Status PageCache::flush(const FlushScope& scope) {
  Busy busy(*this);
  failed_from_.reset();
  if (backend_.is_read_only()) return {};
  std::vector<std::uint32_t> dirty;
  dirty.reserve(dirty_slots_.size());
  for (std::uint32_t s : dirty_slots_) {
    if (slots_[s].dirty && slots_[s].id >= scope.from) dirty.push_back(s);
  }
  if (!dirty.empty()) {
    std::sort(dirty.begin(), dirty.end(),
              [&](std::uint32_t a, std::uint32_t b) { return slots_[a].id < slots_[b].id; });
    for (std::uint32_t s : dirty) vle::stamp_checksum(*slots_[s].page);
    // The page to write last goes to the end, as a run of its own.
    if (scope.last) {
      const auto it = std::find_if(dirty.begin(), dirty.end(),
                                   [&](std::uint32_t s) { return slots_[s].id == *scope.last; });
      if (it != dirty.end()) std::rotate(it, it + 1, dirty.end());
    }
    const bool last_alone = scope.last && slots_[dirty.back()].id == *scope.last;
    Status st = write_runs(dirty, scope.every_run, last_alone);
    if (!st.ok()) return st;
    for (std::uint32_t s : dirty) {
      slots_[s].dirty = false;
      set_dirty_id(slots_[s].id, false);
    }
  }
  // The list keeps the slots still dirty (those below the scope).
  std::size_t kept = 0;
  for (std::uint32_t s : dirty_slots_) {
    if (slots_[s].dirty) {
      dirty_slots_[kept++] = s;
    } else {
      slots_[s].listed = false;
    }
  }
  dirty_slots_.resize(kept);
  return {};
}

Status PageCache::write_runs(const std::vector<std::uint32_t>& dirty, bool every_run, bool last_alone) {
  // Maximal runs of consecutive ids, each written with one store call.
  Status failed;
  const std::size_t joinable = last_alone ? dirty.size() - 1 : dirty.size();
  std::size_t i = 0;
  while (i < dirty.size()) {
    std::size_t j = i + 1;
    while (j < joinable && slots_[dirty[j]].id == slots_[dirty[j - 1]].id + 1) ++j;
    run_buf_.resize(j - i);
    for (std::size_t k = i; k < j; ++k) run_buf_[k - i] = *slots_[dirty[k]].page;
    Status st = backend_.write_pages_from(slots_[dirty[i]].id, run_buf_);
    if (!st.ok()) {
      if (!failed_from_) failed_from_ = slots_[dirty[i]].id;
      if (failed.ok()) failed = std::move(st);
      if (!every_run) break;
    } else {
      for (std::size_t k = i; k < j; ++k) backend_.mark_verified(slots_[dirty[k]].id);
    }
    i = j;
  }
  release_run_buf();
  return failed;
}

void PageCache::release_run_buf() {
  // Keep a small buffer for the common flush of a few pages; give back the
  // memory of a large one.
  if (run_buf_.capacity() > kKeptRunPages) run_buf_ = std::vector<vle::Page>();
  else run_buf_.clear();
}

void PageCache::set_dirty_id(std::uint64_t id, bool dirty) {
  const std::uint64_t word = id / 64;
  if (word >= dirty_ids_.size()) {
    QO_CHECK(!dirty);  // room_for_dirty came first
    return;
  }
  const std::uint64_t bit = std::uint64_t{1} << (id % 64);
  if (dirty) dirty_ids_[static_cast<std::size_t>(word)] |= bit;
  else dirty_ids_[static_cast<std::size_t>(word)] &= ~bit;
}

const vle::PageNote* PageCache::dirty_entry_note(std::uint64_t id) const {
  if (auto it = index_.find(id); it != index_.end()) {
    const Slot& slot = slots_[it->second];
    if (slot.note.valid) return &slot.note;
    if (slot.dirty) return nullptr;
  }
  return backend_.note(id);
}

void PageCache::keep_note(std::uint64_t id, const vle::PageNote& note) {
  if (auto it = index_.find(id); it != index_.end()) {
    Slot& slot = slots_[it->second];
    slot.note = note;
    slot.note.valid = true;
    if (slot.dirty) return;
  }
  backend_.keep_note(id, note);
}

void PageCache::prefetch(std::uint64_t id) const {
  const vle::Page* page = nullptr;
  if (!has_dirty_entry(id)) {
    page = backend_.verified_page(id);
  } else if (auto it = index_.find(id); it != index_.end()) {
    page = slots_[it->second].page;
  }
  if (page == nullptr) return;
  // The header and slot array open the page and records fill it from its
  // end, so a reader in slot order starts at both ends; the hardware
  // prefetcher follows from there.
  for (std::size_t at = 0; at < 256; at += 64) __builtin_prefetch(page->data() + at);
  for (std::size_t at = vle::kPageSize - 256; at < vle::kPageSize; at += 64) __builtin_prefetch(page->data() + at);
}

bool PageCache::is_dirty(std::uint64_t id) const {
  auto it = index_.find(id);
  return it != index_.end() && slots_[it->second].dirty;
}

const vle::Page* PageCache::peek(std::uint64_t id) const {
  auto it = index_.find(id);
  return it == index_.end() ? nullptr : slots_[it->second].page;
}

std::uint64_t PageCache::last_used(std::uint64_t id) const {
  auto it = index_.find(id);
  return it == index_.end() ? 0 : slots_[it->second].last_used;
}

std::size_t PageCache::dirty_count() const {
  std::size_t n = 0;
  for (std::uint32_t s : dirty_slots_) n += slots_[s].dirty ? 1 : 0;
  return n;
}

}  // namespace qo::storage
