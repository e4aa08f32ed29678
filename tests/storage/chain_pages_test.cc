// Page chains as a load finds them. The walk of an image's load over every
// chain's page heads, and the first walk of a workspace table's records,
// refuse every way a damaged head or catalog entry can break a chain (a
// link that ends early, goes back, skips a page, runs past the tail or into
// another chain; ends shared by two chains; a count of records the pages do
// not hold), named as a broken chain when the pages are whole (checksum
// recomputed, or none), and as the damaged page it is when a checksum does
// not match or the page reached is no row page or carries another id. Which pages lie on a chain, learnt from
// page heads as index reads ask, is right whatever order they ask in, and
// damage never puts a page off the chain on it.
#include "storage/chain_pages.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/fs.h"
#include "storage/row_chain.h"
#include "storage/row_page.h"
#include "storage/store_faults.h"
#include "storage/vle/page_checksum.h"
#include "storage/vle/scratch_dir.h"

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
  bool on(char t, std::uint64_t id) const {
    const std::vector<std::uint64_t>& p = pages.at(t);
    return std::find(p.begin(), p.end(), id) != p.end();
  }
  ChainPages loaded(char t) { return ChainPages(*chains[t].first_page, *chains[t].tail_id); }

  // Every chain's ends as its catalog entry gives them, a's first.
  std::vector<ChainEnds> ends() const {
    std::vector<ChainEnds> out;
    for (const auto& [t, chain] : chains) {
      out.push_back(ChainEnds{std::string(1, t), *chain.first_page, *chain.tail_id, chain.row_versions,
                              chain.tail_page->slot_count()});
    }
    return out;
  }

  // Rewrites the u64 at `offset` of stored page `id`; the checksum is then
  // computed again, set to 0 ("not set") or left as it was.
  enum class Sum { Recomputed, Zero, Stale };
  void rewrite(std::uint64_t id, std::size_t offset, std::uint64_t value, Sum sum = Sum::Stale,
               std::size_t width = 8) {
    vle::Page page = cache.backend().read_page(id).value();
    for (std::size_t i = 0; i < width; ++i) page[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
    if (sum == Sum::Recomputed) vle::stamp_checksum(page);
    if (sum == Sum::Zero) le::store_u32(page.data() + L::kChecksum, 0);
    ASSERT_TRUE(cache.backend().write_page(id, page).ok());
  }
};

// The refusal of an image's load walking the chains `ends` give; "" when
// it accepts them. The same pages are walked in memory (an imported image)
// and in an opened image file, whose heads are read from the file: the two
// must agree.
std::string walked(const Chains& c, const std::vector<ChainEnds>& ends) {
  const LoadedChains loaded(ends);
  const Status in_memory = walk_chains(c.store(), loaded);
  std::vector<vle::Page> pages;
  for (std::uint64_t id = 0; id < c.store().page_count(); ++id) pages.push_back(c.store().mem()->page_at(id));
  const Bytes manifest = {'{', '}'};
  const vle::testing::ScratchDir dir;
  const std::string path = dir / "image.qodb";
  EXPECT_TRUE(fs::write_file(path, vle::bake_monolith_bytes_with_index(pages, {}, {}, manifest, 1).value()).ok());
  const Status from_file = walk_chains(vle::Backend(vle::Monolith::open(path).value()), loaded);
  const std::string seen = in_memory.ok() ? "" : in_memory.error().display();
  EXPECT_EQ(from_file.ok() ? "" : from_file.error().display(), seen) << "an opened image answers otherwise";
  return seen;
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
      // What a read of the page reached gives: it is no row page.
      {"a link to the page never written", L::kNextPage, clean.unused, 8, "invalid page type discriminant: 0x00", x},
      {"another page's id", L::kPageId, a[4], 8, fmt::format("page {} carries the id of page {}", x, a[4]), x},
      {"another page type", L::kPageType, 7, 1, "invalid page type discriminant: 0x07", x},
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
      } else if (k.refusal.rfind("invalid page type", 0) == 0) {
        EXPECT_EQ(refusal, k.refusal);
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


// A chain that a workspace's load leaves to its first walk: the walk of its
// records refuses it as an image's load would, before it hands over the
// records past the break, and every later walk does too; a sound chain's
// first walk passes and leaves every page of it known.
TEST(ChainFirstWalk, RefusesABrokenChainAndLearnsASoundOnesPages) {
  auto first_walk = [](Chains& c) -> std::string {
    const auto loaded = std::make_shared<const LoadedChains>(c.ends());
    RowChain& a = c.chains['a'];
    a.note_loaded_pages();
    a.await_check(loaded, 0);
    // The store as stored, read through a cache of its own.
    vle::MemStore copy;
    for (std::uint64_t id = 0; id < c.store().page_count(); ++id) copy.append_page(c.store().mem()->page_at(id));
    PageCache cache(vle::Backend(std::move(copy)), 64);
    const Status st = a.walk(cache, [](std::uint64_t, std::uint16_t, std::span<const std::uint8_t>) {
      return ok_status();
    });
    if (st.ok()) return "";
    // A refusal stays: the next walk refuses alike.
    const Status again = a.walk(cache, [](std::uint64_t, std::uint16_t, std::span<const std::uint8_t>) {
      return ok_status();
    });
    EXPECT_FALSE(again.ok());
    if (!again.ok()) {
      EXPECT_EQ(again.error().display(), st.error().display());
    }
    EXPECT_TRUE(a.awaits_check());
    return st.error().display();
  };
  {
    Chains c;
    EXPECT_EQ(first_walk(c), "");
    EXPECT_FALSE(c.chains['a'].awaits_check());
    // Known without a read: a store whose heads all read as another
    // table's would otherwise answer otherwise.
    for (std::uint64_t id = 0; id < c.store().page_count(); ++id) {
      Result<bool> on = c.chains['a'].holds_page(vle::Backend(vle::MemStore()), id);
      ASSERT_TRUE(on.ok()) << id << ": " << on.error().display();
      EXPECT_EQ(*on, c.on('a', id)) << id;
    }
  }
  const Chains clean;
  const std::vector<std::uint64_t> a = clean.pages.at('a');
  const std::vector<std::uint64_t> b = clean.pages.at('b');
  struct Case {
    const char* what;
    std::uint64_t value;
    std::string refusal;
  };
  const Case cases[] = {
      {"no link", kNoNextPage, fmt::format("table `a` page chain ends at page {} before its tail page {}", a[3], a.back())},
      {"a link back", a[1], fmt::format("table `a` page chain links page {} back to page {}", a[3], a[1])},
      {"a link that skips a page", a[5],
       fmt::format("table `a` page chain holds {} records where its row_versions counts {}", a.size() - 1, a.size())},
      {"a link to b's last page", b.back(),
       fmt::format("table `a` page chain reaches page {}, a page of table `b`", b.back())},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Chains c;
    c.rewrite(a[3], row_page_layout::kNextPage, k.value, Chains::Sum::Recomputed);
    EXPECT_EQ(first_walk(c), "data corruption: " + k.refusal);
  }
}

// Asking about every page around the chain, in the given order: whether
// each answer is the truth; "" when all are.
std::string wrong_answers(Chains& c, char t, const std::vector<std::uint64_t>& order) {
  ChainPages learnt = c.loaded(t);
  std::string out;
  for (const std::uint64_t id : order) {
    Result<bool> on = learnt.learn(c.store(), id);
    if (!on.ok()) return "page " + std::to_string(id) + ": " + on.error().display();
    const bool truth = c.on(t, id) || id > *c.chains[t].tail_id;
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
        const bool on_chain = c.on('a', id);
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
