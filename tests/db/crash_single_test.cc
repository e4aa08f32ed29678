// Crash safety of statements outside any transaction, which write the
// workspace without a backup: one-row INSERTs (a short text, a long text in
// the blob store, one that opens a new page), one-row DELETEs (in an earlier
// page and in the tail page), a DELETE of nothing, CREATE TABLE, CREATE INDEX
// and DROP TABLE. A child process runs them in turn and is stopped just
// before each of its file-changing calls. Opening the workspace afterwards
// must succeed, every table must be readable, and it must show exactly the
// state before or after the statement that was running; and one more
// statement, run in another process, must not change what it shows. Each
// sweep runs on a workspace whose manifest fits in one page (rewritten in
// place) and on one whose manifest does not (replaced).
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/crash/crash_harness.h"
#include "db/crash/sql.h"
#include "db/crash/temp_dir.h"
#include "db/database.h"

namespace qo::db {
namespace {

using qo::testing::count_file_changes;
using qo::testing::CrashReport;
using qo::testing::fault_stride;
using qo::testing::run_and_crash_at;
using qo::testing::run_marked;
using qo::testing::sql;
using qo::testing::TempDir;

const std::string kLong = "a text long enough to live in the blob store of its own";

// Each is one statement outside a transaction; the child marks '0' + i after
// statement i returned. The fixture leaves room in t's tail page for the
// first two INSERTs only, so the third opens a new page.
const std::vector<std::string> kStatements = {
    "INSERT INTO t VALUES (1001, 'short')",
    "INSERT INTO t VALUES (1002, '" + kLong + "')",
    "INSERT INTO t VALUES (1003, 'a new page')",
    "DELETE FROM t WHERE id = 5",
    "DELETE FROM t WHERE id = 1003",
    "DELETE FROM t WHERE id = -1",
    "CREATE TABLE n (a INT, b TEXT)",
    "CREATE INDEX ON t (v)",
    "DROP TABLE d",
};

// The statement run after a crash, in another process: it advances the
// clock and changes nothing else a reader sees.
const std::string kOneMore = "DELETE FROM k WHERE id = -1";

struct Fixture {
  const char* name;
  int big_rows;  // rows of an indexed table that make the manifest larger than a page
};

void PrintTo(const Fixture& f, std::ostream* os) { *os << f.name; }

const Fixture kFixtures[] = {
    {"ManifestInOnePage", 0},
    {"LargerManifest", 400},
};

std::size_t tail_free_space(const Database& db, const std::string& table) {
  const Table& t = db.tables.at(table);
  return t.tail_page ? t.tail_page->free_space() : 0;
}

// The workspace every run starts from: k and d (one row each), t with rows
// (i, 'filler') until its tail page has room for the first two INSERTs of
// kStatements and not for the third, and, for the larger manifest, big with
// an index over its rows.
void build(const std::string& root, const Fixture& f) {
  Database db = Database::open_dev(root).value();
  for (const std::string s : {"CREATE TABLE k (id INT)", "INSERT INTO k VALUES (1)", "CREATE TABLE d (x INT)",
                              "INSERT INTO d VALUES (1)", "CREATE TABLE t (id INT PRIMARY KEY, v TEXT)"}) {
    ASSERT_TRUE(sql(db, s).ok()) << s;
  }
  // Record sizes (envelope, field count, an INT, the text inline or as a
  // blob index) plus a slot: 'short' 47, the long text 48, 'a new page' 52,
  // each filler 48.
  constexpr std::size_t kFirstTwo = 47 + 48;
  for (int i = 1; tail_free_space(db, "t") == 0 || tail_free_space(db, "t") - 48 >= kFirstTwo; ++i) {
    ASSERT_TRUE(sql(db, "INSERT INTO t VALUES (" + std::to_string(i) + ", 'filler')").ok());
  }
  if (f.big_rows > 0) {
    ASSERT_TRUE(sql(db, "CREATE TABLE big (id INT)").ok());
    ASSERT_TRUE(sql(db, "CREATE INDEX ON big (id)").ok());
    ASSERT_TRUE(db.begin_transaction().ok());
    for (int i = 0; i < f.big_rows; ++i) ASSERT_TRUE(sql(db, "INSERT INTO big VALUES (" + std::to_string(i) + ")").ok());
    ASSERT_TRUE(db.commit_transaction().ok());
  }
}

// What a reader can observe: the clock; each table's indexed columns and its
// rows in chain order (a walk); t's rows found through its index once there
// is one.
std::optional<std::pair<std::uint64_t, std::string>> observe(const std::string& root) {
  auto db = Database::open_dev(root);
  if (!db.ok()) {
    ADD_FAILURE() << "open failed: " << db.error().display();
    return std::nullopt;
  }
  std::string out;
  std::vector<std::string> queries;
  for (const auto& [name, t] : db->tables) {
    queries.push_back("SELECT * FROM " + name);
    for (const auto& [column, index] : t.indexes) out += "index " + name + "." + column + "\n";
  }
  queries.push_back("SELECT id FROM t WHERE v = '" + kLong + "'");
  for (const std::string& q : queries) {
    auto r = sql(*db, q);
    if (!r.ok()) {
      ADD_FAILURE() << q << ": " << r.error().display();
      return std::nullopt;
    }
    out += q + ":";
    for (const auto& row : r->if_rows()->rows) {
      for (const auto& v : row) out += " " + (v.is_null() ? std::string("NULL") : v.display());
      out += ";";
    }
    out += "\n";
  }
  return std::make_pair(db->clock, out);
}

bool workload(const std::string& root, CrashReport& report) { return run_marked(root, kStatements, report); }

bool one_more(const std::string& root, CrashReport&) {
  auto db = Database::open_dev(root);
  return db.ok() && sql(*db, kOneMore).ok();
}

void copy_workspace(const std::string& from, const std::string& to) {
  std::filesystem::remove_all(to);
  std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
}

class CrashSingle : public ::testing::TestWithParam<Fixture> {};

TEST_P(CrashSingle, EveryStatementKindIsWholeOrAbsentAndStaysSo) {
  TempDir dir;
  const std::string tmpl = dir.sub("template");
  build(tmpl, GetParam());
  if (::testing::Test::HasFatalFailure()) return;
  const bool large = std::filesystem::file_size(tmpl + "/qo_manifest.json") > 4096;
  EXPECT_EQ(large, GetParam().big_rows > 0);

  // The states before and after each statement, from an uninterrupted run.
  const std::string root = dir.sub("ws");
  std::vector<std::pair<std::uint64_t, std::string>> states;
  {
    copy_workspace(tmpl, root);
    states.push_back(observe(root).value());
    Database db = Database::open_dev(root).value();
    const std::uint64_t tail_before = *db.tables.at("t").tail_id;
    for (std::size_t i = 0; i < kStatements.size(); ++i) {
      ASSERT_TRUE(sql(db, kStatements[i]).ok()) << kStatements[i];
      states.push_back(observe(root).value());
      // The third INSERT is the one that opens a new page.
      if (i == 1) {
        EXPECT_EQ(*db.tables.at("t").tail_id, tail_before);
      } else if (i == 2) {
        EXPECT_NE(*db.tables.at("t").tail_id, tail_before);
      }
    }
  }
  for (std::size_t i = 1; i < states.size(); ++i) EXPECT_NE(states[i], states[i - 1]) << kStatements[i - 1];

  copy_workspace(tmpl, root);
  const std::uint64_t total = count_file_changes([&](CrashReport& r) { return workload(root, r); });
  ASSERT_GT(total, kStatements.size());
  const std::uint64_t stride = fault_stride();
  std::uint64_t points = 0;
  for (std::uint64_t n = 1; n <= total; ++n) {
    if (stride > 1 && n % stride != 0 && n != total) continue;
    ++points;
    SCOPED_TRACE("crash before file change " + std::to_string(n) + " of " + std::to_string(total));
    copy_workspace(tmpl, root);
    auto run = run_and_crash_at(n, [&](CrashReport& r) { return workload(root, r); });
    ASSERT_TRUE(run.crashed);
    const auto seen = observe(root);
    ASSERT_TRUE(seen.has_value());
    // Every statement that returned is there; the one running is whole or
    // absent. (A DELETE stopped between its manifest and its page keeps the
    // clock it took and leaves the row: the clock may be the later one.)
    const std::size_t done = run.marks.size();
    ASSERT_LT(done, states.size());
    const bool running = done + 1 < states.size();
    const bool before = seen->second == states[done].second;
    const bool after = running && seen->second == states[done + 1].second;
    EXPECT_TRUE(before || after) << "during: " << kStatements[done] << "\nseen:\n"
                                 << seen->second << "\nbefore:\n" << states[done].second;
    EXPECT_TRUE(seen->first == states[done].first || (running && seen->first == states[done + 1].first))
        << "clock " << seen->first;
    // What the reopen showed stays so when another process writes.
    auto more = run_and_crash_at(0, [&](CrashReport& r) { return one_more(root, r); });
    ASSERT_TRUE(more.clean_exit) << "the statement after the crash failed";
    const auto later = observe(root);
    ASSERT_TRUE(later.has_value());
    EXPECT_EQ(later->first, seen->first + 1);
    EXPECT_EQ(later->second, seen->second);
  }
  std::printf("single statements: %llu crash points\n", static_cast<unsigned long long>(points));
}

INSTANTIATE_TEST_SUITE_P(Workspaces, CrashSingle, ::testing::ValuesIn(kFixtures),
                         [](const ::testing::TestParamInfo<Fixture>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qo::db
