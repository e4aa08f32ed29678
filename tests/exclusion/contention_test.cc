// One workspace driven from several processes at once, as users do: a
// process that rolls back while another opens the workspace again and again
// keeps its workspace; handles that read while another one rolls back are
// never refused; a handle that only reads (its export, statements that
// change nothing, its close) leaves the workspace's files alone, so the
// handle that writes is never made stale by it.
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <new>
#include <string>

#include "core/fs.h"
#include "db/crash/temp_dir.h"
#include "exclusion/query_text.h"
#include "qorantis.h"

namespace qo::exclusion {
namespace {

using qo::testing::read_text;
using qo::testing::TempDir;

const char kBusy[] = "error: transaction error: workspace transaction is active in another handle or process: ";

bool busy(const std::string& result) { return result.rfind(kBusy, 0) == 0; }

// Runs `sql` again while another handle holds the workspace lock.
std::string query_when_free(QoDb* db, const std::string& sql) {
  std::string r;
  for (int i = 0; i < 100000 && busy(r = query(db, sql)); ++i) ::usleep(20);
  return r;
}

QoDb* open_when_free(const std::string& root) {
  for (int i = 0; i < 100000; ++i) {
    if (QoDb* db = qo_open_dev(root.c_str())) return db;
    if (std::string(qo_last_error()).rfind(kBusy + std::strlen("error: "), 0) != 0) return nullptr;
    ::usleep(20);
  }
  return nullptr;
}

// A fault hook of this process, cleared at scope end (also when an
// assertion returns early).
class HookGuard {
 public:
  explicit HookGuard(fs::FaultHook hook) { fs::set_fault_hook(std::move(hook)); }
  ~HookGuard() { fs::clear_fault_hook(); }
  HookGuard(const HookGuard&) = delete;
  HookGuard& operator=(const HookGuard&) = delete;
};

// Counters shared with the child process (an anonymous shared mapping).
struct Shared {
  std::atomic<bool> stop{false};
  std::atomic<long> rounds{0};
  std::atomic<long> failures{0};
  char first_failure[512] = {0};
};

// A child process that runs `round` again and again until stop(); a round
// that returns a text has failed, and the first such text is kept.
class ChildLoop {
 public:
  explicit ChildLoop(const std::function<std::string()>& round) {
    void* mem = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) std::abort();
    shared_ = new (mem) Shared;
    pid_ = ::fork();
    if (pid_ < 0) std::abort();
    if (pid_ != 0) return;
    while (!shared_->stop.load()) {
      const std::string failed = round();
      if (!failed.empty() && shared_->failures.fetch_add(1) == 0) {
        std::strncpy(shared_->first_failure, failed.c_str(), sizeof(shared_->first_failure) - 1);
      }
      shared_->rounds.fetch_add(1);
    }
    ::_exit(0);
  }
  ChildLoop(const ChildLoop&) = delete;
  ChildLoop& operator=(const ChildLoop&) = delete;
  ~ChildLoop() {
    stop();
    ::munmap(shared_, sizeof(Shared));
  }

  long rounds() const { return shared_->rounds.load(); }
  long failures() const { return shared_->failures.load(); }
  std::string first_failure() const { return shared_->first_failure; }

  // Ends the loop after its current round; true when the child exited well.
  bool stop() {
    if (pid_ <= 0) return exited_well_;
    shared_->stop.store(true);
    int status = 0;
    exited_well_ = ::waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    pid_ = -1;
    return exited_well_;
  }

 private:
  Shared* shared_ = nullptr;
  pid_t pid_ = -1;
  bool exited_well_ = false;
};

// Enough rounds of the parent's loop, and enough of the child's that the
// two met, within a time limit (the sanitizer builds are slow).
class Rounds {
 public:
  Rounds(int parent_rounds, long child_rounds) : parent_(parent_rounds), child_(child_rounds) {}
  bool more(int done, const ChildLoop& child) const {
    if (std::chrono::steady_clock::now() - start_ > std::chrono::seconds(20)) return false;
    return done < parent_ || child.rounds() < child_;
  }

 private:
  int parent_;
  long child_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

std::string ws_with_one_row(const TempDir& dir) {
  const std::string root = dir.sub("ws");
  QoDb* db = qo_open_dev(root.c_str());
  EXPECT_NE(db, nullptr);
  EXPECT_EQ(query(db, "CREATE TABLE t (id INT)"), R"({"done":true})");
  EXPECT_EQ(query(db, "INSERT INTO t VALUES (1)"), R"({"mutated":1})");
  qo_close(db);
  return root;
}

const char kOnlyRowOne[] = R"({"columns":["id"],"rows":[[1]]})";

// After the loop: this handle still writes to the workspace, and a new open
// sees the row.
void expect_still_the_workspace(QoDb* db, const std::string& root) {
  EXPECT_EQ(query(db, "INSERT INTO t VALUES (3)"), R"({"mutated":1})");
  qo_close(db);
  QoDb* again = qo_open_dev(root.c_str());
  ASSERT_NE(again, nullptr) << qo_last_error();
  EXPECT_EQ(query(again, "SELECT id FROM t ORDER BY id"), R"({"columns":["id"],"rows":[[1],[3]]})");
  qo_close(again);
}

// A workspace whose table t holds the row 1, another process that opens and
// closes it without pause, and this process's handle on it.
class RacedByOpens : public ::testing::Test {
 protected:
  // After the loop: the opener ran, and this handle is still on its
  // workspace.
  void finish() {
    EXPECT_TRUE(opener_.stop());
    EXPECT_GE(opener_.rounds(), 20) << "the opener hardly ran";
    expect_still_the_workspace(db_, root_);
  }

  TempDir dir_;
  const std::string root_ = ws_with_one_row(dir_);
  ChildLoop opener_{[this]() -> std::string {
    if (QoDb* db = qo_open_dev(root_.c_str())) qo_close(db);
    return {};
  }};
  QoDb* const db_ = open_when_free(root_);
};

// This process runs BEGIN, INSERT, ROLLBACK again and again: every ROLLBACK
// succeeds and leaves the handle on its workspace (it opens the workspace
// again before it lets the lock go, so the other's open cannot come
// between).
TEST_F(RacedByOpens, RollbackKeepsItsWorkspace) {
  ASSERT_NE(db_, nullptr);
  const Rounds rounds(200, 200);
  for (int done = 0; rounds.more(done, opener_); ++done) {
    ASSERT_EQ(query_when_free(db_, "BEGIN"), R"({"done":true})");
    ASSERT_EQ(query(db_, "INSERT INTO t VALUES (2)"), R"({"mutated":1})");
    ASSERT_EQ(query(db_, done % 2 == 0 ? "ROLLBACK" : "ROLLBACK TRANSACTION"), R"({"done":true})") << "round " << done;
    ASSERT_EQ(query(db_, "SELECT id FROM t"), kOnlyRowOne) << "round " << done;
  }
  finish();
}

// The same for the implicit transaction of a multi-row INSERT whose COMMIT
// fails (its fsync of the chunk file, failed in this process only): the
// statement fails, its roll-back opens the workspace again under the
// statement's lock, and the handle goes on with the workspace.
TEST_F(RacedByOpens, ImplicitRollbackKeepsItsWorkspace) {
  ASSERT_NE(db_, nullptr);
  const std::string chunk = root_ + "/chunks/chunk_00000.qod";
  bool marked = false;  // the marker is in place: the transaction's BEGIN is done
  int rolled_back = 0;
  int done = 0;
  {
    const HookGuard hook([&](fs::Op op, std::string_view path) {
      if (op == fs::Op::Rename && path == root_ + "/.qo_transaction_active.tmp") marked = true;
      if (marked && op == fs::Op::Sync && path == chunk) {
        marked = false;
        ++rolled_back;
        return EIO;
      }
      return 0;
    });
    const Rounds rounds(100, 100);
    for (; rounds.more(done, opener_); ++done) {
      const std::string r = query_when_free(db_, "INSERT INTO t VALUES (10), (11)");
      ASSERT_EQ(r, "error: i/o error: Input/output error (os error 5)") << "round " << done;
      ASSERT_EQ(query(db_, "SELECT id FROM t"), kOnlyRowOne) << "round " << done;
    }
  }
  EXPECT_EQ(rolled_back, done);
  finish();
}

// Another process runs BEGIN, INSERT, ROLLBACK without pause on a workspace
// of 3,000 rows while this one opens it, counts the rows (reading every page
// from the chunk files) and closes it, again and again: no read fails, and
// each sees the 3,000 rows (the restore puts every file back in one step).
TEST(Contention, ReadsNeverFailWhileAnotherHandleRollsBack) {
  TempDir dir;
  const std::string root = dir.sub("ws");
  {
    QoDb* db = qo_open_dev(root.c_str());
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(query(db, "CREATE TABLE t (id INT, pad INT, name TEXT)"), R"({"done":true})");
    ASSERT_EQ(query(db, "BEGIN"), R"({"done":true})");
    for (int i = 0; i < 3000; ++i) {
      const std::string n = std::to_string(i);
      ASSERT_EQ(query(db, "INSERT INTO t VALUES (" + n + ", " + n + ", 'row number " + n + "')"), R"({"mutated":1})");
    }
    ASSERT_EQ(query(db, "COMMIT"), R"({"done":true})");
    qo_close(db);
  }
  ChildLoop roller([&]() -> std::string {
    QoDb* db = open_when_free(root);
    if (db == nullptr) return std::string("open: ") + qo_last_error();
    std::string failed;
    std::string r = query_when_free(db, "BEGIN");
    if (r != R"({"done":true})") failed = "BEGIN: " + r;
    if (failed.empty() && (r = query(db, "INSERT INTO t VALUES (-1, -1, 'rolled back')")) != R"({"mutated":1})") {
      failed = "INSERT: " + r;
    }
    if (failed.empty() && (r = query(db, "ROLLBACK")) != R"({"done":true})") failed = "ROLLBACK: " + r;
    qo_close(db);
    return failed;
  });
  const Rounds rounds(300, 50);
  int reads = 0;
  int failed_reads = 0;
  std::string first_failure;
  for (; rounds.more(reads, roller); ++reads) {
    QoDb* db = open_when_free(root);
    ASSERT_NE(db, nullptr) << qo_last_error();
    const std::string r = query(db, "SELECT COUNT(*) FROM t WHERE pad >= 0");
    if (r != R"({"columns":["count"],"rows":[[3000]]})") {
      if (failed_reads++ == 0) first_failure = r;
    }
    qo_close(db);
  }
  EXPECT_TRUE(roller.stop());
  EXPECT_EQ(failed_reads, 0) << "of " << reads << " reads; the first: " << first_failure;
  EXPECT_EQ(roller.failures(), 0) << roller.first_failure();
  EXPECT_GE(roller.rounds(), 10) << "the other process hardly rolled back";
}

struct FileIdentity {
  ino_t ino = 0;
  std::string bytes;
  bool operator==(const FileIdentity&) const = default;
};

FileIdentity identity(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_ino, read_text(path)};
}

// A handle with nothing to write, in another process, exports the
// workspace, runs statements that change nothing and closes: the manifest
// keeps its file and its bytes, and the handle that writes is not refused
// afterwards. With a manifest within one page and with a larger one (which
// a rewrite would swap in as a new file).
TEST(Contention, AHandleThatWritesNothingLeavesTheWriterAlone) {
  for (const int rows : {5, 400}) {
    SCOPED_TRACE(std::to_string(rows) + " rows");
    TempDir dir;
    const std::string root = dir.sub("ws");
    const std::string manifest = root + "/qo_manifest.json";
    QoDb* writer = qo_open_dev(root.c_str());
    ASSERT_NE(writer, nullptr);
    ASSERT_EQ(query(writer, "CREATE TABLE t (id INT)"), R"({"done":true})");
    ASSERT_EQ(query(writer, "CREATE INDEX ON t (id)"), R"({"done":true})");
    ASSERT_EQ(query(writer, "BEGIN"), R"({"done":true})");
    for (int i = 0; i < rows; ++i) ASSERT_EQ(query(writer, "INSERT INTO t VALUES (" + std::to_string(i) + ")"), R"({"mutated":1})");
    ASSERT_EQ(query(writer, "COMMIT"), R"({"done":true})");
    ASSERT_EQ(std::filesystem::file_size(manifest) > 4096, rows == 400);
    const FileIdentity before = identity(manifest);

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      QoDb* reader = qo_open_dev(root.c_str());
      if (reader == nullptr) ::_exit(2);
      std::size_t len = 0;
      std::uint8_t* image = qo_export(reader, &len);
      bool ok = image != nullptr && len > 0;
      qo_bytes_free(image, len);
      for (const char* sql : {"CREATE TABLE IF NOT EXISTS t (id INT)", "DROP TABLE IF EXISTS nosuch",
                              "UPDATE t SET id = 0 WHERE id = -1", "SELECT COUNT(*) FROM t"}) {
        ok = ok && query(reader, sql).rfind("error", 0) != 0;
      }
      qo_close(reader);
      ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(identity(manifest) == before) << "the reader rewrote the manifest";
    EXPECT_EQ(query(writer, "INSERT INTO t VALUES (1000)"), R"({"mutated":1})");
    qo_close(writer);
  }
}

// An export that writes nothing takes no lock while it reads the pages, so
// another handle may write meanwhile; the pages it read could then carry
// that handle's rows and deletion marks. Here a's statement runs from inside
// b's first read of a page: b's export is refused (a wrote: the check at its
// end finds the workspace changed; a holds the lock: it finds it held), and
// a's work is not disturbed.
TEST(Contention, AnExportThatMeetsAnotherHandlesWriteIsRefused) {
  struct Case {
    const char* sql;     // a runs it during b's export
    const char* result;  // of a's statement
    const char* prefix;  // of b's error
    const char* then;    // a's next statement, after b's export
    const char* count;   // of t's rows, seen by a at the end
  };
  const char kChanged[] = "transaction error: workspace was changed by another handle; reopen it";
  const std::string busy = kBusy + std::strlen("error: ");
  const Case cases[] = {
      {"DELETE FROM t WHERE id = 1", R"({"mutated":1})", kChanged, "SELECT 1 FROM t", "0"},
      {"BEGIN", R"({"done":true})", busy.c_str(), "COMMIT", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    TempDir dir;
    const std::string root = ws_with_one_row(dir);
    QoDb* a = qo_open_dev(root.c_str());
    QoDb* b = qo_open_dev(root.c_str());
    ASSERT_TRUE(a != nullptr && b != nullptr);
    std::string during;
    {
      const HookGuard hook([&](fs::Op op, std::string_view path) {
        if (during.empty() && op == fs::Op::Read && path.find("/chunks/") != std::string_view::npos) {
          during = "running";
          during = query(a, c.sql);
        }
        return 0;
      });
      std::size_t len = 1;
      std::uint8_t* image = qo_export(b, &len);
      EXPECT_EQ(image, nullptr);
      EXPECT_EQ(len, 0u);
      qo_bytes_free(image, len);
      EXPECT_EQ(std::string(qo_last_error()).rfind(c.prefix, 0), 0u) << qo_last_error();
    }
    EXPECT_EQ(during, c.result);
    EXPECT_EQ(query(a, c.then).rfind("error", 0), std::string::npos) << c.then;
    EXPECT_EQ(query(a, "SELECT COUNT(*) FROM t"), std::string(R"({"columns":["count"],"rows":[[)") + c.count + "]]}");
    qo_close(b);
    qo_close(a);
  }
}

}  // namespace
}  // namespace qo::exclusion
