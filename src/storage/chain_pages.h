// ChainPages: which pages of a table's chain, as a catalog load found it
// (first .. last, its first page and its tail), lie on the chain, learnt from
// the pages' next-page links as reads ask about them and kept for the life
// of the table's catalog entry. It serves the locators of an index read back
// from storage without a comparison with the rows (a workspace's pairs),
// which may name any page of the range: another table's, a dropped table's,
// or one whose id was handed out and never written.
//
// Invariants (page ids ascend along a chain: a page is linked only to the
// new page appended after it):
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
// Only the head of a page is read (vle::Backend::read_page_head), without
// its checksum: a link damaged in a page no read of the table reaches goes
// unnoticed, as it does for a scan.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/result.h"
#include "storage/vle/backend.h"

namespace qo::storage {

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

 private:
  bool bit(std::uint64_t id) const {
    const std::uint64_t i = id - first_;
    return !bits_.empty() && ((bits_[static_cast<std::size_t>(i / 64)] >> (i % 64)) & 1) != 0;
  }
  void set(std::uint64_t id);
  // The link of page `id` when its head shows a row page carrying its own id
  // linked to a later page of the range; nothing otherwise.
  Result<std::optional<std::uint64_t>> link_of(const vle::Backend& store, vle::HeadReader& reader,
                                               std::uint64_t id) const;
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
