// UPDATE and DELETE: version steps, visibility at earlier versions, the
// UNIQUE rule of UPDATE, checks before writes, rows moving to the end of the
// chain, index entries, and which statements use an implicit transaction.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/exec/ddl.h"
#include "db/exec/update_delete.h"
#include "db/exec/write_fixture.h"

namespace qo::db::write_testing {
namespace {

// Row 3 holds NULL in the UNIQUE column u, and every c value is far below the CHECK bound of 100,
// so the rows load cleanly and later cases can aim at one constraint at a time.
const std::vector<std::string> kPeople = {
    "CREATE TABLE p (id INT PRIMARY KEY, u INT UNIQUE, n TEXT NOT NULL, c INT CHECK (c < 100))",
    "INSERT INTO p VALUES (1, 10, 'a', 1), (2, 20, 'b', 2), (3, NULL, 'c', 3), (4, 40, 'd', 4)",
};

TEST(DeleteVersions, OneStepAlsoWhenNothingMatches) {
  for (Form form : kWritableForms) {
    WriteDb w(form, kPeople);
    // c0 is the clock after setup; every later clock expectation counts from it.
    const std::uint64_t c0 = w.db().clock;
    // A DELETE that matches nothing still takes a version, unlike the no-match UPDATEs in the next
    // test.
    EXPECT_EQ(w.q("DELETE FROM p WHERE id = 99"), "mutated 0");
    EXPECT_EQ(w.db().clock, c0 + 1);
    EXPECT_EQ(w.q("DELETE FROM p WHERE id >= 3"), "mutated 2");
    EXPECT_EQ(w.db().clock, c0 + 2);
    w.reopen();
    EXPECT_EQ(w.db().clock, c0 + 2);
    EXPECT_EQ(w.q("SELECT id FROM p"), "1;2");
    // Rows 3 and 4 were deleted at c0 + 2, so a read at c0 + 1 still sees all four.
    EXPECT_EQ(w.q("SELECT id FROM p BEFORE " + std::to_string(c0 + 1)), "1;2;3;4");
    const auto env = envelopes(w.db(), "p");
    // Deleted rows keep their envelopes and get a deleted_version; live rows keep 0 there.
    ASSERT_EQ(env.size(), 4u);
    EXPECT_EQ(env[2].deleted_version, c0 + 2);
    EXPECT_EQ(env[3].deleted_version, c0 + 2);
    EXPECT_EQ(env[0].deleted_version, 0u);
    // Both failures happen before any write, so the clock stays at c0 + 2.
    EXPECT_EQ(w.q("DELETE FROM nope WHERE id = 1"), "ERR table not found: nope");
    EXPECT_EQ(w.q("DELETE FROM p WHERE zz = 1"), "ERR schema error: no column `zz`");
    EXPECT_EQ(w.db().clock, c0 + 2);
  }
}

TEST(UpdateVersions, NPlusOneStepsAndRowsMoveToTheEnd) {
  for (Form form : kWritableForms) {
    WriteDb w(form, kPeople);
    const std::uint64_t c0 = w.db().clock;
    EXPECT_EQ(w.q("UPDATE p SET c = 50 WHERE id = 99"), "mutated 0");
    EXPECT_EQ(w.q("UPDATE p SET n = NULL WHERE id = 99"), "mutated 0");
    EXPECT_EQ(w.q("UPDATE p SET u = 20 WHERE id = 99"), "mutated 0");
    // Matching nothing takes no version, even for SET values that would break NOT NULL or UNIQUE,
    // since no row is checked.
    EXPECT_EQ(w.db().clock, c0);
    EXPECT_EQ(w.q("UPDATE p SET c = 50 WHERE id <> 2"), "mutated 3");
    // Three matched rows take four versions: d = c0 + 1 marks all three old records deleted, then
    // c0 + 2, c0 + 3 and c0 + 4 each create one new record.
    EXPECT_EQ(w.db().clock, c0 + 4);
    w.reopen();
    // Untouched row first, then the rewritten rows in match order.
    EXPECT_EQ(w.q("SELECT id, c FROM p"), "2|2;1|50;3|50;4|50");
    const auto env = envelopes(w.db(), "p");
    ASSERT_EQ(env.size(), 7u);
    const std::uint64_t d = c0 + 1;
    for (std::size_t i : {0u, 2u, 3u}) EXPECT_EQ(env[i].deleted_version, d);
    EXPECT_EQ(env[1].deleted_version, 0u);
    // The new records are appended after the four originals, at indices 4 to 6.
    for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(env[4 + k].created_version, d + 1 + k);
    auto at = [&](std::uint64_t v) { return w.q("SELECT id, c FROM p BEFORE " + std::to_string(v)); };
    EXPECT_EQ(at(d - 1), "1|1;2|2;3|3;4|4");
    // At d the old records are gone and no new one exists yet, so only the untouched row 2 is
    // visible.
    EXPECT_EQ(at(d), "2|2");
    EXPECT_EQ(at(d + 1), "2|2;1|50");
    EXPECT_EQ(at(d + 3), "2|2;1|50;3|50;4|50");
  }
}

// Each case runs on a fresh table. For an error the clock must not move, no transaction may stay
// open, and the reopened table must hold the setup rows. The last case succeeds and checks only
// its result.
TEST(UpdateChecks, FailuresChangeNothing) {
  struct Case {
    const char* sql;
    const char* result;
  };
  const Case cases[] = {
      {"UPDATE p SET u = 20 WHERE id = 1", "ERR schema error: duplicate value for unique column `u`"},
      {"UPDATE p SET u = 20.000000 WHERE id = 1", "ERR schema error: duplicate value for unique column `u`"},
      // Two rows would share a value new to the table.
      {"UPDATE p SET u = 5 WHERE id IN (1, 2)", "ERR schema error: duplicate value for unique column `u`"},
      {"UPDATE p SET id = NULL WHERE id = 1", "ERR schema error: column `id` may not be NULL"},
      {"UPDATE p SET n = NULL WHERE id IN (1, 2)", "ERR schema error: column `n` may not be NULL"},
      {"UPDATE p SET c = 100 WHERE id = 4", "ERR schema error: CHECK constraint 1 failed on table `p`"},
      {"UPDATE p SET zz = 1 WHERE id = 1", "ERR schema error: no column `zz`"},
      {"UPDATE p SET c = 1 WHERE zz = 1", "ERR schema error: no column `zz`"},
      {"UPDATE nope SET c = 1 WHERE id = 1", "ERR table not found: nope"},
      {"UPDATE p SET n = '' WHERE id = 1", "mutated 1"},
  };
  for (Form form : kWritableForms) {
    for (const Case& c : cases) {
      WriteDb w(form, kPeople);
      const std::uint64_t clock = w.db().clock;
      const std::string got = w.q(c.sql);
      EXPECT_EQ(got, c.result) << form_name(form) << ": " << c.sql;
      // rfind with position 0 is a prefix test, so only errors go on to the unchanged-state
      // checks.
      if (got.rfind("ERR", 0) != 0) continue;
      EXPECT_EQ(w.db().clock, clock);
      EXPECT_FALSE(w.db().in_transaction());
      w.reopen();
      EXPECT_EQ(w.q("SELECT * FROM p"), "1|10|a|1;2|20|b|2;3|NULL|c|3;4|40|d|4") << c.sql;
    }
  }
}

// One matched row may keep its own value or take one no other row holds, and any number of rows
// may share NULL.
TEST(UpdateUnique, OneRowMayKeepOrTakeAFreeValue) {
  const std::pair<const char*, const char*> cases[] = {
      {"UPDATE p SET u = 5 WHERE id = 1", "1|5"},
      {"UPDATE p SET u = 10 WHERE id = 1", "1|10"},       // already its own value
      {"UPDATE p SET u = 10.000000 WHERE id = 1", "1|10.000000"},
      {"UPDATE p SET u = NULL WHERE id IN (1, 2)", "1|NULL;2|NULL"},
      {"UPDATE p SET u = 30 WHERE id = 3", "3|30"},
  };
  for (const auto& [sql, rows] : cases) {
    WriteDb w(Form::Memory, kPeople);
    // Cases with IN match two rows and the others match one, so the expected count follows from
    // the statement text.
    EXPECT_EQ(w.q(sql), std::string(sql).find("IN") != std::string::npos ? "mutated 2" : "mutated 1") << sql;
    // Reusing the statement's own WHERE clause, for example "WHERE id IN (1, 2)", reads back
    // exactly the rows the UPDATE wrote.
    const std::string ids = std::string(sql).substr(std::string(sql).find("WHERE"));
    EXPECT_EQ(w.q("SELECT id, u FROM p " + ids), rows) << sql;
  }
  // With an index on u the UNIQUE probe uses it and finds the Decimal twin.
  WriteDb w(Form::Memory, kPeople);
  EXPECT_EQ(w.q("CREATE INDEX ON p (u)"), "done");
  EXPECT_EQ(w.q("UPDATE p SET u = 40.000000 WHERE id = 1"), "ERR schema error: duplicate value for unique column `u`");
}

TEST(UpdateSize, RowThatWouldOutgrowAPageIsRefused) {
  std::string ddl = "CREATE TABLE w (k INT, s TEXT";
  std::string row = "INSERT INTO w VALUES (1, 'short'";
  for (int i = 0; i < 446; ++i) {
    ddl += ", c" + std::to_string(i);
    row += ", 1";
  }
  // 26 + 9 + (5 + 3) + 446 * 9 = 4057 bytes; a 16-byte text makes it 4068.
  WriteDb w(Form::Memory, {ddl + ")", row + ")", row + ")"});
  EXPECT_EQ(w.q("UPDATE w SET s = '" + std::string(16, 'x') + "' WHERE k = 1"),
            "ERR schema error: record of 4068 bytes exceeds page capacity (4064)");
  // A long text goes to the blob store and fits.
  EXPECT_EQ(w.q("UPDATE w SET s = '" + std::string(17, 'x') + "' WHERE k = 1"), "mutated 2");
}

TEST(UpdateIndexes, OldAndNewLocatorsStay) {
  WriteDb w(Form::Memory, {"CREATE TABLE t (k INT, v TEXT)", "CREATE INDEX ON t (k)", "CREATE INDEX ON t (v)",
                           "INSERT INTO t VALUES (1, 'a'), (2, 'b')"});
  // Only v changes, yet the new record gets entries in both indexes.
  EXPECT_EQ(w.q("UPDATE t SET v = 'z' WHERE k = 1"), "mutated 1");
  const auto k_pairs = w.db().tables.at("t").indexes.at("k").to_pairs();
  ASSERT_EQ(k_pairs.size(), 2u);
  // Key 1 now points at the old and the new record; key 2 is the other entry.
  EXPECT_EQ(k_pairs[0].second.size(), 2u);  // unchanged column: both records under 1
  const auto v_pairs = w.db().tables.at("t").indexes.at("v").to_pairs();
  ASSERT_EQ(v_pairs.size(), 3u);  // a (old record), b, z (new record)
  // The 'a' entry remains but leads only to the deleted record, so the lookup returns no row.
  EXPECT_EQ(w.q("SELECT k FROM t WHERE v = 'a'"), "");
  EXPECT_EQ(w.q("SELECT k FROM t WHERE v = 'z'"), "1");
  EXPECT_EQ(w.q("SELECT v FROM t WHERE k = 1"), "z");
  EXPECT_EQ(w.q("DELETE FROM t WHERE v = 'z'"), "mutated 1");
  // DELETE removes no index entry; v keeps its three keys.
  EXPECT_EQ(w.db().tables.at("t").indexes.at("v").to_pairs().size(), 3u);
  EXPECT_EQ(w.q("SELECT k FROM t ORDER BY k"), "2");
}

TEST(DeleteAcrossPages, MarksPagesInTheCacheAndTheTail) {
  for (Form form : kWritableForms) {
    WriteDb w(form, {"CREATE TABLE t (k INT, pad TEXT)"});
    const std::string pad(16, 'p');
    // With 300 rows, the deleted range 10 to 289 covers more than the first stored rows.
    for (int i = 0; i < 300; ++i) {
      ASSERT_EQ(w.q("INSERT INTO t VALUES (" + std::to_string(i) + ", '" + pad + "')"), "mutated 1");
    }
    // Both reopens below check that the delete marks and the rewritten rows reached storage, not
    // just the live handle.
    EXPECT_EQ(w.q("DELETE FROM t WHERE k >= 10 AND k < 290"), "mutated 280");
    w.reopen();
    EXPECT_EQ(w.q("SELECT COUNT(*) FROM t"), "20");
    // The range 5 to 294 reaches only the ten survivors, 5 to 9 and 290 to 294; deleted rows are
    // not rewritten.
    EXPECT_EQ(w.q("UPDATE t SET pad = 'q' WHERE k >= 5 AND k < 295"), "mutated 10");
    w.reopen();
    // Rewritten rows move to the end of the chain in match order, so the low ids still come first.
    EXPECT_EQ(w.q("SELECT k FROM t WHERE pad = 'q'"), "5;6;7;8;9;290;291;292;293;294");
  }
}

// Which statements run in an implicit transaction: on a workspace each one
// publishes the transaction marker once.
TEST(ImplicitTransactions, OnlyMultiRowChangesAndEveryMatchingUpdate) {
  WriteDb w(Form::Workspace, kPeople);
  int backups = 0;
  // The hook counts renames of the marker's temp file and returns 0 for every call.
  fs::set_fault_hook([&](fs::Op op, std::string_view path) {
    if (op == fs::Op::Rename && path.ends_with(".qo_transaction_active.tmp")) ++backups;
    return 0;
  });
  // Single-row INSERT or DELETE and no-match statements publish no marker. A one-row UPDATE does,
  // since it writes a delete version and a new record.
  const std::pair<const char*, int> cases[] = {
      {"DELETE FROM p WHERE id = 99", 0}, {"DELETE FROM p WHERE id = 4", 0},
      {"DELETE FROM p WHERE id >= 2", 1}, {"UPDATE p SET c = 5 WHERE id = 99", 0},
      {"UPDATE p SET c = 5 WHERE id = 1", 1}, {"INSERT INTO p VALUES (9, 90, 'x', 9)", 0},
      {"INSERT INTO p VALUES (7, 70, 'x', 7), (8, 80, 'y', 8)", 1},
  };
  for (const auto& [sql, want] : cases) {
    // The counter is reset per statement so each case counts only its own renames.
    backups = 0;
    EXPECT_NE(w.q(sql).rfind("mutated", 0), std::string::npos) << sql;
    EXPECT_EQ(backups, want) << sql;
  }
  fs::clear_fault_hook();
  // After every statement has finished, neither transaction file may remain in the workspace root.
  EXPECT_FALSE(qo::testing::path_exists(fs::join(w.root(), ".qo_transaction_backup")));
  EXPECT_FALSE(qo::testing::path_exists(fs::join(w.root(), ".qo_transaction_active")));
}

}  // namespace
}  // namespace qo::db::write_testing
