// A failing look at a workspace entry (stat reporting EIO) is an error, never
// an absence: otherwise open would start an existing workspace afresh (and
// its first flush would replace the catalog by an empty one), BEGIN would
// leave an entry out of the backup that ROLLBACK then deletes, and recovery
// would drop the backup of an interrupted transaction. Also: a committed
// transaction's blob files are durable before COMMIT returns.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "core/fs.h"
#include "reliability/workspace_probe.h"

namespace qo::reliability {
namespace {

// Fails every metadata query of paths ending in `suffix` while alive.
class FailLooksAt {
 public:
  explicit FailLooksAt(std::string suffix) {
    fs::set_fault_hook([s = std::move(suffix)](fs::Op op, std::string_view path) {
      const bool match = path.size() >= s.size() && path.substr(path.size() - s.size()) == s;
      return op == fs::Op::Stat && match ? EIO : 0;
    });
  }
  ~FailLooksAt() { fs::clear_fault_hook(); }
  FailLooksAt(const FailLooksAt&) = delete;
  FailLooksAt& operator=(const FailLooksAt&) = delete;
};

class FailedLook : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.sub("ws");
    ASSERT_TRUE(build_fixture(root_));
    before_ = observe(root_).value_or("");
    ASSERT_FALSE(before_.empty());
  }
  TempDir dir_;
  std::string root_;
  std::string before_;
};

TEST_F(FailedLook, AtTheManifestFailsTheOpenInsteadOfStartingAfresh) {
  {
    FailLooksAt fail("/qo_manifest.json");
    QoDb* db = qo_open_dev(root_.c_str());
    EXPECT_EQ(db, nullptr) << "opened an existing workspace as a new one";
    if (db != nullptr) {
      run_sql(db, "CREATE TABLE other (x INT)");  // the flush that would lose t
      qo_close(db);
    } else {
      EXPECT_NE(std::string(qo_last_error()).find("os error 5"), std::string::npos) << qo_last_error();
    }
  }
  EXPECT_EQ(observe(root_).value_or(""), before_);
}

// BEGIN must not leave a data entry out of the backup because its look
// failed: ROLLBACK would then delete that entry for good.
TEST_F(FailedLook, AtADataEntryFailsBegin) {
  for (const char* entry : {"/qo_manifest.json", "/chunks", "/blobs"}) {
    SCOPED_TRACE(entry);
    QoDb* db = qo_open_dev(root_.c_str());
    ASSERT_NE(db, nullptr);
    bool began = false;
    {
      FailLooksAt fail(entry);
      began = run_sql(db, "BEGIN");
    }
    if (began) {
      EXPECT_TRUE(run_sql(db, "INSERT INTO t VALUES (9, 'nine')"));
      EXPECT_TRUE(run_sql(db, "ROLLBACK")) << qo_last_error();
    }
    EXPECT_FALSE(began) << "BEGIN succeeded without backing up " << entry;
    qo_close(db);
    EXPECT_EQ(observe(root_).value_or(qo_last_error()), before_);
    EXPECT_TRUE(no_leftovers(root_));
  }
}

// An interrupted transaction (marker and backup in place, its changes in the
// live files): a failing look at the marker or at a backed-up entry makes the
// open fail and keeps everything for the next open, which restores it.
TEST_F(FailedLook, DuringRecoveryKeepsTheBackup) {
  const std::string tmpl = dir_.sub("interrupted");
  copy_workspace(root_, tmpl);
  {
    QoDb* db = qo_open_dev(tmpl.c_str());
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(run_sql(db, "BEGIN"));
    ASSERT_TRUE(run_sql(db, "INSERT INTO t VALUES (9, '" + kLong2 + "')"));
    ASSERT_TRUE(run_sql(db, "DELETE FROM t WHERE id = 1"));
    std::size_t len = 0;
    std::uint8_t* image = qo_export(db, &len);  // its flush writes the changes to the live files
    ASSERT_NE(image, nullptr);
    qo_bytes_free(image, len);
    // Keep marker and backup as a crash would leave them: copy before close.
    copy_workspace(tmpl, root_);
    qo_close(db);
  }
  ASSERT_TRUE(path_exists(root_ + "/.qo_transaction_active"));
  for (const char* look : {"/.qo_transaction_active", "/.qo_transaction_backup/chunks", "/.qo_transaction_backup/blobs"}) {
    SCOPED_TRACE(look);
    const std::string ws = dir_.sub("case");
    copy_workspace(root_, ws);
    {
      FailLooksAt fail(look);
      QoDb* db = qo_open_dev(ws.c_str());
      if (db != nullptr) {
        ADD_FAILURE() << "the open succeeded: " << observe_handle(db).value_or(qo_last_error());
        qo_close(db);
      }
    }
    EXPECT_EQ(observe(ws).value_or(qo_last_error()), before_);
    EXPECT_TRUE(no_leftovers(ws));
  }
}

// COMMIT returns only after the blob files it wrote are durable: every blob
// file and blob directory is fsynced after its last write, before the marker
// goes.
TEST_F(FailedLook, CommitSyncsTheBlobsItWrote) {
  std::vector<std::string> log;
  QoDb* db = qo_open_dev(root_.c_str());
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(run_sql(db, "BEGIN"));
  std::string blob_file;
  fs::set_fault_hook([&](fs::Op op, std::string_view path) {
    log.push_back(std::string(fs::op_name(op)) + " " + std::string(path));
    if (op == fs::Op::Open && path.find("/blobs/") != std::string_view::npos && blob_file.empty()) {
      blob_file = std::string(path);
    }
    return 0;
  });
  EXPECT_TRUE(run_sql(db, "INSERT INTO t VALUES (9, '" + kLong2 + " fresh')"));
  EXPECT_TRUE(run_sql(db, "COMMIT"));
  fs::clear_fault_hook();
  qo_close(db);
  ASSERT_FALSE(blob_file.empty());
  auto find = [&](const std::string& line) {
    for (std::size_t i = 0; i < log.size(); ++i) {
      if (log[i] == line) return i;
    }
    return log.size();
  };
  const std::string shard = blob_file.substr(0, blob_file.find_last_of('/'));
  const std::size_t removed = find("unlink " + root_ + "/.qo_transaction_active");
  ASSERT_LT(removed, log.size());
  EXPECT_LT(find("sync " + blob_file), removed);
  EXPECT_LT(find("sync_dir " + shard), removed);
  EXPECT_LT(find("sync_dir " + root_ + "/blobs"), removed);
}

}  // namespace
}  // namespace qo::reliability
