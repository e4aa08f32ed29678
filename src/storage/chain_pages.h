// The page chains of a store's tables as a catalog load finds them: the
// rules every such chain is held to, the walks that hold it to them, and
// ChainPages, what a table knows of which pages are its chain's.
//
// What a chain written by this engine is:
//  1. It runs from its first page through each page's next-page link to its
//     tail page, and its links ascend: a link is set once, to the page
//     appended after the full tail, whose id is the next one handed out. So
//     a chain never visits a page twice and lies within first .. tail.
//  2. No page is on two chains: every page is appended to one table.
//  3. Its pages hold, together, the records its row_versions counts (every
//     record ever appended, none ever removed).
// A link that ends early, goes back, skips a page of the chain (its records
// then missing from the count) or runs into another table's pages would
// make a scan drop or repeat rows, an UPDATE or DELETE change another
// table's rows, or an INSERT land on a page no scan of the table reads; such
// a chain is refused (ChainCheck) with a Corruption text naming the table.
//
// When. Two tables' chains that share an end (a first or tail page) are
// refused by every load (LoadedChains::check_ends), which reads no page for
// it. An image's chains are walked whole at its load, imported or opened
// (walk_chains): its pages are all copied or mapped there anyway. A
// workspace's are not: reading the head of every page costs about a
// microsecond a page (a system call each and a miss in the CPU caches; a
// mapping of the chunk file touched page by page costs as much), a fifth of
// a large table's cold open and far more than a point query after it; so
// each of its tables' chains is held to the rules by the first walk of the
// table's records (RowChain), which reads every page of it, each verified
// through the page cache, and refuses the statement before it returns a row
// or changes anything. Until then a read through the table's index learns
// which pages are its chain's from the links as it needs them (ChainPages).
//
// What the walk over heads trusts. It reads only each page's head
// (vle::HeadReader), without the page's checksum, which costs a hash of the
// whole page. A head that breaks no rule is what any later read of the page
// that verifies its checksum sees too, or that read refuses the page for its
// checksum; so a damaged head is never taken for a sound chain where a read
// would take the page. Before a chain is refused, every page the walk read on
// it is verified as a read verifies it: a page that fails its checksum (or
// then carries another page's id) is refused with the text a read of it
// gives ("page {} checksum mismatch ...", "page {} carries the id of page
// {}"), so that damage to a page's bytes is named as such, and a chain is
// named broken only when the pages that led there are whole (or carry no
// checksum).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "storage/vle/backend.h"
#include "storage/vle/head_reader.h"

namespace qo::storage {

// One table's chain as its catalog entry gives it at a load.
struct ChainEnds {
  std::string table;
  std::uint64_t first_page = 0;
  std::uint64_t tail_id = 0;       // first_page <= tail_id < the store's page count
  std::uint64_t row_versions = 0;  // the records the chain must hold
  // The slot count of the tail page as loaded (the table's tail copy, from
  // which records of an interrupted statement are taken back); absent when
  // the tail page is not read at the load, and then the chain's records are
  // not counted.
  std::optional<std::uint16_t> tail_records;
};

// The rules, held one page at a time by a walk that meets a chain's pages in
// chain order, up to its tail page. Each refusal is the Corruption text:
//   "table `{}` page chain reaches page {}, a page of table `{}`"
//   "table `{}` page chain ends at page {} before its tail page {}"
//   "table `{}` page chain links page {} back to page {}"
//   "table `{}` page chain links page {} to page {}, past its tail page {}"
//   "table `{}` page chain holds {} records where its row_versions counts {}"
class ChainCheck {
 public:
  // Names the table whose chain holds a page, other than the chain's own:
  // "" when none is known to.
  using Owner = std::function<std::string_view(std::uint64_t page)>;

  explicit ChainCheck(const ChainEnds& ends) : ends_(&ends) {}

  // Page `at` of the chain, before its tail, holds `records` records and
  // links to `next` (kNoNextPage for none): the refusal when a rule breaks.
  std::optional<std::string> step(std::uint64_t at, std::uint16_t records, std::uint64_t next,
                                  const Owner& owner);
  // Once the walk reached the tail page: the refusal when the chain's
  // records are not those counted.
  std::optional<std::string> finish() const;

  static std::string shared(std::string_view table, std::uint64_t page, std::string_view owner);

 private:
  const ChainEnds* ends_;
  std::uint64_t records_ = 0;
};

// Every chain of one load, in catalog order, with their ends sorted for
// look-ups.
class LoadedChains {
 public:
  explicit LoadedChains(std::vector<ChainEnds> chains);

  const std::vector<ChainEnds>& chains() const { return chains_; }
  // Every load: no page is the first or tail page of two chains, nor both
  // the first page of one and the tail of another.
  Status check_ends() const;
  // The table, other than that of chains()[self], whose first or tail page
  // `page` is; "" when none's is.
  std::string_view end_owner(std::size_t self, std::uint64_t page) const;

 private:
  std::vector<ChainEnds> chains_;
  std::vector<std::pair<std::uint64_t, std::size_t>> ends_;  // (page, chain), ascending
};

// An image's load: check_ends, then every chain walked over the store's page
// heads, in catalog order, and held to the rules. A page on the way that is
// not a row page (InvalidPageType with its type byte; a page never written
// is zeros) or carries another page's id is refused with the text a read of
// it gives. Reads that fail are returned.
Status walk_chains(const vle::Backend& store, const LoadedChains& loaded);

// ChainPages: which pages of a table's chain, as a catalog load found it
// (first .. last), lie on the chain. It serves the locators of an index read
// back from storage without a comparison with the rows (a workspace's
// pairs), which may name any page of the range: another table's, a dropped
// table's, or one whose id was handed out and never written. Learnt from the
// pages' next-page links as reads ask about them, or all at once by the walk
// that held the chain to the rules (complete), and kept for the life of the
// table's catalog entry.
//
// Invariants of what is learnt (page ids ascend along a chain):
//  1. Every page below front_ whose bit is set is on the chain, and no other
//     page below front_ is. Unless broken_, front_ itself is on the chain
//     (its bit set) and its link not yet read: the walk from the first page
//     resumes there.
//  2. Every page at or above suffix_ whose bit is set is on the chain, and
//     no other page from suffix_ to last is; last is on the chain.
//  3. A page is learnt from the walk from the first page (front_ advances
//     link by link up to it), or from a walk forward from the page itself:
//     one that reaches a page at or above suffix_ on the chain proves the
//     page to be on it, since no page of a store written by this engine is
//     linked to from two pages (a link is set once, to a page appended
//     then), and a table's first page from none; every page on that walk
//     then is on the chain, and with them every chain page from it on. A
//     walk that leaves the range, meets a link that does not ascend, a page
//     that is not a row page carrying its own id, or a page without a link,
//     proves nothing: the walk from the first page then decides, and a page
//     that neither proves is taken as off the chain.
//  4. Each read takes first the cheaper walk by page distance, so a table's
//     chain is read about once over a handle's life, and a read through an
//     index that meets only the table's pages never reads more of the chain
//     than lies between the page asked about and the nearer page already
//     learnt.
// Only the head of a page is read, without its checksum: a link damaged in
// a page no read of the table reaches goes unnoticed until the first walk
// of the table's records refuses the chain.
class ChainPages {
 public:
  // A chain found running from page `first` to page `last` (first <= last).
  ChainPages(std::uint64_t first, std::uint64_t last) : first_(first), last_(last), front_(first), suffix_(last) {}

  // Whether page `id` is on the chain, when already known; pages past last
  // are (a locator there was stored by this handle, appended to this chain).
  std::optional<bool> known(std::uint64_t id) const {
    if (id > last_) return true;
    if (id < first_) return false;
    if (id < front_ || id >= suffix_) return id == last_ || bit(id);
    if (!broken_ && id == front_) return true;
    return std::nullopt;
  }

  // Whether page `id` is on the chain, reading page heads from `store` as
  // far as needed (invariant 4). Errors of the reads are returned.
  Result<bool> learn(const vle::Backend& store, std::uint64_t id);

  // Every page of the chain, in chain order, as a walk that held the chain
  // to the rules found them: from then on every page is known.
  void complete(std::span<const std::uint64_t> pages);

 private:
  bool bit(std::uint64_t id) const {
    const std::uint64_t i = id - first_;
    return !bits_.empty() && ((bits_[static_cast<std::size_t>(i / 64)] >> (i % 64)) & 1) != 0;
  }
  void set(std::uint64_t id);
  // The link of page `id` when its head shows a row page carrying its own id
  // linked to a later page of the range; nothing otherwise.
  Result<std::optional<std::uint64_t>> link_of(vle::HeadReader& reader, std::uint64_t id) const;
  Result<bool> walk_from_front(const vle::Backend& store, std::uint64_t id);
  Result<bool> walk_forward(const vle::Backend& store, std::uint64_t id);

  std::uint64_t first_;
  std::uint64_t last_;
  std::uint64_t front_;
  std::uint64_t suffix_;
  bool broken_ = false;  // the walk from the first page met a link it cannot follow
  std::vector<std::uint64_t> bits_;  // bit id - first_; made (first and last set) at the first walk
};

}  // namespace qo::storage
