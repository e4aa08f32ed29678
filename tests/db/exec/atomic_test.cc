// The all-or-nothing frame: the order of begin, callback, commit and
// roll-back, its combined error texts, and statements that fail while
// writing rows, in and out of explicit transactions, in memory and on a
// workspace.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

#include "db/crash/temp_dir.h"
#include "db/exec/atomic.h"
#include "db/exec/insert.h"
#include "db/exec/write_fixture.h"

namespace qo::db::write_testing {
namespace {

using qo::testing::path_exists;

// Fails the first file-changing call whose path contains `part` with EIO,
// then lets everything through.
void fail_once_on(const std::string& part) {
  // The flag lives in a shared_ptr because the lambda is not mutable: the captured pointer is
  // const, but the bool it points to can still be flipped, so the hook disarms itself after its
  // first failure.
  auto armed = std::make_shared<bool>(true);
  fs::set_fault_hook([armed, part](fs::Op op, std::string_view path) {
    // Read, Stat, ListDir and Map always pass, so only file-changing calls can be failed; once
    // disarmed, every call passes with 0.
    if (!*armed || op == fs::Op::Read || op == fs::Op::Stat || op == fs::Op::ListDir || op == fs::Op::Map) return 0;
    // Only paths containing `part` are failed, so fail_once_on("/blobs/") lets chunk and manifest
    // writes through and stops the first blob write.
    if (path.find(part) == std::string_view::npos) return 0;
    *armed = false;
    return EIO;
  });
}

// Clears the global hook when a scope ends, even after a failed ASSERT, so a leftover hook cannot
// fail calls in later steps or later tests.
struct HookGuard {
  ~HookGuard() { fs::clear_fault_hook(); }
};

// True when neither the active-transaction marker nor the backup file is left in the workspace
// root; checked after each failure to show the roll-back removed both.
bool no_transaction_files(const std::string& root) {
  return !path_exists(fs::join(root, ".qo_transaction_active")) &&
         !path_exists(fs::join(root, ".qo_transaction_backup"));
}

// Texts this long are written under /blobs/ (the read-back LENGTH below is 37), so a row carrying
// kLong makes its statement hit the armed fault hook.
const std::string kLong = "a text long enough for the blob store";

// Goes through insert_validated, so constraint checks run and the Status can be passed to QO_TRY
// inside callbacks.
Status add_row(Database& db, std::int64_t v) { return insert_validated(db, "t", Row{Value::integer(v)}); }

// Runs with no explicit transaction, so atomic_mutation opens its own around each callback: commit
// on success, roll-back on failure, and the callback's value (42 here) returned to the caller.
TEST(AtomicFrame, OutsideATransaction) {
  WriteDb w(Form::Memory, {"CREATE TABLE t (a INT)", "INSERT INTO t VALUES (1)"});
  Database& db = w.db();

  auto ok = atomic_mutation(db, [&]() -> Result<int> {
    EXPECT_TRUE(db.in_transaction());
    QO_TRY(add_row(db, 2));
    return 42;
  });
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 42);
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(w.q("SELECT a FROM t"), "1;2");

  // A failing callback is undone, clock included.
  const std::uint64_t clock = db.clock;
  auto failed = atomic_mutation(db, [&]() -> Status {
    QO_TRY(add_row(db, 3));
    return QoError::schema("boom");
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().display(), "schema error: boom");
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(db.clock, clock);
  EXPECT_EQ(w.q("SELECT a FROM t"), "1;2");

  // The callback may not end the implicit transaction.
  auto committed = atomic_mutation(db, [&]() -> Status { return db.commit_transaction(); });
  ASSERT_FALSE(committed.ok());
  EXPECT_EQ(committed.error().display(), "transaction error: transaction callback changed the transaction state");
  EXPECT_FALSE(db.in_transaction());

  // A callback that rolled back itself and failed: its error, no second roll-back.
  auto rolled = atomic_mutation(db, [&]() -> Status {
    QO_TRY(db.rollback_transaction());
    return QoError::schema("after rollback");
  });
  ASSERT_FALSE(rolled.ok());
  EXPECT_EQ(rolled.error().display(), "schema error: after rollback");
}

// import_error is the text produced when the garbage bytes are imported, which is what a roll-back
// restoring them yields; computing it once keeps the expected texts tied to that message.
TEST(AtomicFrame, FailedRollbackCombinesBothErrors) {
  const Bytes garbage = {1, 2, 3};
  const std::string import_error = Database::import_bytes(garbage).error().display();
  // Runs once with the frame's implicit transaction and once inside an explicit BEGIN, because the
  // combined error wording differs between them.
  for (bool explicit_tx : {false, true}) {
    WriteDb w(Form::Memory, {"CREATE TABLE t (a INT)"});
    Database& db = w.db();
    if (explicit_tx) {
      ASSERT_TRUE(db.begin_transaction().ok());
    }
    auto r = atomic_mutation(db, [&]() -> Status {
      // Overwrites the snapshot image the roll-back restores from, so the roll-back's own import
      // fails after the callback's error; std::get throws if the backup is not a SnapshotBackup.
      std::get<SnapshotBackup>(db.transaction->backup).image = garbage;
      return QoError::schema("first");
    });
    ASSERT_FALSE(r.ok());
    const std::string want =
        explicit_tx ? "transaction error: statement failed (schema error: first); transaction rollback also failed (" +
                          import_error + ")"
                    : "transaction error: operation failed (schema error: first); rollback also failed (" +
                          import_error + ")";
    EXPECT_EQ(r.error().display(), want);
    // Even when the roll-back fails, the database is left outside any transaction.
    EXPECT_FALSE(db.in_transaction());
  }
}

TEST(AtomicFrame, InsideAnExplicitTransaction) {
  WriteDb w(Form::Memory, {"CREATE TABLE t (a INT)", "INSERT INTO t VALUES (1)"});
  Database& db = w.db();
  ASSERT_EQ(w.q("BEGIN"), "done");
  ASSERT_EQ(w.q("INSERT INTO t VALUES (2)"), "mutated 1");
  // Inside an explicit transaction the frame joins it: on success nothing is committed and the
  // transaction stays open.
  auto ok = atomic_mutation(db, [&]() -> Status { return add_row(db, 3); });
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(db.in_transaction());  // nothing committed
  EXPECT_EQ(w.q("SELECT a FROM t"), "1;2;3");

  // A failure inside the frame rolls back the whole explicit transaction, including row 2 inserted
  // before the frame, and returns the clock to its value at BEGIN.
  auto failed = atomic_mutation(db, [&]() -> Status {
    QO_TRY(add_row(db, 4));
    return QoError::schema("boom");
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().display(), "schema error: boom");
  // The whole explicit transaction is gone.
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(w.q("SELECT a FROM t"), "1");
  EXPECT_EQ(db.clock, 1u);
  EXPECT_EQ(w.q("COMMIT"), "ERR transaction error: no transaction is active");
}

// Constraint failures refuse only the statement: the explicit transaction stays open and row 2
// survives COMMIT and a reopen.
TEST(AtomicStatements, ValidationFailureKeepsTheExplicitTransaction) {
  for (Form form : kWritableForms) {
    WriteDb w(form, {"CREATE TABLE t (a INT UNIQUE, b TEXT)", "INSERT INTO t VALUES (1, 'x')"});
    ASSERT_EQ(w.q("BEGIN"), "done");
    ASSERT_EQ(w.q("INSERT INTO t VALUES (2, 'y')"), "mutated 1");
    // In order: a duplicate of an existing unique value, a duplicate within one statement, an
    // UPDATE onto an existing unique value, and a row with too few values.
    for (const char* sql : {"INSERT INTO t VALUES (1, 'z')", "INSERT INTO t VALUES (3, 'z'), (3, 'w')",
                            "UPDATE t SET a = 1 WHERE a = 2", "INSERT INTO t VALUES (1)"}) {
      // rfind(prefix, 0) == 0 is a starts-with test, since the rest of the message names the rule.
      EXPECT_EQ(w.q(sql).rfind("ERR schema error:", 0), 0u) << sql;
      EXPECT_TRUE(w.db().in_transaction()) << sql;
    }
    EXPECT_EQ(w.q("COMMIT"), "done");
    w.reopen();
    EXPECT_EQ(w.q("SELECT a FROM t"), "1;2");
  }
}

// Unlike constraint failures, an i/o failure inside BEGIN discards the whole explicit transaction,
// including row 2.
TEST(AtomicStatements, StorageFailureInsideBeginRollsBackEverything) {
  WriteDb w(Form::Workspace, {"CREATE TABLE t (a INT, b TEXT)", "INSERT INTO t VALUES (1, 'x')"});
  const std::uint64_t clock = w.db().clock;
  ASSERT_EQ(w.q("BEGIN"), "done");
  ASSERT_EQ(w.q("INSERT INTO t VALUES (2, 'y')"), "mutated 1");
  {
    HookGuard guard;
    fail_once_on("/blobs/");
    // Row 3 is short and row 4 carries kLong, so the statement fails part-way through writing its
    // rows, at the first blob write.
    EXPECT_EQ(w.q("INSERT INTO t VALUES (3, 'z'), (4, '" + kLong + "')").rfind("ERR i/o error:", 0), 0u);
  }
  EXPECT_FALSE(w.db().in_transaction());
  EXPECT_EQ(w.q("COMMIT"), "ERR transaction error: no transaction is active");
  EXPECT_EQ(w.db().clock, clock);
  EXPECT_TRUE(no_transaction_files(w.root()));
  // Reopening reads the workspace files, showing that nothing from the failed transaction reached
  // disk.
  w.reopen();
  EXPECT_EQ(w.q("SELECT a FROM t"), "1");

  // The same statement outside a transaction: rolled back, nothing left over.
  {
    HookGuard guard;
    fail_once_on("/blobs/");
    EXPECT_EQ(w.q("INSERT INTO t VALUES (3, 'z'), (4, '" + kLong + "')").rfind("ERR i/o error:", 0), 0u);
  }
  EXPECT_FALSE(w.db().in_transaction());
  EXPECT_TRUE(no_transaction_files(w.root()));
  EXPECT_EQ(w.db().clock, clock);
  EXPECT_EQ(w.q("SELECT a FROM t"), "1");
  // And when it succeeds.
  EXPECT_EQ(w.q("INSERT INTO t VALUES (3, 'z'), (4, '" + kLong + "')"), "mutated 2");
  EXPECT_TRUE(no_transaction_files(w.root()));
  w.reopen();
  // Row 4's text is read back at its full 37 characters after the reopen, so the blob written on
  // the successful retry persisted.
  EXPECT_EQ(w.q("SELECT a, LENGTH(b) FROM t"), "1|1;3|1;4|37");
}

// The UPDATE's new row version needs a blob write; failing it must leave the old version of row 2
// visible and the clock unchanged.
TEST(AtomicStatements, UpdateFailingWhileWritingIsUndone) {
  WriteDb w(Form::Workspace, {"CREATE TABLE t (a INT, b TEXT)", "INSERT INTO t VALUES (1, 'x'), (2, 'y')"});
  const std::uint64_t clock = w.db().clock;
  {
    HookGuard guard;
    fail_once_on("/blobs/");
    EXPECT_EQ(w.q("UPDATE t SET b = '" + kLong + "' WHERE a = 2").rfind("ERR i/o error:", 0), 0u);
  }
  EXPECT_EQ(w.db().clock, clock);
  EXPECT_TRUE(no_transaction_files(w.root()));
  w.reopen();
  EXPECT_EQ(w.q("SELECT a, b FROM t"), "1|x;2|y");
}

TEST(AtomicStatements, FailedCommitIsRolledBack) {
  WriteDb w(Form::Workspace, {"CREATE TABLE t (a INT)", "INSERT INTO t VALUES (1)"});
  const std::uint64_t clock = w.db().clock;
  Database& db = w.db();
  auto r = atomic_mutation(db, [&]() -> Status {
    QO_TRY(add_row(db, 2));
    QO_TRY(add_row(db, 3));
    // COMMIT's durable flush writes the chunk files first: fail that.
    fail_once_on("/chunks/");
    return ok_status();
  });
  fs::clear_fault_hook();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), QoError::Kind::Io);
  EXPECT_FALSE(w.db().in_transaction());
  EXPECT_EQ(w.db().clock, clock);
  EXPECT_TRUE(no_transaction_files(w.root()));
  w.reopen();
  EXPECT_EQ(w.q("SELECT a FROM t"), "1");
}

TEST(AtomicStatements, FailedBeginWritesNothing) {
  WriteDb w(Form::Workspace, {"CREATE TABLE t (a INT)", "INSERT INTO t VALUES (1), (2)"});
  // A second handle on the same root takes the workspace transaction lock with its BEGIN, so every
  // write through w must be refused.
  Database other = Database::open_dev(w.root()).value();
  ASSERT_TRUE(other.begin_transaction().ok());
  const std::string lock_text = "ERR transaction error: workspace transaction is active in another handle or process: ";
  // Compared by prefix because the lock message continues with details of the holder.
  EXPECT_EQ(w.q("INSERT INTO t VALUES (2), (3)").substr(0, lock_text.size()), lock_text);
  EXPECT_EQ(w.q("DELETE FROM t WHERE a >= 0").substr(0, lock_text.size()), lock_text);
  EXPECT_EQ(w.q("UPDATE t SET a = 5 WHERE a = 1").substr(0, lock_text.size()), lock_text);
  // A single-row INSERT or DELETE needs no transaction, but writes the
  // workspace all the same: refused too, and nothing changed.
  EXPECT_EQ(w.q("INSERT INTO t VALUES (4)").substr(0, lock_text.size()), lock_text);
  EXPECT_EQ(w.q("DELETE FROM t WHERE a = 2").substr(0, lock_text.size()), lock_text);
  EXPECT_EQ(w.q("SELECT a FROM t"), "1;2");
  // Releases the lock taken by the second handle.
  ASSERT_TRUE(other.rollback_transaction().ok());
}

}  // namespace
}  // namespace qo::db::write_testing
