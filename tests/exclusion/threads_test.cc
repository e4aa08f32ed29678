// Threads: the library takes no in-process locks, so independent databases
// used from several threads at once must share nothing mutable, and each
// thread's last error must stay its own. Run under ThreadSanitizer by
// scripts/tsan.sh; the checks below also hold in an ordinary build.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "db/crash/temp_dir.h"
#include "exclusion/query_text.h"
#include "qorantis.h"

namespace qo::exclusion {
namespace {

constexpr int kThreads = 6;

// One thread's whole life with its own database: statements, a failing
// statement whose last error it then reads back while the other threads fail
// differently, a transaction, an export and a re-import.
void worker(int t, QoDb* db, std::atomic<int>& failures) {
  auto fail = [&failures] { failures.fetch_add(1); };
  const std::string tag = "thread" + std::to_string(t);
  if (query(db, "CREATE TABLE t (id INT PRIMARY KEY, v TEXT)").rfind("error", 0) == 0) fail();
  for (int i = 0; i < 60; ++i) {
    std::string v = i % 5 == 0 ? tag + " has a long value kept in the blob store " + std::to_string(i)
                               : tag + "-" + std::to_string(i);
    if (query(db, "INSERT INTO t VALUES (" + std::to_string(i) + ", '" + v + "')").rfind("error", 0) == 0) fail();
    // Each thread's failure names its own table; its last error must too.
    if (qo_query(db, ("SELECT * FROM missing_" + tag).c_str()) != nullptr) fail();
    std::this_thread::yield();
    const char* e = qo_last_error();
    if (e == nullptr || std::string(e) != "table not found: missing_" + tag) fail();
    char* ok = qo_query(db, "SELECT COUNT(*) FROM t");
    if (ok == nullptr || qo_last_error() != nullptr) fail();
    qo_string_free(ok);
  }
  if (qo_begin_transaction(db) != 1) fail();
  if (query(db, "DELETE FROM t WHERE id < 10").rfind("{\"mutated\":10}", 0) != 0) fail();
  if (qo_rollback_transaction(db) != 1) fail();
  std::size_t len = 0;
  std::uint8_t* img = qo_export(db, &len);
  if (img == nullptr) {
    fail();
    return;
  }
  QoDb* copy = qo_import(img, len);
  qo_bytes_free(img, len);
  if (copy == nullptr) {
    fail();
    return;
  }
  if (query(copy, "SELECT COUNT(*) FROM t") != R"({"columns":["count"],"rows":[[60]]})") fail();
  if (query(copy, "SELECT id FROM t WHERE v = '" + tag + "-7'") != R"({"columns":["id"],"rows":[[7]]})") fail();
  qo_close(copy);
}

TEST(Threads, IndependentMemoryDatabasesAtOnce) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      QoDb* db = qo_open_memory();
      if (db == nullptr) {
        failures.fetch_add(1);
        return;
      }
      worker(t, db, failures);
      qo_close(db);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(Threads, IndependentWorkspacesAtOnce) {
  qo::testing::TempDir dir;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &dir, &failures] {
      std::string root = dir.sub("ws" + std::to_string(t));
      QoDb* db = qo_open_dev(root.c_str());
      if (db == nullptr) {
        failures.fetch_add(1);
        return;
      }
      worker(t, db, failures);
      qo_close(db);
      // Reopened, the workspace holds what this thread wrote.
      db = qo_open_dev(root.c_str());
      if (db == nullptr || query(db, "SELECT COUNT(*) FROM t") != R"({"columns":["count"],"rows":[[60]]})") {
        failures.fetch_add(1);
      }
      qo_close(db);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// One prepared statement handle holds only text: threads may each run it
// against their own database; and argument errors set only the caller's
// last error.
TEST(Threads, LastErrorOfArgumentChecksStaysWithItsThread) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      QoDb* db = qo_open_memory();
      for (int i = 0; i < 200; ++i) {
        if (t % 2 == 0) {
          if (qo_query(nullptr, "SELECT 1") != nullptr) failures.fetch_add(1);
          const char* e = qo_last_error();
          if (e == nullptr || std::string(e).find("NULL") == std::string::npos) failures.fetch_add(1);
        } else {
          char* r = qo_query(db, "CREATE TABLE IF NOT EXISTS x (a INT)");
          if (r == nullptr || qo_last_error() != nullptr) failures.fetch_add(1);
          qo_string_free(r);
        }
      }
      qo_close(db);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace qo::exclusion
