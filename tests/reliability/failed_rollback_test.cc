// A workspace ROLLBACK that fails (its restore, or its opening of the
// workspace again, meets an I/O error; or the roll-back of a multi-row
// statement's transaction does) leaves a handle that has lost its
// workspace: the failing call says so with its cause, and every later
// statement, transaction call, export and dump import on it fails with one
// text that asks for a reopen, instead of running on an empty database whose
// writes never reach the workspace. It holds no lock, qo_close works, and
// the next open finds the workspace as of BEGIN.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "core/fs.h"
#include "reliability/handle_calls.h"
#include "reliability/workspace_probe.h"

namespace qo::reliability {
namespace {

const std::string kLost = "transaction error: handle lost its workspace in a failed rollback; reopen it";

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

const std::string kEio = "i/o error: Input/output error (os error 5)";

struct Case {
  const char* name;
  bool explicit_transaction;  // BEGIN and an INSERT first, then ROLLBACK fails
  const char* failing;        // the statement that fails, or "qo_rollback_transaction"
  // The hook (given the workspace's path), installed just before `failing`.
  std::function<fs::FaultHook(const std::string& root)> hook;
  // The failing call's own text: it says that the handle is lost, and why.
  std::string error;
};

fs::FaultHook failing_restore(const std::string&) {
  return [](fs::Op op, std::string_view) { return op == fs::Op::Copy ? EIO : 0; };
}

const Case kCases[] = {
    {"the restore fails", true, "ROLLBACK", failing_restore,
     "transaction error: handle lost its workspace in a failed rollback (" + kEio + "); reopen it"},
    {"the restore of qo_rollback_transaction fails", true, "qo_rollback_transaction", failing_restore,
     "transaction error: handle lost its workspace in a failed rollback (" + kEio + "); reopen it"},
    {"opening the workspace again fails", true, "ROLLBACK",
     [](const std::string& root) -> fs::FaultHook {
       auto restored = std::make_shared<bool>(false);
       return [root, restored](fs::Op op, std::string_view path) {
         if (op == fs::Op::Unlink && path == root + "/.qo_transaction_active") *restored = true;
         return *restored && op == fs::Op::Stat ? EIO : 0;
       };
     },
     "transaction error: handle lost its workspace in a failed rollback (" + kEio + "); reopen it"},
    {"an implicit transaction's commit and roll-back fail", false, "INSERT INTO t VALUES (4, 'four'), (5, 'five')",
     [](const std::string& root) -> fs::FaultHook {
       auto marked = std::make_shared<bool>(false);
       return [root, marked](fs::Op op, std::string_view path) {
         if (op == fs::Op::Rename && ends_with(path, "/.qo_transaction_active.tmp")) *marked = true;
         if (*marked && op == fs::Op::Sync && path == root + "/chunks/chunk_00000.qod") return EIO;
         return *marked && op == fs::Op::Copy ? EIO : 0;
       };
     },
     "transaction error: operation failed (" + kEio + "); rollback also failed (" + kEio + ")"},
    {"a statement's roll-back of the explicit transaction fails", true,
     "INSERT INTO t VALUES (6, 'six'), (7, 'a text of its own, long enough for a blob file')",
     [](const std::string& root) -> fs::FaultHook {
       // The new blob file's write fails, then the restore's copies.
       return [root](fs::Op op, std::string_view path) {
         if (op == fs::Op::Write && path.starts_with(root + "/blobs/")) return EIO;
         return op == fs::Op::Copy ? EIO : 0;
       };
     },
     "transaction error: statement failed (" + kEio + "); transaction rollback also failed (" + kEio + ")"},
};

TEST(FailedRollback, LeavesAHandleThatRefusesEveryCallUntilItIsClosed) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string root = dir.sub("ws");
    ASSERT_TRUE(build_fixture(root));
    const std::string before = observe(root).value_or("");
    ASSERT_FALSE(before.empty());
    QoDb* db = qo_open_dev(root.c_str());
    ASSERT_NE(db, nullptr);
    if (c.explicit_transaction) {
      ASSERT_TRUE(run_sql(db, "BEGIN"));
      ASSERT_TRUE(run_sql(db, "INSERT INTO t VALUES (4, '" + kLong2 + "')"));
    }
    fs::set_fault_hook(c.hook(root));
    const std::string failing = c.failing;
    EXPECT_FALSE(failing == "qo_rollback_transaction" ? qo_rollback_transaction(db) == 1 : run_sql(db, failing));
    fs::clear_fault_hook();
    // The failure says that the handle is lost, and names its cause.
    EXPECT_EQ(std::string(qo_last_error()), c.error);
    for (const Call& call : kCalls) EXPECT_EQ(call.run(db), kLost) << call.name;
    // The lost handle holds no lock: another handle opens (and finishes the
    // restore when a marker was left) while it is still open.
    EXPECT_EQ(observe(root).value_or(""), before);
    qo_close(db);
    EXPECT_EQ(observe(root).value_or(""), before);
    EXPECT_TRUE(no_leftovers(root));
  }
}

}  // namespace
}  // namespace qo::reliability
