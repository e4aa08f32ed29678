// Transactions in both forms, with the workspace's files checked after each
// step, plus opening workspaces (fresh, damaged, locked).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "db/database.h"
#include "db/workspace.h"
#include "storage/cas_store.h"
#include "db/crash/temp_dir.h"
#include "db/crash/sql.h"
#include "db/crash/test_rows.h"

namespace qo::db {
namespace {

using qo::testing::add_table;
using qo::testing::all_rows;
using qo::testing::insert_row;
using qo::testing::path_exists;
using qo::testing::read_text;
using qo::testing::TempDir;
using qo::testing::write_text;

const std::string kLong = "this text is longer than sixteen bytes";

std::size_t row_count(Database& db, const std::string& table) {
  auto rows = all_rows(db, table);
  EXPECT_TRUE(rows.ok());
  return rows.ok() ? rows->size() : 0;
}

std::vector<std::string> entries(const std::string& dir) {
  auto names = fs::list_dir(dir);
  return names.ok() ? *names : std::vector<std::string>{"<unlistable>"};
}

TEST(SnapshotTransaction, BeginRollbackCommit) {
  Database db = Database::open_memory();
  add_table(db, "t", {"a"});
  ASSERT_TRUE(insert_row(db, "t", {Value::integer(1)}).ok());

  EXPECT_EQ(db.commit_transaction().error().display(), "transaction error: no transaction is active");
  EXPECT_EQ(db.rollback_transaction().error().display(), "transaction error: no transaction is active");

  ASSERT_TRUE(db.begin_transaction().ok());
  EXPECT_EQ(db.begin_transaction().error().display(), "transaction error: a transaction is already active");
  EXPECT_TRUE(db.in_transaction());
  ASSERT_TRUE(insert_row(db, "t", {Value::text(kLong)}).ok());
  add_table(db, "u", {"x"});
  EXPECT_EQ(db.clock, 2u);
  ASSERT_TRUE(db.rollback_transaction().ok());
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(db.clock, 1u);
  EXPECT_EQ(row_count(db, "t"), 1u);
  EXPECT_FALSE(db.tables.contains("u"));
  EXPECT_EQ(db.cas.size(), 0u);

  ASSERT_TRUE(db.begin_transaction().ok());
  ASSERT_TRUE(insert_row(db, "t", {Value::integer(2)}).ok());
  ASSERT_TRUE(db.commit_transaction().ok());
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(row_count(db, "t"), 2u);
  EXPECT_EQ(db.clock, 2u);
}

TEST(OpenDev, FreshDirectoryIsCreatedWithParents) {
  TempDir d;
  const std::string root = d.sub("x/y/ws");
  auto db = Database::open_dev(root);
  ASSERT_TRUE(db.ok()) << db.error().display();
  EXPECT_EQ(db->clock, 0u);
  EXPECT_TRUE(db->tables.empty());
  EXPECT_TRUE(db->auto_flush);
  EXPECT_FALSE(db->durable_flush);
  ASSERT_TRUE(db->workspace_root.has_value());
  EXPECT_EQ(db->workspace_root->path(), root);
  EXPECT_EQ(entries(root), (std::vector<std::string>{".qo_transaction.lock", "chunks"}));
}

TEST(OpenDev, ReopenKeepsRowsIndexesAndBlobs) {
  TempDir d;
  {
    auto db = Database::open_dev(d.path());
    ASSERT_TRUE(db.ok());
    Table& t = add_table(*db, "t", {"a", "b"});
    t.indexes["a"];
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(insert_row(*db, "t", {Value::integer(i), Value::text(kLong)}).ok());
  }
  auto db = Database::open_dev(d.path());
  ASSERT_TRUE(db.ok()) << db.error().display();
  EXPECT_EQ(db->clock, 200u);
  const Table& t = db->tables.at("t");
  EXPECT_TRUE(t.tail_page.has_value());
  EXPECT_EQ(t.indexes.at("a").key_count(), 200u);
  auto rows = all_rows(*db, "t");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 200u);
  EXPECT_EQ((*rows)[199][1], Value::text(kLong));
  // The manifest read is kept open: it is the file this handle knows.
  EXPECT_TRUE(db->manifest_file.is_cached());
}

TEST(OpenDev, DamagedWorkspacesFailToOpen) {
  struct Case {
    const char* name;
    void (*damage)(const TempDir&, const std::string& digest);
    QoError::Kind kind;
    std::string (*text)(const TempDir&, const std::string& digest);
  };
  const Case cases[] = {
      {"manifest is a directory",
       [](const TempDir& d, const std::string&) {
         ASSERT_EQ(::unlink(d.sub("qo_manifest.json").c_str()), 0);
         ASSERT_EQ(::mkdir(d.sub("qo_manifest.json").c_str(), 0777), 0);
       },
       QoError::Kind::Io,
       [](const TempDir& d, const std::string&) { return "not a regular file: " + d.sub("qo_manifest.json"); }},
      {"manifest syntax", [](const TempDir& d, const std::string&) { write_text(d.sub("qo_manifest.json"), "{"); },
       QoError::Kind::Manifest,
       [](const TempDir&, const std::string&) {
         return std::string("EOF while parsing an object at line 1 column 1");
       }},
      {"manifest version 0",
       [](const TempDir& d, const std::string&) {
         std::string m = read_text(d.sub("qo_manifest.json"));
         m.replace(m.find("\"format_version\": 1"), 19, "\"format_version\": 0");
         write_text(d.sub("qo_manifest.json"), m);
       },
       QoError::Kind::Corruption,
       [](const TempDir&, const std::string&) {
         return std::string("unsupported workspace format version 0; this build reads up to 4");
       }},
      {"blob changed on disk",
       [](const TempDir& d, const std::string& digest) {
         write_text(cas::blob_path(d.path(), digest), "tampered");
       },
       QoError::Kind::Corruption,
       [](const TempDir&, const std::string& g) { return "CAS blob " + g + " failed integrity check"; }},
      {"digest repeated in the manifest",
       [](const TempDir& d, const std::string& digest) {
         std::string m = read_text(d.sub("qo_manifest.json"));
         const std::string one = "\"cas_hashes\": [\n    \"" + digest + "\"";
         ASSERT_NE(m.find(one), std::string::npos);
         m.replace(m.find(one), one.size(), one + ",\n    \"" + digest + "\"");
         write_text(d.sub("qo_manifest.json"), m);
       },
       QoError::Kind::Corruption,
       [](const TempDir&, const std::string& g) { return "blob store lists digest " + g + " twice"; }},
      {"tail page damaged",
       [](const TempDir& d, const std::string&) {
         auto f = fs::open(d.sub("chunks/chunk_00000.qod"), fs::Mode::ReadWrite);
         ASSERT_TRUE(f.ok());
         std::uint8_t zero = 0;
         ASSERT_TRUE(f->write_all_at(8, {&zero, 1}).ok());
       },
       QoError::Kind::Corruption, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    std::string digest;
    {
      auto db = Database::open_dev(d.path());
      ASSERT_TRUE(db.ok());
      add_table(*db, "t", {"a"});
      ASSERT_TRUE(insert_row(*db, "t", {Value::text(kLong)}).ok());
      digest = db->cas.digest_texts().at(0);
    }
    c.damage(d, digest);
    auto before = entries(d.path());
    auto db = Database::open_dev(d.path());
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.error().kind(), c.kind) << db.error().display();
    if (c.text != nullptr) {
      EXPECT_EQ(db.error().text(), c.text(d, digest));
    } else {
      EXPECT_NE(db.error().text().find("checksum mismatch"), std::string::npos);
    }
    EXPECT_EQ(entries(d.path()), before);  // nothing written, nothing started afresh
  }
}

// ---- workspace transactions ----

TEST(WorkspaceTransaction, FilesAfterBeginCommitAndRollback) {
  TempDir d;
  auto db = Database::open_dev(d.path());
  ASSERT_TRUE(db.ok());
  add_table(*db, "t", {"a"});
  ASSERT_TRUE(insert_row(*db, "t", {Value::integer(1)}).ok());

  // BEGIN: marker and backup of the entries that exist ("blobs" does not).
  ASSERT_TRUE(db->begin_transaction().ok());
  EXPECT_FALSE(db->auto_flush);
  EXPECT_EQ(read_text(d.sub(".qo_transaction_active")), "QOTX1\n");
  EXPECT_FALSE(path_exists(d.sub(".qo_transaction_active.tmp")));
  EXPECT_EQ(entries(d.sub(".qo_transaction_backup")), (std::vector<std::string>{"chunks", "qo_manifest.json"}));
  EXPECT_EQ(read_text(d.sub(".qo_transaction_backup/qo_manifest.json")), read_text(d.sub("qo_manifest.json")));
  EXPECT_EQ(read_text(d.sub(".qo_transaction_backup/chunks/chunk_00000.qod")),
            read_text(d.sub("chunks/chunk_00000.qod")));
  const std::string manifest_at_begin = read_text(d.sub("qo_manifest.json"));

  // Inside: statements do not flush; a long text creates "blobs".
  ASSERT_TRUE(insert_row(*db, "t", {Value::text(kLong)}).ok());
  EXPECT_EQ(read_text(d.sub("qo_manifest.json")), manifest_at_begin);
  EXPECT_TRUE(path_exists(d.sub("blobs")));

  // ROLLBACK: back to BEGIN, "blobs" removed, no leftovers.
  ASSERT_TRUE(db->rollback_transaction().ok());
  EXPECT_TRUE(db->auto_flush);
  EXPECT_EQ(db->clock, 1u);
  EXPECT_EQ(row_count(*db, "t"), 1u);
  EXPECT_EQ(read_text(d.sub("qo_manifest.json")), manifest_at_begin);
  EXPECT_FALSE(path_exists(d.sub("blobs")));
  EXPECT_EQ(entries(d.path()), (std::vector<std::string>{".qo_transaction.lock", "chunks", "qo_manifest.json"}));

  // COMMIT: the change stays, no leftovers, auto_flush back on.
  ASSERT_TRUE(db->begin_transaction().ok());
  ASSERT_TRUE(insert_row(*db, "t", {Value::text(kLong)}).ok());
  ASSERT_TRUE(db->commit_transaction().ok());
  EXPECT_TRUE(db->auto_flush);
  EXPECT_FALSE(db->durable_flush);
  EXPECT_EQ(entries(d.path()),
            (std::vector<std::string>{".qo_transaction.lock", "blobs", "chunks", "qo_manifest.json"}));
  ASSERT_TRUE(insert_row(*db, "t", {Value::integer(3)}).ok());  // reaches the manifest at once
  auto reopened = Database::open_dev(d.path());
  ASSERT_TRUE(reopened.ok());
  EXPECT_EQ(reopened->clock, 3u);
  EXPECT_EQ(row_count(*reopened, "t"), 3u);
}

TEST(WorkspaceTransaction, BeginOnANeverFlushedWorkspaceWritesTheManifestFirst) {
  TempDir d;
  auto db = Database::open_dev(d.path());
  ASSERT_TRUE(db.ok());
  ASSERT_FALSE(path_exists(d.sub("qo_manifest.json")));
  ASSERT_TRUE(db->begin_transaction().ok());
  EXPECT_TRUE(path_exists(d.sub("qo_manifest.json")));
  EXPECT_TRUE(path_exists(d.sub(".qo_transaction_backup/qo_manifest.json")));
  EXPECT_FALSE(path_exists(d.sub("qo_manifest.json.tmp")));
  // The handle keeps the file it renamed into place.
  EXPECT_TRUE(db->manifest_file.is_cached());
  ASSERT_TRUE(db->commit_transaction().ok());
}

TEST(WorkspaceTransaction, ProcessEndWithoutCommitIsRolledBackAtNextOpen) {
  TempDir d;
  {
    auto db = Database::open_dev(d.path());
    ASSERT_TRUE(db.ok());
    add_table(*db, "t", {"a"});
    ASSERT_TRUE(insert_row(*db, "t", {Value::integer(1)}).ok());
    ASSERT_TRUE(db->begin_transaction().ok());
    for (int i = 0; i < 500; ++i) ASSERT_TRUE(insert_row(*db, "t", {Value::integer(i)}).ok());
    ASSERT_TRUE(db->flush().ok());  // even written out, it must not survive
  }
  auto db = Database::open_dev(d.path());
  ASSERT_TRUE(db.ok()) << db.error().display();
  EXPECT_EQ(db->clock, 1u);
  EXPECT_EQ(row_count(*db, "t"), 1u);
  EXPECT_EQ(entries(d.path()), (std::vector<std::string>{".qo_transaction.lock", "chunks", "qo_manifest.json"}));
}

TEST(WorkspaceTransaction, LockExcludesOtherHandles) {
  TempDir d;
  auto a = Database::open_dev(d.path());
  ASSERT_TRUE(a.ok());
  auto b = Database::open_dev(d.path());  // merely open: fine
  ASSERT_TRUE(b.ok());
  ASSERT_TRUE(a->begin_transaction().ok());
  const std::string refused =
      "transaction error: workspace transaction is active in another handle or process: "
      "Resource temporarily unavailable (os error 11)";
  EXPECT_EQ(b->begin_transaction().error().display(), refused);
  EXPECT_FALSE(b->in_transaction());
  auto c = Database::open_dev(d.path());
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().display(), refused);
  ASSERT_TRUE(a->commit_transaction().ok());
  // Free again, but a's COMMIT changed the workspace that b knows: b must
  // reopen before it writes; a fresh handle begins.
  EXPECT_EQ(b->begin_transaction().error().display(),
            "transaction error: workspace was changed by another handle; reopen it");
  EXPECT_FALSE(b->in_transaction());
  auto fresh = Database::open_dev(d.path());
  ASSERT_TRUE(fresh.ok());
  EXPECT_TRUE(fresh->begin_transaction().ok());
  EXPECT_TRUE(fresh->rollback_transaction().ok());
}

// b knows the manifest; a's next write moves the name to another file (the
// manifest is, or becomes, larger than a page) and stops at the swap or just
// after it. Once the name has moved b is refused; stopped before, a's write
// is absent and b may write (b knowing a page of text is refused anyway: a
// disowned its file first). A reopen shows every row either stored.
TEST(WorkspaceTransaction, AWriterStoppedAtTheSwapLeavesTheOtherHandleRefused) {
  struct Case {
    const char* name;
    bool long_texts;        // 300 blob rows: b knows a manifest larger than a page
    const char* statement;  // a's write
    bool stop_after_swap;
    std::size_t rows_after;  // before b's write
  };
  const Case cases[] = {
      {"larger, stopped at the swap", true, "INSERT INTO t VALUES (1)", false, 300},
      {"larger, stopped after it", true, "INSERT INTO t VALUES (1)", true, 301},
      {"outgrowing a page, stopped at the swap", false, "CREATE INDEX ON t (a)", false, 300},
      {"outgrowing a page, stopped after it", false, "CREATE INDEX ON t (a)", true, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    auto a = Database::open_dev(d.path());
    ASSERT_TRUE(a.ok());
    ASSERT_TRUE(qo::testing::sql(*a, "CREATE TABLE t (a TEXT)").ok());
    ASSERT_TRUE(a->begin_transaction().ok());
    for (int i = 0; i < 300; ++i) {
      const std::string v = c.long_texts ? kLong + std::to_string(i) : std::to_string(i);
      ASSERT_TRUE(insert_row(*a, "t", {Value::text(v)}).ok());
    }
    ASSERT_TRUE(a->commit_transaction().ok());
    ASSERT_EQ(read_text(d.sub("qo_manifest.json")).size() > 4096, c.long_texts);
    auto b = Database::open_dev(d.path());
    ASSERT_TRUE(b.ok());
    int swaps = 0;
    fs::set_fault_hook([&](fs::Op op, std::string_view) {
      if (swaps > 0) return EIO;  // stopped just after the swap
      if (op != fs::Op::Rename) return 0;
      ++swaps;
      return c.stop_after_swap ? 0 : EIO;
    });
    // Once the name has moved, the write has taken effect: nothing after the
    // swap can fail it.
    EXPECT_EQ(qo::testing::sql(*a, c.statement).ok(), c.stop_after_swap);
    fs::clear_fault_hook();
    ASSERT_EQ(swaps, 1);
    *a = Database::open_memory();  // a's process ends: its files close
    const Status stale = insert_row(*b, "t", {Value::integer(2)});
    const bool refused = c.stop_after_swap || !c.long_texts;
    ASSERT_EQ(stale.ok(), !refused) << (refused ? "the stale handle wrote over a's rows" : stale.error().display());
    if (refused) {
      EXPECT_EQ(stale.error().display(), "transaction error: workspace was changed by another handle; reopen it");
    }
    b = Database::open_dev(d.path());
    ASSERT_TRUE(b.ok()) << b.error().display();
    EXPECT_EQ(row_count(*b, "t"), c.rows_after + (refused ? 0 : 1));
    EXPECT_TRUE(qo::testing::sql(*b, "INSERT INTO t VALUES ('x')").ok());
  }
}

// ROLLBACK opens the workspace again through the directory that the open
// opened, never by its path: with the directory renamed away during the
// transaction and a link to another directory put at its old path, the
// rollback restores and reopens the real one, and nothing reaches the other.
TEST(WorkspaceTransaction, RollbackReopensTheDirectoryTheOpenOpened) {
  TempDir d;
  auto db = Database::open_dev(d.sub("ws"));
  ASSERT_TRUE(db.ok());
  add_table(*db, "t", {"a"});
  ASSERT_TRUE(insert_row(*db, "t", {Value::integer(1)}).ok());
  ASSERT_TRUE(db->begin_transaction().ok());
  ASSERT_TRUE(insert_row(*db, "t", {Value::integer(2)}).ok());
  ASSERT_EQ(::rename(d.sub("ws").c_str(), d.sub("moved").c_str()), 0);
  ASSERT_EQ(::mkdir(d.sub("other").c_str(), 0777), 0);
  ASSERT_EQ(::symlink(d.sub("other").c_str(), d.sub("ws").c_str()), 0);
  auto rolled = db->rollback_transaction();
  ASSERT_TRUE(rolled.ok()) << rolled.error().display();
  EXPECT_EQ(row_count(*db, "t"), 1u);
  ASSERT_TRUE(insert_row(*db, "t", {Value::integer(3)}).ok());
  EXPECT_TRUE(entries(d.sub("other")).empty());
  EXPECT_FALSE(path_exists(d.sub("moved/.qo_transaction_active")));
  auto again = Database::open_dev(d.sub("moved"));
  ASSERT_TRUE(again.ok()) << again.error().display();
  EXPECT_EQ(row_count(*again, "t"), 2u);
}

TEST(WorkspaceTransaction, SymbolicLinkInChunksFailsBeginAndReleasesTheLock) {
  TempDir d;
  auto db = Database::open_dev(d.path());
  ASSERT_TRUE(db.ok());
  ASSERT_EQ(::symlink("/etc/passwd", d.sub("chunks/evil").c_str()), 0);
  auto st = db->begin_transaction();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "refusing to copy symlink in workspace transaction: " + d.sub("chunks/evil"));
  EXPECT_FALSE(db->in_transaction());
  EXPECT_TRUE(db->auto_flush);
  EXPECT_FALSE(path_exists(d.sub(".qo_transaction_active")));
  EXPECT_TRUE(acquire_transaction_lock(fs::open_dir(d.path()).value()).ok());
}

TEST(WorkspaceTransaction, FailedFinalFsyncOfBeginLeavesNothingToRollBack) {
  TempDir d;
  auto db = Database::open_dev(d.path());
  ASSERT_TRUE(db.ok());
  add_table(*db, "t", {"a"});
  ASSERT_TRUE(insert_row(*db, "t", {Value::integer(1)}).ok());
  // Fail the directory fsync that follows the marker's rename.
  bool renamed = false;
  fs::set_fault_hook([&](fs::Op op, std::string_view path) {
    if (op == fs::Op::Rename && path.find(".qo_transaction_active.tmp") != std::string_view::npos) renamed = true;
    if (op == fs::Op::SyncDir && renamed && path == d.path()) {
      renamed = false;
      return EIO;
    }
    return 0;
  });
  auto st = db->begin_transaction();
  fs::clear_fault_hook();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), QoError::Kind::Io);
  EXPECT_FALSE(db->in_transaction());
  EXPECT_TRUE(db->auto_flush);
  EXPECT_FALSE(path_exists(d.sub(".qo_transaction_active")));
  EXPECT_FALSE(path_exists(d.sub(".qo_transaction_backup")));
  // Work after the failed BEGIN survives the next open.
  ASSERT_TRUE(insert_row(*db, "t", {Value::integer(2)}).ok());
  auto again = Database::open_dev(d.path());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(row_count(*again, "t"), 2u);
  // And the next BEGIN works.
  EXPECT_TRUE(db->begin_transaction().ok());
  EXPECT_TRUE(db->commit_transaction().ok());
}

TEST(WorkspaceTransaction, CommitFailuresKeepTheTransactionOpenUntilTheCommitPoint) {
  TempDir d;
  auto db = Database::open_dev(d.path());
  ASSERT_TRUE(db.ok());
  add_table(*db, "t", {"a"});
  ASSERT_TRUE(db->begin_transaction().ok());
  ASSERT_TRUE(insert_row(*db, "t", {Value::integer(1)}).ok());
  // The durable flush fails: still open, still rollback-able.
  fs::set_fault_hook([&](fs::Op op, std::string_view) { return op == fs::Op::Rename ? EIO : 0; });
  auto st = db->commit_transaction();
  fs::clear_fault_hook();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(db->in_transaction());
  EXPECT_FALSE(db->durable_flush);
  EXPECT_TRUE(path_exists(d.sub(".qo_transaction_active")));
  // The directory fsync after the marker's removal fails: the marker is
  // gone, so the change is committed, and the error says so. The
  // transaction ends as a commit does: flags back, backup gone, lock free.
  bool unlinked = false;
  fs::set_fault_hook([&](fs::Op op, std::string_view path) {
    if (op == fs::Op::Unlink && path.find(".qo_transaction_active") != std::string_view::npos) unlinked = true;
    return op == fs::Op::SyncDir && unlinked ? EIO : 0;
  });
  st = db->commit_transaction();
  fs::clear_fault_hook();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().display(),
            "i/o error: the change is committed but the directory sync failed: Input/output error (os error 5)");
  EXPECT_EQ(st.error().os_code(), EIO);
  EXPECT_FALSE(db->in_transaction());
  EXPECT_TRUE(db->auto_flush);
  EXPECT_FALSE(db->durable_flush);
  EXPECT_FALSE(path_exists(d.sub(".qo_transaction_active")));
  EXPECT_FALSE(path_exists(d.sub(".qo_transaction_backup")));
  EXPECT_TRUE(acquire_transaction_lock(fs::open_dir(d.path()).value()).ok());
  EXPECT_EQ(row_count(*db, "t"), 1u);
  EXPECT_EQ(db->commit_transaction().error().display(), "transaction error: no transaction is active");
  // The handle goes on writing, and the workspace holds the committed state.
  ASSERT_TRUE(insert_row(*db, "t", {Value::integer(2)}).ok());
  auto reopened = Database::open_dev(d.path());
  ASSERT_TRUE(reopened.ok());
  EXPECT_EQ(row_count(*reopened, "t"), 2u);
}

// A transaction mark removed by hand before COMMIT: COMMIT is refused before
// it writes anything (the manifest and chunk files stay as BEGIN left
// them) and the transaction stays open. Nothing can roll it back without
// the mark: ROLLBACK is refused and the handle lost, and the next open shows
// the state of BEGIN. A mark put back by hand lets COMMIT go through.
TEST(WorkspaceTransaction, AMarkRemovedBeforeCommitIsRefusedBeforeAnythingIsWritten) {
  for (const bool put_back : {false, true}) {
    SCOPED_TRACE(put_back ? "mark put back, then COMMIT" : "then ROLLBACK");
    TempDir d;
    auto db = Database::open_dev(d.path());
    ASSERT_TRUE(db.ok());
    add_table(*db, "t", {"a"});
    ASSERT_TRUE(insert_row(*db, "t", {Value::integer(1)}).ok());
    ASSERT_TRUE(db->begin_transaction().ok());
    ASSERT_TRUE(insert_row(*db, "t", {Value::text(kLong)}).ok());
    const std::string manifest = read_text(d.sub("qo_manifest.json"));
    const std::string chunk = read_text(d.sub("chunks/chunk_00000.qod"));
    ASSERT_EQ(::unlink(d.sub(".qo_transaction_active").c_str()), 0);
    EXPECT_EQ(db->commit_transaction().error().display(),
              "transaction error: filesystem transaction recovery marker is missing");
    EXPECT_TRUE(db->in_transaction());
    EXPECT_EQ(read_text(d.sub("qo_manifest.json")), manifest);
    EXPECT_TRUE(read_text(d.sub("chunks/chunk_00000.qod")) == chunk) << "the chunk file was written";
    if (put_back) {
      write_text(d.sub(".qo_transaction_active"), "QOTX1\n");
      ASSERT_TRUE(db->commit_transaction().ok());
    } else {
      EXPECT_EQ(db->rollback_transaction().error().display(),
                "transaction error: workspace transaction recovery files are incomplete");
      EXPECT_EQ(db->check_usable().error().display(),
                "transaction error: handle lost its workspace in a failed rollback; reopen it");
    }
    auto again = Database::open_dev(d.path());
    ASSERT_TRUE(again.ok()) << again.error().display();
    EXPECT_EQ(row_count(*again, "t"), put_back ? 2u : 1u);
  }
}

// A look at the marker or at the backup that fails (EIO on an lstat or on
// the open of the backup folder) is that failure, in every step that looks:
// never a missing marker, a backup without a manifest or incomplete
// recovery files, which would tell the user to give up a backup that is
// whole. Nothing changes: the transaction (or the marker an interrupted one
// left) is still there, and the step works once the disk answers again.
TEST(WorkspaceTransaction, AFailedLookAtTheMarkerOrTheBackupIsThatFailure) {
  const std::string kEio = "i/o error: Input/output error (os error 5)";
  enum class Step { Begin, Commit, Rollback, Recovery };
  struct Case {
    const char* name;
    Step step;
    fs::Op op;
    const char* entry;  // below the workspace
  };
  const Case cases[] = {
      {"BEGIN, the marker", Step::Begin, fs::Op::Stat, ".qo_transaction_active"},
      {"BEGIN, a leftover backup", Step::Begin, fs::Op::Stat, ".qo_transaction_backup"},
      {"COMMIT, the marker", Step::Commit, fs::Op::Stat, ".qo_transaction_active"},
      {"ROLLBACK, the marker", Step::Rollback, fs::Op::Stat, ".qo_transaction_active"},
      {"ROLLBACK, the backup", Step::Rollback, fs::Op::Stat, ".qo_transaction_backup"},
      {"ROLLBACK, opening the backup", Step::Rollback, fs::Op::OpenDir, ".qo_transaction_backup"},
      {"ROLLBACK, the backup's manifest", Step::Rollback, fs::Op::Stat, ".qo_transaction_backup/qo_manifest.json"},
      {"open, the marker", Step::Recovery, fs::Op::Stat, ".qo_transaction_active"},
      {"open, the backup", Step::Recovery, fs::Op::Stat, ".qo_transaction_backup"},
      {"open, opening the backup", Step::Recovery, fs::Op::OpenDir, ".qo_transaction_backup"},
      {"open, the backup's manifest", Step::Recovery, fs::Op::Stat, ".qo_transaction_backup/qo_manifest.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const std::string failing = d.sub(c.entry);
    // The step, with every look of that kind at that entry failing.
    auto under_fault = [&](const std::function<Status()>& step) {
      fs::set_fault_hook([&](fs::Op op, std::string_view path) { return op == c.op && path == failing ? EIO : 0; });
      Status st = step();
      fs::clear_fault_hook();
      return st;
    };
    std::optional<Database> db;
    {
      auto opened = Database::open_dev(d.path());
      ASSERT_TRUE(opened.ok());
      db.emplace(std::move(opened).value());
    }
    add_table(*db, "t", {"a"});
    ASSERT_TRUE(insert_row(*db, "t", {Value::integer(1)}).ok());
    if (c.step != Step::Begin) {
      ASSERT_TRUE(db->begin_transaction().ok());
      ASSERT_TRUE(insert_row(*db, "t", {Value::text(kLong)}).ok());
    } else {
      // A leftover of an earlier BEGIN, for BEGIN to look at.
      ASSERT_EQ(::mkdir(d.sub(".qo_transaction_backup").c_str(), 0777), 0);
    }
    Status st;
    switch (c.step) {
      case Step::Begin:
        st = under_fault([&] { return db->begin_transaction(); });
        break;
      case Step::Commit:
        st = under_fault([&] { return db->commit_transaction(); });
        EXPECT_TRUE(db->in_transaction());
        break;
      case Step::Rollback:
        st = under_fault([&] { return db->rollback_transaction(); });
        db.reset();
        break;
      case Step::Recovery:
        db.reset();  // the process ends inside the transaction
        st = under_fault([&]() -> Status {
          auto opened = Database::open_dev(d.path());
          if (opened.ok()) return ok_status();
          return std::move(opened).error();
        });
        break;
    }
    EXPECT_EQ(path_exists(d.sub(".qo_transaction_active")), c.step != Step::Begin);
    if (st.ok()) {
      ADD_FAILURE() << "the step succeeded";
      continue;
    }
    EXPECT_EQ(st.error().display(), kEio);
    // The disk answers again: the step works, and the workspace shows the
    // state it promises.
    if (db) {
      ASSERT_TRUE((c.step == Step::Begin ? db->begin_transaction() : db->commit_transaction()).ok());
      if (c.step == Step::Begin) {
        ASSERT_TRUE(db->commit_transaction().ok());
      }
      db.reset();
    }
    auto again = Database::open_dev(d.path());
    ASSERT_TRUE(again.ok()) << again.error().display();
    EXPECT_EQ(row_count(*again, "t"), c.step == Step::Commit ? 2u : 1u);
    EXPECT_FALSE(path_exists(d.sub(".qo_transaction_active")));
    EXPECT_FALSE(path_exists(d.sub(".qo_transaction_backup")));
  }
}

}  // namespace
}  // namespace qo::db
