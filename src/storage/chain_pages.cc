// The rules a loaded page chain is held to, the walk of an image's load over
// its chains' page heads, and the learning of a chain's pages from their
// links; see chain_pages.h.
#include "storage/chain_pages.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/errors.h"
#include "storage/row_page.h"
#include "storage/vle/page_checksum.h"

namespace qo::storage {

namespace L = row_page_layout;

// ---- the rules -------------------------------------------------------------

std::string ChainCheck::shared(std::string_view table, std::uint64_t page, std::string_view owner) {
  return fmt::format("table `{}` page chain reaches page {}, a page of table `{}`", table, page, owner);
}

std::optional<std::string> ChainCheck::step(std::uint64_t at, std::uint16_t records, std::uint64_t next,
                                            const Owner& owner) {
  records_ += records;
  const ChainEnds& ends = *ends_;
  const std::string_view table = ends.table;
  if (next == kNoNextPage) {
    return fmt::format("table `{}` page chain ends at page {} before its tail page {}", table, at, ends.tail_id);
  }
  if (next <= at) return fmt::format("table `{}` page chain links page {} back to page {}", table, at, next);
  if (next > ends.tail_id) {
    return fmt::format("table `{}` page chain links page {} to page {}, past its tail page {}", table, at, next,
                       ends.tail_id);
  }
  if (next != ends.tail_id) {
    if (const std::string_view other = owner(next); !other.empty()) return shared(table, next, other);
  }
  return std::nullopt;
}

std::optional<std::string> ChainCheck::finish() const {
  const ChainEnds& ends = *ends_;
  if (!ends.tail_records) return std::nullopt;
  const std::uint64_t held = records_ + *ends.tail_records;
  if (held == ends.row_versions) return std::nullopt;
  return fmt::format("table `{}` page chain holds {} records where its row_versions counts {}", ends.table, held,
                     ends.row_versions);
}

LoadedChains::LoadedChains(std::vector<ChainEnds> chains) : chains_(std::move(chains)) {
  ends_.reserve(chains_.size() * 2);
  for (std::size_t i = 0; i < chains_.size(); ++i) {
    ends_.emplace_back(chains_[i].first_page, i);
    if (chains_[i].tail_id != chains_[i].first_page) ends_.emplace_back(chains_[i].tail_id, i);
  }
  std::sort(ends_.begin(), ends_.end());
}

Status LoadedChains::check_ends() const {
  // An end of two chains lies next to itself, the earlier chain first.
  for (std::size_t k = 1; k < ends_.size(); ++k) {
    if (ends_[k].first != ends_[k - 1].first) continue;
    return QoError::corruption(
        ChainCheck::shared(chains_[ends_[k].second].table, ends_[k].first, chains_[ends_[k - 1].second].table));
  }
  return ok_status();
}

std::string_view LoadedChains::end_owner(std::size_t self, std::uint64_t page) const {
  auto it = std::lower_bound(ends_.begin(), ends_.end(), std::pair<std::uint64_t, std::size_t>(page, 0));
  for (; it != ends_.end() && it->first == page; ++it) {
    if (it->second != self) return chains_[it->second].table;
  }
  return {};
}

// ---- the walk of an image's load -----------------------------------------------

namespace {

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
  Walk(const vle::Backend& store, const LoadedChains& loaded)
      : store_(store), loaded_(loaded), chains_(loaded.chains()), claimed_(store.page_count()), reader_(store) {}

  Status run() {
    QO_TRY(loaded_.check_ends());
    for (const ChainEnds& c : chains_) {
      claimed_.set(c.first_page);
      claimed_.set(c.tail_id);
    }
    for (std::size_t i = 0; i < chains_.size(); ++i) QO_TRY(walk(i));
    return ok_status();
  }

 private:
  Status walk(std::size_t i) {
    const ChainEnds& c = chains_[i];
    ChainCheck check(c);
    const ChainCheck::Owner owner = [&](std::uint64_t page) {
      return claimed_.test(page) ? owner_of(i, page) : std::string_view();
    };
    for (std::uint64_t at = c.first_page; at != c.tail_id;) {
      QO_ASSIGN(const auto head, reader_.head(at));
      // A head cut by the end of its file has no whole page to verify.
      const bool whole = !reader_.cut();
      std::optional<std::string> refusal;
      if (const std::uint8_t type = head[L::kPageType]; type != kRowPageType) {
        // What a read of the page gives (a page never written is zeros).
        QO_TRY(verified(i, at, whole));
        return QoError::invalid_page_type(type);
      }
      if (const std::uint64_t own = le::load_u64(head.data() + L::kPageId); own != at) {
        refusal = fmt::format("page {} carries the id of page {}", at, own);
      } else {
        const std::uint64_t next = le::load_u64(head.data() + L::kNextPage);
        refusal = check.step(at, le::load_u16(head.data() + L::kSlotCount), next, owner);
        if (!refusal) {
          claimed_.set(next);
          at = next;
          continue;
        }
      }
      QO_TRY(verified(i, at, whole));
      return QoError::corruption(std::move(*refusal));
    }
    if (std::optional<std::string> refusal = check.finish()) {
      QO_TRY(verified(i, c.tail_id, false));
      return QoError::corruption(std::move(*refusal));
    }
    return ok_status();
  }

  // Before chain i is refused for what the head of page `at` showed: every
  // page the walk met on it up to `at` (`at` itself when `and_at`) read whole
  // passes what a read of it checks first, its checksum, then its own id.
  // The links up to `at` passed the rules, so the same walk meets them again
  // (through the reader: the head last given is gone).
  Status verified(std::size_t i, std::uint64_t at, bool and_at) {
    for (std::uint64_t p = chains_[i].first_page;;) {
      if (p == at && !and_at) return ok_status();
      QO_ASSIGN(const vle::Page page, store_.read_page(p));
      QO_TRY(vle::verify_page_checksum(p, page));
      QO_TRY(verify_page_id(p, page));
      if (p == at) return ok_status();
      QO_ASSIGN(const auto head, reader_.head(p));
      p = le::load_u64(head.data() + L::kNextPage);
    }
  }

  // The table, other than chain i, that `page` (a claimed page) is of: the
  // one whose end it is, or on whose chain an earlier walk met it (walked
  // again: this is the way to a refusal).
  std::string_view owner_of(std::size_t i, std::uint64_t page) {
    if (const std::string_view end = loaded_.end_owner(i, page); !end.empty()) return end;
    for (std::size_t j = 0; j < i; ++j) {
      for (std::uint64_t p = chains_[j].first_page; p < chains_[j].tail_id && p <= page;) {
        if (p == page) return chains_[j].table;
        Result<std::span<const std::uint8_t, vle::HeadReader::kHeadBytes>> head = reader_.head(p);
        if (!head.ok()) break;
        p = le::load_u64(head->data() + L::kNextPage);
      }
    }
    return {};
  }

  const vle::Backend& store_;
  const LoadedChains& loaded_;
  std::span<const ChainEnds> chains_;
  Claimed claimed_;
  vle::HeadReader reader_;
};

}  // namespace

Status walk_chains(const vle::Backend& store, const LoadedChains& loaded) { return Walk(store, loaded).run(); }

// ---- the pages of one chain, learnt ---------------------------------------------

void ChainPages::set(std::uint64_t id) {
  if (bits_.empty()) {
    bits_.assign(static_cast<std::size_t>((last_ - first_) / 64 + 1), 0);
    set(first_);
    set(last_);
  }
  const std::uint64_t i = id - first_;
  bits_[static_cast<std::size_t>(i / 64)] |= std::uint64_t{1} << (i % 64);
}

void ChainPages::complete(std::span<const std::uint64_t> pages) {
  bits_.clear();
  set(first_);
  for (const std::uint64_t p : pages) {
    if (p >= first_ && p <= last_) set(p);
  }
  // Every page from the first on is known (invariant 2 over the whole range).
  suffix_ = first_;
}

Result<std::optional<std::uint64_t>> ChainPages::link_of(vle::HeadReader& reader, std::uint64_t id) const {
  QO_ASSIGN(const auto head, reader.head(id));
  const std::uint64_t link = le::load_u64(head.data() + L::kNextPage);
  if (le::load_u64(head.data() + L::kPageId) != id || head[L::kPageType] != kRowPageType || link == kNoNextPage ||
      link <= id || link > last_) {
    return std::optional<std::uint64_t>();
  }
  return std::optional<std::uint64_t>(link);
}

Result<bool> ChainPages::learn(const vle::Backend& store, std::uint64_t id) {
  if (const std::optional<bool> k = known(id)) return *k;
  if (!broken_ && id - front_ <= suffix_ - id) return walk_from_front(store, id);
  QO_ASSIGN(const bool proven, walk_forward(store, id));
  // A walk forward that proves nothing (a page off the chain, or a link
  // damaged past the page) leaves the answer to the walk from the first
  // page while that one can go on.
  if (proven || broken_) return proven;
  return walk_from_front(store, id);
}

Result<bool> ChainPages::walk_from_front(const vle::Backend& store, std::uint64_t id) {
  vle::HeadReader reader(store);
  for (;;) {
    const std::uint64_t at = front_;
    if (at >= suffix_) return bit(id);  // every chain page is known
    if (at >= id) return at == id;
    QO_ASSIGN(const std::optional<std::uint64_t> link, link_of(reader, at));
    if (!link) {
      // The chain cannot be followed past `at` from its first page: what
      // lies beyond is learnt forward only.
      broken_ = true;
      front_ = at + 1;
      return false;
    }
    set(*link);
    front_ = *link;
  }
}

Result<bool> ChainPages::walk_forward(const vle::Backend& store, std::uint64_t id) {
  vle::HeadReader reader(store);
  std::vector<std::uint64_t> path;
  std::uint64_t at = id;
  while (at < suffix_) {
    path.push_back(at);
    QO_ASSIGN(const std::optional<std::uint64_t> link, link_of(reader, at));
    if (!link) return false;
    at = *link;
  }
  if (at != last_ && !bit(at)) return false;
  for (const std::uint64_t p : path) set(p);
  suffix_ = id;
  return true;
}

}  // namespace qo::storage
