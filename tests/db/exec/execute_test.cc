// Statement dispatch: INSERT row completion, CREATE UNIQUE INDEX's duplicate
// test, UPDATE ... = DEFAULT, result forms, the end of every statement on a
// workspace, prepare and query_with, on the three database forms.
#include <gtest/gtest.h>

#include "db/crash/crash_harness.h"
#include "db/exec/ddl.h"
#include "db/exec/execute.h"
#include "db/exec/write_fixture.h"

namespace qo::db::write_testing {
namespace {

// a has no default, so an omitted a becomes NULL; b and c fall back to 7 and 'x'.
const std::vector<std::string> kSetup = {
    "CREATE TABLE t (a INT, b INT DEFAULT 7, c TEXT DEFAULT 'x')",
};

TEST(ExecuteInsertCompletion, TargetListsDefaultsAndTheirErrors) {
  struct Case {
    const char* sql;
    const char* result;
    const char* rows;  // SELECT * FROM t afterwards
  };
  // Every failing case stores nothing (rows ""); column counts are checked per row against the
  // target list, and DEFAULT or an omitted column takes the column default, or NULL without one.
  const Case cases[] = {
      {"INSERT INTO t (a, b) VALUES (1)", "ERR schema error: INSERT target list has 2 columns but row has 1 values",
       ""},
      {"INSERT INTO t (zz) VALUES (1)", "ERR schema error: no column `zz`", ""},
      {"INSERT INTO t (a, zz) VALUES (1, 2), (3, 4)", "ERR schema error: no column `zz`", ""},
      {"INSERT INTO t VALUES (1, 2)", "ERR schema error: table `t` expects 3 columns, got 2", ""},
      {"INSERT INTO t (a, b, c) VALUES (1, 2, 3), (4)",
       "ERR schema error: INSERT target list has 3 columns but row has 1 values", ""},
      {"INSERT INTO nope (a) VALUES (1)", "ERR table not found: nope", ""},
      {"INSERT INTO t DEFAULT VALUES", "mutated 1", "NULL|7|x"},
      {"INSERT INTO t (c) VALUES ('y')", "mutated 1", "NULL|7|y"},
      {"INSERT INTO t (c, a) VALUES (DEFAULT, 5)", "mutated 1", "5|7|x"},
      {"INSERT INTO t VALUES (1, DEFAULT, DEFAULT), (2, NULL, 'z')", "mutated 2", "1|7|x;2|NULL|z"},
      {"INSERT INTO t (b) VALUES (DEFAULT)", "mutated 1", "NULL|7|x"},
  };
  for (Form form : kWritableForms) {
    for (const Case& c : cases) {
      WriteDb w(form, kSetup);
      EXPECT_EQ(w.q(c.sql), c.result) << form_name(form) << ": " << c.sql;
      // Reopening shows the workspace form stored exactly what the statement reported.
      w.reopen();
      EXPECT_EQ(w.q("SELECT * FROM t"), c.rows) << form_name(form) << ": " << c.sql;
    }
  }
}

// Target lists built directly (the parser refuses repeated names itself):
// each name is looked up before its repetition is seen.
TEST(ExecuteInsertCompletion, RepeatedTargetsFromAStatementTree) {
  // Each row is a run of integer 1 as wide as the target list, so only the name checks can fail;
  // {"zz", "zz"} reports the missing column because zz is looked up before its repetition is seen.
  struct Case {
    std::vector<std::string> columns;
    const char* result;
  };
  const Case cases[] = {
      {{"a", "a"}, "ERR schema error: duplicate INSERT target column `a`"},
      {{"zz", "zz"}, "ERR schema error: no column `zz`"},
      {{"b", "a", "b"}, "ERR schema error: duplicate INSERT target column `b`"},
  };
  for (const Case& c : cases) {
    WriteDb w(Form::Memory, kSetup);
    query::Statement::InsertWithColumns st;
    st.table = "t";
    st.columns = c.columns;
    st.rows.push_back(std::vector<query::InsertValue>(c.columns.size(), query::InsertValue(Value::integer(1))));
    EXPECT_EQ(render(execute_statement(w.db(), std::move(st))), c.result);
    EXPECT_EQ(w.q("SELECT * FROM t"), "");
  }
}

// The first rows of each statement are valid, but a later row's failure refuses the whole
// statement: no row stored and no version taken.
TEST(ExecuteInsertCompletion, LaterRowErrorStoresNothingAndKeepsClock) {
  WriteDb w(Form::Memory, {"CREATE TABLE u (id INT UNIQUE, v INT)"});
  const std::uint64_t clock = w.db().clock;
  EXPECT_EQ(w.q("INSERT INTO u (id) VALUES (1), (2), (1)"),
            "ERR schema error: duplicate value for unique column `id`");
  EXPECT_EQ(w.q("INSERT INTO u (id, v) VALUES (1, 1), (2, 2), (3, 3, 3)"),
            "ERR schema error: INSERT target list has 2 columns but row has 3 values");
  EXPECT_EQ(w.q("SELECT * FROM u"), "");
  EXPECT_EQ(w.db().clock, clock);
}

TEST(ExecuteReadOnly, InsertsFailBeforeLookupButIndexesBuild) {
  WriteDb w(Form::Image, {"CREATE TABLE t (a INT, b TEXT)", "INSERT INTO t VALUES (1, 'p'), (2, 'q'), (2, NULL)"});
  // The image file's bytes are kept to show that nothing below, index builds included, rewrites
  // it.
  const Bytes before = fs::read_file(w.image_path()).value();
  const std::string ro = "ERR database is read-only (production mode); mutations are not permitted";
  // The read-only test comes before table lookup, so a missing table also yields the read-only
  // error; BEGIN is refused too.
  for (const char* sql : {"INSERT INTO t VALUES (3, 'r')", "INSERT INTO missing VALUES (1)",
                          "INSERT INTO missing VALUES (1), (2)", "INSERT INTO missing (x) VALUES (1)",
                          "INSERT INTO missing DEFAULT VALUES", "UPDATE t SET a = 1 WHERE a = 2",
                          "DELETE FROM t WHERE a = 1", "CREATE TABLE t (x)", "CREATE TABLE n (x)",
                          "DROP TABLE t", "BEGIN"}) {
    EXPECT_EQ(w.q(sql), ro) << sql;
  }
  // Index builds run on an image: a non-unique one always, a unique one only when the visible
  // values are distinct; a holds 2 twice, while b holds 'p', 'q' and a NULL, which does not count.
  EXPECT_EQ(w.q("CREATE INDEX ON t (a)"), "done");
  EXPECT_EQ(w.q("CREATE UNIQUE INDEX ON t (a)"),
            "ERR schema error: cannot create unique index: duplicate value in `a`");
  EXPECT_EQ(w.q("CREATE UNIQUE INDEX ON t (b)"), "done");
  EXPECT_TRUE(has_index(w.db(), "t", "a"));
  EXPECT_TRUE(has_index(w.db(), "t", "b"));
  EXPECT_TRUE(w.db().tables.at("t").unique_columns.contains("b"));
  EXPECT_EQ(w.q("SELECT a FROM t WHERE b = 'q'"), "2");
  EXPECT_EQ(w.q("SELECT a FROM t ORDER BY a DESC LIMIT 1"), "2");
  EXPECT_EQ(fs::read_file(w.image_path()).value(), before);
  // An export taken from this handle carries the new indexes.
  Bytes image = w.db().bake_to_bytes().value();
  Database again = Database::import_bytes(image).value();
  EXPECT_TRUE(has_index(again, "t", "b"));
}

TEST(ExecuteUniqueIndex, DuplicatesNullsAndEnforcement) {
  struct Case {
    std::vector<std::string> rows;
    const char* column;
    const char* result;
  };
  // Several NULLs are allowed; integer 1 equals decimal 1.000000 and 1.5 equals 1.500000, while 1,
  // 1.5 and '1' are three distinct values; a deleted duplicate is ignored.
  const Case cases[] = {
      {{"INSERT INTO t VALUES (NULL, 1)", "INSERT INTO t VALUES (NULL, 2)", "INSERT INTO t VALUES (3, 3)"}, "c",
       "done"},
      {{"INSERT INTO t VALUES (1, 1)", "INSERT INTO t VALUES (1.000000, 2)"}, "c",
       "ERR schema error: cannot create unique index: duplicate value in `c`"},
      {{"INSERT INTO t VALUES ('x', 1)", "INSERT INTO t VALUES ('x', 2)"}, "c",
       "ERR schema error: cannot create unique index: duplicate value in `c`"},
      {{"INSERT INTO t VALUES (1.5, 1)", "INSERT INTO t VALUES (1.500000, 2)"}, "c",
       "ERR schema error: cannot create unique index: duplicate value in `c`"},
      {{"INSERT INTO t VALUES (1, 1)", "INSERT INTO t VALUES (1.5, 2)", "INSERT INTO t VALUES ('1', 3)"}, "c",
       "done"},
      // Only rows visible now count: a deleted duplicate does not.
      {{"INSERT INTO t VALUES (4, 1)", "INSERT INTO t VALUES (4, 2)", "DELETE FROM t WHERE d = 2"}, "c", "done"},
      {{"INSERT INTO t VALUES (1, 1)"}, "zz", "ERR schema error: no column `zz`"},
  };
  for (Form form : kWritableForms) {
    for (const Case& c : cases) {
      std::vector<std::string> setup = {"CREATE TABLE t (c, d)"};
      setup.insert(setup.end(), c.rows.begin(), c.rows.end());
      WriteDb w(form, setup);
      EXPECT_EQ(w.q(std::string("CREATE UNIQUE INDEX ON t (") + c.column + ")"), c.result) << c.rows.back();
      const bool made = std::string(c.result) == "done";
      // After a reopen, the index and the column's UNIQUE mark are either both present or both
      // absent.
      w.reopen();
      EXPECT_EQ(has_index(w.db(), "t", c.column), made);
      EXPECT_EQ(w.db().tables.at("t").unique_columns.contains(c.column), made);
    }
  }
  WriteDb w(Form::Memory, {"CREATE TABLE t (c, d)", "INSERT INTO t VALUES (1, 1)", "CREATE UNIQUE INDEX ON t (c)"});
  // The unique test compares 1.000000 equal to 1; the UPDATE keeps row d = 1 at the value it
  // already has and is accepted.
  EXPECT_EQ(w.q("INSERT INTO t VALUES (1.000000, 2)"), "ERR schema error: duplicate value for unique column `c`");
  EXPECT_EQ(w.q("UPDATE t SET c = 1 WHERE d = 1"), "mutated 1");
  EXPECT_EQ(w.q("CREATE UNIQUE INDEX ON missing (c)"), "ERR table not found: missing");
}

TEST(ExecuteUpdateDefault, DefaultOrNull) {
  for (Form form : kWritableForms) {
    WriteDb w(form, {"CREATE TABLE t (id INT, a INT DEFAULT 5, b INT, n INT NOT NULL)",
                     "INSERT INTO t VALUES (1, 1, 1, 1), (2, 2, 2, 2)"});
    // a takes its default 5, and b, which has none, becomes NULL; for n the NULL default breaks
    // NOT NULL, but only when a row matches: with id = 9 it reports mutated 0.
    EXPECT_EQ(w.q("UPDATE t SET a = DEFAULT WHERE id = 1"), "mutated 1");
    EXPECT_EQ(w.q("UPDATE t SET b = DEFAULT WHERE id = 2"), "mutated 1");
    EXPECT_EQ(w.q("UPDATE t SET n = DEFAULT WHERE id = 2"), "ERR schema error: column `n` may not be NULL");
    EXPECT_EQ(w.q("UPDATE t SET n = DEFAULT WHERE id = 9"), "mutated 0");
    // Table and column lookups fail even when no row would match.
    EXPECT_EQ(w.q("UPDATE nope SET n = DEFAULT WHERE id = 9"), "ERR table not found: nope");
    EXPECT_EQ(w.q("UPDATE t SET zz = DEFAULT WHERE id = 9"), "ERR schema error: no column `zz`");
    w.reopen();
    EXPECT_EQ(w.q("SELECT * FROM t ORDER BY id"), "1|5|1|1;2|2|NULL|2");
  }
}

// DDL and transaction statements answer done, writes answer mutated N, and SELECT answers its
// rows; DELETE a = 4 removes two rows because the UPDATE made both 4, and ROLLBACK brings back row
// 1.
TEST(ExecuteDispatch, ResultFormsOfEveryStatement) {
  WriteDb w(Form::Memory);
  const std::pair<const char*, const char*> steps[] = {
      {"CREATE TABLE t (a)", "done"},
      {"CREATE TABLE IF NOT EXISTS t (a)", "done"},
      {"CREATE TABLE s (a INT PRIMARY KEY, b TEXT CHECK (b <> ''))", "done"},
      {"BEGIN", "done"},
      {"INSERT INTO t VALUES (1)", "mutated 1"},
      {"INSERT INTO t VALUES (2), (3)", "mutated 2"},
      {"COMMIT", "done"},
      {"CREATE INDEX ON t (a)", "done"},
      {"SELECT a FROM t WHERE a >= 2", "2;3"},
      {"SELECT COUNT(*) FROM t", "3"},
      {"UPDATE t SET a = 4 WHERE a >= 2", "mutated 2"},
      {"DELETE FROM t WHERE a = 4", "mutated 2"},
      {"BEGIN", "done"},
      {"DELETE FROM t WHERE a = 1", "mutated 1"},
      {"ROLLBACK", "done"},
      {"SELECT * FROM t", "1"},
      {"DROP TABLE t", "done"},
      {"DROP TABLE IF EXISTS t", "done"},
      {"SELECT * FROM t", "ERR table not found: t"},
  };
  for (const auto& [sql, want] : steps) EXPECT_EQ(w.q(sql), want) << sql;
  auto explain = w.run("EXPLAIN SELECT * FROM s");
  ASSERT_TRUE(explain.ok()) << explain.error().display();
  EXPECT_TRUE(explain->is_rows());
}

// Outside a transaction a workspace is written at the end of each statement
// that changed it, once: the manifest is rewritten exactly once per change
// made outside the all-or-nothing frame, twice (atomically, by BEGIN and
// COMMIT) for a framed change, and never for a statement that changed
// nothing or failed.
TEST(ExecuteStatementEnd, EachStatementWritesTheManifestOncePerChange) {
  struct Case {
    const char* sql;
    int manifest_writes;
  };
  // One-row changes write the manifest once and framed ones twice, via BEGIN and COMMIT; a refused
  // INSERT, a no-op IF NOT EXISTS and an unmatched UPDATE write nothing, but an unmatched DELETE
  // still takes a version.
  const Case cases[] = {
      {"SELECT * FROM t", 0},
      {"CREATE TABLE n (x)", 1},
      {"CREATE TABLE IF NOT EXISTS t (x)", 0},
      {"CREATE INDEX ON t (a)", 1},
      {"CREATE UNIQUE INDEX ON t (a)", 1},
      {"CREATE UNIQUE INDEX ON t (zz)", 0},
      {"DROP TABLE t", 1},
      {"DROP TABLE IF EXISTS nope", 0},
      {"INSERT INTO t VALUES (3)", 1},
      {"INSERT INTO t VALUES (3, 4)", 0},
      {"INSERT INTO t VALUES (3), (4)", 2},
      {"UPDATE t SET a = 5 WHERE a = 99", 0},
      {"UPDATE t SET a = 5 WHERE a = 1", 2},
      {"DELETE FROM t WHERE a = 99", 1},  // a DELETE takes a version even so
      {"DELETE FROM t WHERE a = 1", 1},
      {"DELETE FROM t WHERE a >= 1", 2},
      {"BEGIN", 1},
  };
  for (const Case& c : cases) {
    WriteDb w(Form::Workspace, {"CREATE TABLE t (a)", "INSERT INTO t VALUES (1), (2)"});
    // A write to the manifest or to its .tmp file counts, whichever path the rewrite takes.
    const std::string manifest = fs::join(w.root(), "qo_manifest.json");
    const std::string temp = manifest + ".tmp";
    int writes = 0;
    // The hook only counts and returns 0, so no call is failed.
    fs::set_fault_hook([&](fs::Op op, std::string_view path) {
      if (op == fs::Op::Write && (path == manifest || path == temp)) ++writes;
      return 0;
    });
    (void)w.run(c.sql);
    fs::clear_fault_hook();
    EXPECT_EQ(writes, c.manifest_writes) << c.sql;
  }
}

// A process stopped at any file change of CREATE UNIQUE INDEX leaves the
// workspace without the index or with the index and its UNIQUE mark, never
// with an index whose column a reopened handle would not keep unique.
TEST(ExecuteStatementEnd, CreateUniqueIndexNeverLeavesTheIndexWithoutItsMark) {
  using qo::testing::CrashReport;
  qo::testing::TempDir dir;
  const std::string root = dir.sub("ws");
  // Rebuilds the workspace from scratch before each run, so every crash point starts from the same
  // files.
  auto set_up = [&] {
    ASSERT_TRUE(fs::remove_tree(root).ok());
    Database db = Database::open_dev(root).value();
    run_all(db, {"CREATE TABLE t (a)", "INSERT INTO t VALUES (1), (2)"});
  };
  // A fresh handle per run, so each crash leaves only what reached the files.
  auto workload = [&](CrashReport&) {
    auto db = Database::open_dev(root);
    return db.ok() && run_sql(*db, "CREATE UNIQUE INDEX ON t (a)").ok();
  };
  set_up();
  // A clean run counts the file changes; the loop then stops the workload before each change in
  // turn, and n = total + 1 lets it finish.
  const std::uint64_t total = qo::testing::count_file_changes(workload);
  ASSERT_GT(total, 0u);
  bool saw_index = false;
  for (std::uint64_t n = 1; n <= total + 1; ++n) {
    set_up();
    qo::testing::run_and_crash_at(n, workload);
    // Opened after the stop, so the check sees only what was on disk at that point.
    Database db = Database::open_dev(root).value();
    const Table& t = db.tables.at("t");
    EXPECT_EQ(has_index(db, "t", "a"), t.unique_columns.contains("a")) << "stopped before file change " << n;
    saw_index = saw_index || has_index(db, "t", "a");
  }
  // At least one run kept the index, so the paired check was exercised on a state with the index
  // present.
  EXPECT_TRUE(saw_index);
}

TEST(ExecutePrepare, CountsPlaceholdersAndParsesWithNulls) {
  Database db = Database::open_memory();
  // The '?' inside quotes is text, not a placeholder, so two are counted; the missing table is not
  // reported here.
  auto p = prepare(db, "INSERT INTO nowhere VALUES (?, ?, '?')");
  ASSERT_TRUE(p.ok()) << p.error().display();
  EXPECT_EQ(p->sql, "INSERT INTO nowhere VALUES (?, ?, '?')");
  EXPECT_EQ(p->param_count, 2u);
  // Runs later, against the same or another database, and only then reports
  // the missing table.
  const std::vector<Value> params = {Value::integer(1), Value::text("x")};
  auto r = query_with(db, p->sql, params);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "table not found: nowhere");

  // A syntax error fails prepare itself with a Query error.
  auto bad = prepare(db, "SELEC ?");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), QoError::Kind::Query);
  // Checked with NULLs in place of the placeholders.
  auto typed = prepare(db, "SELECT * FROM t WHERE a IN (?, ?) LIMIT ?");
  // Unlike the missing table above, this fails prepare as a Query error once the placeholders are
  // parsed as NULLs.
  ASSERT_FALSE(typed.ok());
  EXPECT_EQ(typed.error().kind(), QoError::Kind::Query);
  auto none = prepare(db, "BEGIN");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->param_count, 0u);
}

TEST(ExecuteQueryWith, BindsParsesAndExecutes) {
  WriteDb w(Form::Memory, {"CREATE TABLE t (a INT, b TEXT)"});
  // INT64_MIN is written as -max - 1 because 9223372036854775808 does not fit in a signed literal;
  // the text holds a quote and a '?' that binding must not treat as syntax.
  const std::vector<Value> row = {Value::integer(-9223372036854775807 - 1), Value::text("it's ?")};
  EXPECT_EQ(render(query_with(w.db(), "INSERT INTO t VALUES (?, ?)", row)), "mutated 1");
  const std::vector<Value> key = {Value::text("it's ?")};
  EXPECT_EQ(render(query_with(w.db(), "SELECT a FROM t WHERE b = ?", key)), "-9223372036854775808");
  const std::vector<Value> two = {Value::integer(1), Value::integer(2)};
  // Too many values, a blob value and no values are each refused with a schema error before
  // anything runs.
  EXPECT_EQ(render(query_with(w.db(), "SELECT a FROM t WHERE a = ?", two)),
            "ERR schema error: 2 parameters provided but the statement has 1 placeholder(s)");
  const std::vector<Value> blob = {Value::blob(Bytes{1, 2})};
  EXPECT_EQ(render(query_with(w.db(), "SELECT a FROM t WHERE a = ?", blob)),
            "ERR schema error: blob parameters are not supported in SQL parameter binding");
  EXPECT_EQ(render(query_with(w.db(), "SELECT a FROM t WHERE a = ?", {})),
            "ERR schema error: parameter ? number 1 has no bound value (0 provided)");
  // The clock is 1 after the setup and the one successful INSERT; none of the refused calls took a
  // version.
  EXPECT_EQ(w.db().clock, 1u);
}

}  // namespace
}  // namespace qo::db::write_testing
