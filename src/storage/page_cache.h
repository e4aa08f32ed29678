// PageCache: the write-back cache of whole 4096-byte pages in front of a
// database's page store (vle::Backend, owned here). Every page read or
// written by the engine passes through it; it also hands out page ids.
//
// Design notes:
//  1. Entry states: absent -> clean (loaded; checksum and own id verified)
//     or dirty (handed in by write); clean -> dirty by write or a successful
//     with_page_mut; dirty -> clean only by a successful flush; any -> absent
//     only by eviction. A dirty page is written to the store only at eviction
//     and at flush, with its checksum stored at offset 24 first.
//  2. LRU: every stamp (tick + 1 -> last_used) moves the entry to the tail of
//     an intrusive list, so the head is always the entry with the smallest
//     last_used. Hits and evictions are O(1): one hash lookup and a relink.
//  3. Room: evict_if_needed runs before a page is added and brings the count
//     below capacity; a dirty victim whose write-back fails stays cached and
//     dirty, and the page that needed room is not added.
//  4. Failures leave the cache as it was: a failed load caches nothing, a
//     failed with_page_mut closure leaves the cached page untouched, a failed
//     flush leaves every dirty entry dirty (checksums already stored stay).
//  5. Verified once: on a memory store a page whose stored bytes passed the
//     checksum and id tests (or were written back here with a checksum just
//     computed from them) is marked verified in the store until its next
//     write; a later load of it copies it without verifying again. Pages of
//     file stores are verified on every load. A page is only ever written
//     under the id it was built for (RowPage's constructor is the one writer
//     of the id field), so a written-back page needs no id test.
//  6. truncate_pages is the one way out of the cache besides eviction; it
//     never writes back.
//  7. One operation at a time: the cache is handed to one operation at a
//     time; a second operation entering while one runs (a visitor calling
//     back into the cache, say) is an internal fault, never silent.
//  8. Memory runs out only before anything changes: every operation makes
//     the room it needs (a free slot with its page buffer, room in the
//     index, in the dirty lists) before it changes an entry, so a
//     std::bad_alloc leaves every entry, list and page buffer as it was
//     (room made by evicting may have evicted). Slots are never lost:
//     free_slots_ always has capacity for every slot.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>


#include "core/fault.h"
#include "core/result.h"
#include "storage/flat_hash.h"
#include "storage/row_page.h"
#include "storage/vle/backend.h"
#include "storage/vle/page.h"
#include "storage/vle/page_checksum.h"

namespace qo::storage {

class PageCache {
 public:
  // The capacity every database is built with (16 MiB of page data).
  static constexpr std::size_t kDatabaseCapacity = 4096;

  // An empty cache over backend; a capacity of 0 becomes 1.
  PageCache(vle::Backend backend, std::size_t capacity);
  // A moved-from cache is left empty (no entries, no store).
  PageCache(PageCache&& o) noexcept;
  PageCache& operator=(PageCache&& o) noexcept;
  PageCache(const PageCache&) = delete;
  PageCache& operator=(const PageCache&) = delete;

  // A new page id: ReadOnly on an image; on memory a zero page is appended
  // to the store; on a workspace the page count grows by one and nothing is
  // written. The page is not cached: hand it in with write().
  Result<std::uint64_t> alloc_page();

  // Makes page id resident: read from the store, checksum verified, then
  // the page's own id (verify_page_id: a row page that names another id is
  // refused), room made, entered clean. A resident page is left alone (no
  // stamp).
  Status ensure_loaded(std::uint64_t id);

  // Runs visitor(const RowPageRef&) over the resident page and returns its
  // result (a Status or Result<T>). InvalidPageType when the type byte is
  // not the row-page type.
  template <class F>
  auto with_page(std::uint64_t id, F&& visitor) -> std::invoke_result_t<F, const RowPageRef&>;

  // As with_page, except that a page the cache holds no newer bytes of (not
  // resident, or resident and clean) whose stored bytes a memory store holds
  // verified is visited in place there: it is neither copied nor entered
  // into the cache, so a walk over more pages than the cache holds costs no
  // copies and leaves the cached working set alone.
  template <class F>
  auto with_page_read_through(std::uint64_t id, F&& visitor) -> std::invoke_result_t<F, const RowPageRef&>;

  // The note (vle::PageNote) that describes page id's current bytes: kept
  // with the cache entry (dropped when the entry's page changes), or with the
  // page in a memory store when the cache holds no newer bytes; else
  // nullptr.
  const vle::PageNote* stored_note(std::uint64_t id) const {
    // A page without newer bytes in the cache is described by the store's
    // note; a dirty one only by its entry's.
    if (!has_dirty_entry(id)) return backend_.note(id);
    return dirty_entry_note(id);
  }
  // Keeps `note`, derived from page id's current bytes, with the entry when
  // resident and with the stored page when that holds the same bytes.
  void keep_note(std::uint64_t id, const vle::PageNote& note);

  // A hint that page id will be read soon: when its bytes are in memory
  // (resident, or verified in a memory store) they are requested into the
  // CPU caches. Changes nothing; allowed inside a visitor.
  void prefetch(std::uint64_t id) const;

  // Runs closure(RowPage&) on a checked copy of the resident page; on
  // success the copy replaces the cached page and the entry becomes dirty,
  // on failure the cached page stays exactly as it was.
  template <class F>
  auto with_page_mut(std::uint64_t id, F&& closure) -> std::invoke_result_t<F, RowPage&>;

  // True when no change of page id was ever made through this cache (every
  // change first makes room for the id in the dirty map): a change to take
  // back was then never made.
  bool never_changed(std::uint64_t id) const noexcept { return id / 64 >= dirty_ids_.size(); }

  // Runs change(vle::Page&) -> bool on resident page id in place: no load,
  // no copy, no stamp; the entry becomes dirty when it returns true. False
  // when the page is not resident or never_changed(id) (recording a change
  // would then allocate). For taking back a change made through
  // with_page_mut without allocating.
  template <class F>
  bool change_resident(std::uint64_t id, F&& change) {
    const auto it = index_.find(id);
    if (it == index_.end() || never_changed(id)) return false;
    if (!std::forward<F>(change)(*slots_[it->second].page)) return false;
    mark_dirty(it->second);
    return true;
  }

  // Hands a whole page to the cache as page id; it becomes dirty and most
  // recently used. Its checksum field is taken unchanged. If room cannot be
  // made, the error is returned and the page is not cached (the caller's
  // bytes are only read, so the caller still has them).
  Status write(std::uint64_t id, std::span<const std::uint8_t> page);
  Status write(std::uint64_t id, const vle::Page& page) { return write(id, std::span<const std::uint8_t>(page)); }

  // Which dirty pages a flush writes, and how (the default: all of them,
  // ascending, stopping at the first failing run).
  struct FlushScope {
    // Each run is tried and the first error returned (the flush that puts a
    // failed statement's pages back mends every page it can).
    bool every_run = false;
    // Only the pages from this id on; the others stay dirty.
    std::uint64_t from = 0;
    // This page, when dirty, is written alone after every other one.
    std::optional<std::uint64_t> last;
  };
  // Writes back every dirty page of the scope: checksums stored, ascending
  // ids, one store call per run of consecutive ids, no fsync. Nothing on an
  // image. A failure leaves every page of the scope dirty and records the
  // first id of the run that failed (failed_from) until the next flush.
  Status flush(const FlushScope& scope);
  Status flush() { return flush(FlushScope{}); }
  // The first page id of the run whose write failed in the last flush: the
  // run a short write may have left torn. Runs before it were written whole.
  std::optional<std::uint64_t> failed_from() const { return failed_from_; }

  // Drops every entry of a page from id `count` on without writing it back,
  // then cuts the store to `count` pages (undoing the pages a statement
  // allocated: a memory store drops them, a workspace store counts them no
  // more and its chunk files keep what was written, as they keep a page id
  // handed out and never used). Nothing when the store holds no more pages,
  // an image's included. Allocates nothing and cannot fail.
  void truncate_pages(std::uint64_t count) noexcept;

  // Evicts least recently used entries until fewer than capacity remain.
  Status evict_if_needed();

  vle::Backend& backend() { return backend_; }
  const vle::Backend& backend() const { return backend_; }

  // Observers (no stamp, no load).
  std::size_t capacity() const { return capacity_; }
  std::size_t size() const { return index_.size(); }
  std::uint64_t tick() const { return tick_; }
  bool is_resident(std::uint64_t id) const { return index_.contains(id); }
  bool is_dirty(std::uint64_t id) const;
  // The cached bytes of a resident page, or nullptr.
  const vle::Page* peek(std::uint64_t id) const;
  // last_used of a resident page, or 0.
  std::uint64_t last_used(std::uint64_t id) const;
  std::size_t dirty_count() const;

 private:
  static constexpr std::uint32_t kNil = UINT32_MAX;

  struct Slot {
    vle::Page* page = nullptr;  // fixed for the life of the slot, in pages_
    std::uint64_t id = 0;
    std::uint64_t last_used = 0;
    std::uint32_t prev = kNil;  // towards the least recently used
    std::uint32_t next = kNil;  // towards the most recently used
    bool dirty = false;
    bool listed = false;  // present in dirty_slots_
    vle::PageNote note;  // of *page; valid only until it changes
  };

  // Marks the cache busy for one operation (design note 7).
  class Busy {
   public:
    explicit Busy(PageCache& c);
    ~Busy() { c_.busy_ = false; }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

   private:
    PageCache& c_;
  };

  Result<std::uint32_t> load(std::uint64_t id);
  // Drops page id's entry, dirty or not, without writing it back.
  void discard(std::uint64_t id);
  Status make_room();
  // A slot for a new entry of the index: taken from the free ones, or made
  // with its page buffer. Allocates all it needs before it changes
  // anything, the room for the entry in the index included; nothing can
  // fail after it.
  std::uint32_t take_slot();
  // Room for page id to become dirty: its bit in dirty_ids_ and a place in
  // dirty_slots_; mark_dirty then cannot fail.
  void room_for_dirty(std::uint64_t id);
  void stamp(std::uint32_t s);
  void link_tail(std::uint32_t s);
  void unlink(std::uint32_t s);
  void mark_dirty(std::uint32_t s);
  void release_run_buf();
  // Writes the slots' pages (checksums stored), one store call per run of
  // consecutive ids in the order given (the last one alone when
  // last_alone); the first error, after trying every run when every_run is
  // set.
  Status write_runs(const std::vector<std::uint32_t>& dirty, bool every_run, bool last_alone);
  void set_dirty_id(std::uint64_t id, bool dirty);
  const vle::PageNote* dirty_entry_note(std::uint64_t id) const;
  // Whether page id has a dirty entry: one bit test, no hash lookup.
  bool has_dirty_entry(std::uint64_t id) const {
    const std::uint64_t word = id / 64;
    return word < dirty_ids_.size() && ((dirty_ids_[static_cast<std::size_t>(word)] >> (id % 64)) & 1) != 0;
  }

  static constexpr std::size_t kKeptRunPages = 64;
  static constexpr std::size_t kMaxBlockPages = 64;

  vle::Backend backend_;
  FlatHashMap<std::uint64_t, std::uint32_t> index_;
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> free_slots_;
  // Slots that may hold a dirty entry (each at most once, see Slot::listed).
  std::vector<std::uint32_t> dirty_slots_;
  // One bit per page id, set exactly while the page has a dirty entry.
  std::vector<std::uint64_t> dirty_ids_;
  std::uint32_t lru_head_ = kNil;  // least recently used: next victim
  std::uint32_t lru_tail_ = kNil;  // most recently used
  std::size_t capacity_;
  std::uint64_t tick_ = 0;
  // Page buffers of the slots, allocated in blocks that grow with the
  // cache (1, 1, 2, 4, ... up to 64 pages), so that neighbouring slots keep
  // their pages next to each other and a small cache stays small.
  // Each page is followed by one cache line of padding: with a stride of
  // exactly 4096 bytes every page header would fall into the same CPU cache
  // sets and evict the others.
  struct PaddedPage {
    vle::Page page;
    std::uint8_t pad[64];
  };
  std::vector<std::unique_ptr<PaddedPage[]>> page_blocks_;
  std::size_t block_size_ = 0;  // pages in the last block
  std::size_t block_used_ = 0;  // of which taken by slots
  std::unique_ptr<vle::Page> spare_;  // load buffer: read and verified here first
  std::vector<vle::Page> run_buf_;    // one flush run, pages in id order
  std::optional<std::uint64_t> failed_from_;
  bool busy_ = false;
};

template <class F>
auto PageCache::with_page(std::uint64_t id, F&& visitor) -> std::invoke_result_t<F, const RowPageRef&> {
  using R = std::invoke_result_t<F, const RowPageRef&>;
  Busy busy(*this);
  auto s = load(id);
  if (!s.ok()) return R(std::move(s).error());
  stamp(*s);
  const vle::Page& page = *slots_[*s].page;
  auto view = RowPageRef::create(std::span<const std::uint8_t>(page));
  if (!view.ok()) return R(std::move(view).error());
  return std::forward<F>(visitor)(std::as_const(*view));
}

template <class F>
auto PageCache::with_page_read_through(std::uint64_t id, F&& visitor) -> std::invoke_result_t<F, const RowPageRef&> {
  using R = std::invoke_result_t<F, const RowPageRef&>;
  // A clean entry holds the stored bytes, so only a dirty one must be
  // served from the cache.
  if (!has_dirty_entry(id)) {
    if (const vle::Page* stored = backend_.verified_page(id)) {
      Busy busy(*this);
      auto view = RowPageRef::create(std::span<const std::uint8_t>(*stored));
      if (!view.ok()) return R(std::move(view).error());
      return std::forward<F>(visitor)(std::as_const(*view));
    }
  }
  return with_page(id, std::forward<F>(visitor));
}

template <class F>
auto PageCache::with_page_mut(std::uint64_t id, F&& closure) -> std::invoke_result_t<F, RowPage&> {
  using R = std::invoke_result_t<F, RowPage&>;
  Busy busy(*this);
  auto s = load(id);
  if (!s.ok()) return R(std::move(s).error());
  stamp(*s);
  room_for_dirty(id);
  auto copy = RowPage::from_page(std::span<const std::uint8_t>(*slots_[*s].page));
  if (!copy.ok()) return R(std::move(copy).error());
  R r = std::forward<F>(closure)(*copy);
  if (r.ok()) {
    std::span<const std::uint8_t> bytes = copy->bytes();
    QO_CHECK(bytes.size() == vle::kPageSize);
    std::copy(bytes.begin(), bytes.end(), slots_[*s].page->begin());
    mark_dirty(*s);
  }
  return r;
}

}  // namespace qo::storage
