// Page cache: checksum rules, loading and verification, LRU eviction with
// write-back (against a literal model), flush runs and flush failures.
#include "storage/page_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/hash.h"
#include "storage/vle/scratch_dir.h"

namespace qo::storage {
namespace {

using vle::Backend;
using vle::DevStore;
using vle::MemStore;
using vle::Page;
using vle::testing::FsRecorder;
using vle::testing::ScratchDir;

// A valid row page for id holding one record derived from seed; its checksum
// field is 0.
Page row_page(std::uint64_t id, std::uint8_t seed = 0) {
  RowPage p(id);
  std::vector<std::uint8_t> rec(40, seed);
  EXPECT_TRUE(p.insert(rec).ok());
  Page out;
  std::copy(p.bytes().begin(), p.bytes().end(), out.begin());
  return out;
}

Page with_checksum(Page p) {
  vle::stamp_checksum(p);
  return p;
}

// A memory store holding row pages 0 .. n-1 (no checksums).
Backend mem_backend(std::uint64_t n) {
  MemStore m;
  for (std::uint64_t i = 0; i < n; ++i) {
    m.alloc_page();
    EXPECT_TRUE(m.write_page(i, row_page(i, static_cast<std::uint8_t>(i))).ok());
  }
  return Backend(std::move(m));
}

Page stored(const PageCache& c, std::uint64_t id) { return *c.backend().read_page(id); }

// Reads slot 0's first byte through the cache.
Result<std::uint8_t> first_byte(PageCache& c, std::uint64_t id) {
  return c.with_page(id, [](const RowPageRef& ref) -> Result<std::uint8_t> {
    QO_ASSIGN(auto rec, ref.record(0));
    return rec[0];
  });
}

bool c_write_ok(PageCache& c, std::uint64_t id, std::uint8_t seed) { return c.write(id, row_page(id, seed)).ok(); }

// ---- truncation ----

// A store of 4 row pages (0 .. 3, no checksums), in memory or in a
// workspace's chunk files.
Backend four_pages(bool workspace, const ScratchDir& dir) {
  if (!workspace) return mem_backend(4);
  auto ds = DevStore::create(dir.dir());
  EXPECT_TRUE(ds.ok());
  for (int i = 0; i < 4; ++i) {
    const std::uint64_t id = ds->alloc_page();
    EXPECT_TRUE(ds->write_page(id, row_page(id, static_cast<std::uint8_t>(id))).ok());
  }
  return Backend(std::move(*ds));
}

TEST(PageCache, TruncateDropsLaterPagesWithoutWritingThem) {
  for (const bool workspace : {false, true}) {
    SCOPED_TRACE(workspace ? "workspace" : "memory");
    ScratchDir dir;
    PageCache c(four_pages(workspace, dir), 16);
    ASSERT_TRUE(c_write_ok(c, 1, 11));  // dirty, below the cut
    ASSERT_TRUE(c_write_ok(c, 2, 12));  // dirty, cut
    ASSERT_TRUE(c.ensure_loaded(3).ok());  // clean, cut
    {
      FsRecorder rec;
      c.truncate_pages(2);
      EXPECT_EQ(rec.count(fs::Op::Write), 0u);
    }
    EXPECT_EQ(c.backend().page_count(), 2u);
    EXPECT_FALSE(c.is_resident(2));
    EXPECT_FALSE(c.is_resident(3));
    EXPECT_EQ(c.dirty_count(), 1u);
    EXPECT_FALSE(first_byte(c, 2).ok());  // gone from store and cache
    c.truncate_pages(5);                   // beyond the end: nothing
    EXPECT_EQ(c.backend().page_count(), 2u);
    // Page ids are handed out again from the cut, and the cache goes on.
    EXPECT_EQ(*c.alloc_page(), 2u);
    ASSERT_TRUE(c_write_ok(c, 2, 22));
    ASSERT_TRUE(c.flush().ok());
    EXPECT_EQ(stored(c, 1), with_checksum(row_page(1, 11)));
    EXPECT_EQ(stored(c, 2), with_checksum(row_page(2, 22)));
    EXPECT_EQ(c.dirty_count(), 0u);
  }
}

// ---- checksum rules ----

TEST(PageChecksum, CoversEverythingButTheChecksumField) {
  Page p = row_page(3, 9);
  std::uint32_t c = vle::page_checksum(p);
  EXPECT_NE(c, 0u);
  // The field itself is excluded.
  Page q = p;
  q[24] ^= 0xFF;
  q[27] ^= 0x01;
  EXPECT_EQ(vle::page_checksum(q), c);
  // Any other byte is covered.
  for (std::size_t at : {std::size_t{0}, std::size_t{23}, std::size_t{28}, std::size_t{2000}, std::size_t{4095}}) {
    Page r = p;
    r[at] ^= 0x01;
    EXPECT_NE(vle::page_checksum(r), c) << at;
  }
  // Little-endian first four digest bytes; a zero value becomes 1.
  const std::uint8_t zero[4] = {0, 0, 0, 0};
  const std::uint8_t some[4] = {0x78, 0x56, 0x34, 0x12};
  EXPECT_EQ(vle::checksum_from_digest(std::span<const std::uint8_t, 4>(zero)), 1u);
  EXPECT_EQ(vle::checksum_from_digest(std::span<const std::uint8_t, 4>(some)), 0x12345678u);
}

// The checksum is the first four bytes of BLAKE3 over bytes 0..23 and
// 28..4095, checked against the library's public one-shot hash on pages of
// varied content.
TEST(PageChecksum, MatchesBlake3OfTheTwoRanges) {
  std::mt19937_64 rng(11);
  std::vector<Page> pages = {Page{}, row_page(8, 1)};
  Page ones;
  ones.fill(0xFF);
  pages.push_back(ones);
  for (int i = 0; i < 200; ++i) {
    Page p;
    for (auto& b : p) b = static_cast<std::uint8_t>(rng());
    pages.push_back(p);
  }
  for (std::size_t i = 0; i < pages.size(); ++i) {
    Page& p = pages[i];
    Bytes joined(p.begin(), p.begin() + 24);
    joined.insert(joined.end(), p.begin() + 28, p.end());
    Digest d = blake3(joined);
    std::uint32_t want = static_cast<std::uint32_t>(d[0]) | static_cast<std::uint32_t>(d[1]) << 8 |
                         static_cast<std::uint32_t>(d[2]) << 16 | static_cast<std::uint32_t>(d[3]) << 24;
    ASSERT_EQ(vle::page_checksum(p), want == 0 ? 1 : want) << i;
    vle::stamp_checksum(p);
    ASSERT_EQ(vle::stored_checksum(p), vle::page_checksum(p)) << i;
    ASSERT_EQ(p[24], static_cast<std::uint8_t>(want)) << i;
    ASSERT_EQ(p[27], static_cast<std::uint8_t>(want >> 24)) << i;
  }
}

TEST(PageChecksum, VerifyAcceptsZeroAndDetectsDamage) {
  Page p = row_page(12, 4);
  EXPECT_TRUE(vle::verify_page_checksum(12, p).ok());  // stored 0: not checked
  Page good = with_checksum(p);
  EXPECT_TRUE(vle::verify_page_checksum(12, good).ok());

  Page bad = good;
  bad[4000] ^= 0x20;
  auto st = vle::verify_page_checksum(12, bad);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().display(), fmt::format("data corruption: page 12 checksum mismatch (stored {:#010x}, computed {:#010x})",
                                              vle::stored_checksum(good), vle::page_checksum(bad)));

  // The exact text, with zero padding.
  Page small = p;
  small[24] = 0x01;
  std::uint32_t computed = vle::page_checksum(small);
  auto st2 = vle::verify_page_checksum(7, small);
  ASSERT_FALSE(st2.ok());
  char want[128];
  std::snprintf(want, sizeof want, "data corruption: page 7 checksum mismatch (stored 0x00000001, computed 0x%08x)",
                computed);
  EXPECT_EQ(st2.error().display(), want);

  // Damage inside the checksum field is detected too, unless it becomes 0.
  Page field = good;
  field[26] ^= 0x10;
  EXPECT_FALSE(vle::verify_page_checksum(12, field).ok());
  Page cleared = good;
  std::fill(cleared.begin() + 24, cleared.begin() + 28, 0);
  EXPECT_TRUE(vle::verify_page_checksum(12, cleared).ok());
}

// ---- loading ----

TEST(PageCache, LoadVerifiesOnceAndFailedLoadCachesNothing) {
  MemStore m;
  m.alloc_page();
  m.alloc_page();
  Page good = with_checksum(row_page(0, 1));
  Page bad = with_checksum(row_page(1, 2));
  bad[3000] ^= 1;
  ASSERT_TRUE(m.write_page(0, good).ok());
  ASSERT_TRUE(m.write_page(1, bad).ok());
  PageCache c(Backend(std::move(m)), 8);

  EXPECT_EQ(*first_byte(c, 0), 1);
  auto r = first_byte(c, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().display().find("data corruption: page 1 checksum mismatch"), std::string::npos);
  EXPECT_FALSE(c.is_resident(1));
  auto missing = c.ensure_loaded(5);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "page fault: page 5 is not resident");
  EXPECT_FALSE(c.is_resident(5));
  EXPECT_EQ(c.size(), 1u);
}

// Reads slot 0's first byte the way table walks do.
Result<std::uint8_t> first_byte_through(PageCache& c, std::uint64_t id) {
  return c.with_page_read_through(id, [](const RowPageRef& ref) -> Result<std::uint8_t> {
    QO_ASSIGN(auto rec, ref.record(0));
    return rec[0];
  });
}

TEST(PageCache, MemoryPagesAreVerifiedAgainAfterEveryStoreWrite) {
  MemStore m;
  m.alloc_page();
  m.alloc_page();
  ASSERT_TRUE(m.write_page(0, with_checksum(row_page(0, 1))).ok());
  ASSERT_TRUE(m.write_page(1, with_checksum(row_page(1, 2))).ok());
  PageCache c(Backend(std::move(m)), 1);
  EXPECT_EQ(c.backend().verified_page(0), nullptr);
  EXPECT_EQ(*first_byte(c, 0), 1);
  EXPECT_NE(c.backend().verified_page(0), nullptr);
  EXPECT_EQ(*first_byte(c, 1), 2);  // evicts page 0
  ASSERT_FALSE(c.is_resident(0));

  // Damaged bytes written into the store after the first check are checked
  // again, by either access.
  Page damaged = with_checksum(row_page(0, 1));
  damaged[3000] ^= 1;
  ASSERT_TRUE(c.backend().mem()->write_page(0, damaged).ok());
  EXPECT_EQ(c.backend().verified_page(0), nullptr);
  for (int pass = 0; pass < 2; ++pass) {
    auto r = pass == 0 ? first_byte(c, 0) : first_byte_through(c, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().display().find("data corruption: page 0 checksum mismatch"), std::string::npos);
    EXPECT_FALSE(c.is_resident(0));
  }

  // A dirty page written back at eviction carries the checksum just
  // computed, so it is marked and later loads do not verify it again.
  ASSERT_TRUE(c.write(1, row_page(1, 77)).ok());
  ASSERT_TRUE(c.write(0, with_checksum(row_page(0, 5))).ok());  // evicts dirty page 1
  ASSERT_NE(c.backend().verified_page(1), nullptr);
  EXPECT_EQ(vle::stored_checksum(*c.backend().verified_page(1)), vle::page_checksum(*c.backend().verified_page(1)));
  EXPECT_EQ(*first_byte(c, 1), 77);
}

TEST(PageCache, ReadThroughVisitsVerifiedPagesInPlace) {
  PageCache c(mem_backend(3), 2);
  for (std::uint64_t id = 0; id < 3; ++id) {
    EXPECT_EQ(*first_byte_through(c, id), id);  // first visit: loaded and verified
  }
  ASSERT_FALSE(c.is_resident(0));
  const std::uint64_t tick = c.tick();
  EXPECT_EQ(*first_byte_through(c, 0), 0);
  EXPECT_FALSE(c.is_resident(0));  // served from the store, cache untouched
  EXPECT_EQ(c.size(), 2u);
  EXPECT_EQ(c.tick(), tick);

  // A dirty cached page is newer than the store's copy: the cache serves it,
  // through every change of its state.
  ASSERT_TRUE(c.write(2, row_page(2, 99)).ok());
  EXPECT_EQ(*first_byte_through(c, 2), 99);
  ASSERT_TRUE(c.flush().ok());
  EXPECT_EQ(*first_byte_through(c, 2), 99);
  ASSERT_TRUE(c.with_page_mut(2, [](RowPage& p) { return p.patch_envelope_deleted(0, 0x0101010101010101); }).ok());
  auto deleted_word = [&] {
    return c.with_page_read_through(2, [](const RowPageRef& ref) -> Result<std::uint8_t> {
      QO_ASSIGN(auto rec, ref.record(0));
      return rec[8];
    });
  };
  EXPECT_EQ(*deleted_word(), 0x01);
  ASSERT_TRUE(c.ensure_loaded(0).ok());
  ASSERT_TRUE(c.ensure_loaded(1).ok());  // evicts page 2, writing it back
  ASSERT_FALSE(c.is_resident(2));
  EXPECT_EQ(*deleted_word(), 0x01);
  EXPECT_THROW((void)c.with_page_read_through(0, [&](const RowPageRef&) { return c.flush(); }), Fault);
}

TEST(PageCache, StampsFollowTheAccessCounter) {
  PageCache c(mem_backend(3), 8);
  EXPECT_EQ(c.tick(), 0u);
  ASSERT_TRUE(c.ensure_loaded(0).ok());
  EXPECT_EQ(c.tick(), 1u);
  EXPECT_EQ(c.last_used(0), 1u);
  ASSERT_TRUE(c.ensure_loaded(0).ok());  // resident: nothing changes
  EXPECT_EQ(c.tick(), 1u);
  ASSERT_TRUE(first_byte(c, 0).ok());
  EXPECT_EQ(c.last_used(0), 2u);
  ASSERT_TRUE(first_byte(c, 2).ok());  // load, then access
  EXPECT_EQ(c.tick(), 4u);
  EXPECT_EQ(c.last_used(2), 4u);
  ASSERT_TRUE(c.write(1, row_page(1, 50)).ok());
  EXPECT_EQ(c.last_used(1), 5u);
  EXPECT_TRUE(c.is_dirty(1));
  EXPECT_FALSE(c.is_dirty(0));
}

TEST(PageCache, WithPageRefusesNonRowPages) {
  MemStore m;
  m.alloc_page();  // zero page: type byte 0
  PageCache c(Backend(std::move(m)), 4);
  auto r = first_byte(c, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "invalid page type discriminant: 0x00");
  auto w = c.with_page_mut(0, [](RowPage&) { return ok_status(); });
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().display(), "invalid page type discriminant: 0x00");
  EXPECT_FALSE(c.is_dirty(0));
}

// ---- the page's own id ----

// A cache over pages 0 .. n-1 of one store form; Monolith gets them through
// an image file in `dir`.
enum class Form { Mem, Dev, Image };

Backend backend_of(Form form, const std::vector<Page>& pages, const ScratchDir& dir) {
  if (form == Form::Mem) {
    MemStore m;
    for (const Page& p : pages) m.append_page(p);
    return Backend(std::move(m));
  }
  if (form == Form::Dev) {
    auto ds = DevStore::open(dir.dir(), pages.size());
    EXPECT_TRUE(ds.ok());
    EXPECT_TRUE(ds->write_pages_from(0, pages).ok());
    return Backend(std::move(*ds));
  }
  auto img = vle::bake_monolith_bytes_with_index(pages, {}, {}, Bytes{'{', '}'}, 1);
  EXPECT_TRUE(img.ok());
  EXPECT_TRUE(fs::write_file(dir / "db.qodb", *img).ok());
  auto m = vle::Monolith::open(dir / "db.qodb");
  EXPECT_TRUE(m.ok());
  return Backend(std::move(*m));
}

template <class R>
Status status_of(R r) {
  if (r.ok()) return ok_status();
  return std::move(r).error();
}

// Page 1 of each case is read; the checksum, when set, is always right for
// the bytes as they lie, so only the id tells a misplaced page.
TEST(PageCache, PageReadUnderAnotherIdIsRefusedOncePerLoadInEveryStore) {
  auto header_damaged = [] {
    Page p = row_page(2, 5);
    p[11] = 20;  // free_space_ptr 20
    p[12] = 0;
    p[9] = 0;  // slot_count 0
    p[10] = 0;
    return with_checksum(p);
  };
  auto checksum_damaged = [] {
    Page p = with_checksum(row_page(2, 5));
    p[3000] ^= 1;
    return p;
  };
  Page zero{};
  Page rewritten = row_page(1, 5);  // page 1's own bytes with another id
  rewritten[0] = 9;
  struct Case {
    const char* what;
    Page page1;
    const char* error;  // nullptr: read as page 1
  };
  const Case cases[] = {
      {"page 2 in page 1's place", with_checksum(row_page(2, 5)), "data corruption: page 1 carries the id of page 2"},
      {"page 2 without a checksum", row_page(2, 5), "data corruption: page 1 carries the id of page 2"},
      {"id rewritten, checksum recomputed", with_checksum(rewritten),
       "data corruption: page 1 carries the id of page 9"},
      {"own page", with_checksum(row_page(1, 5)), nullptr},
      // Damage the earlier checks see keeps its text.
      {"checksum damaged too", checksum_damaged(), "data corruption: page 1 checksum mismatch"},
      {"header out of range too", header_damaged(),
       "data corruption: row page header out of range: slot_count=0, free_space_ptr=20"},
      {"never written (zeros)", zero, "invalid page type discriminant: 0x00"},
  };
  for (Form form : {Form::Mem, Form::Dev, Form::Image}) {
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(k.what) + ", store form " + std::to_string(static_cast<int>(form)));
      ScratchDir dir;
      PageCache c(backend_of(form, {with_checksum(row_page(0, 4)), k.page1, with_checksum(row_page(2, 6))}, dir), 4);
      // Each way a page is read; twice, so that a refused page is refused
      // again and not taken as checked.
      for (int pass = 0; pass < 2; ++pass) {
        std::vector<Status> seen;
        seen.push_back(status_of(first_byte(c, 1)));
        seen.push_back(status_of(first_byte_through(c, 1)));
        if (form != Form::Image) seen.push_back(c.with_page_mut(1, [](RowPage&) { return ok_status(); }));
        for (const Status& st : seen) {
          if (k.error == nullptr) {
            EXPECT_TRUE(st.ok()) << st.error().display();
          } else {
            ASSERT_FALSE(st.ok());
            EXPECT_EQ(st.error().display().rfind(k.error, 0), 0u) << st.error().display();
          }
        }
      }
      // The zero page is no damage until read as a row page.
      if (k.error != nullptr && std::string(k.error).rfind("invalid page type", 0) == 0) {
        EXPECT_TRUE(c.ensure_loaded(1).ok());
      } else if (k.error != nullptr) {
        EXPECT_FALSE(c.is_resident(1));
        EXPECT_EQ(c.backend().verified_page(1), nullptr);
      }
      EXPECT_EQ(c.is_dirty(1), k.error == nullptr && form != Form::Image);
      EXPECT_EQ(*first_byte(c, 2), 6);  // its neighbours read as before
    }
  }
}

TEST(PageCache, FailedMutationLeavesCachedPageUntouched) {
  PageCache c(mem_backend(1), 4);
  ASSERT_TRUE(c.ensure_loaded(0).ok());
  Page before = *c.peek(0);
  auto st = c.with_page_mut(0, [](RowPage& p) -> Status {
    QO_TRY(p.insert(std::vector<std::uint8_t>(30, 7)));  // changes the copy
    return QoError::corruption("stop");
  });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().display(), "data corruption: stop");
  EXPECT_EQ(*c.peek(0), before);
  EXPECT_FALSE(c.is_dirty(0));

  auto slot = c.with_page_mut(0, [](RowPage& p) { return p.insert(std::vector<std::uint8_t>(30, 7)); });
  ASSERT_TRUE(slot.ok());
  EXPECT_EQ(*slot, 1);
  EXPECT_TRUE(c.is_dirty(0));
  auto count = c.with_page(0, [](const RowPageRef& r) -> Result<std::uint16_t> { return r.slot_count(); });
  EXPECT_EQ(*count, 2);
}

TEST(PageCache, SecondOperationInsideAVisitorIsAFault) {
  PageCache c(mem_backend(2), 4);
  EXPECT_THROW((void)c.with_page(0, [&](const RowPageRef&) { return c.ensure_loaded(1); }), Fault);
  EXPECT_THROW((void)c.with_page_mut(0, [&](RowPage&) { return c.flush(); }), Fault);
  // The cache is usable again afterwards.
  EXPECT_TRUE(first_byte(c, 1).ok());
}

// ---- allocation ----

TEST(PageCache, AllocationPerStoreForm) {
  PageCache mem(mem_backend(2), 4);
  EXPECT_EQ(*mem.alloc_page(), 2u);
  EXPECT_EQ(mem.backend().page_count(), 3u);
  EXPECT_FALSE(mem.is_resident(2));

  ScratchDir dir;
  auto ds = DevStore::open(dir.dir(), 5);
  ASSERT_TRUE(ds.ok());
  PageCache dev(Backend(std::move(*ds)), 4);
  EXPECT_EQ(*dev.alloc_page(), 5u);
  EXPECT_EQ(*dev.alloc_page(), 6u);
  EXPECT_EQ(dev.backend().page_count(), 7u);
  EXPECT_TRUE(fs::list_dir(dir / "chunks")->empty());
}

// ---- eviction ----

TEST(PageCache, CapacityOneEvictsAndWritesBackDirtyVictim) {
  for (std::size_t cap : {std::size_t{0}, std::size_t{1}}) {
    PageCache c(mem_backend(3), cap);
    EXPECT_EQ(c.capacity(), 1u);
    ASSERT_TRUE(c.ensure_loaded(0).ok());
    ASSERT_TRUE(c.ensure_loaded(1).ok());
    EXPECT_FALSE(c.is_resident(0));
    EXPECT_EQ(stored(c, 0), row_page(0, 0));  // clean victim: nothing written

    Page changed = row_page(1, 99);
    ASSERT_TRUE(c.write(1, changed).ok());
    ASSERT_TRUE(c.ensure_loaded(2).ok());
    EXPECT_FALSE(c.is_resident(1));
    EXPECT_EQ(c.size(), 1u);
    // The dirty victim was checksummed and written back first.
    EXPECT_EQ(stored(c, 1), with_checksum(changed));
    EXPECT_EQ(*first_byte(c, 1), 99);
  }
}

TEST(PageCache, FailedWriteBackKeepsVictimAndAddsNothing) {
  ScratchDir dir;
  auto ds = DevStore::create(dir.dir());
  ASSERT_TRUE(ds.ok());
  PageCache c(Backend(std::move(*ds)), 1);
  ASSERT_EQ(*c.alloc_page(), 0u);
  ASSERT_EQ(*c.alloc_page(), 1u);
  ASSERT_TRUE(c.write(0, row_page(0, 5)).ok());
  {
    FsRecorder rec([](fs::Op op, std::string_view, std::size_t) { return op == fs::Op::Write ? ENOSPC : 0; });
    auto st = c.write(1, row_page(1, 6));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind(), QoError::Kind::Io);
  }
  EXPECT_TRUE(c.is_resident(0));
  EXPECT_TRUE(c.is_dirty(0));
  EXPECT_FALSE(c.is_resident(1));
  // Once the store works again, the same request succeeds.
  ASSERT_TRUE(c.write(1, row_page(1, 6)).ok());
  EXPECT_FALSE(c.is_resident(0));
  EXPECT_EQ(*c.backend().read_page(0), with_checksum(row_page(0, 5)));
}

// The cache against a literal model: entries with last_used, the smallest
// evicted first, dirty victims written back.
TEST(PageCache, MatchesReferenceModelOnRandomOperations) {
  const std::uint64_t kPages = 40;
  for (std::size_t cap : {std::size_t{1}, std::size_t{3}, std::size_t{16}}) {
    PageCache c(mem_backend(kPages), cap);
    struct ModelEntry {
      std::uint64_t last_used;
      bool dirty;
      std::uint8_t seed;
    };
    std::map<std::uint64_t, ModelEntry> model;
    std::vector<std::uint8_t> store_seed(kPages);
    for (std::uint64_t i = 0; i < kPages; ++i) store_seed[i] = static_cast<std::uint8_t>(i);
    std::uint64_t tick = 0;
    auto model_room = [&] {
      while (model.size() >= cap) {
        auto victim = std::min_element(model.begin(), model.end(), [](const auto& a, const auto& b) {
          return a.second.last_used < b.second.last_used;
        });
        if (victim->second.dirty) store_seed[victim->first] = victim->second.seed;
        model.erase(victim);
      }
    };
    std::mt19937_64 rng(cap);
    for (int step = 0; step < 3000; ++step) {
      std::uint64_t id = rng() % kPages;
      switch (rng() % 4) {
        case 0:
        case 1: {  // read
          auto b = first_byte(c, id);
          ASSERT_TRUE(b.ok());
          if (!model.contains(id)) {
            model_room();
            model[id] = {++tick, false, store_seed[id]};
          }
          model[id].last_used = ++tick;
          EXPECT_EQ(*b, model[id].seed);
          break;
        }
        case 2: {  // write
          auto seed = static_cast<std::uint8_t>(rng());
          ASSERT_TRUE(c.write(id, row_page(id, seed)).ok());
          if (!model.contains(id)) model_room();
          model[id] = {++tick, true, seed};
          break;
        }
        case 3:
          if (rng() % 8 == 0) {
            ASSERT_TRUE(c.flush().ok());
            for (auto& [pid, e] : model) {
              if (e.dirty) store_seed[pid] = e.seed;
              e.dirty = false;
            }
          }
          break;
      }
      ASSERT_EQ(c.size(), model.size()) << step;
      ASSERT_EQ(c.tick(), tick);
      for (const auto& [pid, e] : model) {
        ASSERT_TRUE(c.is_resident(pid)) << step;
        ASSERT_EQ(c.is_dirty(pid), e.dirty) << step;
        ASSERT_EQ(c.last_used(pid), e.last_used) << step;
      }
    }
    ASSERT_TRUE(c.flush().ok());
    for (const auto& [pid, e] : model) store_seed[pid] = e.seed;
    for (std::uint64_t i = 0; i < kPages; ++i) {
      Page p = *c.backend().read_page(i);
      EXPECT_EQ(p[4095], store_seed[i]) << i;  // slot 0's record ends at byte 4095
    }
  }
}

// ---- flush ----

TEST(PageCache, FlushWritesOneStoreCallPerRun) {
  ScratchDir dir;
  auto ds = DevStore::create(dir.dir());
  ASSERT_TRUE(ds.ok());
  PageCache c(Backend(std::move(*ds)), 16);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(c.alloc_page().ok());
  for (std::uint64_t id : {3u, 1u, 2u, 9u}) ASSERT_TRUE(c.write(id, row_page(id, static_cast<std::uint8_t>(id))).ok());
  EXPECT_EQ(c.dirty_count(), 4u);
  {
    FsRecorder rec;
    ASSERT_TRUE(c.flush().ok());
    EXPECT_EQ(rec.count(fs::Op::Write), 2u);  // pages 1-3, then page 9
    EXPECT_EQ(rec.count(fs::Op::Sync), 0u);
  }
  EXPECT_EQ(c.dirty_count(), 0u);
  for (std::uint64_t id : {1u, 2u, 3u, 9u}) {
    EXPECT_TRUE(c.is_resident(id));
    EXPECT_FALSE(c.is_dirty(id));
    EXPECT_EQ(*c.backend().read_page(id), with_checksum(row_page(id, static_cast<std::uint8_t>(id)))) << id;
  }
  // Nothing dirty: nothing written.
  FsRecorder rec;
  ASSERT_TRUE(c.flush().ok());
  EXPECT_EQ(rec.count(fs::Op::Write), 0u);
}

TEST(PageCache, FailedFlushLeavesEveryPageDirty) {
  ScratchDir dir;
  auto ds = DevStore::create(dir.dir());
  ASSERT_TRUE(ds.ok());
  PageCache c(Backend(std::move(*ds)), 16);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(c.alloc_page().ok());
  for (std::uint64_t id : {0u, 1u, 5u, 6u}) ASSERT_TRUE(c.write(id, row_page(id, 7)).ok());
  {
    // The first run is written, the second fails.
    FsRecorder rec([](fs::Op op, std::string_view, std::size_t) {
      static int writes = 0;
      return op == fs::Op::Write && ++writes == 2 ? EIO : 0;
    });
    auto st = c.flush();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().display(), "i/o error: Input/output error (os error 5)");
  }
  EXPECT_EQ(c.dirty_count(), 4u);
  // Checksums stored by the failed flush stay.
  EXPECT_EQ(vle::stored_checksum(*c.peek(5)), vle::page_checksum(*c.peek(5)));
  {
    FsRecorder rec;
    ASSERT_TRUE(c.flush().ok());
    EXPECT_EQ(rec.count(fs::Op::Write), 2u);  // runs already written are written again
  }
  EXPECT_EQ(c.dirty_count(), 0u);
  for (std::uint64_t id : {0u, 1u, 5u, 6u}) EXPECT_EQ(*c.backend().read_page(id), with_checksum(row_page(id, 7)));
}

// What a flush of part of the dirty pages writes: dirty pages 0, 1, 5, 6
// and 9 (new bytes, seed 7), runs 0-1, 5-6 and 9; `fail` fails the n-th
// write (from 1; 0 none).
TEST(PageCache, FlushScopes) {
  struct Case {
    const char* name;
    PageCache::FlushScope scope;
    int fail;
    std::vector<std::uint64_t> written;  // pages that reach the store
    std::vector<std::uint64_t> dirty;    // pages dirty afterwards
    std::optional<std::uint64_t> failed_from;
  };
  PageCache::FlushScope from_five;
  from_five.from = 5;
  PageCache::FlushScope five_last;
  five_last.last = 5;
  PageCache::FlushScope every_run;
  every_run.every_run = true;
  const Case cases[] = {
      {"from page 5", from_five, 0, {5, 6, 9}, {0, 1}, std::nullopt},
      // Runs 0-1, 6, 9, then 5 alone: its write is the fourth.
      {"page 5 last, its write fails", five_last, 4, {0, 1, 6, 9}, {0, 1, 5, 6, 9}, 5},
      {"the first run fails", PageCache::FlushScope{}, 1, {}, {0, 1, 5, 6, 9}, 0},
      {"the first run fails, every run tried", every_run, 1, {5, 6, 9}, {0, 1, 5, 6, 9}, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ScratchDir dir;
    auto ds = DevStore::create(dir.dir());
    ASSERT_TRUE(ds.ok());
    for (int i = 0; i < 10; ++i) {
      const std::uint64_t id = ds->alloc_page();
      ASSERT_TRUE(ds->write_page(id, row_page(id, 1)).ok());
    }
    PageCache c(Backend(std::move(*ds)), 16);
    for (std::uint64_t id : {0u, 1u, 5u, 6u, 9u}) ASSERT_TRUE(c_write_ok(c, id, 7));
    {
      int writes = 0;
      FsRecorder rec([&](fs::Op op, std::string_view, std::size_t) {
        return op == fs::Op::Write && ++writes == k.fail ? EIO : 0;
      });
      EXPECT_EQ(c.flush(k.scope).ok(), k.fail == 0);
    }
    EXPECT_EQ(c.failed_from(), k.failed_from);
    for (std::uint64_t id : {0u, 1u, 5u, 6u, 9u}) {
      const bool written = std::find(k.written.begin(), k.written.end(), id) != k.written.end();
      EXPECT_EQ(stored(c, id), written ? with_checksum(row_page(id, 7)) : row_page(id, 1)) << id;
      const bool dirty = std::find(k.dirty.begin(), k.dirty.end(), id) != k.dirty.end();
      EXPECT_EQ(c.is_dirty(id), dirty) << id;
    }
    // A full flush then writes what is left and clears the failure.
    ASSERT_TRUE(c.flush().ok());
    EXPECT_EQ(c.dirty_count(), 0u);
    EXPECT_FALSE(c.failed_from().has_value());
  }
}

TEST(PageCache, PageWithoutChecksumGainsOneWhenChangedAndFlushed) {
  PageCache c(mem_backend(1), 4);
  EXPECT_EQ(vle::stored_checksum(stored(c, 0)), 0u);
  ASSERT_TRUE(c.with_page_mut(0, [](RowPage& p) { return p.patch_envelope_deleted(0, 77); }).ok());
  ASSERT_TRUE(c.flush().ok());
  Page p = stored(c, 0);
  EXPECT_NE(vle::stored_checksum(p), 0u);
  EXPECT_TRUE(vle::verify_page_checksum(0, p).ok());
  // A later load of the stored page verifies.
  PageCache fresh(Backend(std::move(*c.backend().mem())), 4);
  EXPECT_TRUE(fresh.ensure_loaded(0).ok());
}

// A database replaces its cache whole (rollback): the entries, their LRU
// order and their dirty state move with it.
TEST(PageCache, MovedCacheKeepsEntriesAndSourceIsEmpty) {
  PageCache a(mem_backend(4), 2);
  ASSERT_TRUE(c_write_ok(a, 1, 11));
  ASSERT_TRUE(first_byte(a, 2).ok());
  PageCache b(std::move(a));
  EXPECT_EQ(a.size(), 0u);  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(b.is_dirty(1));
  ASSERT_TRUE(first_byte(b, 3).ok());  // evicts page 1 (least recently used), writing it back
  EXPECT_FALSE(b.is_resident(1));
  EXPECT_EQ(stored(b, 1), with_checksum(row_page(1, 11)));

  PageCache c(mem_backend(1), 8);
  c = std::move(b);
  EXPECT_EQ(b.size(), 0u);  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(c.is_resident(2));
  EXPECT_TRUE(c.is_resident(3));
  EXPECT_EQ(c.capacity(), 2u);
  EXPECT_EQ(c.backend().page_count(), 4u);
}

TEST(PageCache, ImageStoreIsReadOnly) {
  ScratchDir dir;
  std::vector<Page> pages = {with_checksum(row_page(0, 3))};
  auto img = vle::bake_monolith_bytes_with_index(pages, {}, {}, Bytes{'{', '}'}, 1);
  ASSERT_TRUE(img.ok());
  ASSERT_TRUE(fs::write_file(dir / "db.qodb", *img).ok());
  auto m = vle::Monolith::open(dir / "db.qodb");
  ASSERT_TRUE(m.ok());
  PageCache c(Backend(std::move(*m)), 4);
  EXPECT_EQ(c.alloc_page().error().display(),
            "database is read-only (production mode); mutations are not permitted");
  EXPECT_EQ(*first_byte(c, 0), 3);
  EXPECT_TRUE(c.flush().ok());
}

}  // namespace
}  // namespace qo::storage
