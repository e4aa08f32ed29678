// A table's page chain: appends across a page boundary, the tail copy against
// the cache's copy of the same page, delete marks on either, the tail
// hand-over, the cycle guard's exact limit, and the tail's load at opening
// without what an interrupted statement left in it.
#include "storage/row_chain.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qo::storage {
namespace {

PageCache mem_cache() { return PageCache(vle::Backend(vle::MemStore()), 16); }

// A stored record: envelope (created = version) and `size - 24` payload
// bytes of `fill`.
Bytes record(std::uint64_t version, std::size_t size, std::uint8_t fill = 0xAB) {
  Bytes r;
  RecordEnvelope{version, 0, 0}.encode(r);
  r.resize(size, fill);
  return r;
}

// Every record as "page:slot:created" in walk order.
std::string walked(const RowChain& chain, PageCache& cache) {
  std::string out;
  Status st = chain.walk(cache, [&](std::uint64_t page, std::uint16_t slot, std::span<const std::uint8_t> rec) {
    out += std::to_string(page) + ":" + std::to_string(slot) + ":" +
           std::to_string(RecordEnvelope::load(rec.data()).created_version) + " ";
    return ok_status();
  });
  return st.ok() ? out : "ERR " + st.error().display();
}

RecordEnvelope envelope_at(const RowChain& chain, PageCache& cache, RowLocator loc) {
  return chain
      .with_record_at(cache, loc,
                      [](std::span<const std::uint8_t> rec) -> Result<RecordEnvelope> {
                        return RecordEnvelope::load(rec.data());
                      })
      .value();
}

TEST(RowChain, AppendFillsThePageExactlyThenLinksANewTail) {
  PageCache cache = mem_cache();
  RowChain chain;
  // 2032 + 4 and 2028 + 4 bytes: together exactly the 4068 free bytes of an
  // empty page.
  const RowLocator a = chain.append(cache, record(1, 2032)).value();
  const RowLocator b = chain.append(cache, record(2, 2028)).value();
  ASSERT_EQ(locator_page(a), locator_page(b));
  const std::uint64_t first = locator_page(a);
  EXPECT_EQ(locator_slot(b), 1);
  EXPECT_EQ(chain.tail_page->free_space(), 0u);
  EXPECT_EQ(cache.size(), 0u) << "a tail that still takes records stays out of the cache";

  // The smallest record no longer fits: a new page takes it.
  const RowLocator c = chain.append(cache, record(3, 24)).value();
  const std::uint64_t second = locator_page(c);
  EXPECT_NE(second, first);
  EXPECT_EQ(locator_slot(c), 0);
  EXPECT_EQ(chain.first_page, first);
  EXPECT_EQ(chain.tail_id, second);
  EXPECT_EQ(chain.row_versions, 3u);

  // The full page went to the cache once, dirty and linked to the new tail.
  ASSERT_TRUE(cache.is_dirty(first));
  const RowPage handed = RowPage::from_page(std::span<const std::uint8_t>(*cache.peek(first))).value();
  EXPECT_EQ(handed.next_page(), second);
  EXPECT_EQ(handed.slot_count(), 2);
  EXPECT_FALSE(chain.tail_page->next_page().has_value());
  EXPECT_EQ(walked(chain, cache), std::to_string(first) + ":0:1 " + std::to_string(first) + ":1:2 " +
                                      std::to_string(second) + ":0:3 ");
}

TEST(RowChain, TailCopyIsReadAndMarkedInsteadOfTheCachedPage) {
  PageCache cache = mem_cache();
  RowChain chain;
  std::vector<RowLocator> locs;
  for (std::uint64_t v = 1; v <= 3; ++v) locs.push_back(chain.append(cache, record(v, 2000)).value());
  const std::uint64_t stored = locator_page(locs[0]);
  const std::uint64_t tail = *chain.tail_id;
  ASSERT_EQ(locator_page(locs[2]), tail);
  ASSERT_NE(stored, tail);
  ASSERT_TRUE(cache.flush().ok());
  ASSERT_FALSE(cache.is_dirty(stored));

  // An older copy of the tail page in the cache: empty, no link.
  ASSERT_TRUE(cache.write(tail, RowPage(tail).bytes()).ok());
  EXPECT_EQ(envelope_at(chain, cache, locs[2]).created_version, 3u);

  // A mark on the tail goes to the copy and leaves the cached page alone; a
  // mark on a stored page goes to the cache.
  ASSERT_TRUE(chain.mark_deleted(cache, locs[2], 9).ok());
  ASSERT_TRUE(chain.mark_deleted(cache, locs[0], 8).ok());
  EXPECT_EQ(envelope_at(chain, cache, locs[2]).deleted_version, 9u);
  EXPECT_EQ(envelope_at(chain, cache, locs[0]).deleted_version, 8u);
  EXPECT_EQ(RowPageRef::create(std::span<const std::uint8_t>(*cache.peek(tail))).value().slot_count(), 0);
  EXPECT_TRUE(cache.is_dirty(stored));

  // The hand-over puts a copy of the tail into the cache; the chain keeps its
  // own, and later appends change only that one.
  ASSERT_TRUE(chain.hand_over_tail(cache).ok());
  EXPECT_EQ(RowPageRef::create(std::span<const std::uint8_t>(*cache.peek(tail))).value().slot_count(), 1);
  ASSERT_TRUE(chain.append(cache, record(4, 100)).ok());
  EXPECT_EQ(RowPageRef::create(std::span<const std::uint8_t>(*cache.peek(tail))).value().slot_count(), 1);
  EXPECT_EQ(chain.tail_page->slot_count(), 2);

  // Without a tail copy (an image database) the last page is read through
  // the cache, which now holds the handed-over bytes.
  RowChain image = chain;
  image.tail_page.reset();
  EXPECT_EQ(envelope_at(image, cache, locs[2]).deleted_version, 9u);
  EXPECT_EQ(envelope_at(chain, cache, make_locator(tail, 1)).created_version, 4u);
  auto beyond = image.with_record_at(cache, make_locator(tail, 1), [](std::span<const std::uint8_t>) -> Status {
    return ok_status();
  });
  ASSERT_FALSE(beyond.ok());
  EXPECT_EQ(beyond.error().display(), "offset 1 out of bounds for region of 1 bytes");
  // A mark on such a chain goes through the cache as well.
  ASSERT_TRUE(image.mark_deleted(cache, locs[2], 10).ok());
  EXPECT_EQ(envelope_at(image, cache, locs[2]).deleted_version, 10u);
  EXPECT_EQ(envelope_at(chain, cache, locs[2]).deleted_version, 9u);
}

// A tail page written by statements the manifest (clock 2) never took in: a
// third record, a delete mark at 3 and a link to a page not yet counted.
// Loaded at clock 2 it is byte for byte the page the manifest knew; at
// clock 3 only the link is dropped.
TEST(RowChain, LoadTailTakesBackWhatLiesAboveTheClock) {
  PageCache cache = mem_cache();
  RowChain chain;
  const RowLocator first = chain.append(cache, record(1, 100)).value();
  ASSERT_TRUE(chain.append(cache, record(2, 60, 0xCD)).ok());
  const Bytes known(chain.tail_page->bytes().begin(), chain.tail_page->bytes().end());
  ASSERT_TRUE(chain.append(cache, record(3, 80, 0xEF)).ok());
  ASSERT_TRUE(chain.mark_deleted(cache, first, 3).ok());
  const std::uint64_t uncounted = cache.backend().page_count();
  chain.tail_page->set_next_page(uncounted);
  ASSERT_TRUE(chain.hand_over_tail(cache).ok());
  ASSERT_TRUE(cache.flush().ok());

  RowChain at2;
  at2.first_page = at2.tail_id = chain.tail_id;
  ASSERT_TRUE(at2.load_tail(cache.backend(), "t", 2).ok());
  const Bytes loaded(at2.tail_page->bytes().begin(), at2.tail_page->bytes().end());
  EXPECT_EQ(loaded, known);

  RowChain at3;
  at3.first_page = at3.tail_id = chain.tail_id;
  ASSERT_TRUE(at3.load_tail(cache.backend(), "t", 3).ok());
  EXPECT_EQ(at3.tail_page->slot_count(), 3);
  EXPECT_FALSE(at3.tail_page->next_page().has_value());
  EXPECT_EQ(envelope_at(at3, cache, first).deleted_version, 3u);
}

TEST(RowChain, CycleGuardAllowsEveryPageOnceAndStopsAtPageCountPlusOne) {
  // Three stored pages of one record each, linked 0 -> 1 -> 2; the page count
  // is 3, so a walk may visit 4 pages.
  PageCache cache = mem_cache();
  RowChain chain;
  for (std::uint64_t v = 1; v <= 3; ++v) ASSERT_TRUE(chain.append(cache, record(v, 4064)).ok());
  ASSERT_TRUE(chain.hand_over_tail(cache).ok());
  chain.tail_page.reset();
  ASSERT_EQ(cache.backend().page_count(), 3u);
  EXPECT_EQ(walked(chain, cache), "0:0:1 1:0:2 2:0:3 ");

  const std::string cycle = "data corruption: page chain longer than total page count (cycle?)";
  for (std::uint64_t back : {0u, 2u}) {
    SCOPED_TRACE(back);
    ASSERT_TRUE(cache.with_page_mut(2, [&](RowPage& p) -> Status {
      p.set_next_page(back);
      return ok_status();
    }).ok());
    std::uint64_t pages = 0;
    Status st = chain.walk(cache, [&](std::uint64_t, std::uint16_t, std::span<const std::uint8_t>) {
      ++pages;
      return ok_status();
    });
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().display(), cycle);
    EXPECT_EQ(pages, 4u);
    Status counted = chain.walk_envelopes(
        cache, [](const EnvelopeSummary&) { return true; },
        [](std::uint16_t, const RecordEnvelope&) { return ok_status(); });
    ASSERT_FALSE(counted.ok());
    EXPECT_EQ(counted.error().display(), cycle);
  }
}

}  // namespace
}  // namespace qo::storage
