// SELECT shaping driven by parsed statements: the parser's trees (labels,
// bare names in HAVING, aliases) meet the evaluation functions as the
// planner combines them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/eval/grouping.h"
#include "db/eval/predicate_eval.h"
#include "db/eval/projection.h"
#include "engine/query/parser.h"
#include "eval_fixtures.h"

namespace qo::db {
namespace {

using namespace qo::db::testing;  // NOLINT

// Input column names; WHERE, GROUP BY and ORDER BY in the cases resolve against these.
const std::vector<std::string> kCols{"a", "b", "name"};
// Five rows where a = 1 and a = 2 each occur twice, with one N() in b and one in name, so
// grouping, DISTINCT and null handling all get cases.
std::vector<Row> table() {
  return {{I(1), I(10), T("  Ann ")}, {I(2), N(), T("bob")}, {I(1), I(30), T("stra\xc3\x9f" "e")},
          {I(3), I(5), N()}, {I(2), I(7), T("bob")}};
}

// Parses `sql` and shapes the table's rows the way the SELECT planner does.
Result<QueryResult> run(const std::string& sql) {
  // QO_ASSIGN returns a parse error from run directly; any statement other than a simple SELECT
  // becomes a query error.
  QO_ASSIGN(query::Statement st, query::parse(sql));
  const auto* sel = st.get_if<query::Statement::SelectSimple>();
  if (sel == nullptr) return QoError::query("not a simple SELECT");
  std::vector<Row> rows;
  for (Row& r : table()) {
    // A row is kept only when the WHERE result is true; any other Truth drops it.
    if (sel->where_clause) {
      QO_ASSIGN(Truth t, check_result(*sel->where_clause, kCols, r));
      if (t != true) continue;
    }
    rows.push_back(std::move(r));
  }
  // The grouped path is taken for GROUP BY, HAVING or any aggregate item, mirroring the planner;
  // otherwise project_select does the shaping.
  bool grouped = !sel->group_by.empty() || sel->having.has_value();
  if (const auto* items = sel->projection.get_if<query::Projection::Items>()) {
    for (const auto& it : items->items) grouped = grouped || it.expr.is<query::SelectExpr::Aggregate>();
  }
  if (!grouped) {
    return project_select(kCols, std::move(rows), sel->projection, sel->order_by, sel->distinct, sel->limit,
                          sel->offset);
  }
  // projection_to_items turns the projection into items for the grouped path; for SELECT * it
  // fails, as one case below expects.
  QO_ASSIGN(auto items, projection_to_items(sel->projection));
  return project_grouped(kCols, std::move(rows), items, sel->group_by, sel->having, sel->order_by, sel->distinct,
                         sel->limit, sel->offset);
}

// Flattens a result into one string: every column name followed by |, then each row as [cells] via
// Value::debug, or the error text on failure.
std::string render(const Result<QueryResult>& r) {
  if (!r.ok()) return r.error().display();
  const auto* rows = r.value().if_rows();
  std::string out;
  for (const auto& c : rows->columns) out += c + "|";
  for (const Row& row : rows->rows) {
    out += " [";
    for (std::size_t i = 0; i < row.size(); ++i) out += (i ? "," : "") + row[i].debug();
    out += "]";
  }
  return out;
}

TEST(SelectShaping, ParsedStatements) {
  struct Case {
    const char* sql;
    const char* want;
  };
  // For example, HAVING count > 1 keeps the groups a = 1 and a = 2, each with two rows; sum(b) for
  // a = 1 is 10 + 30 = 40, and a = 2 skips its N() b, leaving 7. DISTINCT a, a ordered by b visits
  // b = N(), 5, 7, so LIMIT 2 keeps a = 2 and a = 3.
  const std::vector<Case> cases{
      {"SELECT a, COUNT(*) FROM t GROUP BY a HAVING count > 1", "a|count| [Int(1),Int(2)] [Int(2),Int(2)]"},
      {"SELECT a, COUNT(*) AS n FROM t GROUP BY a HAVING n > 1 ORDER BY n DESC, a DESC",
       "a|n| [Int(2),Int(2)] [Int(1),Int(2)]"},
      {"SELECT a FROM t GROUP BY a HAVING COUNT(*) > 1", "a| [Int(1)] [Int(2)]"},
      {"SELECT COUNT(*) FROM t GROUP BY a HAVING a > 1", "schema error: no column `a`"},
      {"SELECT a, SUM(b), AVG(b), MIN(name), MAX(b) FROM t GROUP BY a",
       "a|sum(b)|avg(b)|min(name)|max(b)| [Int(1),Int(40),Decimal(20000000),Text(\"  Ann \"),Int(30)]"
       " [Int(2),Int(7),Decimal(7000000),Text(\"bob\"),Int(7)] [Int(3),Int(5),Decimal(5000000),Null,Int(5)]"},
      {"SELECT COUNT(*), COUNT(b) FROM t WHERE a = 2", "count|count(b)| [Int(2),Int(1)]"},
      {"SELECT SUM(name) FROM t", "schema error: SUM requires numeric values, found Text(\"  Ann \")"},
      {"SELECT a, COUNT(*) FROM t", "schema error: column `a` must appear in GROUP BY or inside an aggregate"},
      {"SELECT * FROM t GROUP BY a", "query parse error: SELECT * cannot be combined with GROUP BY or aggregates"},
      {"SELECT LOWER(name), COUNT(*) FROM t GROUP BY name",
       "query parse error: scalar expressions cannot yet be mixed with GROUP BY or aggregates"},
      {"SELECT UPPER(TRIM(name)), LENGTH(name), COALESCE(b, 0) FROM t WHERE a = 1",
       "upper(trim(name))|length(name)|coalesce(b,0)| [Text(\"ANN\"),Int(6),Int(10)]"
       " [Text(\"STRASSE\"),Int(6),Int(30)]"},
      {"SELECT CASE WHEN b > 9 THEN 'big' WHEN b > 5 THEN 'mid' END, 'abc', 1.5 FROM t ORDER BY a, b",
       "case|abc|1.500000| [Text(\"big\"),Text(\"abc\"),Decimal(1500000)]"
       " [Text(\"big\"),Text(\"abc\"),Decimal(1500000)] [Null,Text(\"abc\"),Decimal(1500000)]"
       " [Text(\"mid\"),Text(\"abc\"),Decimal(1500000)] [Null,Text(\"abc\"),Decimal(1500000)]"},
      {"SELECT DISTINCT name FROM t WHERE name IS NOT NULL ORDER BY b DESC",
       "name| [Text(\"stra\xc3\x9f" "e\")] [Text(\"  Ann \")] [Text(\"bob\")]"},
      {"SELECT DISTINCT UPPER(name) AS u FROM t ORDER BY a DESC", "u| [Null] [Text(\"BOB\")] [Text(\"  ANN \")] [Text(\"STRASSE\")]"},
      {"SELECT DISTINCT * FROM t WHERE a = 2 OR a = 2", "a|b|name| [Int(2),Null,Text(\"bob\")] [Int(2),Int(7),Text(\"bob\")]"},
      {"SELECT DISTINCT a, a FROM t ORDER BY b LIMIT 2", "a|a| [Int(2),Int(2)] [Int(3),Int(3)]"},
      {"SELECT a AS x FROM t ORDER BY x", "schema error: no column `x`"},
      {"SELECT b FROM t ORDER BY b LIMIT 2 OFFSET 1", "b| [Int(5)] [Int(7)]"},
      {"SELECT a FROM t WHERE name LIKE '%b' OR b BETWEEN 6 AND 20", "a| [Int(1)] [Int(2)] [Int(2)]"},
      {"SELECT ABS(name) FROM t LIMIT 1", "schema error: ABS expects a numeric value, found text"},
  };
  // Each failure message carries the SQL text of its case.
  for (const Case& c : cases) EXPECT_EQ(render(run(c.sql)), c.want) << c.sql;
}

}  // namespace
}  // namespace qo::db
