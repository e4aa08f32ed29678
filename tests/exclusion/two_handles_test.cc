// Two handles on one workspace, in one process and in two: a handle whose
// memory is older than the workspace (another handle wrote since it last read
// or wrote) is refused every write, with a text that asks for a reopen, and
// changes nothing; it keeps reading what it knows. Writers that reopen
// before they write, in several processes at once, lose no row.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "db/crash/temp_dir.h"
#include "exclusion/query_text.h"
#include "qorantis.h"

namespace qo::exclusion {
namespace {

using qo::testing::TempDir;

const char kStale[] = "error: transaction error: workspace was changed by another handle; reopen it";

std::string ids(QoDb* db) { return query(db, "SELECT id FROM t ORDER BY id"); }

std::string ids_text(const std::vector<int>& list) {
  std::string out = R"({"columns":["id"],"rows":[)";
  for (std::size_t i = 0; i < list.size(); ++i) out += (i ? ",[" : "[") + std::to_string(list[i]) + "]";
  return out + "]}";
}

std::vector<int> range(int from, int to) {
  std::vector<int> out;
  for (int i = from; i < to; ++i) out.push_back(i);
  return out;
}

std::string insert(QoDb* db, int id) { return query(db, "INSERT INTO t VALUES (" + std::to_string(id) + ")"); }

// The second handle, b: opened in this process, or in a child process that
// opens it, says so and waits. finish() then runs `check` on it (in the
// child, when there is one) and closes it; true when the check held.
class SecondHandle {
 public:
  SecondHandle(bool in_child, const std::string& root, std::function<bool(QoDb*)> check) : check_(std::move(check)) {
    if (!in_child) {
      db_ = qo_open_dev(root.c_str());
      opened_ = db_ != nullptr;
      return;
    }
    int opened[2];
    if (::pipe(opened) != 0 || ::pipe(go_) != 0) std::abort();
    child_ = ::fork();
    if (child_ < 0) std::abort();
    if (child_ == 0) {
      QoDb* b = qo_open_dev(root.c_str());
      char c = 0;
      if (b == nullptr || ::write(opened[1], "o", 1) != 1 || ::read(go_[0], &c, 1) != 1) ::_exit(2);
      const bool ok = check_(b);
      qo_close(b);
      ::_exit(ok ? 0 : 1);
    }
    char c = 0;
    opened_ = ::read(opened[0], &c, 1) == 1;
    ::close(opened[0]);
    ::close(opened[1]);
    ::close(go_[0]);
  }
  SecondHandle(const SecondHandle&) = delete;
  SecondHandle& operator=(const SecondHandle&) = delete;
  ~SecondHandle() { (void)finish(); }

  bool opened() const { return opened_; }

  bool finish() {
    if (child_ < 0) {
      if (db_ == nullptr) return false;
      const bool ok = check_(db_);
      qo_close(db_);
      db_ = nullptr;
      return ok;
    }
    const bool told = ::write(go_[1], "x", 1) == 1;
    ::close(go_[1]);
    int status = 0;
    const bool waited = ::waitpid(child_, &status, 0) == child_;
    child_ = -1;
    return told && waited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  std::function<bool(QoDb*)> check_;
  QoDb* db_ = nullptr;
  pid_t child_ = -1;
  int go_[2] = {-1, -1};
  bool opened_ = false;
};

class TwoHandles : public ::testing::TestWithParam<bool> {
 protected:
  bool in_child() const { return GetParam(); }
  TempDir dir_;
  std::string root_ = dir_.sub("ws");
};

// a creates t and inserts 0-4; b opens; a inserts 5-9; b's inserts of
// 100-104 are refused (b's memory predates a's rows), as are its other
// writes and its export (the pages on disk hold a's rows, which b's image
// must not carry), while it still reads what it knew. Every row a was told
// was stored is there; b, reopened, writes.
TEST_P(TwoHandles, AStaleHandleCannotOverwriteAnotherHandlesRows) {
  QoDb* a = qo_open_dev(root_.c_str());
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(query(a, "CREATE TABLE t (id INT)"), R"({"done":true})");
  for (int i = 0; i < 5; ++i) ASSERT_EQ(insert(a, i), R"({"mutated":1})");
  SecondHandle b(in_child(), root_, [](QoDb* hb) {
    bool ok = true;
    for (int i = 100; i < 105; ++i) ok = ok && insert(hb, i) == kStale;
    std::size_t len = 1;
    ok = ok && qo_export(hb, &len) == nullptr && len == 0 && std::string("error: ") + qo_last_error() == kStale;
    return ok && ids(hb) == ids_text(range(0, 5)) && query(hb, "CREATE TABLE u (x INT)") == kStale &&
           query(hb, "DELETE FROM t WHERE id = 1") == kStale;
  });
  ASSERT_TRUE(b.opened());
  for (int i = 5; i < 10; ++i) ASSERT_EQ(insert(a, i), R"({"mutated":1})");
  EXPECT_TRUE(b.finish()) << "the stale handle was not refused";
  qo_close(a);
  QoDb* again = qo_open_dev(root_.c_str());
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(ids(again), ids_text(range(0, 10)));
  // Reopened, b's rows go in.
  for (int i = 100; i < 105; ++i) EXPECT_EQ(insert(again, i), R"({"mutated":1})");
  qo_close(again);
  QoDb* last = qo_open_dev(root_.c_str());
  std::vector<int> all = range(0, 10);
  for (int i = 100; i < 105; ++i) all.push_back(i);
  EXPECT_EQ(ids(last), ids_text(all));
  qo_close(last);
}

// a and b open; a commits a row; b's BEGIN is refused (it would have written
// b's older catalog back), and so b's ROLLBACK or COMMIT has nothing to end.
TEST_P(TwoHandles, AStaleHandleCannotUndoACommit) {
  QoDb* a = qo_open_dev(root_.c_str());
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(query(a, "CREATE TABLE t (id INT)"), R"({"done":true})");
  ASSERT_EQ(insert(a, 1), R"({"mutated":1})");
  int id = 2;
  for (const std::string end : {"ROLLBACK", "COMMIT"}) {
    SCOPED_TRACE(end);
    SecondHandle b(in_child(), root_, [&](QoDb* hb) {
      return query(hb, "BEGIN") == kStale && qo_begin_transaction(hb) == 0 &&
             query(hb, end) == "error: transaction error: no transaction is active";
    });
    ASSERT_TRUE(b.opened());
    ASSERT_EQ(query(a, "BEGIN"), R"({"done":true})");
    ASSERT_EQ(insert(a, id++), R"({"mutated":1})");
    ASSERT_EQ(query(a, "COMMIT"), R"({"done":true})");
    EXPECT_TRUE(b.finish());
  }
  qo_close(a);
  QoDb* again = qo_open_dev(root_.c_str());
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(ids(again), ids_text({1, 2, 3}));
  qo_close(again);
}

// A manifest larger than a page is swapped in rather than written in place,
// and the file swapped out is reused for the next write unless a handle
// still knows it. b knows the small manifest of 400 rows; a's CREATE INDEX
// makes it larger than a page; then b knows the larger one and a writes
// twice (the second write would reuse b's file). b is refused every time,
// and nothing a stored is lost.
TEST_P(TwoHandles, AStaleHandleIsRefusedWhenTheManifestOutgrowsAPage) {
  QoDb* a = qo_open_dev(root_.c_str());
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(query(a, "CREATE TABLE t (id INT)"), R"({"done":true})");
  ASSERT_EQ(query(a, "BEGIN"), R"({"done":true})");
  for (int i = 0; i < 400; ++i) ASSERT_EQ(insert(a, i), R"({"mutated":1})");
  ASSERT_EQ(query(a, "COMMIT"), R"({"done":true})");
  ASSERT_LE(std::filesystem::file_size(root_ + "/qo_manifest.json"), 4096u);
  const std::vector<std::vector<std::string>> rounds = {
      {"CREATE INDEX ON t (id)", "INSERT INTO t VALUES (400)"},
      {"INSERT INTO t VALUES (401)", "INSERT INTO t VALUES (402)"},
  };
  for (const auto& writes : rounds) {
    SCOPED_TRACE(writes.front());
    SecondHandle b(in_child(), root_, [](QoDb* hb) { return insert(hb, 1000) == kStale; });
    ASSERT_TRUE(b.opened());
    for (const std::string& w : writes) ASSERT_EQ(query(a, w).rfind("error", 0), std::string::npos) << w;
    ASSERT_GT(std::filesystem::file_size(root_ + "/qo_manifest.json"), 4096u);
    EXPECT_TRUE(b.finish());
  }
  qo_close(a);
  QoDb* again = qo_open_dev(root_.c_str());
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(ids(again), ids_text(range(0, 403)));
  qo_close(again);
}

// The manifest a handle knows is replaced by a restore (another handle's
// open finds a marker and its backup: here laid out by hand, as a BEGIN
// that failed after its marker was in place and could not take it back
// leaves them while its handle goes on). The handle's next write is refused:
// the restore disowned the file it knew, whose text stays the same.
TEST(TwoHandlesRestore, AHandleWhoseManifestARestoreReplacedIsRefused) {
  TempDir dir;
  const std::string root = dir.sub("ws");
  QoDb* a = qo_open_dev(root.c_str());
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(query(a, "CREATE TABLE t (id INT)"), R"({"done":true})");
  ASSERT_EQ(insert(a, 1), R"({"mutated":1})");
  const std::string backup = root + "/.qo_transaction_backup";
  std::filesystem::create_directories(backup);
  std::filesystem::copy(root + "/qo_manifest.json", backup + "/qo_manifest.json");
  std::filesystem::copy(root + "/chunks", backup + "/chunks", std::filesystem::copy_options::recursive);
  {
    std::ofstream marker(root + "/.qo_transaction_active");
    marker << "QOTX1\n";
  }
  QoDb* b = qo_open_dev(root.c_str());
  ASSERT_NE(b, nullptr) << qo_last_error();
  EXPECT_FALSE(std::filesystem::exists(root + "/.qo_transaction_active"));
  qo_close(b);
  EXPECT_EQ(insert(a, 2), kStale);
  qo_close(a);
  QoDb* again = qo_open_dev(root.c_str());
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(ids(again), ids_text({1}));
  EXPECT_EQ(insert(again, 2), R"({"mutated":1})");
  qo_close(again);
}

INSTANTIATE_TEST_SUITE_P(Handles, TwoHandles, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "InTwoProcesses" : "InOneProcess");
                         });

// Processes that each open, insert one row and close, again and again, on
// one workspace (retrying a refused open or statement, each time with a
// fresh handle): every row reported stored is there, and no other.
TEST(ConcurrentWriters, ProcessesThatReopenLoseNoRow) {
  constexpr int kWorkers = 4;
  constexpr int kRows = 15;
  TempDir dir;
  const std::string root = dir.sub("ws");
  {
    QoDb* db = qo_open_dev(root.c_str());
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(query(db, "CREATE TABLE t (id INT)"), R"({"done":true})");
    qo_close(db);
  }
  std::vector<pid_t> pids;
  for (int w = 0; w < kWorkers; ++w) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int stored = 0;
      int unexpected = 0;
      for (int attempts = 0; stored < kRows && attempts < 20000; ++attempts) {
        QoDb* db = qo_open_dev(root.c_str());
        if (db == nullptr) {
          if (std::string(qo_last_error()).rfind("transaction error: ", 0) != 0) ++unexpected;
          ::usleep(100);
          continue;
        }
        const std::string r = insert(db, w * 1000 + stored);
        if (r == R"({"mutated":1})") {
          ++stored;
        } else if (r.rfind("error: transaction error: ", 0) != 0) {
          ++unexpected;
        }
        qo_close(db);
      }
      ::_exit(unexpected != 0 || stored != kRows ? 1 : 0);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  QoDb* db = qo_open_dev(root.c_str());
  ASSERT_NE(db, nullptr);
  std::vector<int> all;
  for (int w = 0; w < kWorkers; ++w) {
    for (int i = 0; i < kRows; ++i) all.push_back(w * 1000 + i);
  }
  EXPECT_EQ(ids(db), ids_text(all));
  qo_close(db);
}

}  // namespace
}  // namespace qo::exclusion
