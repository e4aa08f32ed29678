// Objects that an allocation failure interrupts half way unwind cleanly:
// value copies, JSON writers and the C boundary's own texts.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <string>
#include <vector>

#include "core/value.h"
#include "db/crash/temp_dir.h"
#include "ffi/handles.h"
#include "json/json.h"
#include "json/writer.h"
#include "memory/counting_allocator.h"
#include "qorantis.h"
#include "storage/flat_hash.h"
#include "storage/page_cache.h"
#include "storage/row_chain.h"
#include "storage/secondary_index.h"
#include "storage/row_page.h"

namespace qo {
namespace {

using testing::FailingAllocations;
using testing::FailMode;

// Copies whose only allocation is refused: each throws std::bad_alloc and
// leaves its source as it was.
TEST(Unwind, CopiesThatCannotAllocateThrowAndLeaveTheSource) {
  const Value text = Value::text(std::string(100, 'x'));
  const Value blob = Value::blob(Bytes(100, 7));
  const json::Value jtext = json::Value::string(std::string(100, 'y'));
  json::Value jarray = json::Value::array();
  jarray.if_array()->push_back(json::Value::u64(1));
  struct Case {
    const char* name;
    std::function<bool()> copy_and_compare;  // true when the copy equals its source
  };
  const Case cases[] = {
      {"long text", [&] { const Value c(text); return c == text; }},
      {"blob", [&] { const Value c(blob); return c == blob; }},
      {"json string", [&] { const json::Value c(jtext); return c == jtext; }},
      {"json array", [&] { const json::Value c(jarray); return c == jarray; }},
      {"row of values", [&] { const std::vector<Value> row{Value::integer(1), text, blob}; return row[1] == text; }},
  };
  for (const Case& c : cases) {
    for (FailMode mode : {FailMode::Once, FailMode::FromThenOn}) {
      bool threw = false;
      {
        FailingAllocations fail(1, mode);
        try {
          c.copy_and_compare();
        } catch (const std::bad_alloc&) {
          threw = true;
        }
      }
      EXPECT_TRUE(threw) << c.name;
    }
    EXPECT_TRUE(c.copy_and_compare()) << c.name;
  }
  EXPECT_EQ(*text.if_text(), std::string(100, 'x'));
  EXPECT_EQ(blob.if_blob()->size(), 100u);
}

// A writer whose output string cannot grow throws from the write, and its
// destruction while that exception unwinds writes nothing more.
TEST(Unwind, JsonWriterThatCannotAppendUnwinds) {
  for (std::uint64_t n = 1; n <= 6; ++n) {
    for (FailMode mode : {FailMode::Once, FailMode::FromThenOn}) {
      std::string out;
      bool threw = false;
      try {
        FailingAllocations fail(n, mode);
        json::Writer w(out);
        w.begin_array();
        for (int i = 0; i < 64; ++i) w.string(std::string(1000, 'a'));
        w.end_array();
      } catch (const std::bad_alloc&) {
        threw = true;
      }
      EXPECT_TRUE(threw) << n;
    }
  }
}

// Hash tables that cannot grow: each refused insertion throws and leaves
// every element inserted before it (and the table fit to use and destroy).
TEST(Unwind, HashTablesThatCannotGrowKeepTheirElements) {
  auto key = [](int i) { return Value::text("a key long enough to be allocated " + std::to_string(i)); };
  for (FailMode mode : {FailMode::Once, FailMode::FromThenOn}) {
    for (std::uint64_t n = 1;; ++n) {
      struct ValueHash {
        std::size_t operator()(const Value& v) const { return std::hash<std::string>()(*v.if_text()); }
      };
      storage::FlatHashMap<Value, int, ValueHash> map;
      storage::FlatHashSet<std::uint32_t> set;
      int inserted = 0;
      bool threw = false;
      {
        FailingAllocations fail(n, mode);
        try {
          for (int i = 0; i < 100; ++i) {
            map.try_emplace(key(i), i);
            set.insert(static_cast<std::uint32_t>(i));
            inserted = i + 1;
          }
        } catch (const std::bad_alloc&) {
          threw = true;
        }
      }
      ASSERT_LE(map.size(), static_cast<std::size_t>(inserted) + 1) << n;
      ASSERT_GE(map.size(), static_cast<std::size_t>(inserted)) << n;
      for (int i = 0; i < inserted; ++i) {
        auto it = map.find(key(i));
        ASSERT_NE(it, map.end()) << n << " " << i;
        EXPECT_EQ(it->second, i);
        EXPECT_TRUE(set.contains(static_cast<std::uint32_t>(i))) << n << " " << i;
      }
      map.try_emplace(key(1000), 1000);  // still usable
      EXPECT_EQ(map.at(key(1000)), 1000);
      if (!threw) break;
    }
  }
}

// A page cache whose allocations are refused keeps every page it accepted,
// each in a buffer of its own: writes (new entries, evictions, new page
// buffers) and reads of pages evicted to the store, then a flush, all give
// back the bytes written.
TEST(Unwind, PageCacheThatCannotAllocateKeepsEveryPage) {
  auto page_of = [](std::uint64_t id) {
    storage::RowPage p(id);
    const std::vector<std::uint8_t> rec(40, static_cast<std::uint8_t>(id + 1));
    EXPECT_TRUE(p.insert(rec).ok());
    vle::Page out;
    std::copy(p.bytes().begin(), p.bytes().end(), out.begin());
    return out;
  };
  auto byte_of = [](storage::PageCache& c, std::uint64_t id) -> std::string {
    auto b = c.with_page(id, [](const storage::RowPageRef& ref) -> Result<std::uint8_t> {
      QO_ASSIGN(auto rec, ref.record(0));
      return rec[0];
    });
    return b.ok() ? std::to_string(*b) : b.error().display();
  };
  // Writes a new page of the store and reads an older one back into the
  // cache; gives the new page's id when both ran whole.
  auto step = [&](storage::PageCache& c, std::vector<std::uint64_t>& accepted) {
    auto id = c.alloc_page();
    if (!id.ok() || !c.write(*id, page_of(*id)).ok()) return;
    if (c.ensure_loaded(*id / 2).ok()) accepted.push_back(*id);
  };
  for (FailMode mode : {FailMode::Once, FailMode::FromThenOn}) {
    for (std::uint64_t n = 1;; ++n) {
      storage::PageCache cache(vle::Backend(vle::MemStore()), 5);
      std::vector<std::uint64_t> accepted;
      accepted.reserve(64);  // the test's own list allocates nothing while armed
      {
        FailingAllocations fail(n, mode);
        for (int i = 0; i < 24; ++i) {
          try {
            step(cache, accepted);
          } catch (const std::bad_alloc&) {
          }
        }
      }
      const bool refused = testing::allocation_refused();
      // The cache goes on serving, as a handle does after a failed statement.
      for (int i = 0; i < 16; ++i) step(cache, accepted);
      for (std::uint64_t a : accepted) {
        EXPECT_EQ(byte_of(cache, a), std::to_string(a + 1)) << "refused " << n << ", page " << a;
      }
      ASSERT_TRUE(cache.flush().ok());
      for (std::uint64_t a : accepted) {
        auto stored = cache.backend().read_page(a);
        ASSERT_TRUE(stored.ok());
        std::uint64_t own_id = 0;
        for (int k = 7; k >= 0; --k) own_id = (own_id << 8) | (*stored)[static_cast<std::size_t>(k)];
        EXPECT_EQ(own_id, a) << "refused " << n << ": the store holds another page in page " << a << "'s place";
      }
      if (!refused) break;
    }
  }
}

// A table's page chain whose append cannot allocate keeps every record it
// accepted, readable in order, and takes the next record afterwards: the
// tail is never linked to a page that was not written (which reads as
// "invalid page type discriminant: 0x00").
TEST(Unwind, PageChainThatCannotAllocateStaysReadable) {
  const std::vector<std::uint8_t> record(1000, 7);  // four per page: appends cross pages often
  auto walk = [](storage::RowChain& chain, storage::PageCache& cache) -> std::string {
    std::size_t n = 0;
    Status st = chain.walk(cache, [&](std::uint64_t, std::uint16_t, std::span<const std::uint8_t>) {
      ++n;
      return ok_status();
    });
    return st.ok() ? std::to_string(n) : st.error().display();
  };
  for (FailMode mode : {FailMode::Once, FailMode::FromThenOn}) {
    for (std::uint64_t n = 1;; ++n) {
      storage::PageCache cache(vle::Backend(vle::MemStore()), 4);
      storage::RowChain chain;
      std::size_t accepted = 0;
      {
        FailingAllocations fail(n, mode);
        for (int i = 0; i < 12; ++i) {
          try {
            if (chain.append(cache, record).ok()) ++accepted;
          } catch (const std::bad_alloc&) {
          }
        }
      }
      const bool refused = testing::allocation_refused();
      EXPECT_EQ(walk(chain, cache), std::to_string(accepted)) << "refused " << n;
      ASSERT_TRUE(chain.append(cache, record).ok()) << "refused " << n;
      EXPECT_EQ(walk(chain, cache), std::to_string(accepted + 1)) << "refused " << n;
      if (!refused) break;
    }
  }
}

// An index whose insertions cannot allocate keeps every entry it accepted
// and holds nothing else, and is destroyed without losing memory (a B-tree
// whose root split failed half way used to keep its nodes out of reach).
TEST(Unwind, IndexThatCannotAllocateKeepsItsEntries) {
  auto key = [](int i) {
    return i % 2 == 0 ? Value::integer(i) : Value::text("a key long enough to be allocated " + std::to_string(i));
  };
  for (FailMode mode : {FailMode::Once, FailMode::FromThenOn}) {
    for (std::uint64_t n = 1;; ++n) {
      storage::SecondaryIndex index;
      std::vector<int> accepted;
      accepted.reserve(400);  // the test's own list allocates nothing while armed
      {
        FailingAllocations fail(n, mode);
        for (int i = 0; i < 400; ++i) {
          try {
            Value k = key(i);
            index.insert(std::move(k), static_cast<RowLocator>(i));
            accepted.push_back(i);
          } catch (const std::bad_alloc&) {
          }
        }
      }
      const bool refused = testing::allocation_refused();
      for (int i : accepted) {
        const auto got = index.get(key(i));
        ASSERT_EQ(got.size(), 1u) << "refused " << n << ", key " << i;
        EXPECT_EQ(got[0], static_cast<RowLocator>(i));
      }
      EXPECT_EQ(index.key_count(), accepted.size()) << "refused " << n;
      index.insert(key(1000), 1000);  // still usable
      EXPECT_EQ(index.get(key(1000)).size(), 1u);
      if (!refused) break;
    }
  }
}

// Moving a database (what opening, importing and rolling back do with the
// one they built) is declared not to throw: it must allocate nothing, for an
// in-memory database and for a workspace, each holding pages and blobs.
TEST(Unwind, MovingADatabaseAllocatesNothing) {
  testing::TempDir dir;
  for (QoDb* h : {qo_open_memory(), qo_open_dev(dir.sub("ws").c_str())}) {
    ASSERT_NE(h, nullptr);
    for (const char* sql : {"CREATE TABLE t (a, b)", "CREATE INDEX ON t (a)",
                            "INSERT INTO t VALUES (1, 'a text long enough for the blob store'), (2, 'x')"}) {
      char* r = qo_query(h, sql);
      ASSERT_NE(r, nullptr) << qo_last_error();
      qo_string_free(r);
    }
    {
      FailingAllocations fail(1, FailMode::FromThenOn);
      db::Database moved(std::move(h->database));
      h->database = std::move(moved);
      EXPECT_FALSE(testing::allocation_refused());
    }
    char* r = qo_query(h, "SELECT b FROM t WHERE a = 1");
    ASSERT_NE(r, nullptr) << qo_last_error();
    EXPECT_STREQ(r, "{\"columns\":[\"b\"],\"rows\":[[\"a text long enough for the blob store\"]]}");
    qo_string_free(r);
    qo_close(h);
  }
}

}  // namespace
}  // namespace qo
