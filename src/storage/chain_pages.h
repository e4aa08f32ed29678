// The page chains of a store's tables as a catalog load finds them, walked
// once at every load (a workspace opened, an image imported or opened) over
// the pages' heads, and each table's chain pages kept (ChainPages) for what
// later reads must know of them.
//
// What a chain written by this engine is, and every load holds it to
// (walk_chains):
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
// table's, and an INSERT append to a page no scan of the table reads; the
// load is refused instead, with a Corruption text naming the table.
//
// What the walk trusts. It reads only each page's head (vle::HeadReader),
// without the page's checksum, which costs a hash of the whole page: on a
// workspace's cold open that would be the largest part of the open's work.
// A head that breaks none of the rules above is what any later read of the
// page that verifies its checksum sees too, or that read refuses the page
// for its checksum; so a damaged head is never taken for a sound chain
// where a read would take the page. Before a chain is refused, every page
// the walk read on it is verified as a read verifies it: a page that fails
// its checksum (or then carries another page's id) is refused with the text
// a read of it gives ("page {} checksum mismatch ...", "page {} carries the
// id of page {}"), so that damage to a page's bytes is named as such, and a
// chain is named broken only when the pages that led there are whole (or
// carry no checksum).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "storage/vle/backend.h"

namespace qo::storage {

// The pages of one table's chain as a load found them: ascending runs of
// consecutive ids.
class ChainPages {
 public:
  // Adds page `id`, above every page added so far.
  void add(std::uint64_t id);
  // Whether page `id` is on the chain. Pages past its last page are taken as
  // on it: only the handle that loaded the chain can have put a locator there
  // (an index read back from storage holds only locators within the chain's
  // first .. last pages, SecondaryIndex::check_stored), and it did so by
  // appending to this chain.
  bool holds(std::uint64_t id) const;
  // The runs, for tests: [first, end) pairs.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>>& runs() const { return runs_; }

 private:
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs_;
};

// One table's chain as its catalog entry gives it.
struct ChainEnds {
  std::string_view table;
  std::uint64_t first_page = 0;
  std::uint64_t tail_id = 0;         // first_page <= tail_id < the store's page count
  std::uint64_t row_versions = 0;    // the records the chain must hold
  // The slot count of the tail page as loaded (the table's tail copy, from
  // which records of an interrupted statement are taken back); absent when
  // the tail page is not read at the load, and then the chain's records are
  // not counted.
  std::optional<std::uint16_t> tail_records;
};

// Walks every chain over the store's page heads, in the given order, and
// holds them to the rules above; gives each chain's pages, in the same
// order. The refusals (Corruption), each for the first rule broken:
//   "table `{}` page chain reaches page {}, a page of table `{}`"
//   "table `{}` page chain reaches page {}, which is not a row page"
//   "table `{}` page chain ends at page {} before its tail page {}"
//   "table `{}` page chain links page {} back to page {}"
//   "table `{}` page chain links page {} to page {}, past its tail page {}"
//   "table `{}` page chain holds {} records where its row_versions counts {}"
// each once the pages walked passed their checks (see above). Reads that
// fail are returned.
Result<std::vector<ChainPages>> walk_chains(const vle::Backend& store, std::span<const ChainEnds> chains);

}  // namespace qo::storage
