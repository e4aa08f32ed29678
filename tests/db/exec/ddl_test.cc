// Schema statements: CREATE TABLE in its three forms, CREATE INDEX, DROP
// TABLE, their order of checks and what reaches a workspace.
#include <gtest/gtest.h>

#include "db/exec/ddl.h"
#include "db/exec/write_fixture.h"

namespace qo::db::write_testing {
namespace {

// Expected text for any statement refused by a read-only image.
const char* kReadOnly = "ERR database is read-only (production mode); mutations are not permitted";

TEST(DdlCreateTable, OrderOfChecksAndIfNotExists) {
  struct Case {
    Form form;
    const char* sql;
    const char* result;
  };
  // On an image the read-only test comes before the existence test, except that IF NOT EXISTS on
  // an existing table returns done without checking the definition; on memory, existence is tested
  // before validity.
  const Case cases[] = {
      {Form::Memory, "CREATE TABLE t (z)", "ERR schema error: table `t` already exists"},
      // Existence is tested before the (invalid) definition.
      {Form::Memory, "CREATE TABLE t (a INT CHECK (zz > 0))", "ERR schema error: table `t` already exists"},
      {Form::Memory, "CREATE TABLE IF NOT EXISTS t (a INT CHECK (zz > 0))", "done"},
      {Form::Memory, "CREATE TABLE IF NOT EXISTS t (x)", "done"},
      {Form::Memory, "CREATE TABLE n (a INT CHECK (zz > 0))", "ERR schema error: invalid schema for table `n`: "},
      {Form::Workspace, "CREATE TABLE n (a INT, CHECK (b IS NULL))", "ERR schema error: invalid schema for table `n`: "},
      {Form::Image, "CREATE TABLE t (z)", kReadOnly},
      {Form::Image, "CREATE TABLE n (z)", kReadOnly},
      {Form::Image, "CREATE TABLE IF NOT EXISTS t (a INT CHECK (zz > 0))", "done"},
      {Form::Image, "CREATE TABLE IF NOT EXISTS t (a INT CHECK (a > 0))", "done"},
      {Form::Image, "CREATE TABLE IF NOT EXISTS n (z)", kReadOnly},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh t (a, b), so the checks below show that no case altered t or
    // created n.
    WriteDb w(c.form, {"CREATE TABLE t (a, b)"});
    const std::string got = w.q(c.sql);
    // Invalid-schema texts end in the rule's own message; compare the prefix.
    EXPECT_EQ(got.substr(0, std::string(c.result).size()), c.result) << form_name(c.form) << ": " << c.sql;
    EXPECT_EQ(w.db().tables.at("t").columns, (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(w.db().tables.contains("n"));
  }
}

// PRIMARY KEY makes a column both unique and not-null, DEFAULT NULL is kept as an explicit
// default, and column and table CHECKs are stored together.
TEST(DdlCreateTable, LowersColumnDefinitions) {
  for (Form form : kWritableForms) {
    WriteDb w(form, {"CREATE TABLE t (id INT PRIMARY KEY, name TEXT NOT NULL DEFAULT 'n', "
                     "v INT UNIQUE DEFAULT NULL, w INT CHECK (w > 0), CHECK (v < 100))"});
    // Reopening makes the workspace form reload the lowered schema from its files.
    w.reopen();
    const Table& t = w.db().tables.at("t");
    EXPECT_EQ(t.columns, (std::vector<std::string>{"id", "name", "v", "w"}));
    EXPECT_EQ(t.unique_columns, (std::set<std::string>{"id", "v"}));
    EXPECT_EQ(t.not_null_columns, (std::set<std::string>{"id", "name"}));
    EXPECT_EQ(t.defaults, (std::map<std::string, Value>{{"name", Value::text("n")}, {"v", Value::null()}}));
    EXPECT_EQ(t.checks.size(), 2u);
    // A new table has no pages, no row versions and no indexes until rows are written.
    EXPECT_FALSE(t.first_page.has_value());
    EXPECT_FALSE(t.tail_page.has_value());
    EXPECT_EQ(t.row_versions, 0u);
    EXPECT_TRUE(t.indexes.empty());
  }
}

TEST(DdlCreateTable, NamesAreCaseSensitive) {
  WriteDb w(Form::Memory, {"CREATE TABLE Items (A)", "CREATE TABLE items (a)", "INSERT INTO Items VALUES (1)"});
  EXPECT_EQ(w.q("SELECT * FROM items"), "");
  EXPECT_EQ(w.q("SELECT * FROM Items"), "1");
  EXPECT_EQ(w.q("CREATE INDEX ON Items (A)"), "done");
  EXPECT_TRUE(has_index(w.db(), "Items", "A"));
  EXPECT_FALSE(has_index(w.db(), "Items", "a"));
  EXPECT_FALSE(has_index(w.db(), "items", "A"));
  // Column lookup is case-sensitive as well: Items has only `A`.
  EXPECT_EQ(w.q("CREATE INDEX ON Items (a)"), "ERR schema error: no column `a`");
}

TEST(DdlDropTable, MissingImageAndPagesKept) {
  struct Case {
    Form form;
    const char* sql;
    const char* result;
    bool table_left;
  };
  // DROP TABLE IF EXISTS on a missing table returns done even on an image, but on an existing
  // table it is refused as read-only.
  const Case cases[] = {
      {Form::Memory, "DROP TABLE t", "done", false},
      {Form::Memory, "DROP TABLE nope", "ERR table not found: nope", true},
      {Form::Memory, "DROP TABLE IF EXISTS nope", "done", true},
      {Form::Memory, "DROP TABLE T", "ERR table not found: T", true},
      {Form::Workspace, "DROP TABLE t", "done", false},
      {Form::Image, "DROP TABLE t", kReadOnly, true},
      {Form::Image, "DROP TABLE nope", kReadOnly, true},
      {Form::Image, "DROP TABLE IF EXISTS nope", "done", true},
      {Form::Image, "DROP TABLE IF EXISTS t", kReadOnly, true},
  };
  for (const Case& c : cases) {
    WriteDb w(c.form, {"CREATE TABLE t (a)", "CREATE INDEX ON t (a)", "INSERT INTO t VALUES (1), (2)"});
    // Flushed first so the page count is taken with every page written.
    ASSERT_TRUE(w.db().flush().ok());
    const std::uint64_t pages = w.db().page_cache.backend().page_count();
    EXPECT_EQ(w.q(c.sql), c.result) << form_name(c.form) << ": " << c.sql;
    w.reopen();
    EXPECT_EQ(w.db().tables.contains("t"), c.table_left) << c.sql;
    // The count is the same after any DROP: dropping a table does not free its pages.
    EXPECT_EQ(w.db().page_cache.backend().page_count(), pages) << c.sql;
  }
  // A new table of the same name starts empty; the old pages are not reused.
  WriteDb w(Form::Memory, {"CREATE TABLE t (a)", "INSERT INTO t VALUES (1)", "DROP TABLE t", "CREATE TABLE t (a)",
                           "INSERT INTO t VALUES (2)"});
  EXPECT_EQ(w.q("SELECT * FROM t"), "2");
  EXPECT_EQ(*w.db().tables.at("t").first_page, 1u);
}

// Runs on kAllForms, image included, because CREATE INDEX is allowed on a read-only image.
TEST(DdlCreateIndex, EmptyRebuildErrorsAndEveryVersion) {
  for (Form form : kAllForms) {
    WriteDb w(form, {"CREATE TABLE e (a)", "CREATE TABLE t (k, v)", "INSERT INTO t VALUES (1, 'a'), (2, 'b')",
                     "UPDATE t SET v = 'c' WHERE k = 1"});
    EXPECT_EQ(w.q("CREATE INDEX ON e (a)"), "done");
    EXPECT_TRUE(has_index(w.db(), "e", "a"));
    EXPECT_EQ(w.db().tables.at("e").indexes.at("a").to_pairs().size(), 0u);

    EXPECT_EQ(w.q("CREATE INDEX ON t (v)"), "done");
    EXPECT_EQ(w.q("CREATE INDEX ON t (k)"), "done");
    // Both versions of the updated row are indexed: k = 1 has two records.
    const auto pairs = w.db().tables.at("t").indexes.at("k").to_pairs();
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0].second.size(), 2u);
    EXPECT_EQ(pairs[1].second.size(), 1u);
    EXPECT_EQ(w.db().tables.at("t").indexes.at("v").to_pairs().size(), 3u);
    // Reads through the index see only the visible version.
    EXPECT_EQ(w.q("SELECT v FROM t WHERE k = 1"), "c");
    EXPECT_EQ(w.q("SELECT k FROM t WHERE v = 'a'"), "");
    // BEFORE 2 reads the state before the UPDATE, where the indexed 'a' version is still visible.
    EXPECT_EQ(w.q("SELECT k FROM t WHERE v = 'a' BEFORE 2"), "1");

    // Rebuilding replaces the index with one of the same content.
    const auto before = w.db().tables.at("t").indexes.at("v").to_pairs();
    EXPECT_EQ(w.q("CREATE INDEX ON t (v)"), "done");
    EXPECT_EQ(w.db().tables.at("t").indexes.at("v").to_pairs(), before);

    EXPECT_EQ(w.q("CREATE INDEX ON t (zz)"), "ERR schema error: no column `zz`");
    EXPECT_EQ(w.q("CREATE INDEX ON nope (k)"), "ERR table not found: nope");
    // The two failing CREATE INDEX calls leave the existing two indexes in place.
    EXPECT_EQ(w.db().tables.at("t").indexes.size(), 2u);
    w.reopen();
    EXPECT_TRUE(has_index(w.db(), "t", "v")) << form_name(form);
  }
}

TEST(DdlCreateIndex, CycleInChainIsCorruption) {
  WriteDb w(Form::Memory, {"CREATE TABLE t (a TEXT)"});
  const std::string wide(16, 'w');
  // Enough rows for two pages (16-byte inline texts: ~45 bytes per record).
  for (int i = 0; i < 100; ++i) ASSERT_EQ(w.q("INSERT INTO t VALUES ('" + wide + "')"), "mutated 1");
  Table& t = w.db().tables.at("t");
  // Two distinct pages are needed so the chain can be looped back on itself.
  ASSERT_NE(*t.first_page, *t.tail_id);
  // Points the tail back at the first page, making the chain endless; the index build must stop on
  // the page count instead of looping.
  t.tail_page->set_next_page(*t.first_page);
  EXPECT_EQ(w.q("CREATE INDEX ON t (a)"),
            "ERR data corruption: page chain longer than total page count (cycle?)");
  // The failed build leaves no partial index behind.
  EXPECT_FALSE(has_index(w.db(), "t", "a"));
}

TEST(DdlWorkspace, EachSchemaChangeReachesTheManifest) {
  WriteDb w(Form::Workspace);
  EXPECT_EQ(w.q("CREATE TABLE a (x)"), "done");
  EXPECT_EQ(w.q("CREATE TABLE b (x)"), "done");
  EXPECT_EQ(w.q("INSERT INTO a VALUES (1)"), "mutated 1");
  EXPECT_EQ(w.q("CREATE UNIQUE INDEX ON a (x)"), "done");
  EXPECT_EQ(w.q("DROP TABLE b"), "done");
  // Another handle sees the files as they are now, without any close.
  Database other = Database::open_dev(w.root()).value();
  EXPECT_EQ(other.tables.size(), 1u);
  EXPECT_TRUE(has_index(other, "a", "x"));
  EXPECT_TRUE(other.tables.at("a").unique_columns.contains("x"));
  // The duplicate is refused through the other handle, so the UNIQUE mark reached the manifest
  // along with the index.
  EXPECT_EQ(render(run_sql(other, "INSERT INTO a VALUES (1)")),
            "ERR schema error: duplicate value for unique column `x`");
}

}  // namespace
}  // namespace qo::db::write_testing
