// ChainPages: walks over page heads that learn a chain's pages; see
// chain_pages.h for the invariants.
#include "storage/chain_pages.h"

#include <array>

#include "storage/row_page.h"

namespace qo::storage {

void ChainPages::set(std::uint64_t id) {
  if (bits_.empty()) {
    bits_.assign(static_cast<std::size_t>((last_ - first_) / 64 + 1), 0);
    set(first_);
    set(last_);
  }
  const std::uint64_t i = id - first_;
  bits_[static_cast<std::size_t>(i / 64)] |= std::uint64_t{1} << (i % 64);
}

Result<std::optional<std::uint64_t>> ChainPages::link_of(const vle::Backend& store, vle::HeadReader& reader,
                                                         std::uint64_t id) const {
  namespace L = row_page_layout;
  std::array<std::uint8_t, L::kNextPage + 8> head;
  QO_TRY(store.read_page_head(id, head, reader));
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
  vle::HeadReader reader;
  for (;;) {
    const std::uint64_t at = front_;
    if (at >= suffix_) return bit(id);  // every chain page is known
    if (at >= id) return at == id;
    QO_ASSIGN(const std::optional<std::uint64_t> link, link_of(store, reader, at));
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
  vle::HeadReader reader;
  std::vector<std::uint64_t> path;
  std::uint64_t at = id;
  while (at < suffix_) {
    path.push_back(at);
    QO_ASSIGN(const std::optional<std::uint64_t> link, link_of(store, reader, at));
    if (!link) return false;
    at = *link;
  }
  if (at != last_ && !bit(at)) return false;
  for (const std::uint64_t p : path) set(p);
  suffix_ = id;
  return true;
}

}  // namespace qo::storage
