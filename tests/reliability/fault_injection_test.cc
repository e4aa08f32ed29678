// I/O faults through the file-system seam: for each representative workload
// (a workspace transaction that inserts, updates and deletes, then commits or
// rolls back; an export inside a transaction; an open that must recover an
// interrupted transaction) the N-th file operation fails, for every N, once or from then
// on, with EIO, ENOSPC or a short write. Every call must then report the
// failure (never success), a call that leaves the handle lost must say so,
// no descriptor or lock may be left behind, and a fault-free reopen must
// show exactly the state before or after the transaction. A COMMIT after a
// failed fsync must never report success.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/fs.h"
#include "db/crash/crash_harness.h"
#include "reliability/fault_injector.h"
#include "reliability/lost_texts.h"
#include "reliability/workspace_probe.h"

namespace qo::reliability {
namespace {

class FaultInjection : public ::testing::Test {
 protected:
  void SetUp() override {
    tmpl_ = dir_.sub("fixture");
    ASSERT_TRUE(build_fixture(tmpl_));
    auto s = observe(tmpl_);
    ASSERT_TRUE(s.has_value());
    before_ = *s;
  }
  void report(const char* what, std::uint64_t cases) {
    std::printf("%s: %llu fault cases\n", what, static_cast<unsigned long long>(cases));
    RecordProperty("fault_cases", static_cast<int>(cases));
  }

  TempDir dir_;
  std::string tmpl_;
  std::string before_;
};

const std::vector<std::string> kTransaction = {
    "INSERT INTO t VALUES (4, 'four'), (5, '" + kLong2 + "'), (6, 'six')",
    "UPDATE t SET v = '" + kLong2 + "' WHERE id = 1",
    "DELETE FROM t WHERE id = 3",
};

// The state after the transaction, from a fault-free run on a copy.
std::string state_after(const std::string& tmpl) {
  TempDir d;
  const std::string root = d.sub("ws");
  copy_workspace(tmpl, root);
  QoDb* db = qo_open_dev(root.c_str());
  EXPECT_NE(db, nullptr);
  EXPECT_TRUE(run_sql(db, "BEGIN"));
  for (const auto& s : kTransaction) EXPECT_TRUE(run_sql(db, s)) << s;
  EXPECT_TRUE(run_sql(db, "COMMIT"));
  qo_close(db);
  return observe(root).value_or("");
}

// What a fault-free reopen of root shows; a failed reopen is a test failure.
std::optional<std::string> reopened(const std::string& root) {
  std::string error;
  auto seen = observe(root, &error);
  EXPECT_TRUE(seen.has_value()) << "the fault-free reopen failed: " << error;
  return seen;
}

// What a run of statements under injected faults left: how many statements
// succeeded, whether the handle had lost its workspace after the failure,
// and what a fault-free reopen shows (nullopt: it failed).
struct FaultedRun {
  std::size_t done = 0;
  bool lost = false;
  std::string error;  // the failing statement's
  std::optional<std::string> seen;
};

// Whether the handle refuses a read as one that lost its workspace.
bool refuses_as_lost(QoDb* db) {
  char* r = qo_query(db, "SELECT COUNT(*) FROM t");
  qo_string_free(r);
  return r == nullptr &&
         std::string(qo_last_error()) == "transaction error: handle lost its workspace in a failed rollback; reopen it";
}

// Opens the workspace at root, installs the injector and runs steps until
// the first failure (which must be reported); closes, checks that no
// descriptor leaked, and observes the workspace on a fault-free reopen.
// nullopt when the workspace did not open before any fault was injected.
std::optional<FaultedRun> run_under_faults(const std::string& root, Injector& inj,
                                           const std::vector<std::string>& steps) {
  const int fds = open_descriptors();
  QoDb* db = qo_open_dev(root.c_str());
  EXPECT_NE(db, nullptr);
  if (db == nullptr) return std::nullopt;
  inj.install();
  FaultedRun run;
  for (const auto& s : steps) {
    if (!run_sql(db, s)) {
      expect_reported();
      run.error = qo_last_error();
      run.lost = refuses_as_lost(db);
      // The statement that lost the handle says so itself.
      if (run.lost) {
        EXPECT_TRUE(tells_loss(run.error)) << run.error;
      }
      break;
    }
    ++run.done;
  }
  qo_close(db);
  inj.remove();
  EXPECT_EQ(open_descriptors(), fds) << "descriptors leaked";
  run.seen = reopened(root);
  return run;
}

// BEGIN, the statements, then `end` (COMMIT or ROLLBACK), stopping at the
// first failure; then close. `after` is the state a successful end promises.
void run_transaction(const std::string& tmpl, const std::string& before, const std::string& after,
                     const std::string& end, const char* what) {
  std::vector<std::string> steps = {"BEGIN"};
  steps.insert(steps.end(), kTransaction.begin(), kTransaction.end());
  steps.push_back(end);
  const std::uint64_t cases = sweep(tmpl, [&](const std::string& root, Injector& inj) -> std::uint64_t {
    const std::optional<FaultedRun> run = run_under_faults(root, inj, steps);
    if (!run) return 0;
    if (!run->seen) return inj.seen();
    const std::size_t done = run->done;
    const std::string& seen = *run->seen;
    if (done == steps.size()) {
      EXPECT_EQ(seen, after) << "the transaction reported success";
      EXPECT_FALSE(inj.failed_a_sync()) << end << " reported success after a failed fsync";
    } else {
      EXPECT_TRUE(seen == before || seen == after) << "a partial state after failing step " << done << ": "
                                                   << seen;
    }
    // A ROLLBACK that fails leaves the handle without its workspace, never
    // on an empty database of its own.
    if (end == "ROLLBACK" && done + 1 == steps.size()) {
      EXPECT_TRUE(run->lost) << "a failed ROLLBACK";
    }
    EXPECT_TRUE(no_leftovers(root));
    return inj.seen();
  });
  std::printf("%s: %llu fault cases\n", what, static_cast<unsigned long long>(cases));
}

TEST_F(FaultInjection, CommittedTransaction) {
  const std::string after = state_after(tmpl_);
  ASSERT_NE(after, before_);
  run_transaction(tmpl_, before_, after, "COMMIT", "committed transaction");
}

TEST_F(FaultInjection, RolledBackTransaction) {
  run_transaction(tmpl_, before_, before_, "ROLLBACK", "rolled-back transaction");
}

// Statements outside an explicit transaction that each run in their own
// implicit transaction (several rows inserted, an UPDATE that matches, a
// DELETE of two or more rows): after a failure the workspace shows the state
// before or after the failing statement. (A one-row change outside any
// transaction is written in place without one, so it is not in this list.)
const std::vector<std::string> kImplicit = {
    "INSERT INTO t VALUES (4, 'four'), (5, '" + kLong2 + "'), (6, 'six')",
    "UPDATE t SET v = '" + kLong2 + "' WHERE id = 1",
    "DELETE FROM t WHERE id >= 5",
};

TEST_F(FaultInjection, StatementsInImplicitTransactions) {
  std::vector<std::string> states = {before_};
  {
    TempDir d;
    const std::string root = d.sub("ws");
    copy_workspace(tmpl_, root);
    QoDb* db = qo_open_dev(root.c_str());
    ASSERT_NE(db, nullptr);
    for (const auto& s : kImplicit) {
      ASSERT_TRUE(run_sql(db, s)) << s;
      states.push_back(observe_handle(db).value_or(""));
    }
    qo_close(db);
  }
  const std::uint64_t cases = sweep(tmpl_, [&](const std::string& root, Injector& inj) -> std::uint64_t {
    const std::optional<FaultedRun> run = run_under_faults(root, inj, kImplicit);
    if (!run) return 0;
    if (!run->seen) return inj.seen();
    const std::size_t done = run->done;
    const std::string& seen = *run->seen;
    const bool ok = seen == states[done] || (done + 1 < states.size() && seen == states[done + 1]);
    EXPECT_TRUE(ok) << done << " statements succeeded; the workspace shows " << seen;
    EXPECT_TRUE(no_leftovers(root));
    return inj.seen();
  });
  report("statements in implicit transactions", cases);
}

// An export inside a transaction writes the transaction's changes into the
// workspace's files first (outside one, the files already hold everything
// and it writes nothing). Under any fault it fails or gives the image of
// what the handle holds, and the COMMIT that follows gives the committed
// state.
TEST_F(FaultInjection, ExportInsideATransaction) {
  const std::uint64_t cases = sweep(tmpl_, [&](const std::string& root, Injector& inj) -> std::uint64_t {
    const int fds = open_descriptors();
    QoDb* db = qo_open_dev(root.c_str());
    EXPECT_NE(db, nullptr);
    if (db == nullptr) return 0;
    EXPECT_TRUE(run_sql(db, "BEGIN"));
    EXPECT_TRUE(run_sql(db, "INSERT INTO t VALUES (9, 'written by the export''s flush')"));
    const std::string expected = observe_handle(db).value_or("");
    inj.install();
    std::size_t len = 12345;
    std::uint8_t* image = qo_export(db, &len);
    inj.remove();
    if (image == nullptr) {
      expect_reported();
      EXPECT_EQ(len, 0u);
    } else {
      QoDb* copy = qo_import(image, len);
      EXPECT_NE(copy, nullptr) << qo_last_error();
      if (copy != nullptr) {
        EXPECT_EQ(observe_handle(copy).value_or(""), expected) << "the exported image differs";
        qo_close(copy);
      }
      qo_bytes_free(image, len);
    }
    EXPECT_TRUE(run_sql(db, "COMMIT")) << qo_last_error();
    qo_close(db);
    EXPECT_EQ(open_descriptors(), fds) << "descriptors leaked";
    if (const auto seen = reopened(root)) {
      EXPECT_EQ(*seen, expected);
    }
    EXPECT_TRUE(no_leftovers(root));
    return inj.seen();
  });
  report("export inside a transaction", cases);
}

// A workspace whose transaction was interrupted after its changes reached the
// files (an export inside the transaction flushes them): the process ended
// without COMMIT, leaving marker and backup.
bool leave_interrupted(const std::string& root) {
  auto run = qo::testing::run_and_crash_at(0, [&](qo::testing::CrashReport&) {
    QoDb* db = qo_open_dev(root.c_str());
    if (db == nullptr || !run_sql(db, "BEGIN")) return false;
    for (const auto& s : kTransaction) {
      if (!run_sql(db, s)) return false;
    }
    std::size_t len = 0;
    std::uint8_t* image = qo_export(db, &len);
    if (image == nullptr) return false;
    qo_bytes_free(image, len);
    return true;  // ends the child without closing the handle
  });
  return run.clean_exit && path_exists(root + "/.qo_transaction_active");
}

// Also with memory running out where a file operation was to run: the
// open then fails with the out-of-memory text of an open.
TEST_F(FaultInjection, OpenWithRecovery) {
  const std::string interrupted = dir_.sub("interrupted");
  copy_workspace(tmpl_, interrupted);
  ASSERT_TRUE(leave_interrupted(interrupted));
  std::vector<FaultKind> kinds(std::begin(kFaults), std::end(kFaults));
  kinds.insert(kinds.end(), std::begin(kMemoryFaults), std::end(kMemoryFaults));
  const std::uint64_t cases = sweep(interrupted, [&](const std::string& root, Injector& inj) -> std::uint64_t {
    const int fds = open_descriptors();
    inj.install();
    QoDb* db = qo_open_dev(root.c_str());
    inj.remove();
    if (db == nullptr) {
      expect_reported();
      if (inj.ran_out_of_memory()) {
        EXPECT_EQ(std::string(qo_last_error()),
                  "query resource limit exceeded: out of memory while opening the database");
      }
    } else {
      std::string error;
      EXPECT_EQ(observe_handle(db, &error).value_or(error), before_) << "an open that succeeded did not recover";
      qo_close(db);
    }
    EXPECT_EQ(open_descriptors(), fds) << "descriptors leaked";
    if (const auto seen = reopened(root)) {
      EXPECT_EQ(*seen, before_);
    }
    EXPECT_TRUE(no_leftovers(root));
    return inj.seen();
  }, kinds);
  report("open with recovery", cases);
}

}  // namespace
}  // namespace qo::reliability
