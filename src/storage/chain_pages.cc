// The walk of a load over every table's page chain, and the chain pages it
// keeps; see chain_pages.h for the rules and what the walk trusts.
#include "storage/chain_pages.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/errors.h"
#include "storage/row_page.h"
#include "storage/vle/head_reader.h"
#include "storage/vle/page_checksum.h"

namespace qo::storage {

void ChainPages::add(std::uint64_t id) {
  if (!runs_.empty() && runs_.back().second == id) {
    ++runs_.back().second;
  } else {
    runs_.emplace_back(id, id + 1);
  }
}

bool ChainPages::holds(std::uint64_t id) const {
  if (runs_.empty() || id >= runs_.back().second) return true;
  // The first run that ends past id.
  auto it = std::upper_bound(runs_.begin(), runs_.end(), id,
                             [](std::uint64_t v, const std::pair<std::uint64_t, std::uint64_t>& r) { return v < r.second; });
  return it != runs_.end() && it->first <= id;
}

namespace {

namespace L = row_page_layout;

// One bit per page of the store: the pages some chain has claimed.
class Claimed {
 public:
  explicit Claimed(std::uint64_t pages) : bits_(static_cast<std::size_t>(pages / 64 + 1), 0) {}
  bool test(std::uint64_t id) const { return ((bits_[static_cast<std::size_t>(id / 64)] >> (id % 64)) & 1) != 0; }
  void set(std::uint64_t id) { bits_[static_cast<std::size_t>(id / 64)] |= std::uint64_t{1} << (id % 64); }

 private:
  std::vector<std::uint64_t> bits_;
};

class Walk {
 public:
  Walk(const vle::Backend& store, std::span<const ChainEnds> chains)
      : store_(store), chains_(chains), claimed_(store.page_count()), reader_(store) {}

  Result<std::vector<ChainPages>> run() {
    // Every chain's ends first, so that a chain that reaches another's
    // first or tail page names it, whichever is walked first.
    for (std::size_t i = 0; i < chains_.size(); ++i) {
      const ChainEnds& c = chains_[i];
      if (claimed_.test(c.first_page)) return QoError::corruption(shared(i, c.first_page));
      claimed_.set(c.first_page);
      if (c.tail_id == c.first_page) continue;
      if (claimed_.test(c.tail_id)) return QoError::corruption(shared(i, c.tail_id));
      claimed_.set(c.tail_id);
    }
    pages_.reserve(chains_.size());
    for (std::size_t i = 0; i < chains_.size(); ++i) {
      QO_ASSIGN(ChainPages pages, walk(i));
      pages_.push_back(std::move(pages));
    }
    return std::move(pages_);
  }

 private:
  Result<ChainPages> walk(std::size_t i) {
    const ChainEnds& c = chains_[i];
    ChainPages pages;
    std::uint64_t records = 0;
    for (std::uint64_t at = c.first_page; at != c.tail_id;) {
      pages.add(at);
      QO_ASSIGN(const auto head, reader_.head(at));
      // A head cut by the end of its file has no whole page to verify.
      const std::optional<std::uint64_t> cut = reader_.cut() ? std::optional<std::uint64_t>(at) : std::nullopt;
      auto refuse = [&](std::string text) -> QoError {
        Status st = verified(pages, cut);
        return st.ok() ? QoError::corruption(std::move(text)) : std::move(st).error();
      };
      if (head[L::kPageType] != kRowPageType) {
        return refuse(fmt::format("table `{}` page chain reaches page {}, which is not a row page", c.table, at));
      }
      if (const std::uint64_t own = le::load_u64(head.data() + L::kPageId); own != at) {
        return refuse(fmt::format("page {} carries the id of page {}", at, own));
      }
      records += le::load_u16(head.data() + L::kSlotCount);
      const std::uint64_t next = le::load_u64(head.data() + L::kNextPage);
      if (next == kNoNextPage) {
        return refuse(fmt::format("table `{}` page chain ends at page {} before its tail page {}", c.table, at, c.tail_id));
      }
      if (next <= at) return refuse(fmt::format("table `{}` page chain links page {} back to page {}", c.table, at, next));
      if (next > c.tail_id) {
        return refuse(fmt::format("table `{}` page chain links page {} to page {}, past its tail page {}", c.table, at,
                                  next, c.tail_id));
      }
      if (next != c.tail_id) {
        if (claimed_.test(next)) return refuse(shared(i, next));
        claimed_.set(next);
      }
      at = next;
    }
    if (c.tail_records && records + *c.tail_records != c.row_versions) {
      // A page's count is not what it holds, or a page of the chain was
      // skipped.
      QO_TRY(verified(pages, std::nullopt));
      return QoError::corruption(fmt::format("table `{}` page chain holds {} records where its row_versions counts {}",
                                             c.table, records + *c.tail_records, c.row_versions));
    }
    pages.add(c.tail_id);
    return pages;
  }

  // Before a chain is refused for what the heads of its pages showed: every
  // page walked (but `cut`) read whole passes what a read of it checks
  // first, its checksum, then its own id; so damage to a page's bytes is
  // named as such, and a chain is named broken only when all its pages
  // that led there are whole.
  Status verified(const ChainPages& pages, std::optional<std::uint64_t> cut) const {
    for (const auto& [from, to] : pages.runs()) {
      for (std::uint64_t p = from; p < to; ++p) {
        if (p == cut) continue;
        QO_ASSIGN(const vle::Page page, store_.read_page(p));
        QO_TRY(vle::verify_page_checksum(p, page));
        QO_TRY(verify_page_id(p, page));
      }
    }
    return ok_status();
  }

  // The refusal of chain i reaching `page`, claimed by another chain: the
  // one whose end it is, or on which an earlier walk found it.
  std::string shared(std::size_t i, std::uint64_t page) const {
    std::string_view owner;
    for (std::size_t j = 0; j < chains_.size() && owner.empty(); ++j) {
      if (j == i) continue;
      const ChainEnds& c = chains_[j];
      const bool walked = j < pages_.size() && page <= c.tail_id && pages_[j].holds(page);
      if (c.first_page == page || c.tail_id == page || walked) owner = c.table;
    }
    return fmt::format("table `{}` page chain reaches page {}, a page of table `{}`", chains_[i].table, page, owner);
  }

  const vle::Backend& store_;
  std::span<const ChainEnds> chains_;
  Claimed claimed_;
  vle::HeadReader reader_;
  std::vector<ChainPages> pages_;
};

}  // namespace

Result<std::vector<ChainPages>> walk_chains(const vle::Backend& store, std::span<const ChainEnds> chains) {
  return Walk(store, chains).run();
}

}  // namespace qo::storage
