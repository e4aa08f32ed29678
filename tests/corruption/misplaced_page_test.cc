// Pages found in another page's place: two pages exchanged, one page written
// over another, a page's id rewritten. Every checksum is right for the
// bytes as they lie (a write aimed at the wrong place leaves them so), so
// only the page's own id tells. Both image readers look at every page of
// every table's chain when they open the image and refuse alike; a
// workspace refuses the open for a table's last page, or else each read of
// the page, and writes nothing. A page on no chain (of a dropped table, or
// allocated and never written: zeros in a chunk file) is no damage until a
// chain reaches it.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/types.h"
#include "corruption/corruption_probe.h"
#include "db/crash/sql.h"
#include "db/crash/temp_dir.h"
#include "db/database.h"
#include "qorantis.h"
#include "storage/row_page.h"
#include "storage/vle/page.h"
#include "storage/vle/page_checksum.h"

namespace qo::corruption {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::size_t kPage = vle::kPageSize;
constexpr std::size_t kIdField = storage::row_page_layout::kPageId;
constexpr std::size_t kLinkField = storage::row_page_layout::kNextPage;

// Three tables of three pages each; every text is short enough to lie in
// the row, so each page names its table ("ta", "tb", "tc").
std::vector<std::string> fixture() {
  std::vector<std::string> out;
  for (char t : {'a', 'b', 'c'}) {
    out.push_back(fmt::format("CREATE TABLE {} (id INT UNIQUE, v TEXT)", t));
  }
  for (char t : {'a', 'b', 'c'}) {
    for (int batch = 0; batch < 4; ++batch) {
      std::string sql = fmt::format("INSERT INTO {} VALUES ", t);
      for (int i = 0; i < 50; ++i) {
        const int id = batch * 50 + i;
        sql += fmt::format("{}({}, 't{}{:05}')", i == 0 ? "" : ", ", id, t, id);
      }
      out.push_back(sql);
    }
  }
  return out;
}

// The pages of the page area that starts at `base`, by table, in chain order.
std::map<char, std::vector<std::uint64_t>> chains(const Bytes& b, std::size_t base, std::uint64_t count) {
  std::map<char, std::vector<std::uint64_t>> pages;
  std::map<std::uint64_t, std::uint64_t> next;
  for (std::uint64_t id = 0; id < count; ++id) {
    const auto at = base + static_cast<std::size_t>(id) * kPage;
    for (char t : {'a', 'b', 'c'}) {
      const char mark[3] = {'t', t, '0'};
      if (std::search(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + kPage), mark, mark + 3) !=
          b.begin() + static_cast<long>(at + kPage)) {
        pages[t].push_back(id);
      }
    }
    next[id] = le::load_u64(b.data() + at + kLinkField);
  }
  for (auto& [t, ids] : pages) {
    // Ids grow along each chain of this fixture; check it rather than assume.
    for (std::size_t i = 0; i + 1 < ids.size(); ++i) EXPECT_EQ(next[ids[i]], ids[i + 1]);
  }
  return pages;
}

void exchange(Bytes& b, std::size_t base, std::uint64_t x, std::uint64_t y) {
  std::swap_ranges(b.begin() + static_cast<long>(base + x * kPage), b.begin() + static_cast<long>(base + (x + 1) * kPage),
                   b.begin() + static_cast<long>(base + y * kPage));
}

void copy_over(Bytes& b, std::size_t base, std::uint64_t from, std::uint64_t to) {
  std::memmove(b.data() + base + to * kPage, b.data() + base + from * kPage, kPage);
}

// Writes the u64 `v` at byte `field` of page x and computes the page's
// checksum again.
void rewrite(Bytes& b, std::size_t base, std::uint64_t x, std::size_t field, std::uint64_t v) {
  le::store_u64(b.data() + base + x * kPage + field, v);
  vle::Page page;
  std::memcpy(page.data(), b.data() + base + x * kPage, kPage);
  vle::stamp_checksum(page);
  std::memcpy(b.data() + base + x * kPage, page.data(), kPage);
}

// Every page of the area is still checksummed right, whatever was moved.
void expect_checksums_right(const Bytes& b, std::size_t base, std::uint64_t count) {
  for (std::uint64_t id = 0; id < count; ++id) {
    vle::Page page;
    std::memcpy(page.data(), b.data() + base + id * kPage, kPage);
    ASSERT_NE(vle::stored_checksum(page), 0u);
    ASSERT_EQ(vle::stored_checksum(page), vle::page_checksum(page)) << "page " << id;
  }
}

std::string error_text() {
  const char* e = qo_last_error();
  return e != nullptr ? e : "<no last error>";
}

// qo_export's image, which it closes; empty when the export failed.
Bytes export_closed(QoDb* db) {
  std::size_t len = 0;
  std::uint8_t* img = qo_export(db, &len);
  Bytes out;
  if (img != nullptr) out.assign(img, img + len);
  qo_bytes_free(img, len);
  qo_close(db);
  return out;
}

const char* const kQueries[] = {"SELECT * FROM a ORDER BY id", "SELECT * FROM b ORDER BY id",
                                "SELECT * FROM c ORDER BY id", "SELECT COUNT(*) FROM a"};

// What a reader gives: the open's error, or each query's answer or error.
std::vector<std::string> outcome(QoDb* db) {
  if (db == nullptr) return {"open: " + error_text()};
  std::vector<std::string> out;
  for (const char* q : kQueries) {
    char* r = qo_query(db, q);
    out.push_back(r != nullptr ? std::string(r) : "error: " + error_text());
    qo_string_free(r);
  }
  return out;
}

// The outcome with each answer cut short, for failure messages.
std::string brief(const std::vector<std::string>& seen) {
  std::string out;
  for (const auto& s : seen) out += "\n  " + (s.size() > 100 ? s.substr(0, 100) + "..." : s);
  return out;
}

#define EXPECT_OUTCOME(seen, expected) EXPECT_TRUE((seen) == (expected)) << brief(seen) << "\nexpected:" << brief(expected)

std::string carries(std::uint64_t at, std::uint64_t id) {
  return fmt::format("data corruption: page {} carries the id of page {}", at, id);
}

class MisplacedPages : public ::testing::Test {
 protected:
  void SetUp() override {
    QoDb* db = qo_open_memory();
    ASSERT_NE(db, nullptr);
    for (const auto& s : fixture()) ASSERT_TRUE(run_sql(db, s)) << s << ": " << error_text();
    baseline_ = outcome(db);
    image_ = export_closed(db);
    ASSERT_FALSE(image_.empty()) << error_text();
    count_ = (le::load_u64(image_.data() + 16) - 24) / kPage;
    pages_ = chains(image_, 24, count_);
    for (char t : {'a', 'b', 'c'}) ASSERT_EQ(pages_[t].size(), 3u) << t;
  }

  std::uint64_t first(char t) { return pages_[t].front(); }
  std::uint64_t tail(char t) { return pages_[t].back(); }

  // Both image readers over the same bytes.
  std::pair<std::vector<std::string>, std::vector<std::string>> read_both(const Bytes& image) {
    auto imported = outcome_closed(qo_import(image.data(), image.size()));
    const std::string path = dir_.sub("image.qodb");
    write_file(path, image);
    auto opened = outcome_closed(qo_open_prod(path.c_str()));
    return {imported, opened};
  }

  static std::vector<std::string> outcome_closed(QoDb* db) {
    auto out = outcome(db);
    qo_close(db);
    return out;
  }

  qo::testing::TempDir dir_;
  Bytes image_;
  std::uint64_t count_ = 0;
  std::map<char, std::vector<std::uint64_t>> pages_;
  std::vector<std::string> baseline_;
};

TEST_F(MisplacedPages, BothImageReadersRefuseAPageUnderAnotherId) {
  struct Case {
    std::string what;
    std::function<void(Bytes&)> damage;
    std::vector<std::string> expected;  // a one-line list: the open's error
  };
  // Plain variables: the cases' lambdas capture them.
  const std::uint64_t a0 = first('a'), b0 = first('b'), c0 = first('c');
  const std::uint64_t at = tail('a'), bt = tail('b'), ct = tail('c');
  const std::vector<Case> cases = {
      {"first pages of a and b exchanged", [&](Bytes& b) { exchange(b, 24, a0, b0); }, {"open: " + carries(a0, b0)}},
      {"b's first page written over a's", [&](Bytes& b) { copy_over(b, 24, b0, a0); }, {"open: " + carries(a0, b0)}},
      {"a's first page names c's, checksum computed again", [&](Bytes& b) { rewrite(b, 24, a0, kIdField, c0); },
       {"open: " + carries(a0, c0)}},
      {"b's middle page named as c's", [&](Bytes& b) { rewrite(b, 24, pages_['b'][1], kIdField, c0); },
       {"open: " + carries(pages_['b'][1], c0)}},
      // The last pages, read whole at open, are named the same way.
      {"last pages of a and b exchanged", [&](Bytes& b) { exchange(b, 24, at, bt); },
       {"open: data corruption: page " + std::to_string(at) + " carries the id of page " + std::to_string(bt)}},
      {"a's last page names c's, checksum computed again", [&](Bytes& b) { rewrite(b, 24, at, kIdField, ct); },
       {"open: data corruption: page " + std::to_string(at) + " carries the id of page " + std::to_string(ct)}},
      // A page with a link in a last page's place is named by its id too.
      {"b's first page written over c's last", [&](Bytes& b) { copy_over(b, 24, b0, ct); },
       {"open: data corruption: page " + std::to_string(ct) + " carries the id of page " + std::to_string(b0)}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Bytes damaged = image_;
    k.damage(damaged);
    expect_checksums_right(damaged, 24, count_);
    const auto [imported, opened] = read_both(damaged);
    EXPECT_OUTCOME(imported, k.expected);
    EXPECT_OUTCOME(opened, imported);
  }
}

// A dropped table's pages lie on no chain: nothing reads them, so one found
// in another's place is no damage to the database, and an export copies it
// as it lies.
TEST_F(MisplacedPages, AnExportCopiesAMisplacedPageOfADroppedTableAsItLies) {
  QoDb* db = qo_open_memory();
  ASSERT_NE(db, nullptr);
  for (const auto& s : fixture()) ASSERT_TRUE(run_sql(db, s)) << s << ": " << error_text();
  ASSERT_TRUE(run_sql(db, "DROP TABLE c")) << error_text();
  const Bytes dropped = export_closed(db);
  ASSERT_FALSE(dropped.empty()) << error_text();
  Bytes damaged = dropped;
  exchange(damaged, 24, pages_['c'][0], pages_['c'][1]);
  expect_checksums_right(damaged, 24, count_);
  const std::vector<std::string> expected = {baseline_[0], baseline_[1], "error: table not found: c", baseline_[3]};
  EXPECT_OUTCOME(read_both(damaged).first, expected);
  EXPECT_OUTCOME(read_both(damaged).second, expected);
  db = qo_import(damaged.data(), damaged.size());
  ASSERT_NE(db, nullptr) << error_text();
  const Bytes exported = export_closed(db);
  ASSERT_GE(exported.size(), 24 + count_ * kPage) << error_text();
  EXPECT_TRUE(std::equal(damaged.begin() + 24, damaged.begin() + static_cast<long>(24 + count_ * kPage),
                         exported.begin() + 24));
  const auto [imported, opened] = read_both(exported);
  EXPECT_OUTCOME(imported, expected);
  EXPECT_OUTCOME(opened, expected);
}

class MisplacedWorkspacePages : public MisplacedPages {
 protected:
  void SetUp() override {
    MisplacedPages::SetUp();
    root_ = dir_.sub("ws");
    QoDb* db = qo_open_dev(root_.c_str());
    ASSERT_NE(db, nullptr) << error_text();
    for (const auto& s : fixture()) ASSERT_TRUE(run_sql(db, s)) << s << ": " << error_text();
    qo_close(db);
    chunk_ = read_file(chunk_path());
    manifest_ = read_file(root_ + "/qo_manifest.json");
    ASSERT_EQ(chunk_.size() % kPage, 0u);
    ws_count_ = chunk_.size() / kPage;
    ws_pages_ = chains(chunk_, 0, ws_count_);
    for (char t : {'a', 'b', 'c'}) ASSERT_EQ(ws_pages_[t].size(), 3u) << t;
  }

  std::string chunk_path() const { return root_ + "/chunks/chunk_00000.qod"; }

  std::string root_;
  Bytes chunk_;
  Bytes manifest_;
  std::uint64_t ws_count_ = 0;
  std::map<char, std::vector<std::uint64_t>> ws_pages_;
};

TEST_F(MisplacedWorkspacePages, ReadOrOpenIsRefusedAndNothingIsWritten) {
  const std::uint64_t a0 = ws_pages_['a'].front();
  const std::uint64_t b0 = ws_pages_['b'].front();
  const std::uint64_t at = ws_pages_['a'].back();
  const std::uint64_t bt = ws_pages_['b'].back();
  struct Case {
    std::string what;
    std::uint64_t x, y;
    std::vector<std::string> expected;
  };
  const std::uint64_t a1 = ws_pages_['a'][1];
  const std::uint64_t b1 = ws_pages_['b'][1];
  const std::string e = "error: ";
  const std::vector<Case> cases = {
      {"first pages of a and b exchanged",
       a0,
       b0,
       {e + carries(a0, b0), e + carries(b0, a0), baseline_[2], e + carries(a0, b0)}},
      {"middle pages of a and b exchanged",
       a1,
       b1,
       {e + carries(a1, b1), e + carries(b1, a1), baseline_[2], e + carries(a1, b1)}},
      // The last pages are read at open.
      {"last pages of a and b exchanged", at, bt, {"open: " + carries(at, bt)}},
      // A page with a link in b's last page's place.
      {"a's first page and b's last exchanged", a0, bt, {"open: " + carries(bt, a0)}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Bytes damaged = chunk_;
    exchange(damaged, 0, k.x, k.y);
    expect_checksums_right(damaged, 0, ws_count_);
    write_file(chunk_path(), damaged);
    QoDb* db = qo_open_dev(root_.c_str());
    EXPECT_OUTCOME(outcome(db), k.expected);
    if (db != nullptr) {
      // The INSERT's UNIQUE check reads a's pages: refused, nothing stored.
      char* r = qo_query(db, "INSERT INTO a VALUES (1000, 'new')");
      EXPECT_EQ(r, nullptr);
      qo_string_free(r);
      EXPECT_EQ("error: " + error_text(), k.expected[0]);
      qo_close(db);
    }
    EXPECT_TRUE(read_file(chunk_path()) == damaged) << "chunk file written";
    EXPECT_TRUE(read_file(root_ + "/qo_manifest.json") == manifest_) << "manifest written";
    write_file(chunk_path(), chunk_);
  }
  // Put back, the workspace reads as before.
  QoDb* db = qo_open_dev(root_.c_str());
  EXPECT_OUTCOME(outcome(db), baseline_);
  qo_close(db);
}

// A page id handed out and never written (as a statement whose full tail
// page's hand-over failed left one, before a failed statement gave its page
// ids back): later pages leave zeros at its place in the chunk file.
// Nothing reads it, so it is no damage; reached by a chain, it is refused
// by its type byte, as a read of it refuses it.
TEST_F(MisplacedWorkspacePages, APageNeverWrittenIsNoDamageUntilAChainReadsIt) {
  int next = 1000;
  auto insert_c = [&](QoDb* db) {
    return run_sql(db, fmt::format("INSERT INTO c VALUES ({0}, 'tc{0:05}')", next++));
  };
  {
    auto ws = db::Database::open_dev(root_);
    ASSERT_TRUE(ws.ok()) << ws.error().display();
    ASSERT_TRUE(ws->page_cache.alloc_page().ok());
    for (int i = 0; i < 200; ++i) {
      auto r = qo::testing::sql(*ws, fmt::format("INSERT INTO c VALUES ({0}, 'tc{0:05}')", next++));
      ASSERT_TRUE(r.ok()) << r.error().display();
    }
  }
  QoDb* db = qo_open_dev(root_.c_str());
  ASSERT_NE(db, nullptr) << error_text();
  const auto before = outcome(db);
  qo_close(db);

  // The chunk file holds a page of zeros below pages that were written.
  const Bytes chunk = read_file(chunk_path());
  const std::uint64_t count = chunk.size() / kPage;
  std::optional<std::uint64_t> zero;
  for (std::uint64_t id = 0; id < count; ++id) {
    if (std::all_of(chunk.begin() + static_cast<long>(id * kPage), chunk.begin() + static_cast<long>((id + 1) * kPage),
                    [](std::uint8_t b) { return b == 0; })) {
      zero = id;
    }
  }
  ASSERT_TRUE(zero.has_value());
  ASSERT_LT(*zero + 1, count);

  // The workspace reopens, reads, writes and exports; both image readers
  // read the export alike.
  db = qo_open_dev(root_.c_str());
  ASSERT_NE(db, nullptr) << error_text();
  EXPECT_OUTCOME(outcome(db), before);
  ASSERT_TRUE(insert_c(db)) << error_text();
  const auto after = outcome(db);
  const Bytes exported = export_closed(db);
  ASSERT_FALSE(exported.empty()) << error_text();
  const auto [imported, opened] = read_both(exported);
  EXPECT_OUTCOME(imported, after);
  EXPECT_OUTCOME(opened, after);

  // Linked into c's chain (which runs on past it: its first page's link,
  // checksum computed again), the page is read and refused by its type byte,
  // by the workspace and by both readers of its image.
  Bytes linked = read_file(chunk_path());
  const std::uint64_t c0 = ws_pages_['c'].front();
  ASSERT_LT(c0, *zero);
  rewrite(linked, 0, c0, kLinkField, *zero);
  write_file(chunk_path(), linked);
  db = qo_open_dev(root_.c_str());
  ASSERT_NE(db, nullptr) << error_text();
  const auto seen = outcome(db);
  qo_close(db);
  EXPECT_EQ(seen[0], after[0]);
  EXPECT_EQ(seen[2], "error: invalid page type discriminant: 0x00");
  EXPECT_TRUE(read_file(chunk_path()) == linked) << "chunk file written";
  Bytes image = exported;
  std::copy(linked.begin(), linked.end(), image.begin() + 24);
  const auto [imported_linked, opened_linked] = read_both(image);
  EXPECT_OUTCOME(imported_linked, std::vector<std::string>{"open: invalid page type discriminant: 0x00"});
  EXPECT_OUTCOME(opened_linked, imported_linked);
}

}  // namespace
}  // namespace qo::corruption
