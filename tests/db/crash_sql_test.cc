// Crash safety of SQL statements that change several rows on a workspace: a
// child process runs a multi-row INSERT, an UPDATE and a multi-row DELETE
// (each in its own implicit transaction) and is stopped just before each of
// its file-changing calls in turn. Opening the workspace afterwards must show
// exactly the state before or after each statement, never a part of one, and
// at least the state the child had been promised.
#include <gtest/gtest.h>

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
using qo::testing::path_exists;
using qo::testing::run_and_crash_at;
using qo::testing::run_marked;
using qo::testing::sql;
using qo::testing::TempDir;

const std::string kLong1 = "a text long enough to live in the blob store, one";
const std::string kLong2 = "a text long enough to live in the blob store, two";

const std::vector<std::string> kSetup = {
    "CREATE TABLE t (id INT PRIMARY KEY, v TEXT)",
    "CREATE INDEX ON t (v)",
    "INSERT INTO t VALUES (1, 'one')",
    "INSERT INTO t VALUES (2, '" + kLong1 + "')",
};

// Each is one all-or-nothing statement; the child marks '0' + i after
// statement i returned.
const std::vector<std::string> kStatements = {
    "INSERT INTO t VALUES (3, 'three'), (4, '" + kLong2 + "'), (5, 'five')",
    "UPDATE t SET v = '" + kLong2 + " again' WHERE id = 1",
    "DELETE FROM t WHERE id >= 3",
};

// What a reader can observe: the clock and every row, read by a walk and
// through the index.
std::optional<std::string> observe(const std::string& root) {
  auto db = Database::open_dev(root);
  if (!db.ok()) {
    ADD_FAILURE() << "open failed: " << db.error().display();
    return std::nullopt;
  }
  std::string out = "clock " + std::to_string(db->clock) + ":";
  for (const std::string& q : {std::string("SELECT * FROM t ORDER BY id"),
                               "SELECT id FROM t WHERE v = '" + kLong2 + "'"}) {
    auto r = sql(*db, q);
    if (!r.ok()) {
      ADD_FAILURE() << q << ": " << r.error().display();
      return std::nullopt;
    }
    for (const auto& row : r->if_rows()->rows) {
      for (const auto& v : row) out += " " + (v.is_null() ? std::string("NULL") : v.display());
      out += ";";
    }
    out += "|";
  }
  return out;
}

void set_up(const std::string& root) {
  Database db = Database::open_dev(root).value();
  for (const auto& s : kSetup) ASSERT_TRUE(sql(db, s).ok()) << s;
}

bool workload(const std::string& root, CrashReport& report) { return run_marked(root, kStatements, report); }

TEST(CrashSql, MultiRowStatementsApplyWholeOrNotAtAll) {
  // The states before and after each statement, from an uninterrupted run.
  std::vector<std::string> states;
  {
    TempDir dir;
    const std::string root = dir.sub("ws");
    set_up(root);
    states.push_back(observe(root).value());
    Database db = Database::open_dev(root).value();
    for (const auto& s : kStatements) {
      ASSERT_TRUE(sql(db, s).ok()) << s;
      states.push_back(observe(root).value());
    }
  }
  ASSERT_EQ(states.size(), kStatements.size() + 1);

  std::uint64_t total = 0;
  {
    TempDir dir;
    const std::string root = dir.sub("ws");
    set_up(root);
    total = count_file_changes([&](CrashReport& r) { return workload(root, r); });
  }
  ASSERT_GT(total, 0u);

  for (std::uint64_t n = 1; n <= total; ++n) {
    TempDir dir;
    const std::string root = dir.sub("ws");
    set_up(root);
    auto run = run_and_crash_at(n, [&](CrashReport& r) { return workload(root, r); });
    ASSERT_TRUE(run.crashed) << "crash point " << n;
    const auto seen = observe(root);
    ASSERT_TRUE(seen.has_value()) << "crash point " << n;
    std::size_t at = states.size();
    for (std::size_t i = 0; i < states.size(); ++i) {
      if (states[i] == *seen) at = i;
    }
    ASSERT_LT(at, states.size()) << "crash point " << n << " left a partial state: " << *seen;
    // Every statement that returned is there; nothing after the one running.
    EXPECT_GE(at, run.marks.size()) << "crash point " << n;
    EXPECT_LE(at, run.marks.size() + 1) << "crash point " << n;
    EXPECT_FALSE(path_exists(fs::join(root, ".qo_transaction_active"))) << n;
    EXPECT_FALSE(path_exists(fs::join(root, ".qo_transaction_backup"))) << n;
  }
}

// A process that creates a workspace and is stopped at any point of its
// first statements leaves a directory that opens (data files are never
// written before the first manifest, so none lies beside a missing one) to
// the state after a statement that had returned, or the next one.
TEST(CrashSql, ANewWorkspaceStoppedAnywhereOpens) {
  auto state_of = [](const std::string& root) -> std::optional<std::string> {
    {
      auto db = Database::open_dev(root);
      if (!db.ok()) {
        ADD_FAILURE() << "open failed: " << db.error().display();
        return std::nullopt;
      }
      if (db->tables.empty()) return std::string("no tables");
    }
    return observe(root);
  };
  std::vector<std::string> states;
  {
    TempDir dir;
    const std::string root = dir.sub("ws");
    states.push_back(state_of(root).value());
    Database db = Database::open_dev(root).value();
    for (const auto& s : kSetup) {
      ASSERT_TRUE(sql(db, s).ok()) << s;
      states.push_back(state_of(root).value());
    }
  }
  auto create = [&](const std::string& root, CrashReport& r) { return run_marked(root, kSetup, r); };
  std::uint64_t total = 0;
  {
    TempDir dir;
    const std::string root = dir.sub("ws");
    total = count_file_changes([&](CrashReport& r) { return create(root, r); });
  }
  ASSERT_GT(total, 0u);
  for (std::uint64_t n = 1; n <= total; ++n) {
    TempDir dir;
    const std::string root = dir.sub("ws");
    auto run = run_and_crash_at(n, [&](CrashReport& r) { return create(root, r); });
    ASSERT_TRUE(run.crashed) << "crash point " << n;
    const auto seen = state_of(root);
    ASSERT_TRUE(seen.has_value()) << "crash point " << n;
    // Every statement that returned is there; nothing after the one running.
    const std::size_t done = run.marks.size();
    const bool expected = states[done] == *seen || (done + 1 < states.size() && states[done + 1] == *seen);
    EXPECT_TRUE(expected) << "crash point " << n << " after " << done << " statements: " << *seen;
  }
}

}  // namespace
}  // namespace qo::db
