// A handle that another handle or process has written behind is never let
// write, also when that other one died in or after BEGIN, or left an
// unfinished transaction behind because its rollback failed: every row a
// write was reported done for is found by the next open. The workspace's
// manifest is larger than a page (a table of 3,000 rows with an index), so
// the check compares which file the manifest's name leads to; the file a
// handle knows is left at the temporary name by an exchange, where the next
// writer must not reuse it.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/fs.h"
#include "db/crash/crash_harness.h"
#include "db/crash/temp_dir.h"
#include "exclusion/query_text.h"
#include "qorantis.h"

namespace qo::exclusion {
namespace {

using qo::testing::CrashReport;
using qo::testing::TempDir;

const char kStale[] = "error: transaction error: workspace was changed by another handle; reopen it";
const char kOne[] = R"({"mutated":1})";

constexpr int kFixtureRows = 3000;
constexpr int kFixtureFirst = 1000;

// A workspace at root with t (id, v) holding ids 1000 to 3999 and an index on
// id: its manifest is larger than a page.
void build_large(const std::string& root) {
  QoDb* db = qo_open_dev(root.c_str());
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(query(db, "CREATE TABLE t (id INT, v TEXT)"), R"({"done":true})");
  ASSERT_EQ(query(db, "CREATE INDEX ON t (id)"), R"({"done":true})");
  std::string sql = "INSERT INTO t VALUES ";
  for (int i = 0; i < kFixtureRows; ++i) {
    sql += (i ? ", (" : "(") + std::to_string(kFixtureFirst + i) + ", 'row')";
  }
  ASSERT_EQ(query(db, sql), R"({"mutated":3000})");
  qo_close(db);
  ASSERT_GT(std::filesystem::file_size(root + "/qo_manifest.json"), 4096u);
}

void copy_workspace(const std::string& from, const std::string& to) {
  std::filesystem::remove_all(to);
  std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
}

// The ids below the fixture's, and whether the fixture's rows are all there.
struct Found {
  std::set<int> small;
  bool fixture_whole = false;
  std::string error;
};

Found open_and_read(const std::string& root) {
  Found f;
  QoDb* db = qo_open_dev(root.c_str());
  if (db == nullptr) {
    f.error = std::string("open: ") + qo_last_error();
    return f;
  }
  const std::string count = query(db, "SELECT COUNT(*) FROM t WHERE id >= 1000");
  f.fixture_whole = count == R"({"columns":["count"],"rows":[[3000]]})";
  if (!f.fixture_whole) f.error = count;
  const std::string small = query(db, "SELECT id FROM t WHERE id < 1000 ORDER BY id");
  const std::string head = R"({"columns":["id"],"rows":[)";
  if (small.rfind(head, 0) != 0) {
    f.error = small;
  } else {
    for (std::size_t at = head.size(); at < small.size();) {
      const std::size_t open = small.find('[', at);
      if (open == std::string::npos) break;
      f.small.insert(std::stoi(small.substr(open + 1)));
      at = open + 1;
    }
  }
  qo_close(db);
  return f;
}

struct Workload {
  const char* name;
  // Run by the process that dies (through the crash harness): marks each
  // statement reported done with its letter.
  std::function<bool(CrashReport&, const std::string& root)> run;
  // The ids each mark promises.
  std::vector<std::pair<char, std::vector<int>>> promises;
  // Ids that may be found without a promise (written, not yet reported).
  std::set<int> maybe;
};

bool step(CrashReport& report, QoDb* db, const std::string& sql, const std::string& want, char mark) {
  if (query(db, sql) != want) return false;
  report.mark(mark);
  return true;
}

// The dying process inserts id 1 (the manifest is exchanged: the file the
// other handle knows moves to the temporary name), then opens a transaction
// and writes in it, or runs a multi-row INSERT (its implicit transaction);
// it stops before any file-changing call, or after its last statement
// without closing.
const Workload kWorkloads[] = {
    {"BEGIN",
     [](CrashReport& r, const std::string& root) {
       QoDb* db = qo_open_dev(root.c_str());
       return db != nullptr && step(r, db, "INSERT INTO t VALUES (1, 'one')", kOne, 'a') &&
              step(r, db, "BEGIN", R"({"done":true})", 'b') &&
              step(r, db, "INSERT INTO t VALUES (3, 'three')", kOne, 'c');
     },
     {{'a', {1}}},
     {3}},
    {"multi-row INSERT",
     [](CrashReport& r, const std::string& root) {
       QoDb* db = qo_open_dev(root.c_str());
       return db != nullptr && step(r, db, "INSERT INTO t VALUES (1, 'one')", kOne, 'a') &&
              step(r, db, "INSERT INTO t VALUES (10, 'x'), (11, 'y'), (12, 'z')", R"({"mutated":3})", 'm');
     },
     {{'a', {1}}, {'m', {10, 11, 12}}},
     {}},
};

// The other handle, opened before the process that dies, then writes id 2:
// refused whenever that process changed the workspace, and when accepted
// its row and every promised row are found by the next open; the rows of an
// unfinished transaction never are.
TEST(DeadWriter, AHandleWrittenBehindByAProcessThatDiedIsRefused) {
  TempDir dir;
  const std::string tmpl = dir.sub("template");
  ASSERT_NO_FATAL_FAILURE(build_large(tmpl));
  const std::string root = dir.sub("ws");
  for (const Workload& w : kWorkloads) {
    SCOPED_TRACE(w.name);
    copy_workspace(tmpl, root);
    const std::uint64_t total =
        qo::testing::count_file_changes([&](CrashReport& r) { return w.run(r, root); });
    ASSERT_GT(total, 0u);
    const std::uint64_t stride = qo::testing::fault_stride();
    int refused = 0;
    // 0: the process dies after its last statement, the transaction of
    // BEGIN still open.
    for (std::uint64_t n = 0; n <= total; n += (n == 0 ? 1 : stride)) {
      SCOPED_TRACE("stopped before file change " + std::to_string(n));
      copy_workspace(tmpl, root);
      QoDb* other = qo_open_dev(root.c_str());
      ASSERT_NE(other, nullptr);
      const qo::testing::ChildRun run = qo::testing::run_and_crash_at(n, [&](CrashReport& r) { return w.run(r, root); });
      ASSERT_TRUE(n == 0 ? run.clean_exit : run.crashed) << run.marks;
      const std::string r = query(other, "INSERT INTO t VALUES (2, 'two')");
      ASSERT_TRUE(r == kOne || r == kStale) << r;
      const bool accepted = r == kOne;
      if (!run.marks.empty()) {
        EXPECT_FALSE(accepted) << "written behind after " << run.marks;
      }
      refused += accepted ? 0 : 1;
      qo_close(other);

      const Found found = open_and_read(root);
      ASSERT_TRUE(found.fixture_whole) << found.error;
      std::set<int> allowed = w.maybe;
      for (const auto& [mark, ids] : w.promises) {
        for (int id : ids) {
          allowed.insert(id);
          if (run.marks.find(mark) != std::string::npos) {
            EXPECT_EQ(found.small.count(id), 1u) << "lost id " << id;
          }
        }
      }
      if (accepted) {
        EXPECT_EQ(found.small.count(2), 1u) << "an accepted write was lost";
      }
      allowed.insert(2);
      for (int id : found.small) EXPECT_EQ(allowed.count(id), 1u) << "unexpected id " << id;
      EXPECT_EQ(found.small.count(3), 0u) << "a row of an unfinished transaction survived";
      // Multi-row statements are all or nothing.
      const std::size_t many = found.small.count(10) + found.small.count(11) + found.small.count(12);
      EXPECT_TRUE(many == 0 || many == 3) << many;
    }
    EXPECT_GT(refused, 0);
  }
}

// A ROLLBACK that fails before it changes anything (the backup holds a
// symbolic link, which the restore refuses) leaves its marker: the handle
// opened before is refused, and the next open, once the link is gone,
// finishes the roll-back to BEGIN.
TEST(DeadWriter, AFailedRollbackLeavesNoHandleWriting) {
  TempDir dir;
  const std::string root = dir.sub("ws");
  ASSERT_NO_FATAL_FAILURE(build_large(root));
  QoDb* other = qo_open_dev(root.c_str());
  ASSERT_NE(other, nullptr);
  QoDb* db = qo_open_dev(root.c_str());
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(query(db, "INSERT INTO t VALUES (1, 'one')"), kOne);
  ASSERT_EQ(query(db, "BEGIN"), R"({"done":true})");
  ASSERT_EQ(query(db, "INSERT INTO t VALUES (3, 'three')"), kOne);
  const std::string link = root + "/.qo_transaction_backup/chunks/stray";
  ASSERT_EQ(::symlink("/nonexistent", link.c_str()), 0);
  EXPECT_EQ(query(db, "ROLLBACK")
                .rfind("error: transaction error: handle lost its workspace in a failed rollback (transaction error: "
                       "refusing to copy symlink",
                       0),
            0u);
  for (const char* sql : {"INSERT INTO t VALUES (2, 'two')", "BEGIN", "DELETE FROM t WHERE id = 1"}) {
    EXPECT_EQ(query(other, sql), kStale) << sql;
  }
  qo_close(other);
  qo_close(db);
  ASSERT_EQ(::unlink(link.c_str()), 0);
  const Found found = open_and_read(root);
  EXPECT_TRUE(found.fixture_whole) << found.error;
  EXPECT_EQ(found.small, std::set<int>({1}));
}

// A BEGIN whose marker is in place when its last step fails, and whose
// taking back of the marker fails too, leaves the handle without a
// transaction beside an unfinished one: every write it tries then (a
// statement, BEGIN, a dump import, an export) is refused and changes
// nothing, since the next open rolls back to that BEGIN. The reopen does,
// and writes again.
TEST(DeadWriter, AWriteThatFindsAnUnfinishedTransactionIsRefused) {
  TempDir dir;
  const std::string root = dir.sub("ws");
  QoDb* db = qo_open_dev(root.c_str());
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(query(db, "CREATE TABLE t (id INT, v TEXT)"), R"({"done":true})");
  ASSERT_EQ(query(db, "INSERT INTO t VALUES (1, 'one')"), kOne);
  const std::string marker = root + "/.qo_transaction_active";
  bool marked = false;
  fs::set_fault_hook([&](fs::Op op, std::string_view path) {
    if (op == fs::Op::Rename && path == marker + ".tmp") marked = true;
    if (marked && op == fs::Op::SyncDir && path == root) return EIO;
    if (op == fs::Op::Unlink && path == marker) return EIO;
    return 0;
  });
  EXPECT_EQ(query(db, "BEGIN").rfind("error: i/o error: ", 0), 0u);
  fs::clear_fault_hook();
  ASSERT_TRUE(std::filesystem::exists(marker));
  ASSERT_EQ(qo_in_transaction(db), 0);

  auto files = [&] {
    std::string out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
      out += e.path().string() + (e.is_regular_file() ? ":" + std::to_string(e.file_size()) : "") + "\n";
    }
    return out + qo::testing::read_text(root + "/qo_manifest.json");
  };
  const std::string before = files();
  const std::vector<std::pair<const char*, std::function<std::string()>>> writes = {
      {"INSERT", [&] { return query(db, "INSERT INTO t VALUES (2, 'two')"); }},
      {"CREATE TABLE", [&] { return query(db, "CREATE TABLE u (a INT)"); }},
      {"BEGIN", [&] { return query(db, "BEGIN"); }},
      {"qo_begin_transaction",
       [&] { return qo_begin_transaction(db) != 0 ? "ok" : std::string("error: ") + qo_last_error(); }},
      {"qo_import_sql",
       [&] {
         char* r = qo_import_sql(db, "INSERT INTO t VALUES (4, 'four');");
         if (r == nullptr) return std::string("error: ") + qo_last_error();
         // The dump's statement is refused and reported as such.
         const std::string report(r);
         qo_string_free(r);
         const std::string refused = std::string(R"({"errors":[")") + (kStale + std::strlen("error: ")) +
                                     R"x(: INSERT INTO t VALUES (4, 'four')"],"executed":0,"skipped":[]})x";
         return report == refused ? std::string(kStale) : report;
       }},
      {"qo_export",
       [&] {
         std::size_t len = 0;
         std::uint8_t* image = qo_export(db, &len);
         if (image == nullptr) return std::string("error: ") + qo_last_error();
         qo_bytes_free(image, len);
         return std::string("ok");
       }},
  };
  for (const auto& [name, write] : writes) EXPECT_EQ(write(), kStale) << name;
  EXPECT_EQ(files(), before) << "a refused write changed the workspace";
  EXPECT_EQ(query(db, "SELECT id FROM t"), R"({"columns":["id"],"rows":[[1]]})");
  qo_close(db);

  QoDb* again = qo_open_dev(root.c_str());
  ASSERT_NE(again, nullptr) << qo_last_error();
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(query(again, "INSERT INTO t VALUES (2, 'two')"), kOne);
  EXPECT_EQ(query(again, "SELECT id FROM t ORDER BY id"), R"({"columns":["id"],"rows":[[1],[2]]})");
  qo_close(again);
}

}  // namespace
}  // namespace qo::exclusion
