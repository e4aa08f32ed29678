// Workspace lock, marker, synced tree copy (own copies and links) and
// recovery, on real directories; the backup of a real workspace (blob files
// linked, chunk files and manifest copied) and a blob file rewritten inside a
// transaction.
#include "db/workspace.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <vector>

#include "core/hash.h"
#include "db/crash/temp_dir.h"
#include "db/crash/sql.h"
#include "db/crash/test_rows.h"
#include "db/database.h"
#include "storage/cas_store.h"

namespace qo::db {
namespace {

using qo::testing::path_exists;
using qo::testing::read_text;
using qo::testing::TempDir;
using qo::testing::write_text;

// The directory at path, made when missing, opened as a workspace's open
// opens its directory.
fs::Dir dir_at(const std::string& path) {
  EXPECT_TRUE(fs::mkdir_all(path).ok());
  return fs::open_dir(path).value();
}

TEST(WorkspaceLock, TwoHandlesOfOneProcessExcludeEachOther) {
  TempDir d;
  auto first = acquire_transaction_lock(dir_at(d.path()));
  ASSERT_TRUE(first.ok()) << first.error().display();
  auto second = acquire_transaction_lock(dir_at(d.path()));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind(), QoError::Kind::Transaction);
  EXPECT_EQ(second.error().display(),
            "transaction error: workspace transaction is active in another handle or process: "
            "Resource temporarily unavailable (os error 11)");
  first->close();
  auto third = acquire_transaction_lock(dir_at(d.path()));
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
    auto lock = acquire_transaction_lock(dir_at(d.path()));
    char c = lock.ok() ? 'L' : 'E';
    if (::write(to_parent[1], &c, 1) != 1) ::_exit(3);
    if (::read(to_child[0], &c, 1) != 1) ::_exit(4);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(to_parent[0], &c, 1), 1);
  ASSERT_EQ(c, 'L');
  auto refused = acquire_transaction_lock(dir_at(d.path()));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), QoError::Kind::Transaction);
  ASSERT_EQ(::write(to_child[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(acquire_transaction_lock(dir_at(d.path())).ok());
  for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) ::close(fd);
}

TEST(WorkspaceMarker, WritesSixBytesAndNoTemporary) {
  TempDir d;
  ASSERT_TRUE(write_transaction_marker(dir_at(d.path())).ok());
  EXPECT_EQ(read_text(d.sub(".qo_transaction_active")), "QOTX1\n");
  EXPECT_FALSE(path_exists(d.sub(".qo_transaction_active.tmp")));
}

TEST(CopyTree, CopiesNestedTreeAndRefusesLinksAndSpecialFiles) {
  TempDir d;
  write_text(d.sub("src/a/b/file1"), "one");
  write_text(d.sub("src/top"), "top");
  ASSERT_EQ(::mkdir(d.sub("src/empty").c_str(), 0777), 0);
  ASSERT_EQ(::chmod(d.sub("src/top").c_str(), 0640), 0);
  const fs::Dir here = dir_at(d.path());
  ASSERT_TRUE(copy_tree_synced(here, dir_at(d.sub("dst")), "src").ok());
  struct stat st;
  ASSERT_EQ(::stat(d.sub("dst/src/top").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);  // permission bits travel with the bytes
  EXPECT_EQ(read_text(d.sub("dst/src/a/b/file1")), "one");
  EXPECT_EQ(read_text(d.sub("dst/src/top")), "top");
  EXPECT_TRUE(path_exists(d.sub("dst/src/empty")));
  EXPECT_TRUE(validate_copy_tree(here, "src").ok());

  ASSERT_EQ(::symlink("top", d.sub("src/a/link").c_str()), 0);
  auto v = validate_copy_tree(here, "src");
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().display(),
            "transaction error: refusing to copy symlink in workspace transaction: " + d.sub("src/a/link"));
  auto c = copy_tree_synced(here, dir_at(d.sub("dst2")), "src");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().text(), "refusing to copy symlink in workspace transaction: " + d.sub("src/a/link"));
  ASSERT_EQ(::unlink(d.sub("src/a/link").c_str()), 0);

  ASSERT_EQ(::mkfifo(d.sub("src/fifo").c_str(), 0666), 0);
  auto f = validate_copy_tree(here, "src");
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().text(), "unsupported workspace entry during transaction: " + d.sub("src/fifo"));
  auto g = copy_tree_synced(dir_at(d.sub("src")), dir_at(d.sub("dst3")), "fifo");
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().text(), "unsupported workspace entry during transaction: " + d.sub("src/fifo"));
}

ino_t inode_of(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

nlink_t links_of(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_nlink : 0;
}

// Every operation through the file-system seam, as "op path", while alive.
class OpLog {
 public:
  explicit OpLog(std::function<int(fs::Op, std::string_view)> fail = nullptr) {
    fs::set_fault_hook([this, fail = std::move(fail)](fs::Op op, std::string_view path) {
      ops.push_back(std::string(fs::op_name(op)) + " " + std::string(path));
      return fail ? fail(op, path) : 0;
    });
  }
  ~OpLog() { fs::clear_fault_hook(); }
  OpLog(const OpLog&) = delete;
  OpLog& operator=(const OpLog&) = delete;

  std::size_t count_prefix(const std::string& prefix) const {
    return static_cast<std::size_t>(
        std::count_if(ops.begin(), ops.end(), [&](const std::string& o) { return o.rfind(prefix, 0) == 0; }));
  }
  // Position of the first (or last) operation equal to line; ops.size() if none.
  std::size_t first(const std::string& line) const {
    return static_cast<std::size_t>(std::find(ops.begin(), ops.end(), line) - ops.begin());
  }
  std::size_t last_with_prefix(const std::string& prefix) const {
    std::size_t at = ops.size();
    for (std::size_t i = 0; i < ops.size(); ++i) {
      if (ops[i].rfind(prefix, 0) == 0) at = i;
    }
    return at;
  }

  std::vector<std::string> ops;
};

// Linked copies: every file is the source's inode, so nothing is fsynced but
// the directories, each once after its last entry; each directory is created
// once.
TEST(CopyTree, LinkedCopySharesFilesAndSyncsOnlyDirectories) {
  TempDir d;
  write_text(d.sub("src/ab/f1"), "one");
  write_text(d.sub("src/ab/f2"), "two");
  write_text(d.sub("src/cd/f3"), "three");
  const fs::Dir here = dir_at(d.path());
  const fs::Dir out = dir_at(d.sub("out"));
  OpLog log;
  ASSERT_TRUE(copy_tree_synced(here, out, "src", TreeFiles::Link).ok());
  fs::clear_fault_hook();
  for (const char* f : {"ab/f1", "ab/f2", "cd/f3"}) {
    SCOPED_TRACE(f);
    EXPECT_EQ(inode_of(d.sub(std::string("out/src/") + f)), inode_of(d.sub(std::string("src/") + f)));
    EXPECT_EQ(log.first("link " + d.sub(std::string("out/src/") + f)) < log.ops.size(), true);
  }
  EXPECT_EQ(log.count_prefix("sync " + d.sub("out")), 0u) << "a linked file was fsynced";
  EXPECT_EQ(log.count_prefix("mkdir "), 3u);
  EXPECT_EQ(log.count_prefix("sync_dir "), 3u);
  EXPECT_LT(log.first("link " + d.sub("out/src/ab/f2")), log.first("sync_dir " + d.sub("out/src/ab")));
  // The folders of a linked tree are made durable at its end, after every
  // link, each after its contents.
  EXPECT_LT(log.first("link " + d.sub("out/src/cd/f3")), log.first("sync_dir " + d.sub("out/src/ab")));
  EXPECT_LT(log.first("sync_dir " + d.sub("out/src/ab")), log.first("sync_dir " + d.sub("out/src/cd")));
  EXPECT_EQ(log.last_with_prefix("sync_dir "), log.first("sync_dir " + d.sub("out/src")));
  EXPECT_EQ(log.count_prefix("sync_fs "), 0u);
}

// A linked tree of more folders than are fsynced one by one ends with one
// sync of the file system instead, after every link.
TEST(CopyTree, LinkedCopyOfManyFoldersEndsWithOneSyncOfTheFileSystem) {
  TempDir d;
  for (std::size_t i = 0; i < fs::kSyncEachUpTo; ++i) write_text(d.sub("src/" + std::to_string(100 + i) + "/f"), "x");
  const fs::Dir here = dir_at(d.path());
  const fs::Dir out = dir_at(d.sub("out"));
  OpLog log;
  ASSERT_TRUE(copy_tree_synced(here, out, "src", TreeFiles::Link).ok());
  fs::clear_fault_hook();
  EXPECT_EQ(log.count_prefix("sync_dir "), 0u);
  EXPECT_EQ(log.count_prefix("sync_fs "), 1u);
  EXPECT_EQ(log.last_with_prefix("link ") + 1, log.first("sync_fs " + d.sub("out")));
  EXPECT_EQ(log.count_prefix("link "), fs::kSyncEachUpTo);
}

// Where the file system refuses a link (another file system, no hard links),
// the file gets an own copy, with its permission bits, fsynced as before.
TEST(CopyTree, RefusedLinksBecomeSyncedCopies) {
  TempDir d;
  write_text(d.sub("src/ab/f1"), "one");
  ASSERT_EQ(::chmod(d.sub("src/ab/f1").c_str(), 0640), 0);
  const fs::Dir here = dir_at(d.path());
  const fs::Dir out = dir_at(d.sub("out"));
  OpLog log([](fs::Op op, std::string_view) { return op == fs::Op::Link ? EXDEV : 0; });
  ASSERT_TRUE(copy_tree_synced(here, out, "src", TreeFiles::Link).ok());
  fs::clear_fault_hook();
  EXPECT_NE(inode_of(d.sub("out/src/ab/f1")), inode_of(d.sub("src/ab/f1")));
  EXPECT_EQ(read_text(d.sub("out/src/ab/f1")), "one");
  struct stat st;
  ASSERT_EQ(::stat(d.sub("out/src/ab/f1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_LT(log.first("sync " + d.sub("out/src/ab/f1")), log.first("sync_dir " + d.sub("out/src/ab")));
}

const std::string kLongA = "a long text that goes to the blob store (A)";
const std::string kLongB = "a long text that goes to the blob store (B)";

std::string blob_file(const std::string& root, const std::string& text) {
  const Bytes bytes(text.begin(), text.end());
  return cas::blob_path(root, cas::hex(blake3(bytes)));
}

// A workspace with table t and two rows whose texts live in blob files.
Database workspace_with_blobs(const std::string& root) {
  Database db = Database::open_dev(root).value();
  qo::testing::add_table(db, "t", {"a", "b"});
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(qo::testing::insert_row(db, "t", {Value::integer(i), Value::text(kLongA + std::to_string(i))}).ok());
  }
  return db;
}

// The backup shares the blob files and owns its chunk files and manifest;
// ROLLBACK links the backup's blob files back (a blob written during the
// transaction goes), and neither ROLLBACK nor COMMIT leaves a second name.
TEST(WorkspaceBackup, BlobFilesAreLinkedChunkFilesAndManifestCopied) {
  TempDir d;
  const std::string root = d.sub("ws");
  Database db = workspace_with_blobs(root);
  const std::string backup = fs::join(root, kBackupDirName);
  const std::string blob0 = blob_file(root, kLongA + "0");
  const std::string rel0 = blob0.substr(root.size());
  ASSERT_TRUE(db.begin_transaction().ok());
  EXPECT_EQ(inode_of(backup + rel0), inode_of(blob0));
  EXPECT_EQ(links_of(blob0), 2u);
  for (const char* own : {"/qo_manifest.json", "/chunks/chunk_00000.qod"}) {
    SCOPED_TRACE(own);
    EXPECT_NE(inode_of(backup + own), inode_of(root + own));
    EXPECT_EQ(read_text(backup + own), read_text(root + own));
  }
  ASSERT_TRUE(qo::testing::insert_row(db, "t", {Value::integer(9), Value::text(kLongB)}).ok());
  ASSERT_TRUE(db.flush().ok());
  ASSERT_TRUE(path_exists(blob_file(root, kLongB)));
  ASSERT_TRUE(db.rollback_transaction().ok());
  EXPECT_FALSE(path_exists(blob_file(root, kLongB)));
  EXPECT_EQ(read_text(blob0), kLongA + "0");
  EXPECT_EQ(links_of(blob0), 1u);
  EXPECT_EQ(qo::testing::all_rows(db, "t")->size(), 2u);

  ASSERT_TRUE(db.begin_transaction().ok());
  ASSERT_TRUE(qo::testing::insert_row(db, "t", {Value::integer(9), Value::text(kLongB)}).ok());
  ASSERT_TRUE(db.commit_transaction().ok());
  EXPECT_FALSE(path_exists(backup));
  EXPECT_EQ(links_of(blob0), 1u);
  EXPECT_EQ(read_text(blob_file(root, kLongB)), kLongB);
}

// A blob file of the wrong size (what an interrupted write leaves) is
// rewritten when its blob is stored again. Inside a transaction that file is
// also the backup's: the rewrite must replace it by a new file, so that the
// backup, and the workspace after ROLLBACK, keep it byte for byte.
TEST(WorkspaceBackup, BlobFileRewrittenInATransactionLeavesTheBackupAlone) {
  TempDir d;
  const std::string root = d.sub("ws");
  Database db = workspace_with_blobs(root);
  const std::string live = blob_file(root, kLongB);
  const std::string in_backup = fs::join(root, kBackupDirName) + live.substr(root.size());
  write_text(live, "partial");
  ASSERT_TRUE(db.begin_transaction().ok());
  ASSERT_EQ(inode_of(in_backup), inode_of(live));
  ASSERT_TRUE(qo::testing::insert_row(db, "t", {Value::integer(9), Value::text(kLongB)}).ok());
  EXPECT_EQ(read_text(live), kLongB);
  EXPECT_EQ(read_text(in_backup), "partial");
  EXPECT_NE(inode_of(in_backup), inode_of(live));
  EXPECT_FALSE(path_exists(live + ".tmp"));
  ASSERT_TRUE(db.rollback_transaction().ok());
  EXPECT_EQ(read_text(live), "partial");
  EXPECT_EQ(qo::testing::all_rows(db, "t")->size(), 2u);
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

// Recovery links the backup's blob files back (own copies where a link is
// refused) and copies its chunk files and manifest, whichever way the backup
// was made: the same names and contents either way.
TEST(Recovery, BlobFilesAreLinkedBackOrCopiedWhereRefused) {
  for (bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "links refused" : "links");
    TempDir d;
    make_interrupted(d, true);
    write_text(d.sub(".qo_transaction_backup/blobs/ab/abcd"), "old blob");
    write_text(d.sub(".qo_transaction_backup/blobs/ef/ef01"), "other old blob");
    const ino_t old_blob = inode_of(d.sub(".qo_transaction_backup/blobs/ab/abcd"));
    const ino_t old_chunk = inode_of(d.sub(".qo_transaction_backup/chunks/chunk_00000.qod"));
    OpLog log([refuse](fs::Op op, std::string_view) { return refuse && op == fs::Op::Link ? EPERM : 0; });
    ASSERT_TRUE(recover_workspace_transaction(dir_at(d.path())).ok());
    fs::clear_fault_hook();
    EXPECT_EQ(read_text(d.sub("blobs/ab/abcd")), "old blob");
    EXPECT_EQ(read_text(d.sub("blobs/ef/ef01")), "other old blob");
    EXPECT_EQ(read_text(d.sub("chunks/chunk_00000.qod")), "old chunk");
    EXPECT_EQ(inode_of(d.sub("blobs/ab/abcd")) == old_blob, !refuse);
    EXPECT_NE(inode_of(d.sub("chunks/chunk_00000.qod")), old_chunk);
    EXPECT_EQ(links_of(d.sub("blobs/ab/abcd")), 1u);
    // Every live directory is durable before the marker goes.
    const std::size_t marker_gone = log.first("unlink " + d.sub(".qo_transaction_active"));
    for (const char* dir : {"blobs/ab", "blobs/ef", "blobs", "chunks"}) {
      EXPECT_LT(log.first("sync_dir " + d.sub(dir)), marker_gone) << dir;
    }
    expect_no_leftovers(d);
  }
}

TEST(Recovery, MarkerWithCompleteBackupRestoresAndRemovesEntriesMissingFromIt) {
  TempDir d;
  make_interrupted(d, true);
  write_text(d.sub(".qo_transaction_active.tmp"), "QOT");
  ASSERT_TRUE(recover_workspace_transaction(dir_at(d.path())).ok());
  EXPECT_EQ(read_text(d.sub("qo_manifest.json")), "old manifest");
  EXPECT_EQ(read_text(d.sub("chunks/chunk_00000.qod")), "old chunk");
  // "blobs" did not exist at BEGIN: it is removed, not kept.
  EXPECT_FALSE(path_exists(d.sub("blobs")));
  expect_no_leftovers(d);
}

TEST(Recovery, BackupWithoutMarkerIsDroppedAndLiveDataKept) {
  TempDir d;
  make_interrupted(d, false);
  ASSERT_TRUE(recover_workspace_transaction(dir_at(d.path())).ok());
  EXPECT_EQ(read_text(d.sub("qo_manifest.json")), "live manifest");
  EXPECT_EQ(read_text(d.sub("blobs/ab/abcd")), "live blob");
  expect_no_leftovers(d);
}

TEST(Recovery, LoneTemporaryMarkerIsRemoved) {
  TempDir d;
  write_text(d.sub("qo_manifest.json"), "live manifest");
  write_text(d.sub(".qo_transaction_active.tmp"), "QOTX1\n");
  ASSERT_TRUE(recover_workspace_transaction(dir_at(d.path())).ok());
  EXPECT_EQ(read_text(d.sub("qo_manifest.json")), "live manifest");
  expect_no_leftovers(d);
}

TEST(Recovery, RefusalsLeaveEverythingUntouched) {
  struct Case {
    const char* name;
    void (*arrange)(const TempDir&);
    const char* text;  // the error's display text, {} standing for the fixture directory
  };
  const Case cases[] = {
      {"marker without backup manifest",
       [](const TempDir& d) {
         make_interrupted(d, true);
         ASSERT_EQ(::unlink(d.sub(".qo_transaction_backup/qo_manifest.json").c_str()), 0);
       },
       "transaction error: active transaction has no valid recovery manifest"},
      {"symbolic link inside the backup",
       [](const TempDir& d) {
         make_interrupted(d, true);
         ASSERT_EQ(::symlink("x", d.sub(".qo_transaction_backup/chunks/evil").c_str()), 0);
       },
       "transaction error: refusing to copy symlink in workspace transaction: {}/.qo_transaction_backup/chunks/evil"},
      {"backup manifest is a directory",
       [](const TempDir& d) {
         make_interrupted(d, true);
         ASSERT_EQ(::unlink(d.sub(".qo_transaction_backup/qo_manifest.json").c_str()), 0);
         ASSERT_EQ(::mkdir(d.sub(".qo_transaction_backup/qo_manifest.json").c_str(), 0777), 0);
       },
       "transaction error: active transaction has no valid recovery manifest"},
      // A mark counts whatever it is, but one that is a directory could
      // not be removed once the backup was put back.
      {"marker is a directory",
       [](const TempDir& d) {
         make_interrupted(d, false);
         ASSERT_EQ(::mkdir(d.sub(".qo_transaction_active").c_str(), 0777), 0);
       },
       "i/o error: not a regular file: {}/.qo_transaction_active"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    c.arrange(d);
    auto st = recover_workspace_transaction(dir_at(d.path()));
    ASSERT_FALSE(st.ok());
    std::string want = c.text;
    if (auto p = want.find("{}"); p != std::string::npos) want.replace(p, 2, d.path());
    EXPECT_EQ(st.error().display(), want);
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
  auto st = recover_workspace_transaction(dir_at(d.path()));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "refusing to replace symlink during transaction recovery: " + d.sub("chunks"));
  // The manifest was already restored; the marker stays for the next attempt.
  EXPECT_EQ(read_text(d.sub("qo_manifest.json")), "old manifest");
  EXPECT_TRUE(path_exists(d.sub(".qo_transaction_active")));
  EXPECT_EQ(read_text(d.sub("elsewhere/chunk_00000.qod")), "live chunk");
  // Once the link is removed by hand, the next recovery completes.
  ASSERT_EQ(::unlink(d.sub("chunks").c_str()), 0);
  ASSERT_TRUE(recover_workspace_transaction(dir_at(d.path())).ok());
  EXPECT_EQ(read_text(d.sub("chunks/chunk_00000.qod")), "old chunk");
  expect_no_leftovers(d);
}

TEST(Recovery, RestoreWithoutMarkerIsIncomplete) {
  TempDir d;
  make_interrupted(d, false);
  auto st = restore_workspace_transaction(dir_at(d.path()));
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
  auto st = recover_workspace_transaction(dir_at(d.path()));
  fs::clear_fault_hook();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), QoError::Kind::Io);
  EXPECT_EQ(read_text(d.sub("qo_manifest.json")), "old manifest");
  EXPECT_TRUE(path_exists(d.sub(".qo_transaction_active")));
  ASSERT_TRUE(recover_workspace_transaction(dir_at(d.path())).ok());
  EXPECT_EQ(read_text(d.sub("chunks/chunk_00000.qod")), "old chunk");
  expect_no_leftovers(d);
}

// Every file below the directory, with its kind and content: what an open
// must leave alone.
std::string tree_of(const std::string& root) {
  std::string out;
  std::vector<std::string> paths;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) paths.push_back(e.path().string());
  std::sort(paths.begin(), paths.end());
  for (const std::string& p : paths) {
    out += p.substr(root.size());
    if (std::filesystem::is_symlink(p)) {
      out += " -> " + std::filesystem::read_symlink(p).string();
    } else if (std::filesystem::is_regular_file(p)) {
      out += " = " + read_text(p);
    }
    out += "\n";
  }
  return out;
}

// A workspace whose manifest is gone, or is a symbolic link, while its chunk
// files or blob files hold data, is refused (a new empty workspace there
// would overwrite the data with its first write) and nothing is written;
// with the manifest back, the old rows read as before. A directory whose
// data folders hold only empty folders and files still opens as a new,
// empty workspace.
TEST(OpenWorkspace, AManifestMissingBesideDataIsRefused) {
  const std::string kRefusal =
      "manifest error: workspace manifest qo_manifest.json is missing beside data files in chunks or blobs";
  struct Case {
    const char* name;
    bool only_blobs;  // the chunk files removed too: the blob files alone hold data
    std::function<void(const std::string& root, const std::string& saved)> damage;
    std::string text;
  };
  const auto remove_manifest = [](const std::string& root, const std::string&) {
    ASSERT_EQ(::unlink((root + "/qo_manifest.json").c_str()), 0);
  };
  const std::vector<Case> cases = {
      {"removed", false, remove_manifest, kRefusal},
      {"removed, only blob files left", true, remove_manifest, kRefusal},
      {"a dangling symbolic link", false,
       [](const std::string& root, const std::string&) {
         ASSERT_EQ(::unlink((root + "/qo_manifest.json").c_str()), 0);
         ASSERT_EQ(::symlink("nowhere.json", (root + "/qo_manifest.json").c_str()), 0);
       },
       kRefusal + " (it is a symbolic link)"},
      {"a symbolic link to the manifest", false,
       [](const std::string& root, const std::string& saved) {
         ASSERT_EQ(::unlink((root + "/qo_manifest.json").c_str()), 0);
         ASSERT_EQ(::symlink(saved.c_str(), (root + "/qo_manifest.json").c_str()), 0);
       },
       kRefusal + " (it is a symbolic link)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const std::string root = d.sub("ws");
    {
      Database db = Database::open_dev(root).value();
      ASSERT_TRUE(qo::testing::sql(db, "CREATE TABLE t (a INT, b TEXT)").ok());
      ASSERT_TRUE(qo::testing::sql(db, "INSERT INTO t VALUES (1, '" + kLongA + "')").ok());
    }
    const std::string saved = d.sub("saved.json");
    std::filesystem::copy_file(root + "/qo_manifest.json", saved);
    if (c.only_blobs) std::filesystem::remove_all(root + "/chunks");
    c.damage(root, saved);
    const std::string before = tree_of(root);
    auto opened = Database::open_dev(root);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().kind(), QoError::Kind::Manifest);
    EXPECT_EQ(opened.error().display(), c.text);
    EXPECT_EQ(tree_of(root), before) << "the refused open wrote";
    if (c.only_blobs) continue;
    std::filesystem::remove(root + "/qo_manifest.json");
    std::filesystem::copy_file(saved, root + "/qo_manifest.json");
    Database db = Database::open_dev(root).value();
    auto rows = qo::testing::all_rows(db, "t");
    ASSERT_TRUE(rows.ok()) << rows.error().display();
    EXPECT_EQ(*rows, (std::vector<std::vector<Value>>{{Value::integer(1), Value::text(kLongA)}}));
  }

  // Empty data folders and an empty chunk file hold no data.
  TempDir d;
  const std::string root = d.sub("ws");
  ASSERT_TRUE(fs::mkdir_all(root + "/blobs/ab").ok());
  write_text(root + "/chunks/chunk_00000.qod", "");
  auto db = Database::open_dev(root);
  ASSERT_TRUE(db.ok()) << db.error().display();
  EXPECT_TRUE(db->tables.empty());
  EXPECT_FALSE(path_exists(root + "/qo_manifest.json"));
}

}  // namespace
}  // namespace qo::db
