// The SELECT plan: which plan each statement shape gets, and the evidence
// that the executor runs the plan EXPLAIN prints (a damaged record outside
// every index is met exactly by the statements whose EXPLAIN shows a table
// scan), and that it runs the plan it is handed rather than choosing again.
#include "db/exec/plan.h"

#include <gtest/gtest.h>

#include "db/exec/exec_fixture.h"
#include "db/exec/select.h"

namespace qo::db {
namespace {

using exec_testing::ExecDb;
using exec_testing::I;
using exec_testing::T;

// t(id, grp, name) with indexes on id and name; versions 1..4.
ExecDb indexed() {
  ExecDb x;
  x.table("t", {"id", "grp", "name"});
  x.index("t", "id");
  x.index("t", "name");
  x.insert("t", {I(3), I(2), T("c")});
  x.insert("t", {I(1), I(1), T("a")});
  x.insert("t", {I(2), I(1), T("b")});
  x.insert("t", {I(4), I(2), T("d")});
  return x;
}

std::string access_text(const std::optional<IndexAccess>& a) {
  if (!a) return "walk";
  return std::string(a->kind == IndexAccess::Kind::Lookup ? "lookup " : "range ") + a->column();
}

std::string keys_text(const std::vector<SortKey>& keys) {
  std::string out;
  for (const SortKey& k : keys) out += " " + std::to_string(k.pos) + (k.desc ? "d" : "a");
  return out;
}

// The plan as one line: kind and its choices, then the shaping.
std::string describe(const SelectPlan& plan) {
  using P = SelectPlan;
  std::string out = std::visit(
      query::Overloaded{
          [](const P::CountEnvelopes& p) { return "count envelopes as " + p.label; },
          [](const P::Grouped& p) {
            return "grouped " + access_text(p.access) + (p.fold ? " fold" : " collect");
          },
          [](const P::OrderedIndexWalk& p) {
            return "ordered index walk stop " + (p.stop ? std::to_string(*p.stop) : std::string("none")) + " skip " +
                   std::to_string(p.skip);
          },
          [](const P::TopK& p) { return "top " + std::to_string(p.k) + " " + access_text(p.access) + keys_text(p.keys); },
          [](const P::FilteredScan& p) { return "filtered scan " + access_text(p.access); },
          [](const P::Join&) { return std::string("join"); },
      },
      plan.node);
  out += " @" + std::to_string(plan.snapshot);
  if (plan.grouped) out += " grouped";
  if (plan.sort == SortForm::Full) out += " sort";
  if (plan.sort == SortForm::TopN) out += " top-n";
  return out;
}

std::string plan_of(const Database& db, const std::string& sql) {
  auto st = query::parse(sql);
  if (!st.ok()) return "PARSE " + st.error().display();
  auto plan = plan_select(db, *st);
  if (!plan.ok()) return "ERR " + plan.error().display();
  return describe(*plan);
}

struct Shape {
  const char* sql;
  const char* plan;
};

const std::vector<Shape>& shapes() {
  static const std::vector<Shape> kShapes = {
      {"SELECT COUNT(*) FROM t", "count envelopes as count @4 grouped"},
      {"SELECT COUNT(*) AS n FROM t BEFORE 2", "count envelopes as n @2 grouped"},
      {"SELECT COUNT(*) FROM t WHERE id = 1", "grouped lookup id fold @4 grouped"},
      {"SELECT COUNT(*) FROM t LIMIT 5", "grouped walk fold @4 grouped"},
      {"SELECT DISTINCT COUNT(*) FROM t", "grouped walk fold @4 grouped"},
      {"SELECT grp, SUM(id), AVG(id) FROM t WHERE name >= 'b' GROUP BY grp ORDER BY grp DESC",
       "grouped range name fold @4 grouped sort"},
      {"SELECT grp, COUNT(*) FROM t GROUP BY grp HAVING COUNT(*) > 1", "grouped walk collect @4 grouped"},
      {"SELECT * FROM t GROUP BY grp", "grouped walk collect @4 grouped"},
      {"SELECT grp, SUM(nosuch) FROM t GROUP BY grp", "grouped walk collect @4 grouped"},
      {"SELECT id FROM t ORDER BY id DESC LIMIT 2 OFFSET 1", "ordered index walk stop 3 skip 1 @4 top-n"},
      {"SELECT UPPER(name) FROM t ORDER BY id LIMIT 2 OFFSET 1", "ordered index walk stop 3 skip 0 @4 top-n"},
      {"SELECT id FROM t BEFORE 3 ORDER BY name", "ordered index walk stop none skip 0 @3 sort"},
      {"SELECT id FROM t ORDER BY id LIMIT 9223372036854775807 OFFSET 9223372036854775807",
       "ordered index walk stop 18446744073709551614 skip 9223372036854775807 @4 top-n"},
      {"SELECT id FROM t ORDER BY grp LIMIT 2", "top 2 walk 1a @4 top-n"},
      {"SELECT id FROM t WHERE name > 'a' ORDER BY grp DESC, id LIMIT 2 OFFSET 3", "top 5 range name 1d 0a @4 top-n"},
      {"SELECT * FROM t LIMIT 3", "top 3 walk @4"},
      {"SELECT id FROM t WHERE id = 2 ORDER BY id LIMIT 1", "top 1 lookup id 0a @4 top-n"},
      {"SELECT UPPER(name) FROM t LIMIT 3", "filtered scan walk @4"},
      {"SELECT id FROM t ORDER BY grp LIMIT 65537", "filtered scan walk @4 top-n"},
      {"SELECT id FROM t ORDER BY grp LIMIT 65536", "top 65536 walk 1a @4 top-n"},
      {"SELECT id FROM t ORDER BY nosuch LIMIT 2", "filtered scan walk @4 top-n"},
      {"SELECT DISTINCT id FROM t ORDER BY id LIMIT 2", "filtered scan walk @4 sort"},
      {"SELECT id FROM t WHERE id = 2 ORDER BY id", "filtered scan lookup id @4 sort"},
      {"SELECT * FROM t WHERE id > 1 AND name = 'b'", "filtered scan lookup name @4"},
      {"SELECT * FROM t WHERE id > 1 OR name = 'b'", "filtered scan walk @4"},
      {"SELECT * FROM t WHERE grp = 1", "filtered scan walk @4"},
      {"SELECT * FROM t WHERE id > 1", "filtered scan walk @4"},
      {"SELECT grp, MAX(id) FROM t WHERE id < 2.5 GROUP BY grp", "grouped walk fold @4 grouped"},
      {"SELECT * FROM t x WHERE id = 1", "join @4"},
      {"SELECT x.grp, COUNT(*) FROM t x JOIN t y ON x.id = y.id GROUP BY x.grp BEFORE 1", "join @1 grouped"},
      {"SELECT * FROM missing", "ERR table not found: missing"},
      {"SELECT * FROM missing x", "join @4"},
  };
  return kShapes;
}

TEST(SelectPlan, EachShapeGetsItsPlan) {
  ExecDb x = indexed();
  for (const Shape& s : shapes()) EXPECT_EQ(plan_of(x.db, s.sql), s.plan) << s.sql;
}

// A visible record outside every index whose row does not have the table's
// shape: reading it fails the statement. Only a walk of the chain meets it,
// so the statements that fail are exactly those whose EXPLAIN shows a table
// scan as their row source.
TEST(SelectPlan, ExplainShowsTheRowSourceTheSelectReads) {
  ExecDb x = indexed();
  x.insert_raw("t", x.record_of(5, 0, {I(9)}));
  const std::string damaged = "ERR data corruption: record field count does not match table columns";
  std::size_t walks = 0;
  std::size_t not_walks = 0;
  for (const Shape& s : shapes()) {
    auto explained = x.run(std::string("EXPLAIN ") + s.sql);
    if (!explained.ok()) continue;  // a statement EXPLAIN refuses has no plan to compare
    const std::string source = explained->if_rows()->rows.at(1).at(1).as_text();
    const std::string got = x.rows(s.sql);
    if (source == "table scan") {
      ++walks;
      EXPECT_EQ(got, damaged) << s.sql;
    } else {
      ++not_walks;
      EXPECT_NE(got.substr(0, 4), "ERR ") << s.sql << ": " << source;
    }
  }
  EXPECT_GT(walks, 5u);
  EXPECT_GT(not_walks, 5u);
}

// Each WHERE form reads through the access its EXPLAIN shows: with a
// damaged record outside every index, the statement fails exactly when
// EXPLAIN shows a table scan; otherwise the index gives the rows that a walk
// of the intact table keeps.
TEST(SelectPlan, EachWhereReadsTheAccessExplainShows) {
  ExecDb intact = indexed();
  ExecDb damaged = indexed();
  damaged.insert_raw("t", damaged.record_of(5, 0, {I(9)}));
  std::size_t served = 0;
  for (const char* where : {"id = 1", "id = 1.5", "id = 2.0", "id > 1", "id <= 2.0", "name > 'b'", "name < 'c'",
                            "name <= 'c'", "name >= 'c'", "name <> 'b'", "name LIKE 'b%'", "name NOT LIKE 'b'",
                            "grp = 1", "id IN (1, 2)", "id BETWEEN 1 AND 2", "id IS NULL", "id = 1 OR id = 2",
                            "grp = 1 AND id > 2 AND name = 'b'", "(grp = 1 AND name < 'z') AND id = 2",
                            "grp = 1 AND (id = 2 OR name = 'b')", "name = NULL", "id > 'text'"}) {
    const std::string sql = std::string("SELECT * FROM t WHERE ") + where + " ORDER BY id";
    auto explained = damaged.run("EXPLAIN " + sql);
    ASSERT_TRUE(explained.ok()) << sql;
    const std::string source = explained->if_rows()->rows.at(1).at(1).as_text();
    const std::string got = damaged.rows(sql);
    if (source == "table scan") {
      EXPECT_EQ(got, "ERR data corruption: record field count does not match table columns") << sql;
      continue;
    }
    ++served;
    auto st = query::parse(sql);
    ASSERT_TRUE(st.ok()) << sql;
    const auto& sel = std::get<query::Statement::SelectSimple>(st->node);
    SelectPlan walk = plan_select(intact.db, sel).value();
    walk.node = SelectPlan::FilteredScan{};
    auto walked = run_select_plan(intact.db, sel, walk);
    ASSERT_TRUE(walked.ok()) << sql;
    EXPECT_EQ(got, exec_testing::render_rows(walked->if_rows()->rows)) << sql << ": " << source;
  }
  EXPECT_GT(served, 8u);
}

// Handed a plan other than its own choice, the executor runs that plan: a
// filtered scan of an ORDER BY on an indexed column walks the chain and meets
// the damaged record that the ordered index walk never reads.
TEST(SelectPlan, TheExecutorRunsThePlanItIsHanded) {
  ExecDb x = indexed();
  x.insert_raw("t", x.record_of(5, 0, {I(9)}));
  auto st = query::parse("SELECT id FROM t ORDER BY id DESC LIMIT 2");
  ASSERT_TRUE(st.ok());
  const auto& sel = std::get<query::Statement::SelectSimple>(st->node);
  SelectPlan own = plan_select(x.db, sel).value();
  ASSERT_EQ(own.kind(), SelectPlan::Kind::OrderedIndexWalk);
  SelectPlan scan = own;
  scan.node = SelectPlan::FilteredScan{};
  auto ran = run_select_plan(x.db, sel, own);
  ASSERT_TRUE(ran.ok()) << ran.error().display();
  EXPECT_EQ(exec_testing::render_rows(ran->if_rows()->rows), "4;3");
  auto walked = run_select_plan(x.db, sel, scan);
  ASSERT_FALSE(walked.ok());
  EXPECT_EQ(walked.error().display(), "data corruption: record field count does not match table columns");
  // The snapshot too is the plan's.
  auto count = query::parse("SELECT COUNT(*) FROM t");
  const auto& csel = std::get<query::Statement::SelectSimple>(count->node);
  SelectPlan at2 = plan_select(x.db, csel).value();
  at2.snapshot = 2;
  EXPECT_EQ(exec_testing::render_rows(run_select_plan(x.db, csel, at2)->if_rows()->rows), "2");
}

TEST(SelectPlan, QualifiedNamesAndTableLookup) {
  const std::vector<std::string> cols = {"id", "v"};
  EXPECT_EQ(qualified(cols, query::TableRef{"orders", std::string("o")}), (std::vector<std::string>{"o.id", "o.v"}));
  EXPECT_EQ(qualified(cols, query::TableRef{"orders", std::nullopt}),
            (std::vector<std::string>{"orders.id", "orders.v"}));
  ExecDb x = indexed();
  EXPECT_EQ(find_table(x.db, "t").value(), &x.db.tables.at("t"));
  EXPECT_EQ(find_table(x.db, "T").error().display(), "table not found: T");
}

}  // namespace
}  // namespace qo::db
