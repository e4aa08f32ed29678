// The walk over a store's page chains that every catalog load makes: chains
// interleaved with other chains and with a page id never written are found
// page for page, and every way a damaged head or catalog entry can break a
// chain (a link that ends early, goes back, skips a page, runs past the tail
// or into another chain or a page that is no row page; ends shared by two
// chains; a count of records the pages do not hold) is refused, named as a
// broken chain when the pages are whole (checksum recomputed, or none) and
// as the damaged page it is when a checksum does not match.
#include "storage/chain_pages.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "storage/row_chain.h"
#include "storage/row_page.h"
#include "storage/store_faults.h"
#include "storage/vle/page_checksum.h"

namespace qo::storage {
namespace {

namespace L = row_page_layout;

// A store holding three chains built by appends in an interleaved order,
// one page per record, and a page id handed out for a full page's successor
// whose hand-over failed (never written: zeros).
struct Chains {
  PageCache cache{vle::Backend(vle::MemStore()), 64};
  std::map<char, RowChain> chains;
  std::map<char, std::vector<std::uint64_t>> pages;  // in chain order
  std::uint64_t unused = 0;

  Chains() {
    auto append = [&](char t) {
      Bytes rec;
      RecordEnvelope{1, 0, 0}.encode(rec);
      rec.resize(4064, static_cast<std::uint8_t>(t));
      const RowLocator loc = chains[t].append(cache, rec).value();
      pages[t].push_back(locator_page(loc));
    };
    for (const char t : std::string("aabacabbcaaa")) append(t);
    // The next append to a fills nothing: its tail is full, so a page id is
    // handed out, then the hand-over fails and the id stays unused.
    set_store_fault_hook([](StoreStep step) -> std::optional<QoError> {
      if (step == StoreStep::TailHandOver) return QoError::io("refused");
      return std::nullopt;
    });
    unused = cache.backend().page_count();
    Bytes rec;
    RecordEnvelope{1, 0, 0}.encode(rec);
    rec.resize(100);
    EXPECT_FALSE(chains['a'].append(cache, rec).ok());
    set_store_fault_hook({});
    for (const char t : std::string("bacaa")) append(t);
    for (auto& [t, chain] : chains) EXPECT_TRUE(chain.hand_over_tail(cache).ok());
    EXPECT_TRUE(cache.flush().ok());
    EXPECT_LT(unused, *chains['a'].tail_id);
  }

  const vle::Backend& store() const { return cache.backend(); }

  // Every chain's ends as its catalog entry gives them, a's first.
  std::vector<ChainEnds> ends() const {
    std::vector<ChainEnds> out;
    for (const auto& [t, chain] : chains) {
      out.push_back(ChainEnds{t == 'a' ? "a" : t == 'b' ? "b" : "c", *chain.first_page, *chain.tail_id,
                              chain.row_versions, chain.tail_page->slot_count()});
    }
    return out;
  }

  // Rewrites the u64 at `offset` of stored page `id`; the checksum is then
  // computed again, set to 0 ("not set") or left as it was.
  enum class Sum { Recomputed, Zero, Stale };
  void rewrite(std::uint64_t id, std::size_t offset, std::uint64_t value, Sum sum, std::size_t width = 8) {
    vle::Page page = cache.backend().read_page(id).value();
    for (std::size_t i = 0; i < width; ++i) page[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
    if (sum == Sum::Recomputed) vle::stamp_checksum(page);
    if (sum == Sum::Zero) le::store_u32(page.data() + L::kChecksum, 0);
    ASSERT_TRUE(cache.backend().write_page(id, page).ok());
  }
};

std::string walked(const Chains& c, const std::vector<ChainEnds>& ends) {
  Result<std::vector<ChainPages>> r = walk_chains(c.store(), ends);
  return r.ok() ? "" : r.error().display();
}

TEST(ChainWalk, FindsEveryChainsPagesAndNoOther) {
  const Chains c;
  const std::vector<ChainEnds> ends = c.ends();
  Result<std::vector<ChainPages>> found = walk_chains(c.store(), ends);
  ASSERT_TRUE(found.ok()) << found.error().display();
  ASSERT_EQ(found->size(), 3u);
  const std::uint64_t count = c.store().page_count();
  std::size_t i = 0;
  for (const auto& [t, pages] : c.pages) {
    SCOPED_TRACE(t);
    const ChainPages& got = (*found)[i++];
    std::vector<std::uint64_t> listed;
    for (const auto& [from, to] : got.runs()) {
      for (std::uint64_t p = from; p < to; ++p) listed.push_back(p);
    }
    EXPECT_EQ(listed, pages);
    const std::set<std::uint64_t> on(pages.begin(), pages.end());
    // Past the chain's last page: what this handle appends to it.
    for (std::uint64_t id = 0; id < count + 3; ++id) {
      EXPECT_EQ(got.holds(id), on.contains(id) || id > pages.back()) << "page " << id;
    }
  }
  EXPECT_FALSE((*found)[0].holds(c.unused));
  // Nothing to walk: nothing found, nothing refused.
  EXPECT_TRUE(walk_chains(c.store(), {}).ok());
}

// One page's head damaged, the page then whole again (checksum recomputed,
// or set to "not set") or left with the checksum of its old bytes.
TEST(ChainWalk, RefusesEveryBrokenLinkAndNamesADamagedPageAsSuch) {
  const Chains clean;
  const std::vector<std::uint64_t> a = clean.pages.at('a');
  const std::vector<std::uint64_t> b = clean.pages.at('b');
  ASSERT_GE(a.size(), 6u);
  const std::uint64_t x = a[3];  // the damaged page of a
  const std::uint64_t tail = a.back();
  struct Case {
    const char* what;
    std::size_t field;
    std::uint64_t value;
    std::size_t width;
    std::string refusal;  // when the page is whole
    std::uint64_t at;     // the page whose checksum then fails
  };
  const std::vector<Case> cases = {
      {"no link", L::kNextPage, kNoNextPage, 8,
       fmt::format("table `a` page chain ends at page {} before its tail page {}", x, tail), x},
      {"a link to itself", L::kNextPage, x, 8, fmt::format("table `a` page chain links page {} back to page {}", x, x),
       x},
      {"a link back to the first page", L::kNextPage, a[0], 8,
       fmt::format("table `a` page chain links page {} back to page {}", x, a[0]), x},
      {"a link past the tail", L::kNextPage, tail + 1, 8,
       fmt::format("table `a` page chain links page {} to page {}, past its tail page {}", x, tail + 1, tail), x},
      {"a link past the store", L::kNextPage, clean.store().page_count() + 5, 8,
       fmt::format("table `a` page chain links page {} to page {}, past its tail page {}", x,
                   clean.store().page_count() + 5, tail),
       x},
      {"a link that skips the next page", L::kNextPage, a[5], 8,
       fmt::format("table `a` page chain holds {} records where its row_versions counts {}", a.size() - 1, a.size()),
       x},
      // Followed along b's chain (whose middle pages no walk has claimed
      // yet) to b's last page.
      {"a link into b's chain", L::kNextPage, b[b.size() - 2], 8,
       fmt::format("table `a` page chain reaches page {}, a page of table `b`", b.back()), x},
      {"a link to b's last page", L::kNextPage, b.back(), 8,
       fmt::format("table `a` page chain reaches page {}, a page of table `b`", b.back()), x},
      {"a link to the page never written", L::kNextPage, clean.unused, 8,
       fmt::format("table `a` page chain reaches page {}, which is not a row page", clean.unused), x},
      {"another page's id", L::kPageId, a[4], 8, fmt::format("page {} carries the id of page {}", x, a[4]), x},
      {"another page type", L::kPageType, 7, 1,
       fmt::format("table `a` page chain reaches page {}, which is not a row page", x), x},
      {"a slot count off by one", L::kSlotCount, 2, 2,
       fmt::format("table `a` page chain holds {} records where its row_versions counts {}", a.size() + 1, a.size()),
       x},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    for (const Chains::Sum sum : {Chains::Sum::Recomputed, Chains::Sum::Zero, Chains::Sum::Stale}) {
      SCOPED_TRACE(static_cast<int>(sum));
      Chains c;
      c.rewrite(x, k.field, k.value, sum, k.width);
      const std::string refusal = walked(c, c.ends());
      if (sum == Chains::Sum::Stale) {
        EXPECT_EQ(refusal.rfind(fmt::format("data corruption: page {} checksum mismatch", k.at), 0), 0u) << refusal;
      } else {
        EXPECT_EQ(refusal, "data corruption: " + k.refusal);
      }
    }
  }
  // Undamaged, the same store is accepted.
  EXPECT_EQ(walked(clean, clean.ends()), "");
}

// What the catalog says of a chain's ends, and of its records.
TEST(ChainWalk, RefusesEndsThatTwoChainsShareAndCountsThePagesDoNotHold) {
  const Chains c;
  const std::vector<std::uint64_t> a = c.pages.at('a');
  const std::vector<std::uint64_t> b = c.pages.at('b');
  struct Case {
    const char* what;
    void (*edit)(std::vector<ChainEnds>&, const std::vector<std::uint64_t>&, const std::vector<std::uint64_t>&);
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"b's tail is a's", [](auto& e, auto& a, auto&) { e[1].tail_id = a.back(); },
       fmt::format("table `b` page chain reaches page {}, a page of table `a`", a.back())},
      {"b's first page is a's", [](auto& e, auto& a, auto&) { e[1].first_page = a[0]; },
       fmt::format("table `b` page chain reaches page {}, a page of table `a`", a[0])},
      {"b's first page is inside a's chain", [](auto& e, auto& a, auto&) { e[1].first_page = a[2]; },
       fmt::format("table `a` page chain reaches page {}, a page of table `b`", a[2])},
      {"b's tail is inside a's chain", [](auto& e, auto& a, auto&) { e[1].tail_id = a[2]; },
       fmt::format("table `a` page chain reaches page {}, a page of table `b`", a[2])},
      {"a's tail is a page of b's chain", [](auto& e, auto&, auto& b) { e[0].tail_id = b[1]; },
       fmt::format("table `a` page chain links page {} to page {}, past its tail page {}", a[3], a[4], b[1])},
      {"a's tail is one of its middle pages", [](auto& e, auto& a, auto&) { e[0].tail_id = a[2]; },
       fmt::format("table `a` page chain holds 3 records where its row_versions counts {}", a.size())},
      {"a counts one record more", [](auto& e, auto&, auto&) { ++e[0].row_versions; },
       fmt::format("table `a` page chain holds {0} records where its row_versions counts {1}", a.size(),
                   a.size() + 1)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<ChainEnds> ends = c.ends();
    k.edit(ends, a, b);
    EXPECT_EQ(walked(c, ends), "data corruption: " + k.refusal);
  }
  // Without its tail page read, a chain's records are not counted.
  std::vector<ChainEnds> ends = c.ends();
  ++ends[0].row_versions;
  ends[0].tail_records.reset();
  EXPECT_EQ(walked(c, ends), "");
  // A chain of one page reads no head.
  std::vector<ChainEnds> one = {ChainEnds{"b", b.back(), b.back(), 1, 1}};
  EXPECT_EQ(walked(c, one), "");
}

}  // namespace
}  // namespace qo::storage
