// SQL-dump import: identifier unquoting, the skip rules and the CREATE
// TABLE rewrite, previews, and whole imports against an in-memory database
// (comments, triggers and the report's counts included).
#include "migrate/import_sql.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/fs.h"
#include "db/crash/temp_dir.h"
#include "db/exec/execute.h"
#include "engine/query/parser.h"

namespace qo::migrate {
namespace {

using Strings = std::vector<std::string>;

// Each case pairs an input with what unquote_double_quotes should give. Double-quoted, backticked
// and bracketed names lose their quoting and a doubled quote inside is undoubled, so "`a``b`"
// becomes "a`b". Single-quoted strings are copied as they are, quotes and all.
TEST(UnquoteDoubleQuotes, IdentifierQuotingDropped) {
  struct Case {
    const char* in;
    const char* out;
  };
  // An unclosed double-quoted name loses only its opening quote and runs to the end, as "\"open to
  // the end" shows.
  const Case cases[] = {
      {"CREATE TABLE \"Order Items\" (id)", "CREATE TABLE Order Items (id)"},
      {"`a``b` [c d] \"e\"\"f\"", "a`b c d e\"f"},
      {"[a]]b]", "a]b]"},                        // the first ] ends a bracketed name
      {"'keep \"this\" [x]' \"y\"", "'keep \"this\" [x]' y"},
      {"'it''s \"q\"' \"z\"", "'it''s \"q\"' z"},
      {"\"open to the end", "open to the end"},
      {"plain", "plain"},
      {"'open \"x\" [y]", "'open \"x\" [y]"},   // an unclosed string is copied to the end
      {"\"a\"\"", "a\""},                        // a doubled quote at the very end
  };
  // The input is streamed with each expectation so that a failing case names itself.
  for (const Case& c : cases) EXPECT_EQ(unquote_double_quotes(c.in), c.out) << c.in;
}

// rewrite_statement sets skip_reason for statements the import leaves out, matched by their
// leading word in any letter case. "beginning" counts as BEGIN because no word boundary is needed.
// A bare "End" is taken as a leftover trigger body. The CREATE TABLE cases each lack a usable
// column list: no list, no name, no closing parenthesis, or only a table constraint.
TEST(RewriteStatement, SkipReasonsByPrefix) {
  struct Case {
    const char* t;
    const char* reason;
  };
  const Case cases[] = {
      {"PRAGMA foreign_keys=OFF", "pragma not supported"},
      {"BEGIN TRANSACTION", "transactions not supported"},
      {"beginning of something", "transactions not supported"},  // no word boundary
      {"commit", "transactions not supported"},
      {"ROLLBACK", "transactions not supported"},
      {"SAVEPOINT a", "transactions not supported"},
      {"RELEASE a", "transactions not supported"},
      {"CREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1", "triggers not supported"},
      {"create view v as select 1", "views not supported"},
      {"CREATE INDEX i ON t(a)", "dump index skipped"},
      {"CREATE UNIQUE INDEX i ON t(a)", "dump index skipped"},
      {"ALTER TABLE t ADD c", "ALTER not supported"},
      {"ATTACH 'x' AS y", "ATTACH not supported"},
      {"DETACH y", "DETACH not supported"},
      {"ANALYZE", "ANALYZE not supported"},
      {"End", "trigger body fragment"},
      {"CREATE TABLE t (PRIMARY KEY (a))", "could not parse CREATE TABLE"},
      {"CREATE TABLE t", "could not parse CREATE TABLE"},
      {"CREATE TABLE (a)", "could not parse CREATE TABLE"},
      {"CREATE TABLE t (a", "could not parse CREATE TABLE"},
      {"CREATE TABLE t (a, ')'", "could not parse CREATE TABLE"},  // a quoted ) does not close
  };
  for (const Case& c : cases) {
    // The ASSERT stops the case before *r.skip_reason is read when the statement was not skipped;
    // the message then shows what would have run instead.
    Rewrite r = rewrite_statement(c.t);
    ASSERT_TRUE(r.skip_reason.has_value()) << c.t << " ran as " << r.run;
    EXPECT_EQ(*r.skip_reason, c.reason) << c.t;
  }
}

// Statements that are not skipped give a run text. A CREATE TABLE keeps only the table name and
// the column names; types, defaults, IF NOT EXISTS, empty entries and table constraints are
// dropped. Per these cases, unique_id and checksum are dropped as constraints while keyword is
// kept. Other statements, END IF included, pass through unchanged.
TEST(RewriteStatement, RunTexts) {
  struct Case {
    const char* t;
    const char* run;
  };
  const Case cases[] = {
      {"CREATE TABLE Order Items (id INTEGER PRIMARY KEY, qty INT NOT NULL, UNIQUE(id))",
       "CREATE TABLE Items (id, qty)"},
      {"CREATE TABLE IF NOT EXISTS t (a, b)", "CREATE TABLE t (a, b)"},
      {"CREATE TABLE t (unique_id INT, checksum INT, x INT)", "CREATE TABLE t (x)"},
      {"CREATE TABLE t (keyword TEXT, KEY (a), x)", "CREATE TABLE t (keyword, x)"},
      {"create table MyT(a DECIMAL(10,2) DEFAULT 'x,y', , b TEXT CHECK (b <> ''), "
       "CONSTRAINT c FOREIGN KEY (a) REFERENCES u(a), FOREIGN KEY (b) REFERENCES u(b))",
       "CREATE TABLE MyT (a, b)"},
      {"CREATE TABLE \xC3\xBC\xC3\xA9 (\xC3\xA9t\xC3\xA9 TEXT, n\xC2\xB2 INT)",  // non-ASCII names
       "CREATE TABLE \xC3\xBC\xC3\xA9 (\xC3\xA9t\xC3\xA9, n\xC2\xB2)"},
      {"CREATE TABLE t (a INT, -b INT, c)", "CREATE TABLE t (a, c)"},  // empty name prefix dropped
      {"CREATE TEMPORARY TABLE t (a)", "CREATE TEMPORARY TABLE t (a)"},
      {"END IF", "END IF"},
      {"INSERT INTO t VALUES (1)", "INSERT INTO t VALUES (1)"},
  };
  for (const Case& c : cases) {
    Rewrite r = rewrite_statement(c.t);
    // value_or("") lets the message be built even when no reason is set.
    EXPECT_FALSE(r.skip_reason.has_value()) << c.t << ": " << r.skip_reason.value_or("");
    EXPECT_EQ(r.run, c.run) << c.t;
  }
}

// preview collapses each run of white space to one blank, trims both ends, and cuts at 60
// characters followed by "...".
TEST(Preview, WordsJoinedAndCutAtSixtyCharacters) {
  EXPECT_EQ(preview("  SELECT\n\t*   FROM t  "), "SELECT * FROM t");
  const std::string sixty(60, 'a');
  EXPECT_EQ(preview(sixty), sixty);
  EXPECT_EQ(preview(sixty + "b"), sixty + "...");
  EXPECT_EQ(preview(sixty + " b"), sixty + "...");
  // 58 a's, a blank and b make exactly 60 characters, so nothing is cut.
  EXPECT_EQ(preview(std::string(58, 'a') + " b"), std::string(58, 'a') + " b");
  // 59 a's and " b" make 61 characters, and the cut after the blank leaves "aaa… ..." with the
  // blank kept.
  EXPECT_EQ(preview(std::string(59, 'a') + " b"), std::string(59, 'a') + " ...");
  // Characters, not bytes: 61 two-byte letters are cut after 60 of them.
  std::string wide;
  // 61 letters of two bytes each make 122 bytes; the cut keeps 120 bytes, which is 60 letters.
  for (int i = 0; i < 61; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(preview(wide), wide.substr(0, 120) + "...");
  EXPECT_EQ(preview(""), "");
}

// The fixture checks results through query(), which parses and executes SQL straight against db_
// without the import. Rows come back as display values, each followed by ',' and each row by ';'.
// So "1,a;b,;" is the single row (1, 'a;b'). On a parse or execution failure it records a
// non-fatal failure and returns "".
class ImportSql : public ::testing::Test {
 protected:
  std::string query(const std::string& sql) {
    auto st = query::parse(sql);
    EXPECT_TRUE(st.ok()) << sql;
    if (!st.ok()) return "";
    auto r = db::execute_statement(db_, std::move(st).value());
    EXPECT_TRUE(r.ok()) << sql << ": " << (r.ok() ? "" : r.error().display());
    if (!r.ok() || !r.value().is_rows()) return "";
    std::string out;
    for (const auto& row : r.value().if_rows()->rows) {
      for (const auto& v : row) out += v.display() + ",";
      out += ";";
    }
    return out;
  }
  // Each test gets a fresh in-memory database; several tests replace it between cases.
  db::Database db_ = db::Database::open_memory();
};

TEST_F(ImportSql, ReportsExecutedSkippedAndErrorsInDumpOrder) {
  const char* dump =
      "PRAGMA foreign_keys=OFF;\n"
      "BEGIN TRANSACTION;\n"
      "CREATE TABLE \"Order Items\" (id INTEGER PRIMARY KEY, qty INT NOT NULL, UNIQUE(id));\n"
      "INSERT INTO Items VALUES (1, 'a;b');\n"
      "INSERT INTO Items VALUES (2, 'it''s');\n"
      "-- a comment line\nINSERT INTO Items VALUES (3, 'after a comment');\n"
      "CREATE TABLE IF NOT EXISTS Items (a, b);\n"
      "INSERT INTO missing VALUES (1);\n"
      "CREATE INDEX i ON Items(qty);\n"
      ";  ;\n"
      "COMMIT;";
  // Four statements run: the rewritten CREATE TABLE and the three INSERTs. Skips are listed in
  // dump order with their previews. ";  ;" gives blank pieces that are counted nowhere.
  ImportReport r = import_sql(db_, dump);
  EXPECT_EQ(r.executed, 4u);
  EXPECT_EQ(r.skipped, (Strings{"pragma not supported: PRAGMA foreign_keys=OFF",
                                "transactions not supported: BEGIN TRANSACTION",
                                "dump index skipped: CREATE INDEX i ON Items(qty)",
                                "transactions not supported: COMMIT"}));
  ASSERT_EQ(r.errors.size(), 2u);
  // The rewrite drops IF NOT EXISTS, so the second CREATE TABLE meets the existing Items table and
  // fails.
  EXPECT_EQ(r.errors[0], "schema error: table `Items` already exists: CREATE TABLE IF NOT EXISTS Items (a, b)");
  EXPECT_THAT(r.errors[1], ::testing::EndsWith(": INSERT INTO missing VALUES (1)"));
  // The qty column holds the quoted texts, so the semicolon of 'a;b' shows inside the row text.
  EXPECT_EQ(query("SELECT id, qty FROM Items ORDER BY id"), "1,a;b,;2,it's,;3,after a comment,;");
}

TEST_F(ImportSql, PreviewShowsTheStatementAsTheDumpHadIt) {
  // The rewritten CREATE TABLE fails (a column declared twice); the
  // preview is the unquoted, trimmed original, cut at 60 characters.
  ImportReport r = import_sql(db_, "  CREATE TABLE \"t\" (a INT, b INT DEFAULT 1, a TEXT NOT NULL UNIQUE)  ;");
  EXPECT_EQ(r.executed, 0u);
  ASSERT_EQ(r.errors.size(), 1u);
  const std::string& e = r.errors[0];
  // Taking the text from ": CREATE" on leaves only the preview. Its types and constraints, which
  // the rewrite removes, show it comes from the original statement.
  EXPECT_EQ(e.substr(e.find(": CREATE")), ": CREATE TABLE t (a INT, b INT DEFAULT 1, a TEXT NOT NULL UNIQ...");
}

TEST_F(ImportSql, TriggerBodiesNeverRun) {
  // The sqlite3 shell writes a trigger with one body statement per line;
  // every statement of the body would change the imported rows if it ran.
  const char* dump =
      "CREATE TABLE account (id INTEGER PRIMARY KEY, balance INT);\n"
      "INSERT INTO account VALUES(1,50);\n"
      "CREATE TABLE audit (id INTEGER PRIMARY KEY, account_id INT);\n"
      "INSERT INTO audit VALUES(1,1);\n"
      "CREATE TRIGGER account_cleanup AFTER DELETE ON account BEGIN\n"
      "DELETE FROM audit WHERE account_id = OLD.id;\n"
      "DELETE FROM audit WHERE id > 0;\n"
      "UPDATE account SET balance = CASE WHEN id = 1 THEN 0 ELSE balance END WHERE id = 1;\n"
      "END;\n"
      "INSERT INTO audit VALUES(2,1);\n";
  ImportReport r = import_sql(db_, dump);
  // Five statements run: both CREATE TABLEs and the three INSERTs outside the trigger. The trigger
  // and its whole body count as one skip, previewed to 60 characters.
  EXPECT_EQ(r.executed, 5u);
  EXPECT_EQ(r.skipped, Strings{"triggers not supported: CREATE TRIGGER account_cleanup AFTER DELETE ON account BEGIN..."});
  // The streamed r.errors[0] is read only when the expectation fails, and an element exists then.
  EXPECT_TRUE(r.errors.empty()) << r.errors[0];
  // The balance stays 50 and audit keeps both rows, so none of the body's DELETEs or UPDATE ran.
  EXPECT_EQ(query("SELECT id, balance FROM account"), "1,50,;");
  EXPECT_EQ(query("SELECT id FROM audit ORDER BY id"), "1,;2,;");
}

TEST_F(ImportSql, CommentsInsideCreateTableAreNotColumns) {
  // Comments as the sqlite3 shell keeps them, with commas, quotes and
  // semicolons inside.
  const char* dump =
      "CREATE TABLE size (\n"
      "  id INTEGER PRIMARY KEY, -- the shop's own number; never reused\n"
      "  label TEXT,             /* \"S\", 'M'; or 'L' */\n"
      "  deprecated TEXT         -- like 'm', 'ft'\n"
      ");\n"
      "INSERT INTO size VALUES(1,'/* not -- a comment;','m');\n";
  ImportReport r = import_sql(db_, dump);
  // Two statements run, with the CREATE TABLE's comments gone before its columns are read. The
  // comment markers inside the INSERT's string stay as data.
  EXPECT_EQ(r.executed, 2u);
  EXPECT_TRUE(r.errors.empty()) << r.errors[0];
  EXPECT_EQ(query("SELECT id, label, deprecated FROM size"), "1,/* not -- a comment;,m,;");
}

TEST_F(ImportSql, EveryStatementIsCountedOnce) {
  // executed + skipped + errors is the number of statements that are
  // neither blank nor only comments; each dump runs into a fresh database
  // holding t (a) with one row.
  struct Case {
    const char* dump;
    std::uint64_t executed;
    std::size_t skipped;
    std::size_t errors;
  };
  const Case cases[] = {
      {"-- header\nINSERT INTO t VALUES (2); /* c */ ; -- only\n;INSERT INTO t VALUES (3) -- tail", 2, 0, 0},
      {"/*!40101 SET NAMES utf8 */;\n/*!40000 ALTER TABLE t DISABLE KEYS */;\n--\n;", 0, 0, 0},
      {"CREATE TRIGGER tr AFTER INSERT ON t BEGIN DELETE FROM t WHERE a > 0; END; END;", 0, 2, 0},
      {"CREATE TRIGGER tr AFTER INSERT ON t BEGIN DELETE FROM t WHERE a > 0;", 0, 0, 1},
      {"INSERT INTO t VALUES (2); /* DELETE FROM t WHERE a > 0;", 1, 0, 1},
      {"\"\"; []; INSERT INTO t VALUES (2)", 1, 0, 2},
      {"PRAGMA x; BEGIN; bogus; INSERT INTO t VALUES ('--'); COMMIT", 1, 3, 1},
  };
  for (const Case& c : cases) {
    // Assigning a new database resets t, so each case starts from the one row.
    db_ = db::Database::open_memory();
    query("CREATE TABLE t (a)");
    query("INSERT INTO t VALUES (1)");
    ImportReport r = import_sql(db_, c.dump);
    EXPECT_EQ(r.executed, c.executed) << c.dump;
    EXPECT_EQ(r.skipped.size(), c.skipped) << c.dump;
    EXPECT_EQ(r.errors.size(), c.errors) << c.dump;
    // Every executed statement here is a one-row INSERT, so the count checks both that they ran
    // and that the DELETEs kept inside a trigger or comment did not.
    EXPECT_EQ(query("SELECT COUNT(*) FROM t"), std::to_string(1 + c.executed) + ",;") << c.dump;
  }
}

TEST_F(ImportSql, DumpEndingInsideATriggerOrACommentIsAnError) {
  ImportReport r = import_sql(db_,
                              "CREATE TABLE t (a);\n"
                              "CREATE TRIGGER tr AFTER INSERT ON t BEGIN\n"
                              "DELETE FROM t WHERE a > 0;\n"
                              "INSERT INTO t VALUES (1);\n");
  // Only CREATE TABLE t runs; the INSERT inside the unclosed trigger is part of the error and not
  // run.
  EXPECT_EQ(r.executed, 1u);
  EXPECT_EQ(r.errors, Strings{"query parse error: unterminated trigger: no END before the end of the dump: "
                              "CREATE TRIGGER tr AFTER INSERT ON t BEGIN DELETE FROM t WHER..."});
  r = import_sql(db_, "INSERT INTO t VALUES (1);\n/* INSERT INTO t VALUES (2);\nINSERT INTO t VALUES (3);\n");
  // The first INSERT runs, while the two inside the open comment do not. The preview joins the
  // comment's lines with one blank.
  EXPECT_EQ(r.executed, 1u);
  EXPECT_EQ(r.errors, Strings{"query parse error: unterminated comment: no `*/` before the end of the dump: "
                              "/* INSERT INTO t VALUES (2); INSERT INTO t VALUES (3);"});
  // One row remains, so neither import ran anything after its open trigger or comment.
  EXPECT_EQ(query("SELECT a FROM t"), "1,;");
}

// A quoted name that the dump never closes would take the statements after
// it into the name: the rest of the dump is one error line, and nothing of
// it runs.
TEST_F(ImportSql, DumpEndingInsideAQuotedNameIsAnError) {
  // Each pair gives the opening character written into the dump and the closing one the error must
  // name.
  const std::pair<const char*, const char*> names[] = {{"\"", "\""}, {"`", "`"}, {"[", "]"}};
  for (const auto& [open, close] : names) {
    db_ = db::Database::open_memory();
    ImportReport r = import_sql(db_, std::string("CREATE TABLE t (a);\nCREATE TABLE ") + open +
                                         "abc (a INT);\nINSERT INTO abc VALUES (1);\nINSERT INTO abc VALUES (2);\n");
    // Only the first CREATE TABLE runs. The missing table abc confirms that the rest of the dump,
    // taken into the name, never ran.
    EXPECT_EQ(r.executed, 1u) << open;
    EXPECT_TRUE(r.skipped.empty()) << open;
    EXPECT_EQ(r.errors, Strings{std::string("query parse error: unterminated quoted name: no closing ") + close +
                                " before the end of the dump: CREATE TABLE abc (a INT); INSERT INTO abc VALUES "
                                "(1); INSERT..."});
    EXPECT_TRUE(db_.tables.contains("t")) << open;
    EXPECT_FALSE(db_.tables.contains("abc")) << open;
  }
}

TEST_F(ImportSql, PreviewsLeaveCommentsOut) {
  ImportReport r = import_sql(db_,
                              "PRAGMA foreign_keys=OFF -- the shell's first line\n;\n"
                              "INSERT INTO missing/* no such table */VALUES (1) -- gone\n;");
  EXPECT_EQ(r.skipped, Strings{"pragma not supported: PRAGMA foreign_keys=OFF"});
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_THAT(r.errors[0], ::testing::EndsWith(": INSERT INTO missing VALUES (1)"));
}

TEST_F(ImportSql, EmptyDumps) {
  for (const char* dump : {"", "   ", ";;;", " ; \n ; "}) {
    // A blank or semicolon-only dump equals a default ImportReport: nothing executed, skipped or
    // failed.
    EXPECT_EQ(import_sql(db_, dump), ImportReport{}) << dump;
  }
}

TEST_F(ImportSql, CallersTransactionStaysOpenAndStatementsApply) {
  ASSERT_TRUE(db_.begin_transaction().ok());
  // COMMIT and ROLLBACK are skipped as transaction statements, so they cannot end the transaction
  // the caller opened.
  ImportReport r = import_sql(db_, "CREATE TABLE t (a INT); INSERT INTO t VALUES (1); COMMIT; ROLLBACK;");
  EXPECT_EQ(r.executed, 2u);
  EXPECT_EQ(r.skipped.size(), 2u);
  EXPECT_TRUE(db_.in_transaction());
  ASSERT_TRUE(db_.rollback_transaction().ok());
  EXPECT_EQ(import_sql(db_, "SELECT * FROM t").errors.size(), 1u);  // rolled back with the caller's transaction
}

// A statement that runs out of memory, or that leaves the handle lost, ends
// the import on a workspace: its line is the last, naming the cause, and the
// statements after it neither run nor appear. Memory runs out here where the
// system refuses file calls for want of it (ENOMEM from the second BEGIN's
// file calls on); the handle is lost where a statement's implicit
// transaction can neither commit nor be rolled back.
TEST(ImportSqlOnAWorkspace, StopsAtAStatementThatRanOutOfMemoryOrLostTheHandle) {
  // Both halves of the expected transaction error carry this same operating-system text.
  const std::string eio = "i/o error: Input/output error (os error 5)";
  struct Case {
    const char* name;
    // The hook is built per case from the workspace root, since each case has its own temporary
    // directory.
    std::function<fs::FaultHook(const std::string& root)> hook;
    std::string last_error;  // the report's last line
  };
  const Case cases[] = {
      {"memory runs out in the file calls",
       [](const std::string& root) -> fs::FaultHook {
         // A hook returns the errno to inject for a file call, or 0 to let it run. Here only
         // making the transaction backup directory is refused, with ENOMEM.
         return [root](fs::Op op, std::string_view path) {
           return op == fs::Op::Mkdir && path == root + "/.qo_transaction_backup" ? ENOMEM : 0;
         };
       },
       "query resource limit exceeded: out of memory while running the statement: "
       "INSERT INTO t VALUES (2), (3)"},
      {"the implicit transaction can neither commit nor roll back",
       [](const std::string& root) -> fs::FaultHook {
         // The flag sits behind a shared_ptr so that every copy of the hook sees one flag, and so
         // it can be set from a lambda that is not mutable.
         auto marked = std::make_shared<bool>(false);
         return [root, marked](fs::Op op, std::string_view path) {
           // Once the active-transaction marker is renamed into place, every later copy and every
           // sync under chunks fails with EIO. That makes both the commit and its rollback fail.
           if (op == fs::Op::Rename && path == root + "/.qo_transaction_active.tmp") *marked = true;
           if (*marked && op == fs::Op::Sync && path.starts_with(root + "/chunks/")) return EIO;
           return *marked && op == fs::Op::Copy ? EIO : 0;
         };
       },
       "transaction error: operation failed (" + eio + "); rollback also failed (" + eio +
           "): INSERT INTO t VALUES (2), (3)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qo::testing::TempDir dir;
    const std::string root = dir.sub("ws");
    auto opened = db::Database::open_dev(root);
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    db::Database db = std::move(opened).value();
    // The hook is set after the open so that opening the workspace is not refused, and cleared
    // right after the import so that nothing later is.
    fs::set_fault_hook(c.hook(root));
    const ImportReport r =
        import_sql(db, "CREATE TABLE t (a INT); INSERT INTO t VALUES (1); INSERT INTO t VALUES (2), (3); "
                       "INSERT INTO t VALUES (4); CREATE TABLE u (b INT)");
    fs::clear_fault_hook();
    // CREATE TABLE t and the first INSERT run, and the second INSERT fails with the case's text.
    // The fourth and fifth statements neither run nor add a line, so errors holds exactly one.
    EXPECT_EQ(r.executed, 2u);
    EXPECT_EQ(r.errors, Strings{c.last_error});
    EXPECT_TRUE(r.skipped.empty());
  }
}

}  // namespace
}  // namespace qo::migrate
