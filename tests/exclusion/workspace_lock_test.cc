// The workspace lock: two handles of one process exclude each other like two
// processes; the lock file is close-on-exec, so a program started while a
// transaction is open does not keep the workspace locked; and several
// processes, each running transactions in a loop on the same workspace,
// never lose a committed increment.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "db/crash/temp_dir.h"
#include "exclusion/query_text.h"
#include "qorantis.h"

extern char** environ;

namespace qo::exclusion {
namespace {

using qo::testing::TempDir;

const char kBusy[] = "transaction error: workspace transaction is active in another handle or process: ";

bool run_sql(QoDb* db, const std::string& sql) {
  char* out = qo_query(db, sql.c_str());
  if (out == nullptr) return false;
  qo_string_free(out);
  return true;
}

bool starts_with(const char* s, const char* prefix) {
  return s != nullptr && std::string(s).rfind(prefix, 0) == 0;
}

// A workspace holding table c with one counter row at 0.
std::string make_counter_workspace(const TempDir& dir) {
  std::string root = dir.sub("ws");
  QoDb* db = qo_open_dev(root.c_str());
  EXPECT_NE(db, nullptr);
  EXPECT_TRUE(run_sql(db, "CREATE TABLE c (id INT PRIMARY KEY, n INT NOT NULL)"));
  EXPECT_TRUE(run_sql(db, "INSERT INTO c VALUES (1, 0)"));
  qo_close(db);
  return root;
}

TEST(WorkspaceLock, TwoHandlesOfOneProcessExcludeEachOther) {
  TempDir dir;
  std::string root = make_counter_workspace(dir);
  QoDb* a = qo_open_dev(root.c_str());
  QoDb* b = qo_open_dev(root.c_str());
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);

  ASSERT_EQ(qo_begin_transaction(a), 1) << qo_last_error();
  // A second BEGIN, by statement or by function, and a new open are refused.
  EXPECT_EQ(qo_begin_transaction(b), 0);
  EXPECT_TRUE(starts_with(qo_last_error(), kBusy)) << qo_last_error();
  EXPECT_EQ(query(b, "BEGIN").rfind(std::string("error: ") + kBusy, 0), 0u);
  EXPECT_EQ(qo_in_transaction(b), 0);
  EXPECT_EQ(qo_open_dev(root.c_str()), nullptr);
  EXPECT_TRUE(starts_with(qo_last_error(), kBusy)) << qo_last_error();
  // The refusals left the first transaction intact.
  EXPECT_EQ(qo_in_transaction(a), 1);
  ASSERT_TRUE(run_sql(a, "UPDATE c SET n = 5 WHERE id = 1"));
  ASSERT_EQ(qo_commit_transaction(a), 1) << qo_last_error();
  qo_close(a);

  // Released at COMMIT: a fresh handle takes it and sees the committed row.
  qo_close(b);
  b = qo_open_dev(root.c_str());
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(qo_begin_transaction(b), 1) << qo_last_error();
  EXPECT_EQ(query(b, "SELECT n FROM c"), R"({"columns":["n"],"rows":[[5]]})");
  ASSERT_EQ(qo_rollback_transaction(b), 1);
  // Released at ROLLBACK and at close with an open transaction.
  ASSERT_EQ(qo_begin_transaction(b), 1) << qo_last_error();
  qo_close(b);
  QoDb* c = qo_open_dev(root.c_str());
  ASSERT_NE(c, nullptr) << qo_last_error();
  EXPECT_EQ(qo_begin_transaction(c), 1) << qo_last_error();
  qo_close(c);
}

TEST(WorkspaceLock, AnotherProcessIsRefusedWhileATransactionIsOpen) {
  TempDir dir;
  std::string root = make_counter_workspace(dir);
  QoDb* a = qo_open_dev(root.c_str());
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(qo_begin_transaction(a), 1) << qo_last_error();

  // Child: open must fail with the lock message (exit 0), anything else is 1.
  auto child_tries = [&]() {
    pid_t pid = ::fork();
    if (pid == 0) {
      QoDb* b = qo_open_dev(root.c_str());
      ::_exit(b == nullptr && starts_with(qo_last_error(), kBusy) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
  };
  EXPECT_EQ(child_tries(), 0);
  ASSERT_EQ(qo_commit_transaction(a), 1) << qo_last_error();
  EXPECT_EQ(child_tries(), 1);  // no longer refused
  qo_close(a);
}

// The lock file must not leak into programs started by the host: a child
// that outlives the transaction would otherwise keep the workspace locked.
TEST(WorkspaceLock, LockFileIsCloseOnExec) {
  TempDir dir;
  std::string root = make_counter_workspace(dir);
  QoDb* a = qo_open_dev(root.c_str());
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(qo_begin_transaction(a), 1) << qo_last_error();

  // Every descriptor of this process that refers to the lock file is close-on-exec.
  std::string lock = std::filesystem::canonical(root).string() + "/.qo_transaction.lock";
  int seen = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (ec || target.string() != lock) continue;
    int fd = std::atoi(e.path().filename().c_str());
    ++seen;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
  }
  EXPECT_EQ(seen, 1);

  // A program started now outlives the transaction without holding the lock.
  pid_t pid = 0;
  char sleep_path[] = "/bin/sleep";
  char secs[] = "30";
  char* argv[] = {sleep_path, secs, nullptr};
  ASSERT_EQ(::posix_spawn(&pid, sleep_path, nullptr, nullptr, argv, environ), 0);
  ASSERT_EQ(qo_commit_transaction(a), 1) << qo_last_error();
  QoDb* b = qo_open_dev(root.c_str());
  EXPECT_NE(b, nullptr) << qo_last_error();
  if (b != nullptr) {
    EXPECT_EQ(qo_begin_transaction(b), 1) << qo_last_error();
    qo_close(b);
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  qo_close(a);
}

// Each worker process runs kRounds transactions: open the workspace, BEGIN,
// read the counter, write counter + 1, COMMIT, close; a refused open or BEGIN
// is retried. The counter must end at exactly the number of commits that
// reported success.
TEST(WorkspaceLock, ProcessesIncrementingACounterLoseNoCommit) {
  constexpr int kWorkers = 4;
  constexpr int kRounds = 15;
  TempDir dir;
  std::string root = make_counter_workspace(dir);

  std::vector<pid_t> pids;
  for (int w = 0; w < kWorkers; ++w) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int committed = 0;
      int unexpected = 0;
      for (int attempts = 0; committed < kRounds && attempts < 20000; ++attempts) {
        QoDb* db = qo_open_dev(root.c_str());
        if (db == nullptr) {
          if (!starts_with(qo_last_error(), "transaction error: ")) ++unexpected;
          ::usleep(200);
          continue;
        }
        if (qo_begin_transaction(db) != 1) {
          if (!starts_with(qo_last_error(), "transaction error: ")) ++unexpected;
          qo_close(db);
          ::usleep(200);
          continue;
        }
        std::string r = query(db, "SELECT n FROM c WHERE id = 1");
        std::size_t at = r.find("[[");
        long n = at == std::string::npos ? -1 : std::strtol(r.c_str() + at + 2, nullptr, 10);
        bool ok = n >= 0 && run_sql(db, "UPDATE c SET n = " + std::to_string(n + 1) + " WHERE id = 1");
        if (ok && qo_commit_transaction(db) == 1) {
          ++committed;
        } else {
          ++unexpected;
        }
        qo_close(db);
      }
      ::_exit(unexpected != 0 ? 200 : committed);
    }
    pids.push_back(pid);
  }
  int total = 0;
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 200) << "a worker saw an unexpected error";
    total += WEXITSTATUS(status);
  }
  EXPECT_EQ(total, kWorkers * kRounds);
  QoDb* db = qo_open_dev(root.c_str());
  ASSERT_NE(db, nullptr) << qo_last_error();
  EXPECT_EQ(query(db, "SELECT n FROM c WHERE id = 1"),
            "{\"columns\":[\"n\"],\"rows\":[[" + std::to_string(total) + "]]}");
  qo_close(db);
}

}  // namespace
}  // namespace qo::exclusion
