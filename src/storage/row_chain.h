// RowChain: one table's chain of row pages, from first_page through each
// page's next-page link to tail_id, and the table's in-memory copy of its
// last page. With row_page.h it is the only code that knows where records
// sit: every append, walk, read by locator and delete mark of the engine goes
// through it.
//
//   append          stores an encoded record at the tail (a new page when it
//                   is full) and gives the record's locator
//   walk            every record of the chain with its page id and slot
//   walk_envelopes  every record's 24-byte envelope only, skipping pages whose
//                   kept summary the caller accepts
//   with_record_at  the record at a locator
//   records_on      how many records a page of the chain holds
//   mark_deleted    writes a deleting version into a record's envelope
//   hand_over_tail  gives the cache a copy of the tail page (flush)
//   load_tail       reads the tail page straight from the store (opening),
//                   without what an interrupted statement left in it
//   holds_page      whether a page lies on the chain (for locators read from
//                   storage unchecked), learnt from the chain as loaded
//
// Invariants:
//  1. The tail: when tail_page is present it is the current content of page
//     tail_id, newer than any copy in the cache. held_tail(id) is the one test
//     of "is this the tail page held in memory": readers, appends and marks
//     use that copy and never the cache's for that page. Every database
//     whose catalog was loaded from a store holds it, an image database too
//     (its copy is never written back).
//  2. Cycle guard: a walk visits at most page_count + 1 pages (the store's
//     count); visiting one more fails with Corruption "page chain longer than
//     total page count (cycle?)", so a damaged link can never loop. A chain
//     that a load left unchecked (a workspace's, await_check) is held to the
//     rules of storage/chain_pages.h by its first walk, which refuses a
//     broken chain before its caller returns a row or changes anything.
//  3. Pages are only appended: a full tail page is handed to the cache once,
//     linked to its successor, and never touched again by appends. If the
//     cache refuses it, it stays the tail with an empty link, so the chain
//     stays walkable and no stored record is lost.
//  4. row_versions counts the records ever appended; it never decreases.
//  5. A walk reads each page once, in chain order; pages other than the tail
//     go through PageCache::with_page_read_through, the next one prefetched.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/result.h"
#include "core/types.h"
#include "storage/chain_pages.h"
#include "storage/page_cache.h"
#include "storage/row_page.h"
#include "storage/vle/backend.h"
#include "storage/vle/page.h"

namespace qo::storage {

// What a walk over a stored page's envelopes learned, kept with the page
// (as its vle::PageNote) while the page's bytes stay unchanged.
struct EnvelopeSummary {
  std::uint64_t max_created = 0;           // largest created_version
  std::uint64_t min_deleted = UINT64_MAX;  // smallest non-zero deleted_version
  std::uint64_t next_page = kNoNextPage;   // the stored link
  std::uint16_t records = 0;               // slot count

  void add(const RecordEnvelope& env) {
    if (env.created_version > max_created) max_created = env.created_version;
    if (env.deleted_version != 0 && env.deleted_version < min_deleted) min_deleted = env.deleted_version;
    ++records;
  }
  // Every record of the page is visible at version s.
  bool all_visible_at(std::uint64_t s) const { return max_created <= s && s < min_deleted; }
  std::optional<std::uint64_t> next() const {
    return next_page == kNoNextPage ? std::nullopt : std::optional<std::uint64_t>(next_page);
  }

  vle::PageNote to_note() const {
    vle::PageNote n;
    n.words = {max_created, min_deleted, next_page, records};
    n.valid = true;
    return n;
  }
  static EnvelopeSummary from_note(const vle::PageNote& n) {
    return EnvelopeSummary{n.words[0], n.words[1], n.words[2], static_cast<std::uint16_t>(n.words[3])};
  }
};

// ---- page scans ---------------------------------------------------------------
//
// `Page` is RowPage (the in-memory tail) or RowPageRef (a cached page); both
// give record(i) with the page's bounds checks.

// Hands visitor(slot, record bytes) -> Status each record in slot order,
// stopping at the first error; returns the page's next_page link.
template <class Page, class Visitor>
Result<std::optional<std::uint64_t>> scan(const Page& page, Visitor&& visitor) {
  const std::uint16_t n = page.slot_count();
  const std::span<const std::uint8_t> bytes = page.bytes();
  for (std::uint16_t i = 0; i < n; ++i) {
    // Records lie one after another downwards from the end of the page; the
    // one a few slots ahead is requested while this one is read.
    constexpr std::uint16_t kAhead = 4;
    if (i + kAhead < n) prefetch_record(bytes, static_cast<std::uint16_t>(i + kAhead));
    auto rec = page.record(i);
    if (!rec.ok()) return std::move(rec).error();
    Status st = visitor(i, *rec);
    if (!st.ok()) return std::move(st).error();
  }
  return page.next_page();
}

// As scan, handing visitor(slot, envelope) -> Status only the record's
// envelope; a record shorter than 24 bytes gives BufferTooSmall {24, length}.
template <class Page, class Visitor>
Result<std::optional<std::uint64_t>> scan_envelopes(const Page& page, Visitor&& visitor) {
  return scan(page, [&](std::uint16_t slot, std::span<const std::uint8_t> rec) -> Status {
    if (rec.size() < kEnvelopeSize) return QoError::buffer_too_small(kEnvelopeSize, rec.size());
    return visitor(slot, RecordEnvelope::load(rec.data()));
  });
}

// ---- the chain ------------------------------------------------------------------

// Where a chain stood before some appends, so that they can be taken back
// (RowChain::cut_back) without a copy of the tail page: the chain's words,
// the tail's slot count and free-space pointer, and the tail page itself
// only when an append filled it and moved on to a new page (kept by that
// append in place of being dropped).
struct ChainPosition {
  std::optional<std::uint64_t> first_page;
  std::optional<std::uint64_t> tail_id;
  std::uint64_t row_versions = 0;
  bool had_tail_copy = false;  // the in-memory tail copy was held at the mark
  bool tail_known = false;     // tail_slots and tail_free describe that tail
  std::uint16_t tail_slots = 0;
  std::uint16_t tail_free = 0;
  std::optional<RowPage> displaced;  // the tail as the first move left it
};

class RowChain {
 public:
  // Both present or both absent; a chain starts with its first append.
  std::optional<std::uint64_t> first_page;
  std::optional<std::uint64_t> tail_id;
  std::optional<RowPage> tail_page;  // in-memory copy of page tail_id
  std::uint64_t row_versions = 0;    // records ever appended

  // The in-memory tail copy when page `id` is the tail and the copy is held;
  // else nullptr (the page is read through the cache).
  const RowPage* held_tail(std::uint64_t id) const {
    return tail_page && tail_id && *tail_id == id ? &*tail_page : nullptr;
  }
  RowPage* held_tail(std::uint64_t id) { return tail_page && tail_id && *tail_id == id ? &*tail_page : nullptr; }

  // Stores one encoded record (at most 4064 bytes, so it fits an empty page)
  // at the tail and gives its locator. Without a tail copy the chain goes on
  // from the cached tail page, or starts with a new page when there is no
  // chain. A full tail is linked to a new page and handed to the cache
  // (invariant 3). row_versions grows by one on success.
  // With a mark, the tail page that the first move to a new page since the
  // mark leaves behind is kept in it (for cut_back) rather than dropped, and
  // a tail copy taken from the cache records its slot count there. Without
  // one, `displaced` (when given) receives the tail page a move leaves
  // behind (for take_back_append). Nothing of the chain changes unless the
  // append succeeds.
  Result<RowLocator> append(PageCache& cache, std::span<const std::uint8_t> record,
                            ChainPosition* mark = nullptr, std::optional<RowPage>* displaced = nullptr);

  // Takes back the one append that gave `locator` (the chain's latest),
  // given the tail page it moved away from (`displaced`, filled by that
  // append) and the store's page count before it: the record cut from the
  // tail, the displaced page the tail again, or the chain gone when the
  // append started it. Pages it allocated are the caller's to drop.
  // Allocates nothing and cannot fail.
  void take_back_append(RowLocator locator, std::optional<RowPage>& displaced, std::uint64_t pages_before) noexcept;

  // The chain's position now (no copy of the tail page).
  ChainPosition position() const {
    ChainPosition p;
    p.first_page = first_page;
    p.tail_id = tail_id;
    p.row_versions = row_versions;
    p.had_tail_copy = tail_page.has_value();
    p.tail_known = p.had_tail_copy;
    if (tail_page) {
      p.tail_slots = tail_page->slot_count();
      p.tail_free = tail_page->free_space_ptr();
    }
    return p;
  }
  // Takes back every append since `mark` was taken (the mark's own
  // appends): the chain's words, the tail copy and its contents as they
  // were. Pages the appends allocated are the caller's to drop; a copy of
  // a displaced tail that was handed to the cache stays there, older than
  // the tail copy (invariant 1), until the next flush replaces it.
  // Allocates nothing and cannot fail.
  void cut_back(ChainPosition& mark) noexcept;

  // Hands on_record(page id, slot, record bytes) -> Status every record in
  // chain order, stopping at the first error.
  template <class OnRecord>
  Status walk(PageCache& cache, OnRecord&& on_record) const;

  // Hands on_envelope(slot, envelope) -> Status every record's envelope in
  // chain order (BufferTooSmall {24, length} for a shorter record). A stored
  // page whose kept EnvelopeSummary on_kept(summary) -> bool accepts is not
  // read: the caller has taken its records from the summary. Every other
  // page except the tail leaves a summary of what was read.
  template <class OnKept, class OnEnvelope>
  Status walk_envelopes(PageCache& cache, OnKept&& on_kept, OnEnvelope&& on_envelope) const;

  // f(record bytes) -> Result<T> on the record at `locator` (page id =
  // locator >> 16, slot = low 16 bits), with the page's slot and bounds
  // checks.
  template <class F>
  auto with_record_at(PageCache& cache, RowLocator locator, F&& f) const
      -> std::invoke_result_t<F&, std::span<const std::uint8_t>>;
  // The slot count of page `page` of the chain: the tail copy's, or the
  // cached page's (read as with_record_at reads it).
  Result<std::uint16_t> records_on(PageCache& cache, std::uint64_t page) const;

  // Writes `version` into the deleted_version word of the record at
  // `locator`: in the tail copy, or through PageCache::with_page_mut, which
  // publishes the changed page only on success.
  Status mark_deleted(PageCache& cache, RowLocator locator, std::uint64_t version);

  // Takes back a mark_deleted that succeeded: the record's deleted_version
  // back to 0, in the tail copy or in the resident cached page, in place;
  // only a page that left the cache since is loaded and changed through
  // PageCache::with_page_mut. False when that fails (or throws).
  bool unmark_deleted(PageCache& cache, RowLocator locator) noexcept;

  // Gives the cache a copy of the tail page as page tail_id (it becomes
  // dirty); the chain keeps its own. Nothing without a tail copy.
  Status hand_over_tail(PageCache& cache) const;

  // Reads page tail_id straight from the store, verifies its checksum,
  // row-page header and own id (verify_page_id), requires an empty
  // next-page link (Corruption "table `{table}` tail page {} links to
  // another page"), and keeps it as the tail copy. Nothing without a
  // chain. The one load of a tail page for every store: a workspace, an
  // imported image and an opened image file.
  //
  // A statement outside a transaction writes its pages before the manifest
  // (`clock`, the store's page count) that takes them in; one interrupted
  // between the two left in the tail page what the manifest does not know,
  // and an export copies the page as it lies. The copy kept is the page as
  // it was before that statement: records created after `clock` and
  // deletion marks after it are taken back (RowPage::void_after), and a link
  // to a page at or beyond the page count (to the new page of an append that
  // filled the tail) reads as none; so no reader ever decodes those records
  // or follows that link. The store keeps the page as it is until the next
  // flush writes the copy (never, for an image).
  Status load_tail(const vle::Backend& store, std::string_view table, std::uint64_t clock);

  // Notes the chain as a catalog load found it (first_page .. tail_id) for
  // holds_page. Nothing without a chain.
  void note_loaded_pages() {
    if (first_page && tail_id && *first_page <= *tail_id) loaded_pages_.emplace(*first_page, *tail_id);
  }
  // Leaves the chain as the load found it, entry `self` of `loaded` (every
  // chain of the load), to be held to the rules of storage/chain_pages.h by
  // its first walk (a workspace's load, which reads no page for it).
  void await_check(std::shared_ptr<const LoadedChains> loaded, std::size_t self) {
    awaited_.emplace(AwaitedCheck{std::move(loaded), self, std::nullopt, {}});
  }
  // Whether a walk has yet to hold the chain to the rules.
  bool awaits_check() const { return awaited_.has_value(); }
  // Whether page `id` lies on the chain, for the locator of an index read
  // back from storage without a comparison with the rows, all of whose
  // stored locators lay within the loaded chain's page range
  // (SecondaryIndex::check_stored): a page past the loaded tail holds only
  // what this handle appended, so it is the chain's, and so is every page of
  // a chain made after the load. Learnt from the store's page heads as far
  // as needed and kept (ChainPages), or known once a walk held the chain to
  // the rules.
  Result<bool> holds_page(const vle::Backend& store, std::uint64_t id) const {
    if (!loaded_pages_) return true;
    if (const std::optional<bool> k = loaded_pages_->known(id)) return *k;
    return loaded_pages_->learn(store, id);
  }

 private:
  // The check a load left to the first walk, and what the walk under way
  // has met of the chain.
  struct AwaitedCheck {
    std::shared_ptr<const LoadedChains> loaded;
    std::size_t self = 0;
    std::optional<ChainCheck> check;   // of the walk under way
    std::vector<std::uint64_t> pages;  // met by it, in chain order
  };

  // Follows the chain from first_page: step(page id) ->
  // Result<optional next id> handles one page. The cycle guard of the
  // chain, and the check a load left to the first walk (kept out of line:
  // the loop stays that of every walk).
  template <class Step>
  Status follow(PageCache& cache, Step&& step) const;
  // A walk of a chain awaiting its check begins from the first page.
  void begin_checked_walk() const;
  // Page `at` of such a walk, just read and linked to `next`: a refusal
  // (Corruption) when the chain breaks a rule; once the walk reaches the
  // loaded tail, the chain is checked and awaits nothing.
  Status checked_walk_page(PageCache& cache, std::uint64_t at, std::optional<std::uint64_t> next) const;

  // What is known of the loaded chain's pages, and the check a load left to
  // the first walk; learning them is a read-side cache on a single-threaded
  // database.
  mutable std::optional<ChainPages> loaded_pages_;
  mutable std::optional<AwaitedCheck> awaited_;
};

template <class Step>
Status RowChain::follow(PageCache& cache, Step&& step) const {
  if (!first_page) return ok_status();
  const std::uint64_t pages = cache.backend().page_count();
  const std::uint64_t limit = pages == std::numeric_limits<std::uint64_t>::max() ? pages : pages + 1;
  std::uint64_t visited = 0;
  if (awaited_) begin_checked_walk();
  std::optional<std::uint64_t> current = first_page;
  while (current) {
    if (visited >= limit) return QoError::corruption("page chain longer than total page count (cycle?)");
    ++visited;
    Result<std::optional<std::uint64_t>> next = step(*current);
    if (!next.ok()) return std::move(next).error();
    if (awaited_) QO_TRY(checked_walk_page(cache, *current, *next));
    current = *next;
  }
  return ok_status();
}

template <class OnRecord>
Status RowChain::walk(PageCache& cache, OnRecord&& on_record) const {
  return follow(cache, [&](std::uint64_t id) -> Result<std::optional<std::uint64_t>> {
    auto visit = [&](std::uint16_t slot, std::span<const std::uint8_t> rec) -> Status {
      return on_record(id, slot, rec);
    };
    if (const RowPage* tail = held_tail(id)) return scan(*tail, visit);
    return cache.with_page_read_through(id, [&](const RowPageRef& page) {
      // Pages of a chain lie anywhere in memory: the next one is fetched
      // while this one is read.
      if (const std::optional<std::uint64_t> following = page.next_page()) cache.prefetch(*following);
      return scan(page, visit);
    });
  });
}

template <class OnKept, class OnEnvelope>
Status RowChain::walk_envelopes(PageCache& cache, OnKept&& on_kept, OnEnvelope&& on_envelope) const {
  EnvelopeSummary summary;
  auto note = [&](std::uint16_t slot, const RecordEnvelope& env) -> Status {
    summary.add(env);
    return on_envelope(slot, env);
  };
  return follow(cache, [&](std::uint64_t id) -> Result<std::optional<std::uint64_t>> {
    if (const RowPage* tail = held_tail(id)) return scan_envelopes(*tail, on_envelope);
    if (const vle::PageNote* kept = cache.stored_note(id)) {
      const EnvelopeSummary s = EnvelopeSummary::from_note(*kept);
      if (on_kept(s)) return s.next();
    }
    summary = EnvelopeSummary();
    auto next = cache.with_page_read_through(id, [&](const RowPageRef& page) { return scan_envelopes(page, note); });
    if (!next.ok()) return next;
    summary.next_page = next->value_or(kNoNextPage);
    cache.keep_note(id, summary.to_note());
    return next;
  });
}

template <class F>
auto RowChain::with_record_at(PageCache& cache, RowLocator locator, F&& f) const
    -> std::invoke_result_t<F&, std::span<const std::uint8_t>> {
  using R = std::invoke_result_t<F&, std::span<const std::uint8_t>>;
  const std::uint64_t page = locator_page(locator);
  const std::uint16_t slot = locator_slot(locator);
  if (const RowPage* tail = held_tail(page)) {
    auto rec = tail->record(slot);
    if (!rec.ok()) return R(std::move(rec).error());
    return f(*rec);
  }
  return cache.with_page_read_through(page, [&](const RowPageRef& p) -> R {
    auto rec = p.record(slot);
    if (!rec.ok()) return R(std::move(rec).error());
    return f(*rec);
  });
}

}  // namespace qo::storage
