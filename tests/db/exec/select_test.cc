// SELECT end to end (parser, plan choice, row sources, shaping): the four
// plans of the one-table form and the evidence that each was taken, joins
// with their key rules, BEFORE, and the same reads on a workspace and on an
// image.
#include "db/exec/select.h"

#include <gtest/gtest.h>

#include "db/crash/temp_dir.h"
#include "db/eval/grouping.h"
#include "db/exec/exec_fixture.h"
#include "db/exec/execute.h"

namespace qo::db {
namespace {

using exec_testing::D;
using exec_testing::ExecDb;
using exec_testing::I;
using exec_testing::N;
using exec_testing::T;

// One statement and the exact text `ExecDb::rows` must give for it; `expect_cases` tags each
// mismatch with its SQL so a failing case in a long list can be told apart.
struct SqlCase {
  std::string sql;
  std::string want;  // rendered rows, or "ERR <display text>"
};

// Cases run in list order against one shared database, so each one sees whatever the earlier ones
// left behind; every list passed here holds only SELECTs.
void expect_cases(ExecDb& x, const std::vector<SqlCase>& cases) {
  for (const SqlCase& c : cases) EXPECT_EQ(x.rows(c.sql), c.want) << c.sql;
}

// t(id, grp, name, price) with an index on id; versions 1..5.
ExecDb shop() {
  ExecDb x;
  x.table("t", {"id", "grp", "name", "price"});
  // The index exists before any row is inserted, so each `insert` files its row under id, and
  // lookups and ordered walks on id reach all five rows.
  x.index("t", "id");
  // Rows go in out of id order (3, 1, 2, 5, 4), so chain order and id order differ: `SELECT *`
  // gives 3,1,2,5,4 while `ORDER BY id` gives 1..5.
  x.insert("t", {I(3), I(2), T("cherry"), D(3'000'000)});
  x.insert("t", {I(1), I(1), T("apple"), D(1'500'000)});
  x.insert("t", {I(2), I(1), T("banana"), D(250'000)});
  x.insert("t", {I(5), I(3), T("elder"), D(2'000'000)});
  // The only row with NULL name and price: it is what `price IS NULL` finds, and it is why group 2
  // gives SUM(price) 3.000000 but COUNT(name) 1.
  x.insert("t", {I(4), I(2), N(), N()});
  return x;
}

// BEFORE n reads at snapshot n, which holds the rows created at versions 1..n: BEFORE 2 counts
// cherry and apple, and BEFORE 3 adds banana. Group 1 sums 1.500000 + 0.250000 = 1.750000.
TEST(Select, SingleTableStatements) {
  ExecDb x = shop();
  expect_cases(x, {
      {"SELECT * FROM t", "3|2|cherry|3.000000;1|1|apple|1.500000;2|1|banana|0.250000;5|3|elder|2.000000;4|2|NULL|NULL"},
      {"SELECT name FROM t WHERE id = 1", "apple"},
      {"SELECT name FROM t WHERE id = 1.0", "apple"},
      {"SELECT name FROM t WHERE id = 9", ""},
      {"SELECT name FROM t WHERE name > 'c' ORDER BY name", "cherry;elder"},
      {"SELECT id FROM t WHERE price IS NULL", "4"},
      {"SELECT COUNT(*) FROM t", "5"},
      {"SELECT COUNT(*) FROM t WHERE grp = 1", "2"},
      {"SELECT DISTINCT COUNT(*) FROM t", "5"},
      {"SELECT COUNT(*) FROM t BEFORE 2", "2"},
      {"SELECT id FROM t BEFORE 0", ""},
      {"SELECT id FROM t BEFORE 3 ORDER BY id", "1;2;3"},
      {"SELECT grp, SUM(price), COUNT(name) FROM t GROUP BY grp", "1|1.750000|2;2|3.000000|1;3|2.000000|1"},
      {"SELECT grp FROM t GROUP BY grp HAVING COUNT(*) > 1 ORDER BY grp DESC", "2;1"},
      {"SELECT MAX(price) FROM t", "3.000000"},
      {"SELECT id FROM t ORDER BY id", "1;2;3;4;5"},
      {"SELECT id, name FROM t ORDER BY id DESC LIMIT 2 OFFSET 1", "4|NULL;3|cherry"},
      {"SELECT id FROM t WHERE id > 0 ORDER BY id DESC LIMIT 2 OFFSET 1", "4;3"},
      {"SELECT id FROM t ORDER BY id LIMIT 0", ""},
      {"SELECT id FROM t ORDER BY id LIMIT 2 OFFSET 9223372036854775807", ""},
      {"SELECT DISTINCT grp FROM t ORDER BY grp", "1;2;3"},
      {"SELECT UPPER(name) AS n FROM t WHERE id = 2", "BANANA"},
      {"SELECT * FROM t WHERE id = 1 AND name = 'pear'", ""},
      {"SELECT * FROM missing", "ERR table not found: missing"},
      {"SELECT nosuch FROM missing", "ERR table not found: missing"},
      {"SELECT COUNT(*) FROM missing", "ERR table not found: missing"},
      {"SELECT * FROM missing ORDER BY id LIMIT 1", "ERR table not found: missing"},
      {"SELECT nosuch FROM t", "ERR schema error: no column `nosuch`"},
      {"SELECT * FROM t WHERE zz = 1", "ERR schema error: no column `zz`"},
      {"SELECT * FROM t GROUP BY grp", "ERR query parse error: SELECT * cannot be combined with GROUP BY or aggregates"},
  });
  // COUNT(*) is labelled `count` unless an AS alias is given; `*` expands to the table's columns
  // in declared order.
  EXPECT_EQ(x.columns("SELECT COUNT(*) FROM t"), "count");
  EXPECT_EQ(x.columns("SELECT COUNT(*) AS n FROM t"), "n");
  EXPECT_EQ(x.columns("SELECT * FROM t"), "id,grp,name,price");
}

// With no rows to read, WHERE and ORDER BY names are still resolved against the schema and fail.
// An empty SUM is NULL, while COUNT(*) is 0.
TEST(Select, EmptyTableStillChecksColumns) {
  ExecDb x;
  x.table("e", {"a"});
  expect_cases(x, {
      {"SELECT * FROM e", ""},
      {"SELECT COUNT(*) FROM e", "0"},
      {"SELECT SUM(a) FROM e", "NULL"},
      {"SELECT * FROM e WHERE zz = 1", "ERR schema error: no column `zz`"},
      {"SELECT * FROM e ORDER BY zz", "ERR schema error: no column `zz`"},
  });
}

// A record deleted long ago whose row no longer has the table's shape shows
// which plan ran: only plans that decode every record meet it.
TEST(Select, PlanChoiceShowsInWhatIsRead) {
  ExecDb x = shop();
  // A record created at 1 and deleted at 2 that holds one field where the table has four. It is
  // added with `insert_raw`, so it sits in the page chain but not in the id index. That is why
  // BEFORE 1 counts it together with cherry (2 rows), and why the plain COUNT(*) at the current
  // version skips it (5 rows).
  x.insert_raw("t", x.record_of(1, 2, {I(1)}));
  // The error every plan that decodes all records reports when it reaches the short record,
  // whether or not that record is visible.
  const std::string damaged = "ERR data corruption: record field count does not match table columns";
  expect_cases(x, {
      // COUNT(*) shortcut: envelopes only.
      {"SELECT COUNT(*) FROM t", "5"},
      {"SELECT COUNT(*) AS n FROM t BEFORE 1", "2"},  // the damaged record lived at 1
      // Any other COUNT(*) form takes the grouped path over decoded rows.
      {"SELECT COUNT(*) FROM t WHERE grp > 0", damaged},
      {"SELECT DISTINCT COUNT(*) FROM t", damaged},
      {"SELECT COUNT(*) FROM t LIMIT 5", damaged},
      // Ordered index scan: the damaged record is not in the index.
      {"SELECT id FROM t ORDER BY id DESC LIMIT 2", "5;4"},
      {"SELECT id FROM t ORDER BY id", "1;2;3;4;5"},
      // Index lookup never reaches it either.
      {"SELECT name FROM t WHERE id = 2", "banana"},
      // Filtered scans walk the chain.
      {"SELECT id FROM t ORDER BY id DESC LIMIT 2", "5;4"},
      {"SELECT id FROM t ORDER BY grp LIMIT 2", damaged},
      {"SELECT DISTINCT id FROM t ORDER BY id LIMIT 2", damaged},
      {"SELECT id FROM t WHERE grp = 1", damaged},
      {"SELECT * FROM t", damaged},
  });
}

TEST(Select, OrderedIndexScanStopsAfterOffsetPlusLimit) {
  ExecDb x;
  Table& t = x.table("t", {"c"});
  for (int i = 1; i <= 6; ++i) x.insert("t", {I(i * 10)});
  // Six rows with c = 10..60, all indexed. The bogus entry below has key 1000, the largest, so an
  // ascending walk reaches it only after reading more than six entries.
  x.index("t", "c");
  // An index entry past the stop point that points nowhere: reading it
  // would fail, so a statement that succeeds did not read it.
  t.indexes.at("c").insert(I(1000), make_locator(*t.tail_id, 500));
  // LIMIT 2 OFFSET 3 stops after five entries, and LIMIT 6 stops after six. Descending with LIMIT
  // 0 still reads the first entry, key 1000, and fails on slot 500 against the tail page's 6
  // slots.
  expect_cases(x, {
      {"SELECT c FROM t ORDER BY c LIMIT 2 OFFSET 3", "40;50"},
      {"SELECT c FROM t ORDER BY c LIMIT 6", "10;20;30;40;50;60"},
      {"SELECT c FROM t ORDER BY c DESC LIMIT 0", "ERR " + QoError::out_of_bounds(500, 6).display()},
  });
  // Seven entries reach the bogus one, so the statement fails.
  EXPECT_EQ(x.rows("SELECT c FROM t ORDER BY c LIMIT 7").substr(0, 4), "ERR ");
}

TEST(Select, OrderedIndexDescendingKeepsEqualKeysInInsertionOrder) {
  ExecDb x;
  x.table("t", {"c", "tag"});
  x.insert("t", {I(1), T("a")});
  x.insert("t", {I(2), T("b")});
  x.insert("t", {I(1), T("c")});
  x.insert("t", {I(2), T("d")});
  x.index("t", "c");
  // Descending order reverses the keys but not the ties: key 2 gives b then d in insertion order,
  // then key 1 gives a then c. OFFSET with no LIMIT drops the first three rows.
  expect_cases(x, {
      {"SELECT tag FROM t ORDER BY c DESC", "b;d;a;c"},
      {"SELECT tag FROM t ORDER BY c DESC LIMIT 2 OFFSET 1", "d;a"},
      {"SELECT tag FROM t WHERE c > 0 ORDER BY c DESC", "b;d;a;c"},
      {"SELECT UPPER(tag), c FROM t ORDER BY c LIMIT 2 OFFSET 1", "C|1;B|2"},
      {"SELECT tag FROM t ORDER BY c OFFSET 3", "d"},
  });
}

// `a` has a NULL id, and `b` has a NULL aid, a Decimal 1.000000 and a Text "1". An equality join
// pairs Int 1 with the Decimal (b1d), not with the Text or the NULLs. `e` stays empty, so an inner
// join with it is empty and a LEFT join pads with NULLs.
ExecDb join_tables() {
  ExecDb x;
  x.table("a", {"id", "x"});
  x.table("b", {"aid", "y"});
  x.table("e", {"id", "z"});
  x.insert("a", {I(1), T("a1")});
  x.insert("a", {I(2), T("a2")});
  x.insert("a", {N(), T("an")});
  x.insert("a", {I(3), T("a3")});
  x.insert("b", {I(1), T("b1")});
  x.insert("b", {N(), T("bn")});
  x.insert("b", {I(2), T("b2")});
  x.insert("b", {D(1'000'000), T("b1d")});
  x.insert("b", {T("1"), T("btext")});
  return x;
}

// Grouped statements folded while the table is read give exactly what
// grouping the collected rows gives: values, group order, labels and the
// first error (group by group in key order, item by item).
TEST(Select, GroupsFoldedWhileReadingMatchGroupingTheRows) {
  ExecDb x;
  x.table("t", {"g", "v", "s", "id"});
  // An index on id, so `WHERE id = 3` reads through an index lookup rather than the chain, and
  // that path too must fold like the collected rows.
  x.index("t", "id");
  int id = 0;
  // Each added row takes the next id; the deleted row below uses 99 and leaves the counter alone,
  // so visible ids run 1..10.
  auto add = [&](Value g, Value v, Value s) { x.insert("t", {std::move(g), std::move(v), std::move(s), I(++id)}); };
  add(I(2), I(5), T("b"));
  add(N(), I(1), N());
  add(I(1), D(1'500'000), T("a"));
  add(D(1'000'000), I(7), T("c"));
  add(I(2), N(), T("a"));
  // Group Int 1 then holds v = 1.5, INT64_MAX and 1. The Decimal makes SUM
  // 9223372036854775809.500000, beyond i64 without error, and AVG is that over 3. Rows x and y
  // alone are both Int and overflow i64.
  add(I(1), I(INT64_MAX), T("x"));
  add(I(1), I(1), T("y"));
  add(N(), D(-2'000'001), T("z"));
  // Deleted at once: its Text v in group 9 must never reach SUM, MIN or any group, while the
  // visible Text in group 3 does make SUM fail.
  const RowLocator gone = x.insert("t", {I(9), T("text"), T("q"), I(99)});
  x.remove("t", gone);
  add(I(3), T("text"), T("q"));
  add(I(3), I(4), T("r"));

  const std::vector<std::string> statements = {
      "SELECT g, COUNT(*), COUNT(v), MIN(v), MAX(v), MIN(s), MAX(s) FROM t GROUP BY g",
      "SELECT g, SUM(v), AVG(v) FROM t WHERE g <> 3 GROUP BY g",
      "SELECT g, AVG(v), SUM(v) FROM t WHERE g = 1 GROUP BY g",
      "SELECT g, SUM(v) FROM t WHERE g = 2 OR g IS NULL GROUP BY g",
      "SELECT COUNT(*), SUM(v) FROM t WHERE s = 'a'",
      "SELECT COUNT(*), SUM(v), MIN(s), AVG(v) FROM t WHERE g = 42",
      "SELECT g, SUM(v) FROM t GROUP BY g",  // text under SUM in group 3 only
      "SELECT g, AVG(v) AS m FROM t WHERE g IS NOT NULL GROUP BY g",
      "SELECT s, COUNT(*) AS n FROM t GROUP BY s ORDER BY n DESC, s LIMIT 3 OFFSET 1",
      "SELECT DISTINCT COUNT(*) FROM t GROUP BY s",
      "SELECT g, s, COUNT(*) FROM t GROUP BY g, s ORDER BY s DESC",
      "SELECT g, COUNT(*) FROM t WHERE id = 3 GROUP BY g",
      "SELECT g, COUNT(*) FROM t GROUP BY g BEFORE 4",
      "SELECT g, MAX(id) FROM t GROUP BY g ORDER BY nosuch",
      "SELECT g, SUM(v) FROM t WHERE s = 'x' OR s = 'y' GROUP BY g",
      "SELECT g, COUNT(*) FROM t GROUP BY g HAVING COUNT(*) > 1",
      "SELECT g, nosuch FROM t GROUP BY g",
      "SELECT v, COUNT(*) FROM t GROUP BY g",
  };
  // The reference result reads the rows with the plain filtered scan at the statement's BEFORE
  // snapshot and groups them with `project_grouped`. `execute_any_select` must match it in
  // success, error text, columns and rows.
  for (const std::string& sql : statements) {
    SCOPED_TRACE(sql);
    auto parsed = query::parse(sql).value();
    const auto& sel = std::get<query::Statement::SelectSimple>(parsed.node);
    // No WHERE clause is passed as a null predicate, which the scan reads as taking every visible
    // row.
    const query::Predicate* where = sel.where_clause ? &*sel.where_clause : nullptr;
    // The scan itself must succeed for every statement here; all the expected errors come from
    // grouping, such as an unknown name or a SUM over Text.
    auto collected = select_filtered_bounded(x.db, "t", where, sel.before).value();
    auto items = projection_to_items(sel.projection).value();
    auto want = project_grouped(collected.columns, std::move(collected.rows), items, sel.group_by, sel.having,
                                sel.order_by, sel.distinct, sel.limit, sel.offset);
    auto got = execute_any_select(x.db, parsed);
    // On a mismatch the message shows the error of whichever side failed.
    ASSERT_EQ(got.ok(), want.ok()) << (got.ok() ? want.error().display() : got.error().display());
    if (!want.ok()) {
      EXPECT_EQ(got.error().display(), want.error().display());
      continue;
    }
    EXPECT_EQ(got->if_rows()->columns, want->if_rows()->columns);
    EXPECT_EQ(got->if_rows()->rows, want->if_rows()->rows);
  }
  // A few of them spelled out.
  expect_cases(x, {
                      {"SELECT g, SUM(v) FROM t GROUP BY g", "ERR schema error: SUM requires numeric values, found Text(\"text\")"},
                      {"SELECT g, AVG(v), SUM(v) FROM t WHERE g = 1 GROUP BY g",
                       "1|3074457345618258603.166667|9223372036854775809.500000;1.000000|7.000000|7"},
                      {"SELECT g, SUM(v) FROM t WHERE s = 'x' OR s = 'y' GROUP BY g",
                       "ERR schema error: SUM overflowed i64"},
                      {"SELECT g, COUNT(*) FROM t WHERE g = 1 GROUP BY g", "1|3;1.000000|1"},
                      {"SELECT COUNT(*), SUM(v) FROM t WHERE g = 42", "0|NULL"},
                  });
}

TEST(Select, EqualityJoins) {
  ExecDb x = join_tables();
  // Output follows the left table's chain order, and then the order of the right-hand matches.
  // BEFORE 6 sees a's four rows (versions 1..4), b1 (5) and bn (6), so only a1|b1 joins. Once a
  // table is aliased, only its alias qualifies its columns.
  expect_cases(x, {
      {"SELECT a.x, b.y FROM a JOIN b ON a.id = b.aid", "a1|b1;a1|b1d;a2|b2"},
      {"SELECT a.x, b.y FROM a INNER JOIN b ON b.aid = a.id", "a1|b1;a1|b1d;a2|b2"},
      {"SELECT x, y FROM a LEFT JOIN b ON a.id = b.aid", "a1|b1;a1|b1d;a2|b2;an|NULL;a3|NULL"},
      {"SELECT * FROM a LEFT JOIN e ON a.id = e.id", "1|a1|NULL|NULL;2|a2|NULL|NULL;NULL|an|NULL|NULL;3|a3|NULL|NULL"},
      {"SELECT * FROM a JOIN e ON a.id = e.id", ""},
      {"SELECT y, x FROM b JOIN a ON b.aid = a.id", "b1|a1;b2|a2;b1d|a1"},
      {"SELECT y FROM b JOIN a ON a.id = b.aid WHERE x <> 'a2'", "b1;b1d"},
      {"SELECT x, COUNT(*) FROM a JOIN b ON a.id = b.aid GROUP BY x", "a1|2;a2|1"},
      {"SELECT b.y FROM a JOIN b ON a.id = b.aid ORDER BY b.y DESC LIMIT 2", "b2;b1d"},
      {"SELECT o.x FROM a o WHERE id = 2", "a2"},
      {"SELECT x FROM a o WHERE o.id >= 2", "a2;a3"},
      {"SELECT a.x FROM a o", "ERR schema error: no column `a.x`"},
      {"SELECT COUNT(*) FROM a o", "4"},
      {"SELECT p.x, q.y FROM a p JOIN b q ON p.id = q.aid BEFORE 6", "a1|b1"},
      {"SELECT * FROM a JOIN e ON a.id = e.id WHERE zz = 1", "ERR schema error: no column `zz`"},
      {"SELECT * FROM a JOIN e ON a.id = e.id WHERE id = 1", "ERR schema error: ambiguous column `id`"},
      {"SELECT * FROM nope JOIN gone ON nope.a = gone.b", "ERR table not found: nope"},
      {"SELECT * FROM a JOIN gone ON a.id = gone.b", "ERR table not found: gone"},
      {"SELECT * FROM a JOIN b ON a.zz = b.aid",
       "ERR schema error: JOIN ON must compare one column from the joined relation with one earlier column; "
       "could not resolve `a.zz = b.aid`"},
      {"SELECT * FROM a JOIN b ON a.id = a.x",
       "ERR schema error: JOIN ON must compare one column from the joined relation with one earlier column; "
       "could not resolve `a.id = a.x`"},
  });
  // Joined columns are labelled with their alias or table name, in left-then-right order.
  EXPECT_EQ(x.columns("SELECT * FROM a o JOIN b ON o.id = b.aid"), "o.id,o.x,b.aid,b.y");
}

TEST(Select, JoinKeyResolution) {
  ExecDb x;
  for (const char* name : {"p", "q", "r"}) x.table(name, {"id", std::string("v") + name});
  x.insert("p", {I(1), T("p1")});
  x.insert("q", {I(1), T("q1")});
  x.insert("r", {I(1), T("r1")});
  // `ON id = id` resolves when each side has exactly one id. After p JOIN q, the left side holds
  // p.id and q.id, so a bare id is ambiguous there in either position.
  expect_cases(x, {
      {"SELECT vp, vq FROM p JOIN q ON id = id", "p1|q1"},
      {"SELECT * FROM p JOIN q ON p.id = q.id JOIN r ON id = r.id", "ERR schema error: ambiguous join column `id`"},
      {"SELECT * FROM p JOIN q ON p.id = q.id JOIN r ON r.id = id", "ERR schema error: ambiguous join column `id`"},
      {"SELECT vr FROM p JOIN q ON p.id = q.id JOIN r ON q.id = r.id", "r1"},
      {"SELECT vr FROM p JOIN q ON p.id = q.id JOIN r ON r.id = p.id", "r1"},
  });
  const std::vector<std::string> left = {"a.id", "b.id", "a.k"}, right = {"c.id", "c.k"};
  using P = std::pair<std::size_t, std::size_t>;
  // The pair is always (left index, right index), whichever order the names come in. A bare `id`
  // resolves on the right (only c.id) but is ambiguous on the left (a.id, b.id).
  EXPECT_EQ(resolve_join_keys(left, right, "a.k", "c.k").value(), P(2, 1));
  EXPECT_EQ(resolve_join_keys(left, right, "c.k", "a.k").value(), P(2, 1));
  EXPECT_EQ(resolve_join_keys(left, right, "b.id", "id").value(), P(1, 0));
  EXPECT_EQ(resolve_join_keys(left, right, "id", "c.id").error().display(), "schema error: ambiguous join column `id`");
  EXPECT_EQ(resolve_join_keys(left, right, "c.id", "id").error().display(), "schema error: ambiguous join column `id`");
}

// The same reads on the two stored forms: a workspace reopened from disk (tail
// page loaded back into memory) and an image (every page through the cache).
TEST(Select, WorkspaceAndImageDatabases) {
  testing::TempDir dir;
  const std::string ws = dir.sub("ws");
  {
    auto opened = Database::open_dev(ws);
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    ExecDb x;
    // The fixture's database is replaced before any table exists, so the table, the index and the
    // 400 rows are written into the workspace.
    x.db = std::move(*opened);
    x.table("t", {"id", "name"});
    x.index("t", "id");
    for (int i = 1; i <= 400; ++i) x.insert("t", {I(i), T("name-longer-than-sixteen-" + std::to_string(i))});
    // Flushed before the scope closes, so the reopened workspace finds every row on disk.
    ASSERT_TRUE(x.db.flush().ok());
  }
  const std::vector<SqlCase> cases = {
      {"SELECT COUNT(*) FROM t", "400"},
      {"SELECT name FROM t WHERE id = 399", "name-longer-than-sixteen-399"},
      {"SELECT id FROM t ORDER BY id DESC LIMIT 2 OFFSET 1", "399;398"},
      {"SELECT id FROM t WHERE name LIKE '%-40_' ORDER BY id", "400"},
      {"SELECT COUNT(*) FROM t BEFORE 10", "10"},
      {"SELECT o.id FROM t o JOIN t p ON o.id = p.id WHERE p.id < 3", "1;2"},
  };
  auto reopened = Database::open_dev(ws);
  ASSERT_TRUE(reopened.ok()) << reopened.error().display();
  for (const SqlCase& c : cases) EXPECT_EQ(ExecDb::rows_on(*reopened, c.sql), c.want) << "workspace: " << c.sql;
  // The reopened workspace is baked into one image file, and the same cases must then read the
  // same from it through `open_prod`.
  auto image = reopened->bake_to_bytes();
  ASSERT_TRUE(image.ok()) << image.error().display();
  const std::string path = dir.sub("t.qodb");
  ASSERT_TRUE(fs::write_file(path, *image).ok());
  auto prod = Database::open_prod(path);
  ASSERT_TRUE(prod.ok()) << prod.error().display();
  // The last page is read at opening and held, as in the workspace.
  EXPECT_TRUE(prod->tables.at("t").tail_page.has_value());
  for (const SqlCase& c : cases) EXPECT_EQ(ExecDb::rows_on(*prod, c.sql), c.want) << "image: " << c.sql;
}

}  // namespace
}  // namespace qo::db

namespace qo::db {
namespace {

// Rows written by the statement engine (INSERT, UPDATE, DELETE) read back at
// the current version and through BEFORE at the versions in between.
TEST(Select, ReadsWhatStatementsWroteAtEveryVersion) {
  Database db = Database::open_memory();
  // Runs any statement through the parser and `execute_statement`. It renders rows when there are
  // any and returns "ok" otherwise, so the writes below can be asserted to succeed.
  auto exec = [&](const std::string& sql) -> std::string {
    auto st = query::parse(sql);
    if (!st.ok()) return "ERR " + st.error().display();
    auto r = execute_statement(db, std::move(*st));
    if (!r.ok()) return "ERR " + r.error().display();
    if (const QueryResult::Rows* rows = r->if_rows()) return exec_testing::render_rows(rows->rows);
    return "ok";
  };
  for (const char* sql : {"CREATE TABLE t (id INT, name TEXT)", "CREATE INDEX ON t (id)",
                          "INSERT INTO t VALUES (1, 'a')", "INSERT INTO t VALUES (2, 'b')",
                          "INSERT INTO t VALUES (3, 'c')", "UPDATE t SET name = 'B' WHERE id = 2",
                          "DELETE FROM t WHERE id = 1"}) {
    ASSERT_EQ(exec(sql), "ok") << sql;
  }
  // Versions: inserts 1..3, the UPDATE marks at 4 and rewrites at 5, the DELETE takes 6.
  const std::vector<SqlCase> cases = {
      {"SELECT * FROM t ORDER BY id", "2|B;3|c"},
      {"SELECT name FROM t WHERE id = 2", "B"},
      {"SELECT name FROM t WHERE id = 2 BEFORE 3", "b"},
      {"SELECT * FROM t BEFORE 4 ORDER BY id", "1|a;3|c"},
      {"SELECT * FROM t BEFORE 5 ORDER BY id", "1|a;2|B;3|c"},
      {"SELECT id FROM t BEFORE 5 ORDER BY id DESC LIMIT 1 OFFSET 1", "2"},
      {"SELECT COUNT(*) FROM t", "2"},
      {"SELECT COUNT(*) FROM t BEFORE 5", "3"},
      {"SELECT a.name, b.name FROM t a JOIN t b ON a.id = b.id BEFORE 3", "a|a;b|b;c|c"},
      {"EXPLAIN SELECT COUNT(*) FROM t", "0|snapshot|transaction 6;1|count envelopes|t: MVCC visibility only; row "
                                         "bodies are not decoded"},
  };
  for (const SqlCase& c : cases) EXPECT_EQ(exec(c.sql), c.want) << c.sql;
}

}  // namespace
}  // namespace qo::db
