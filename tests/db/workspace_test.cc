// Workspace lock, marker, synced tree copy and recovery, on real directories.
#include "db/workspace.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "db/crash/temp_dir.h"

namespace qo::db {
namespace {

using qo::testing::path_exists;
using qo::testing::read_text;
using qo::testing::TempDir;
using qo::testing::write_text;

TEST(WorkspaceLock, TwoHandlesOfOneProcessExcludeEachOther) {
  TempDir d;
  auto first = acquire_transaction_lock(d.path());
  ASSERT_TRUE(first.ok()) << first.error().display();
  auto second = acquire_transaction_lock(d.path());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind(), QoError::Kind::Transaction);
  EXPECT_EQ(second.error().display(),
            "transaction error: workspace transaction is active in another handle or process: "
            "Resource temporarily unavailable (os error 11)");
  first->close();
  auto third = acquire_transaction_lock(d.path());
  EXPECT_TRUE(third.ok());
  // The lock file stays, empty.
  EXPECT_EQ(read_text(d.sub(".qo_transaction.lock")), "");
}

TEST(WorkspaceLock, ExcludesAnotherProcess) {
  TempDir d;
  int to_child[2];
  int to_parent[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(to_parent), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto lock = acquire_transaction_lock(d.path());
    char c = lock.ok() ? 'L' : 'E';
    if (::write(to_parent[1], &c, 1) != 1) ::_exit(3);
    if (::read(to_child[0], &c, 1) != 1) ::_exit(4);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(to_parent[0], &c, 1), 1);
  ASSERT_EQ(c, 'L');
  auto refused = acquire_transaction_lock(d.path());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), QoError::Kind::Transaction);
  ASSERT_EQ(::write(to_child[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(acquire_transaction_lock(d.path()).ok());
  for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) ::close(fd);
}

TEST(WorkspaceMarker, WritesSixBytesAndNoTemporary) {
  TempDir d;
  ASSERT_TRUE(write_transaction_marker(d.path()).ok());
  EXPECT_EQ(read_text(d.sub(".qo_transaction_active")), "QOTX1\n");
  EXPECT_FALSE(path_exists(d.sub(".qo_transaction_active.tmp")));
}

TEST(CopyTree, CopiesNestedTreeAndRefusesLinksAndSpecialFiles) {
  TempDir d;
  write_text(d.sub("src/a/b/file1"), "one");
  write_text(d.sub("src/top"), "top");
  ASSERT_EQ(::mkdir(d.sub("src/empty").c_str(), 0777), 0);
  ASSERT_EQ(::chmod(d.sub("src/top").c_str(), 0640), 0);
  ASSERT_TRUE(copy_tree_synced(d.sub("src"), d.sub("dst/deeper")).ok());
  struct stat st;
  ASSERT_EQ(::stat(d.sub("dst/deeper/top").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);  // permission bits travel with the bytes
  EXPECT_EQ(read_text(d.sub("dst/deeper/a/b/file1")), "one");
  EXPECT_EQ(read_text(d.sub("dst/deeper/top")), "top");
  EXPECT_TRUE(path_exists(d.sub("dst/deeper/empty")));
  EXPECT_TRUE(validate_copy_tree(d.sub("src")).ok());

  ASSERT_EQ(::symlink("top", d.sub("src/a/link").c_str()), 0);
  auto v = validate_copy_tree(d.sub("src"));
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().display(),
            "transaction error: refusing to copy symlink in workspace transaction: " + d.sub("src/a/link"));
  auto c = copy_tree_synced(d.sub("src"), d.sub("dst2"));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().text(), "refusing to copy symlink in workspace transaction: " + d.sub("src/a/link"));
  ASSERT_EQ(::unlink(d.sub("src/a/link").c_str()), 0);

  ASSERT_EQ(::mkfifo(d.sub("src/fifo").c_str(), 0666), 0);
  auto f = validate_copy_tree(d.sub("src"));
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().text(), "unsupported workspace entry during transaction: " + d.sub("src/fifo"));
  auto g = copy_tree_synced(d.sub("src/fifo"), d.sub("dst3"));
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().text(), "unsupported workspace entry during transaction: " + d.sub("src/fifo"));
}

// Lays out a workspace with live data and a backup holding older data.
void make_interrupted(const TempDir& d, bool with_marker) {
  write_text(d.sub("qo_manifest.json"), "live manifest");
  write_text(d.sub("chunks/chunk_00000.qod"), "live chunk");
  write_text(d.sub("blobs/ab/abcd"), "live blob");
  write_text(d.sub(".qo_transaction_backup/qo_manifest.json"), "old manifest");
  write_text(d.sub(".qo_transaction_backup/chunks/chunk_00000.qod"), "old chunk");
  if (with_marker) write_text(d.sub(".qo_transaction_active"), "QOTX1\n");
}

void expect_no_leftovers(const TempDir& d) {
  EXPECT_FALSE(path_exists(d.sub(".qo_transaction_active")));
  EXPECT_FALSE(path_exists(d.sub(".qo_transaction_active.tmp")));
  EXPECT_FALSE(path_exists(d.sub(".qo_transaction_backup")));
}

TEST(Recovery, MarkerWithCompleteBackupRestoresAndRemovesEntriesMissingFromIt) {
  TempDir d;
  make_interrupted(d, true);
  write_text(d.sub(".qo_transaction_active.tmp"), "QOT");
  ASSERT_TRUE(recover_workspace_transaction(d.path()).ok());
  EXPECT_EQ(read_text(d.sub("qo_manifest.json")), "old manifest");
  EXPECT_EQ(read_text(d.sub("chunks/chunk_00000.qod")), "old chunk");
  // "blobs" did not exist at BEGIN: it is removed, not kept.
  EXPECT_FALSE(path_exists(d.sub("blobs")));
  expect_no_leftovers(d);
}

TEST(Recovery, BackupWithoutMarkerIsDroppedAndLiveDataKept) {
  TempDir d;
  make_interrupted(d, false);
  ASSERT_TRUE(recover_workspace_transaction(d.path()).ok());
  EXPECT_EQ(read_text(d.sub("qo_manifest.json")), "live manifest");
  EXPECT_EQ(read_text(d.sub("blobs/ab/abcd")), "live blob");
  expect_no_leftovers(d);
}

TEST(Recovery, LoneTemporaryMarkerIsRemoved) {
  TempDir d;
  write_text(d.sub("qo_manifest.json"), "live manifest");
  write_text(d.sub(".qo_transaction_active.tmp"), "QOTX1\n");
  ASSERT_TRUE(recover_workspace_transaction(d.path()).ok());
  EXPECT_EQ(read_text(d.sub("qo_manifest.json")), "live manifest");
  expect_no_leftovers(d);
}

TEST(Recovery, RefusalsLeaveEverythingUntouched) {
  struct Case {
    const char* name;
    void (*arrange)(const TempDir&);
    const char* text;  // with {} standing for the fixture directory
  };
  const Case cases[] = {
      {"marker without backup manifest",
       [](const TempDir& d) {
         make_interrupted(d, true);
         ASSERT_EQ(::unlink(d.sub(".qo_transaction_backup/qo_manifest.json").c_str()), 0);
       },
       "active transaction has no valid recovery manifest"},
      {"symbolic link inside the backup",
       [](const TempDir& d) {
         make_interrupted(d, true);
         ASSERT_EQ(::symlink("x", d.sub(".qo_transaction_backup/chunks/evil").c_str()), 0);
       },
       "refusing to copy symlink in workspace transaction: {}/.qo_transaction_backup/chunks/evil"},
      {"backup manifest is a directory",
       [](const TempDir& d) {
         make_interrupted(d, true);
         ASSERT_EQ(::unlink(d.sub(".qo_transaction_backup/qo_manifest.json").c_str()), 0);
         ASSERT_EQ(::mkdir(d.sub(".qo_transaction_backup/qo_manifest.json").c_str(), 0777), 0);
       },
       "active transaction has no valid recovery manifest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    c.arrange(d);
    auto st = recover_workspace_transaction(d.path());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind(), QoError::Kind::Transaction);
    std::string want = c.text;
    if (auto p = want.find("{}"); p != std::string::npos) want.replace(p, 2, d.path());
    EXPECT_EQ(st.error().text(), want);
    EXPECT_EQ(read_text(d.sub("qo_manifest.json")), "live manifest");
    EXPECT_EQ(read_text(d.sub("chunks/chunk_00000.qod")), "live chunk");
    EXPECT_TRUE(path_exists(d.sub(".qo_transaction_active")));
  }
}

TEST(Recovery, SymbolicLinkInPlaceOfLiveEntryStopsTheRestoreAndKeepsTheMarker) {
  TempDir d;
  make_interrupted(d, true);
  ASSERT_EQ(::rename(d.sub("chunks").c_str(), d.sub("elsewhere").c_str()), 0);
  ASSERT_EQ(::symlink("elsewhere", d.sub("chunks").c_str()), 0);
  auto st = recover_workspace_transaction(d.path());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "refusing to replace symlink during transaction recovery: " + d.sub("chunks"));
  // The manifest was already restored; the marker stays for the next attempt.
  EXPECT_EQ(read_text(d.sub("qo_manifest.json")), "old manifest");
  EXPECT_TRUE(path_exists(d.sub(".qo_transaction_active")));
  EXPECT_EQ(read_text(d.sub("elsewhere/chunk_00000.qod")), "live chunk");
  // Once the link is removed by hand, the next recovery completes.
  ASSERT_EQ(::unlink(d.sub("chunks").c_str()), 0);
  ASSERT_TRUE(recover_workspace_transaction(d.path()).ok());
  EXPECT_EQ(read_text(d.sub("chunks/chunk_00000.qod")), "old chunk");
  expect_no_leftovers(d);
}

TEST(Recovery, RestoreWithoutMarkerIsIncomplete) {
  TempDir d;
  make_interrupted(d, false);
  auto st = restore_workspace_transaction(d.path());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "workspace transaction recovery files are incomplete");
  EXPECT_EQ(read_text(d.sub("qo_manifest.json")), "live manifest");
}

TEST(Recovery, InterruptedRestoreCompletesOnTheNextRun) {
  TempDir d;
  make_interrupted(d, true);
  // Fail the first copy into "chunks": the manifest is already replaced.
  int copies = 0;
  fs::set_fault_hook([&](fs::Op op, std::string_view path) {
    if (op == fs::Op::Copy && path.find("chunk_00000") != std::string_view::npos && copies++ == 0) return EIO;
    return 0;
  });
  auto st = recover_workspace_transaction(d.path());
  fs::clear_fault_hook();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), QoError::Kind::Io);
  EXPECT_EQ(read_text(d.sub("qo_manifest.json")), "old manifest");
  EXPECT_TRUE(path_exists(d.sub(".qo_transaction_active")));
  ASSERT_TRUE(recover_workspace_transaction(d.path()).ok());
  EXPECT_EQ(read_text(d.sub("chunks/chunk_00000.qod")), "old chunk");
  expect_no_leftovers(d);
}

}  // namespace
}  // namespace qo::db
