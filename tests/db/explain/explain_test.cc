// EXPLAIN: the plan lines of every plan choice, the checks it shares with
// SELECT (raised on empty tables too), and the helpers behind it.
#include "db/explain/explain.h"

#include <gtest/gtest.h>

#include "db/exec/exec_fixture.h"

namespace qo::db {
namespace {

using exec_testing::ExecDb;
using exec_testing::I;
using exec_testing::T;

// Lines as "operation: detail", one per step, steps checked to count from 0.
std::string plan(ExecDb& x, const std::string& sql) {
  // Runs the statement on the fixture and turns a failure into "ERR " plus its display text, the
  // same form the check cases expect, so one string comparison covers both outcomes.
  auto r = x.run(sql);
  if (!r.ok()) return "ERR " + r.error().display();
  // A successful EXPLAIN is taken to produce rows, with exactly the three columns step, operation
  // and detail.
  const QueryResult::Rows* rows = r->if_rows();
  EXPECT_EQ(rows->columns, (std::vector<std::string>{"step", "operation", "detail"}));
  std::string out;
  for (std::size_t i = 0; i < rows->rows.size(); ++i) {
    // The step cell must equal the row's zero-based position, so a plan that skips, repeats or
    // restarts a number fails here even when the text matches.
    EXPECT_EQ(rows->rows[i][0], I(static_cast<std::int64_t>(i)));
    if (i > 0) out += "\n";
    // Lines are joined by "\n" with no trailing newline, which is why each expected string in the
    // cases below ends without one.
    out += rows->rows[i][1].as_text() + ": " + rows->rows[i][2].as_text();
  }
  return out;
}

// Index on id, name and c only, so a and x are unindexed and the cases can contrast index plans
// with scans on the same table; a and b have no indexes and no rows.
ExecDb catalog() {
  ExecDb x;
  x.table("t", {"id", "name", "c", "a", "x"});
  x.table("a", {"id", "v"});
  x.table("b", {"aid", "w"});
  x.index("t", "id");
  x.index("t", "name");
  x.index("t", "c");
  x.insert("t", {I(1), T("n"), I(1), I(1), I(1)});
  x.insert("t", {I(2), T("m"), I(2), I(2), I(2)});
  return x;  // clock 2
}

// The snapshot line shows the transaction the query reads at: the catalog clock 2 unless BEFORE n
// names one.
TEST(Explain, PlanLinesOfEveryChoice) {
  ExecDb x = catalog();
  struct Case {
    const char* sql;
    const char* lines;
  };
  // Equality on indexed id is a lookup, but id > 5 and an OR fall back to a scan while name > 'm'
  // gets a range scan. ORDER BY indexed c scans the index with early stop limit plus offset: 10 +
  // 5 = 15, and with both at 9223372036854775807 the stop is 18446744073709551614 without
  // wrapping. Unindexed ORDER BY a with LIMIT becomes a top-N sort, but with DISTINCT a full sort.
  // An aliased table is only "table scan: t AS x", with no index step or count shortcut.
  const std::vector<Case> cases = {
      {"EXPLAIN SELECT * FROM t",
       "snapshot: transaction 2\ntable scan: t: scan row versions and check MVCC visibility\n"
       "project: select output columns"},
      {"EXPLAIN SELECT COUNT(*) FROM t",
       "snapshot: transaction 2\ncount envelopes: t: MVCC visibility only; row bodies are not decoded"},
      {"EXPLAIN SELECT COUNT(*) AS n FROM t BEFORE 3",
       "snapshot: transaction 3\ncount envelopes: t: MVCC visibility only; row bodies are not decoded"},
      {"EXPLAIN SELECT * FROM t WHERE id = 5",
       "snapshot: transaction 2\nindex lookup: t.id; recheck full predicate and MVCC visibility\n"
       "filter: evaluate WHERE with SQL NULL semantics\nproject: select output columns"},
      {"EXPLAIN SELECT * FROM t WHERE id > 5",
       "snapshot: transaction 2\ntable scan: t: scan row versions and check MVCC visibility\n"
       "filter: evaluate WHERE with SQL NULL semantics\nproject: select output columns"},
      {"EXPLAIN SELECT * FROM t WHERE name > 'm'",
       "snapshot: transaction 2\nindex range scan: t.name; recheck full predicate and MVCC visibility\n"
       "filter: evaluate WHERE with SQL NULL semantics\nproject: select output columns"},
      {"EXPLAIN SELECT * FROM t WHERE a = 1 AND name <= 'q' AND id = 3",
       "snapshot: transaction 2\nindex range scan: t.name; recheck full predicate and MVCC visibility\n"
       "filter: evaluate WHERE with SQL NULL semantics\nproject: select output columns"},
      {"EXPLAIN SELECT * FROM t WHERE id = 1 OR id = 2",
       "snapshot: transaction 2\ntable scan: t: scan row versions and check MVCC visibility\n"
       "filter: evaluate WHERE with SQL NULL semantics\nproject: select output columns"},
      {"EXPLAIN SELECT * FROM t ORDER BY c DESC LIMIT 10 OFFSET 5",
       "snapshot: transaction 2\nordered index scan: t.c DESC; early stop 15\nproject: select output columns\n"
       "offset: 5\nlimit: 10"},
      {"EXPLAIN SELECT * FROM t ORDER BY c",
       "snapshot: transaction 2\nordered index scan: t.c ASC; early stop none\nproject: select output columns"},
      {"EXPLAIN SELECT * FROM t ORDER BY c LIMIT 9223372036854775807 OFFSET 9223372036854775807",
       "snapshot: transaction 2\nordered index scan: t.c ASC; early stop 18446744073709551614\n"
       "project: select output columns\noffset: 9223372036854775807\nlimit: 9223372036854775807"},
      {"EXPLAIN SELECT * FROM t ORDER BY a DESC LIMIT 10 OFFSET 5",
       "snapshot: transaction 2\ntable scan: t: scan row versions and check MVCC visibility\ntop-N sort: a DESC\n"
       "project: select output columns\noffset: 5\nlimit: 10"},
      {"EXPLAIN SELECT DISTINCT * FROM t ORDER BY a DESC LIMIT 10 OFFSET 5",
       "snapshot: transaction 2\ntable scan: t: scan row versions and check MVCC visibility\nsort: a DESC\n"
       "project: select output columns\ndistinct: deduplicate output rows\noffset: 5\nlimit: 10"},
      {"EXPLAIN SELECT DISTINCT id FROM t ORDER BY c",
       "snapshot: transaction 2\ntable scan: t: scan row versions and check MVCC visibility\nsort: c ASC\n"
       "project: select output columns\ndistinct: deduplicate output rows"},
      {"EXPLAIN SELECT id FROM t ORDER BY a, c LIMIT 0",
       "snapshot: transaction 2\ntable scan: t: scan row versions and check MVCC visibility\n"
       "top-N sort: a ASC, c ASC\nproject: select output columns\nlimit: 0"},
      {"EXPLAIN SELECT a, COUNT(*) FROM t GROUP BY a HAVING COUNT(*) > 1 ORDER BY a DESC",
       "snapshot: transaction 2\ntable scan: t: scan row versions and check MVCC visibility\naggregate: group by a\n"
       "project: select group output columns\nhaving: filter groups\nsort: a DESC"},
      {"EXPLAIN SELECT a, c, COUNT(*) FROM t WHERE id = 1 GROUP BY a, c",
       "snapshot: transaction 2\nindex lookup: t.id; recheck full predicate and MVCC visibility\n"
       "filter: evaluate WHERE with SQL NULL semantics\naggregate: group by a, c\n"
       "project: select group output columns"},
      {"EXPLAIN SELECT SUM(x) FROM t",
       "snapshot: transaction 2\ntable scan: t: scan row versions and check MVCC visibility\n"
       "aggregate: whole input\nproject: select group output columns"},
      {"EXPLAIN SELECT DISTINCT COUNT(*) FROM t LIMIT 3",
       "snapshot: transaction 2\ntable scan: t: scan row versions and check MVCC visibility\n"
       "aggregate: whole input\nproject: select group output columns\ndistinct: deduplicate output rows\nlimit: 3"},
      {"EXPLAIN SELECT * FROM a JOIN b ON a.id = b.aid",
       "snapshot: transaction 2\ntable scan: a AS a\ntable scan: b AS b\n"
       "inner equality join: a.id = b.aid; build ordered map of right input\nproject: select output columns"},
      {"EXPLAIN SELECT * FROM a p LEFT JOIN b q ON q.aid = id WHERE w = 1 BEFORE 1",
       "snapshot: transaction 1\ntable scan: a AS p\ntable scan: b AS q\n"
       "left equality join: q.aid = id; build ordered map of right input\n"
       "filter: evaluate WHERE with SQL NULL semantics\nproject: select output columns"},
      {"EXPLAIN SELECT * FROM t x WHERE id = 5",
       "snapshot: transaction 2\ntable scan: t AS x\nfilter: evaluate WHERE with SQL NULL semantics\n"
       "project: select output columns"},
      {"EXPLAIN SELECT COUNT(*) FROM t x",
       "snapshot: transaction 2\ntable scan: t AS x\naggregate: whole input\nproject: select group output columns"},
  };
  // Each plan is compared whole, and the SQL is streamed so a failure names its case.
  for (const Case& c : cases) EXPECT_EQ(plan(x, c.sql), c.lines) << c.sql;
}

TEST(Explain, ChecksLikeTheSelectItDescribes) {
  ExecDb x = catalog();
  // Table e has no rows, so every check below must fire from the schema alone, before any row is
  // read.
  x.table("e", {"q"});
  struct Case {
    const char* sql;
    const char* err;
    bool select_agrees = true;  // false: SELECT checks scalar items per row, so not on an empty table
  };
  const std::vector<Case> cases = {
      {"EXPLAIN SELECT * FROM missing", "table not found: missing"},
      {"EXPLAIN SELECT * FROM a JOIN missing ON a.id = missing.k", "table not found: missing"},
      {"EXPLAIN SELECT LOWER(nosuch) FROM e", "schema error: no column `nosuch`", false},
      {"EXPLAIN SELECT CASE WHEN zz = 1 THEN q END FROM e", "schema error: no column `zz`", false},
      {"EXPLAIN SELECT CASE WHEN q = 1 THEN q ELSE yy END FROM e", "schema error: no column `yy`", false},
      {"EXPLAIN SELECT SUM(zz) FROM e", "schema error: no column `zz`"},
      {"EXPLAIN SELECT nosuch FROM e WHERE alsonot = 1", "schema error: no column `nosuch`", false},
      {"EXPLAIN SELECT q FROM e WHERE zz = 1", "schema error: no column `zz`"},
      {"EXPLAIN SELECT q FROM e ORDER BY zz", "schema error: no column `zz`"},
      {"EXPLAIN SELECT q FROM e GROUP BY zz", "schema error: no column `zz`"},
      {"EXPLAIN SELECT * FROM e GROUP BY q", "query parse error: SELECT * cannot be combined with GROUP BY or aggregates"},
      {"EXPLAIN SELECT q, COUNT(*) FROM e", "schema error: column `q` must appear in GROUP BY or inside an aggregate"},
      {"EXPLAIN SELECT * FROM a JOIN b ON a.zz = b.aid",
       "schema error: JOIN ON must compare one column from the joined relation with one earlier column; could not "
       "resolve `a.zz = b.aid`"},
      {"EXPLAIN SELECT * FROM a JOIN b ON a.id = b.aid WHERE zz = 1", "schema error: no column `zz`"},
      {"EXPLAIN SELECT * FROM t x WHERE t.id = 1", "schema error: no column `t.id`"},
  };
  // EXPLAIN must refuse each statement with exactly the error text the matching SELECT gives.
  for (const Case& c : cases) EXPECT_EQ(plan(x, c.sql), std::string("ERR ") + c.err) << c.sql;
  // The same statements fail the same way when run.
  for (const Case& c : cases) {
    // These cases name a bad column only in a scalar select item, which SELECT checks per row; on
    // empty e it reads none and succeeds, so only EXPLAIN reports them.
    if (!c.select_agrees) continue;
    // Drops the first 8 characters, "EXPLAIN " with its space, leaving the plain SELECT.
    const std::string select = std::string(c.sql).substr(8);
    EXPECT_EQ(x.rows(select), std::string("ERR ") + c.err) << select;
  }
}

TEST(Explain, OnlySelectsAreExplained) {
  ExecDb x = catalog();
  // The INSERT is built directly rather than parsed, so the refusal comes from explain_statement
  // itself, not from the parser.
  const query::Statement insert = query::Statement::Insert{"t", {I(1)}};
  EXPECT_EQ(explain_statement(x.db, insert).error().display(), "query parse error: EXPLAIN requires a SELECT statement");
}

TEST(Explain, HelpersAppendLimitsAndNumberLines) {
  std::vector<explain::PlanLine> lines;
  // No limit and a zero offset append nothing: an offset of 0 is treated as absent.
  explain::append_limit(lines, std::nullopt, 0);
  EXPECT_TRUE(lines.empty());
  // A limit of 0 is still appended, unlike a zero offset, because it changes the result; the next
  // call appends only the offset of 7.
  explain::append_limit(lines, 0, 0);
  explain::append_limit(lines, std::nullopt, 7);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], (explain::PlanLine{"limit", "0"}));
  EXPECT_EQ(lines[1], (explain::PlanLine{"offset", "7"}));
  // plan_result numbers lines from 0, so the offset line appended second becomes step 1 with its
  // two parts as text cells.
  const QueryResult r = explain::plan_result(lines);
  EXPECT_EQ(r.if_rows()->rows[1], (Row{I(1), T("offset"), T("7")}));
}

}  // namespace
}  // namespace qo::db
