// Which pages lie on a chain, learnt from page heads: chains interleaved
// with other chains and with a page id never written, asked about in every
// order (so that both walks, and their meeting, answer), and chains whose
// links damage broke, where no page off the chain is ever taken as on it.
#include "storage/chain_pages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "storage/row_chain.h"
#include "storage/row_page.h"
#include "storage/store_faults.h"

namespace qo::storage {
namespace {

// A store holding three chains built by appends in an interleaved order,
// one page per record, and a page id handed out for a full page's successor
// whose hand-over failed (never written: zeros).
struct Chains {
  PageCache cache{vle::Backend(vle::MemStore()), 64};
  std::map<char, RowChain> chains;
  std::map<char, std::set<std::uint64_t>> pages;
  std::uint64_t unused = 0;

  Chains() {
    auto append = [&](char t) {
      Bytes rec;
      RecordEnvelope{1, 0, 0}.encode(rec);
      rec.resize(4064, static_cast<std::uint8_t>(t));
      const RowLocator loc = chains[t].append(cache, rec).value();
      pages[t].insert(locator_page(loc));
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
    EXPECT_EQ(pages['a'].count(unused), 0u);
  }

  const vle::Backend& store() const { return cache.backend(); }
  ChainPages loaded(char t) { return ChainPages(*chains[t].first_page, *chains[t].tail_id); }

  // Rewrites the head field at `offset` of stored page `id`.
  void rewrite(std::uint64_t id, std::size_t offset, std::uint64_t value) {
    vle::Page page = cache.backend().read_page(id).value();
    le::store_u64(page.data() + offset, value);
    ASSERT_TRUE(cache.backend().write_page(id, page).ok());
  }
};

// Asking about every page around the chain, in the given order: whether
// each answer is the truth; "" when all are.
std::string wrong_answers(Chains& c, char t, const std::vector<std::uint64_t>& order) {
  ChainPages learnt = c.loaded(t);
  std::string out;
  for (const std::uint64_t id : order) {
    Result<bool> on = learnt.learn(c.store(), id);
    if (!on.ok()) return "page " + std::to_string(id) + ": " + on.error().display();
    const bool truth = c.pages[t].contains(id) || id > *c.chains[t].tail_id;
    if (*on != truth) out += std::to_string(id) + (*on ? " taken " : " refused ");
    // Once learnt, the answer stays the same without a read.
    if (learnt.known(id) != std::optional<bool>(*on)) out += std::to_string(id) + " forgotten ";
  }
  return out;
}

TEST(ChainPages, EveryPageIsKnownRightWhateverOrderItIsAskedIn) {
  Chains c;
  const std::uint64_t count = c.store().page_count();
  std::vector<std::uint64_t> ascending(count + 2);
  for (std::uint64_t i = 0; i < ascending.size(); ++i) ascending[i] = i;
  std::vector<std::uint64_t> descending(ascending.rbegin(), ascending.rend());
  // From the middle out: the walk forward and the walk from the first page
  // take turns and meet.
  std::vector<std::uint64_t> middle_out;
  for (std::uint64_t d = 0; d <= count; ++d) {
    if (count / 2 + d < ascending.size()) middle_out.push_back(count / 2 + d);
    if (d > 0 && d <= count / 2) middle_out.push_back(count / 2 - d);
  }
  for (const char t : {'a', 'b', 'c'}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(wrong_answers(c, t, ascending), "");
    EXPECT_EQ(wrong_answers(c, t, descending), "");
    EXPECT_EQ(wrong_answers(c, t, middle_out), "");
    std::mt19937 rng(7);
    for (int round = 0; round < 20; ++round) {
      std::vector<std::uint64_t> shuffled = ascending;
      std::shuffle(shuffled.begin(), shuffled.end(), rng);
      EXPECT_EQ(wrong_answers(c, t, shuffled), "") << "round " << round;
    }
  }
  // Each single page asked first, alone.
  for (std::uint64_t id = 0; id < count; ++id) EXPECT_EQ(wrong_answers(c, 'a', {id}), "") << id;
}

// A link or page id on the chain that the walks cannot follow: the pages
// off the chain are still never taken as on it, whatever the order; pages
// the walk from the first page reaches before the damage are still known to
// be on it. (A link damaged into another chain's page is followed, as a scan
// of the table would follow it.)
TEST(ChainPages, DamageNeverPutsAPageOffTheChainOnIt) {
  namespace L = row_page_layout;
  const Chains clean;
  const std::vector<std::uint64_t> a(clean.pages.at('a').begin(), clean.pages.at('a').end());
  ASSERT_GE(a.size(), 6u);
  const std::uint64_t damaged = a[3];
  struct Case {
    const char* what;
    std::size_t field;
    std::uint64_t value;
  };
  const Case cases[] = {
      {"a link back to the first page", L::kNextPage, a[0]},
      {"a link past the chain's last page", L::kNextPage, a.back() + 1},
      {"no link", L::kNextPage, kNoNextPage},
      {"another page's id", L::kPageId, a[4]},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::mt19937 rng(11);
    for (int round = 0; round < 20; ++round) {
      Chains c;
      c.rewrite(damaged, k.field, k.value);
      std::vector<std::uint64_t> order(c.store().page_count());
      for (std::uint64_t i = 0; i < order.size(); ++i) order[i] = i;
      if (round > 0) std::shuffle(order.begin(), order.end(), rng);
      ChainPages learnt = c.loaded('a');
      for (const std::uint64_t id : order) {
        Result<bool> on = learnt.learn(c.store(), id);
        ASSERT_TRUE(on.ok()) << on.error().display();
        const bool on_chain = c.pages['a'].contains(id);
        if (!on_chain) {
          EXPECT_FALSE(*on) << "page " << id << " off the chain taken as on it, round " << round;
        } else if (id <= damaged) {
          EXPECT_TRUE(*on) << "page " << id << " before the damage, round " << round;
        }
      }
    }
  }
}

}  // namespace
}  // namespace qo::storage
