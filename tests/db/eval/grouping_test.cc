/*
 * Checks grouping and aggregation at three levels: single aggregates over one column through
 * compute_one_aggregate, whole grouped SELECTs through project_grouped with HAVING, ORDER BY,
 * DISTINCT, OFFSET and LIMIT, and the streaming GroupFold and StreamingGroups path against the
 * collecting one. Grouped keeps every argument of project_grouped, so a test edits one field and
 * runs again, each ok() or err() redoing the whole projection. The expected values pin decimal
 * rounding, the overflow and type messages, group key order (NULL first, a decimal key 1.000000
 * after integer key 2) and which error wins when several could arise.
 */
#include "db/eval/grouping.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/query/parser.h"
#include "eval_fixtures.h"

namespace qo::db {
namespace {

using namespace qo::db::testing;  // NOLINT
using query::AggFunc;
using query::HavingPred;
using query::HavingTerm;
using query::OrderBy;
using query::Projection;
using query::SelectItem;

// Built with the seven fields most tests set; limit stays unset and offset 0 until a test assigns
// them, and every field is public so a test can change one and run again.
struct Grouped {
  Grouped(std::vector<std::string> c, std::vector<Row> r, std::vector<SelectItem> i, std::vector<std::string> g,
          std::optional<HavingPred> h, std::vector<OrderBy> o, bool d = false)
      : cols(std::move(c)), rows(std::move(r)), items(std::move(i)), group_by(std::move(g)), having(std::move(h)),
        order_by(std::move(o)), distinct(d) {}
  std::vector<std::string> cols;
  std::vector<Row> rows;
  std::vector<SelectItem> items;
  std::vector<std::string> group_by;
  std::optional<HavingPred> having;
  std::vector<OrderBy> order_by;
  bool distinct = false;
  std::optional<std::uint64_t> limit;
  std::uint64_t offset = 0;

  Result<QueryResult> run() const {
    return project_grouped(cols, rows, items, group_by, having, order_by, distinct, limit, offset);
  }
  // On failure this records a non-fatal test failure and returns empty Rows, so the caller's own
  // comparison also fails and the test goes on to its later checks.
  QueryResult::Rows ok() const {
    auto r = run();
    EXPECT_TRUE(r.ok()) << r.error().display();
    return r.ok() ? *r.value().if_rows() : QueryResult::Rows{};
  }
  // Returns "(no error)" on success so that an EXPECT_EQ against an expected message prints the
  // mismatch instead of reading an error that is not there.
  std::string err() const {
    auto r = run();
    return r.ok() ? "(no error)" : r.error().display();
  }
};

// Runs one aggregate over a one-column table named "x"; an error is reported and turned into Text
// "(error)", which no expected value in these tests equals.
Value aggregate_of(AggFunc f, std::vector<Value> column) {
  const std::vector<std::string> cols{"x"};
  auto rows = rows_of(std::move(column));
  auto r = compute_one_aggregate(agg(f, "x"), cols, rows);
  EXPECT_TRUE(r.ok()) << r.error().display();
  return r.ok() ? r.value() : Value::text("(error)");
}

std::string aggregate_error(AggFunc f, std::vector<Value> column) {
  const std::vector<std::string> cols{"x"};
  auto rows = rows_of(std::move(column));
  auto r = compute_one_aggregate(agg(f, "x"), cols, rows);
  return r.ok() ? "(no error)" : r.error().display();
}

// A label term names an output label (a column or alias of the SELECT list), while an Aggregate
// passed as the term is recomputed per group; the Having tests use both.
HavingPred having(HavingTerm term, CompareOp op, Value v) { return HavingPred::Compare{std::move(term), op, std::move(v)}; }
HavingTerm label(const char* name) { return HavingTerm::Column{name}; }

TEST(Aggregates, SumAndAvg) {
  const Value max = I(INT64_MAX);
  EXPECT_EQ(aggregate_of(AggFunc::Sum, {I(1), I(2)}), I(3));
  // Mixing an integer with a decimal gives a decimal: 1 + 1.500000 is 2.500000, stored as 2500000
  // millionths.
  EXPECT_EQ(aggregate_of(AggFunc::Sum, {I(1), D(1500000)}), D(2500000));
  EXPECT_EQ(aggregate_of(AggFunc::Sum, {N(), N()}), N());
  EXPECT_EQ(aggregate_of(AggFunc::Sum, {I(INT64_MAX), I(1), I(-2)}), I(INT64_MAX - 1));  // exact on the way
  // One decimal in the column makes the whole sum decimal, so the i64 bound no longer applies:
  // INT64_MAX + 1 + 0 is 9223372036854775808.000000, that is (INT64_MAX + 1) times 1000000
  // millionths.
  EXPECT_EQ(aggregate_of(AggFunc::Sum, {I(INT64_MAX), I(1), D(0)}),
            D((static_cast<i128>(INT64_MAX) + 1) * 1000000));
  EXPECT_EQ(aggregate_of(AggFunc::Avg, {I(1), I(2)}), D(1500000));
  // Averages keep six decimals and round to nearest: 4/3 gives 1.333333 and 5/3 gives 1.666667.
  EXPECT_EQ(aggregate_of(AggFunc::Avg, {I(1), I(1), I(2)}), D(1333333));
  EXPECT_EQ(aggregate_of(AggFunc::Avg, {I(2), I(2), I(1)}), D(1666667));
  // Halves round away from zero on both signs: 3 millionths over 2 is 1.5 millionths, giving 2,
  // and -1.5 gives -2.
  EXPECT_EQ(aggregate_of(AggFunc::Avg, {D(1), D(2)}), D(2));
  EXPECT_EQ(aggregate_of(AggFunc::Avg, {D(-1), D(-2)}), D(-2));
  EXPECT_EQ(aggregate_of(AggFunc::Avg, {D(-1), D(-1), D(1)}), D(0));  // -1/3: rounds to 0
  // NULLs are left out of both the sum and the count, so the average of 5 and NULL is 5, not 2.5.
  EXPECT_EQ(aggregate_of(AggFunc::Avg, {I(5), N()}), D(5000000));
  EXPECT_EQ(aggregate_of(AggFunc::Avg, {D(kI128Min)}), D(kI128Min));
  EXPECT_EQ(aggregate_of(AggFunc::Avg, {N()}), N());
}

TEST(Aggregates, SumAndAvgErrors) {
  // An all-integer sum that ends outside i64 fails, unlike the mixed case above, where a decimal
  // widened it.
  EXPECT_EQ(aggregate_error(AggFunc::Sum, {I(INT64_MAX), I(1)}), "schema error: SUM overflowed i64");
  EXPECT_EQ(aggregate_error(AggFunc::Sum, {I(INT64_MIN), I(-1)}), "schema error: SUM overflowed i64");
  EXPECT_EQ(aggregate_error(AggFunc::Sum, {T("x")}), "schema error: SUM requires numeric values, found Text(\"x\")");
  EXPECT_EQ(aggregate_error(AggFunc::Avg, {I(1), B({1, 2})}),
            "schema error: AVG requires numeric values, found Blob([1, 2])");
  // Decimal overflow has its own message, and AVG reports it under its own name because it sums
  // first.
  EXPECT_EQ(aggregate_error(AggFunc::Sum, {D(kI128Max), D(1)}), "schema error: SUM overflowed");
  EXPECT_EQ(aggregate_error(AggFunc::Avg, {D(kI128Min), D(-1)}), "schema error: AVG overflowed");
  // The integer 1 is scaled to 1000000 millionths, which takes kI128Max - 10 past the i128 range
  // in the mixed addition; that path gives one generic message for SUM and AVG alike.
  EXPECT_EQ(aggregate_error(AggFunc::Sum, {D(kI128Max - 10), I(1)}), "schema error: numeric aggregate overflowed");
  EXPECT_EQ(aggregate_error(AggFunc::Avg, {D(kI128Max - 10), I(1)}), "schema error: numeric aggregate overflowed");
  // The first bad value stops the walk: an overflow before a text is reported.
  EXPECT_EQ(aggregate_error(AggFunc::Sum, {D(kI128Max), D(1), T("x")}), "schema error: SUM overflowed");
}

TEST(Aggregates, CountMinMax) {
  // COUNT of a column skips NULLs only; the text value is counted.
  EXPECT_EQ(aggregate_of(AggFunc::Count, {I(1), N(), T("a")}), I(2));
  // Integer 1 and decimal 1.000000 compare equal, so MIN and MAX keep whichever came first; the
  // next line flips the order to show it.
  EXPECT_EQ(aggregate_of(AggFunc::Min, {I(1), D(1000000)}), I(1));
  EXPECT_EQ(aggregate_of(AggFunc::Min, {D(1000000), I(1)}), D(1000000));
  EXPECT_EQ(aggregate_of(AggFunc::Max, {I(1), D(1000000)}), I(1));
  // Values of different kinds still compare, with numbers below text and text below blob; NULLs
  // are skipped, so the blob is the maximum two lines down.
  EXPECT_EQ(aggregate_of(AggFunc::Min, {I(5), T("a")}), I(5));
  EXPECT_EQ(aggregate_of(AggFunc::Max, {I(5), T("a")}), T("a"));
  EXPECT_EQ(aggregate_of(AggFunc::Max, {N(), T("a"), B({0})}), B({0}));
  // Integers and decimals compare by value: 2.5 is below 3.
  EXPECT_EQ(aggregate_of(AggFunc::Min, {N(), I(3), D(2500000)}), D(2500000));
  EXPECT_EQ(aggregate_of(AggFunc::Max, {N()}), N());
  const std::vector<std::string> cols{"x"};
  auto rows = rows_of({N(), N(), I(1)});
  // With no column, COUNT counts every row, NULLs included.
  EXPECT_EQ(compute_one_aggregate(agg(AggFunc::Count), cols, rows).value(), I(3));
  EXPECT_EQ(compute_one_aggregate(agg(AggFunc::Min, "y"), cols, rows).error().display(), "schema error: no column `y`");
}

TEST(Grouping, EmptyInputs) {
  // Without GROUP BY an empty input still yields one row: COUNT is 0 and the other aggregates
  // NULL, each labelled by its function with the column in parentheses when there is one.
  Grouped q{{"x"}, {}, {agg_item(AggFunc::Count)}, {}, {}, {}};
  auto count = q.ok();
  EXPECT_EQ(count.columns, std::vector<std::string>{"count"});
  EXPECT_EQ(count.rows, std::vector<Row>{{I(0)}});
  q.items = {agg_item(AggFunc::Sum, "x"), agg_item(AggFunc::Min, "x"), agg_item(AggFunc::Max, "x"),
             agg_item(AggFunc::Avg, "x")};
  auto four = q.ok();
  EXPECT_EQ(four.columns, (std::vector<std::string>{"sum(x)", "min(x)", "max(x)", "avg(x)"}));
  EXPECT_EQ(four.rows, (std::vector<Row>{{N(), N(), N(), N()}}));
  // With GROUP BY an empty input has no groups, so no rows at all.
  q.group_by = {"x"};
  EXPECT_TRUE(q.ok().rows.empty());
}

TEST(Grouping, GroupsInStructuralKeyOrder) {
  // The two NULL keys form one group (count 2, sum 1 + 5 = 6), and decimal key 1.000000 is a group
  // apart from integer 1, placed after integer 2.
  Grouped q{{"a", "v"}, {{N(), I(1)}, {I(2), I(2)}, {I(1), I(3)}, {D(1000000), I(4)}, {N(), I(5)}},
            {col_item("a"), agg_item(AggFunc::Count), agg_item(AggFunc::Sum, "v", "s")}, {"a"}, {}, {}};
  auto r = q.ok();
  EXPECT_EQ(r.columns, (std::vector<std::string>{"a", "count", "s"}));
  EXPECT_EQ(r.rows, (std::vector<Row>{{N(), I(2), I(6)}, {I(1), I(1), I(3)}, {I(2), I(1), I(2)},
                                      {D(1000000), I(1), I(4)}}));
  // Two keys; a qualified and an unqualified reference to one column match.
  Grouped two{{"t.a", "t.b"},
              {{I(1), T("x")}, {I(1), T("y")}, {I(1), T("x")}, {I(0), T("y")}},
              {col_item("t.b"), col_item("a"), agg_item(AggFunc::Count, nullptr, "n")},
              {"a", "b"}, {}, {}};
  // Groups come in (a, b) order: (0, y), (1, x) with its two rows, then (1, y); each row is laid
  // out as the SELECT list asks, b first.
  EXPECT_EQ(two.ok().rows, (std::vector<Row>{{T("y"), I(0), I(1)}, {T("x"), I(1), I(2)}, {T("y"), I(1), I(1)}}));
}

TEST(Grouping, Refusals) {
  Grouped q{{"a", "b"}, {{I(1), I(2)}}, {col_item("a"), agg_item(AggFunc::Count)}, {}, {}, {}};
  // A selected column that is neither grouped nor aggregated is refused when an aggregate is
  // present.
  EXPECT_EQ(q.err(), "schema error: column `a` must appear in GROUP BY or inside an aggregate");
  q.rows.clear();  // refusals do not depend on rows
  EXPECT_EQ(q.err(), "schema error: column `a` must appear in GROUP BY or inside an aggregate");
  q.group_by = {"b"};
  EXPECT_EQ(q.err(), "schema error: column `a` must appear in GROUP BY or inside an aggregate");
  q.group_by = {"zz"};
  EXPECT_EQ(q.err(), "schema error: no column `zz`");
  q.group_by = {"a"};
  // A scalar function with GROUP BY is refused as a Query error rather than a schema error.
  q.items = {item(fn(query::ScalarFunc::Lower, {col("a")})), agg_item(AggFunc::Count)};
  auto scalar = q.run();
  ASSERT_FALSE(scalar.ok());
  EXPECT_EQ(scalar.error().kind(), QoError::Kind::Query);
  EXPECT_EQ(scalar.error().text(), "scalar expressions cannot yet be mixed with GROUP BY or aggregates");
  // A default Projection is refused with the SELECT * message.
  auto star = projection_to_items(Projection{});
  ASSERT_FALSE(star.ok());
  EXPECT_EQ(star.error().display(), "query parse error: SELECT * cannot be combined with GROUP BY or aggregates");
  // Aggregate errors arise only for groups that exist.
  Grouped sums{{"a", "s"}, {}, {agg_item(AggFunc::Sum, "s")}, {"a"}, {}, {}};
  EXPECT_EQ(sums.err(), "(no error)");
  sums.rows = {{I(1), T("x")}};
  EXPECT_EQ(sums.err(), "schema error: SUM requires numeric values, found Text(\"x\")");
}

TEST(Grouping, ProjectionToItemsAndCountStar) {
  // Plain columns become column items with their names kept, qualifier included.
  auto items = projection_to_items(Projection::Columns{{"a", "t.b"}}).value();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1], col_item("t.b"));
  // Only a list of exactly one COUNT without a column yields CountStar, carrying its alias; a
  // column, a second item or a default Projection gives nullopt.
  EXPECT_EQ(count_star_only(Projection::Items{{agg_item(AggFunc::Count)}}), CountStar{});
  EXPECT_EQ(count_star_only(Projection::Items{{agg_item(AggFunc::Count, nullptr, "n")}}), CountStar{"n"});
  EXPECT_EQ(count_star_only(Projection::Items{{agg_item(AggFunc::Count, "x")}}), std::nullopt);
  EXPECT_EQ(count_star_only(Projection::Items{{agg_item(AggFunc::Count), agg_item(AggFunc::Count)}}),
            std::nullopt);
  EXPECT_EQ(count_star_only(Projection{}), std::nullopt);
}

TEST(Having, LabelsAliasesAndRecomputedAggregates) {
  const std::vector<std::string> cols{"a", "s"};
  // Groups: a = 1 has count 2 and sum 11, a = 2 count 1 and sum 7, a = 3 count 2 and a NULL sum
  // since both of its s are NULL.
  const std::vector<Row> rows{{I(1), I(5)}, {I(1), I(6)}, {I(2), I(7)}, {I(3), N()}, {I(3), N()}};
  Grouped q{cols, rows, {col_item("a"), agg_item(AggFunc::Count)}, {"a"}, {}, {}};
  q.having = having(label("count"), CompareOp::Gt, I(1));
  EXPECT_EQ(q.ok().rows, (std::vector<Row>{{I(1), I(2)}, {I(3), I(2)}}));
  q.items = {col_item("a"), agg_item(AggFunc::Count, nullptr, "n")};
  q.having = having(label("n"), CompareOp::Gt, I(1));
  EXPECT_EQ(q.ok().rows.size(), 2u);
  // Once COUNT is aliased n, the label count no longer exists in the output.
  q.having = having(label("count"), CompareOp::Gt, I(1));
  EXPECT_EQ(q.err(), "schema error: no column `count`");
  // An aggregate term is recomputed, whatever the SELECT list holds.
  q.having = having(agg(AggFunc::Count), CompareOp::Gt, I(1));
  EXPECT_EQ(q.ok().rows, (std::vector<Row>{{I(1), I(2)}, {I(3), I(2)}}));
  q.having = having(agg(AggFunc::Sum, "s"), CompareOp::Gt, I(6));  // NULL sum: dropped
  // Sums 11 and 7 are compared with 6; group 3's NULL sum compares false, so groups 1 and 2
  // remain, each with its count.
  EXPECT_EQ(q.ok().rows, (std::vector<Row>{{I(1), I(2)}, {I(2), I(1)}}));
  // A group column missing from the output labels does not resolve.
  q.items = {agg_item(AggFunc::Count)};
  q.having = having(label("a"), CompareOp::Gt, I(1));
  EXPECT_EQ(q.err(), "schema error: no column `a`");
}

TEST(Having, ShortCircuits) {
  const std::vector<std::string> cols{"a", "s"};
  // s holds text, so the SUM term fails whenever it is evaluated; the cases below show when HAVING
  // evaluates it.
  Grouped q{cols, {{I(1), T("x")}, {I(2), T("y")}}, {col_item("a")}, {"a"}, {}, {}};
  HavingPred bad_sum = having(agg(AggFunc::Sum, "s"), CompareOp::Gt, I(0));
  // A true left side of OR skips the failing SUM for both groups.
  q.having = HavingPred::Or{having(agg(AggFunc::Count), CompareOp::Gt, I(0)), bad_sum};
  EXPECT_EQ(q.ok().rows.size(), 2u);
  // A false left side of AND for both groups skips it too.
  q.having = HavingPred::And{having(label("a"), CompareOp::Gt, I(5)), bad_sum};
  EXPECT_TRUE(q.ok().rows.empty());
  // Group a = 2 passes the left side, so its SUM runs over "y" and fails; group 1 never reaches
  // it.
  q.having = HavingPred::And{having(label("a"), CompareOp::Eq, I(2)), bad_sum};
  EXPECT_EQ(q.err(), "schema error: SUM requires numeric values, found Text(\"y\")");
  // NULL on either side is false, never an error or an unknown.
  q.having = having(label("a"), CompareOp::Ne, N());
  EXPECT_TRUE(q.ok().rows.empty());
}

TEST(Grouping, OrderDistinctOffsetLimit) {
  const std::vector<std::string> cols{"a", "b"};
  const std::vector<Row> rows{{I(3), I(1)}, {I(1), I(1)}, {I(2), I(1)}, {I(2), I(1)}, {I(4), I(1)}, {I(4), I(1)}};
  // Groups are 1, 2, 3, 4 with counts 1, 2, 1, 2; the order entry {"n", true} sorts by the count
  // alias, largest first.
  Grouped q{cols, rows, {col_item("a"), agg_item(AggFunc::Count, nullptr, "n")}, {"a"}, {}, {{"n", true}}};
  // Stable: equal counts stay in group-key order.
  EXPECT_EQ(q.ok().rows, (std::vector<Row>{{I(2), I(2)}, {I(4), I(2)}, {I(1), I(1)}, {I(3), I(1)}}));
  // Offset 1 skips (2, 2), and limit 2 then keeps the next two rows of the sorted list.
  q.offset = 1;
  q.limit = 2;
  EXPECT_EQ(q.ok().rows, (std::vector<Row>{{I(4), I(2)}, {I(1), I(1)}}));
  // ORDER BY resolves against output labels, and b is not one.
  q.order_by = {{"b", false}};
  EXPECT_EQ(q.err(), "schema error: no column `b`");
  // DISTINCT works on output rows: counts 1, 2, 1, 2 in group key order reduce to 1 and 2, in
  // first-seen order.
  Grouped d{cols, rows, {agg_item(AggFunc::Count, nullptr, "n")}, {"a"}, {}, {}, true};
  EXPECT_EQ(d.ok().rows, (std::vector<Row>{{I(1)}, {I(2)}}));
}


// ---- the two GROUP BY paths ----------------------------------------------------
//
// The same groups through the path that collects the rows and groups them
// (project_grouped) and the path that folds each row as the table hands it
// over (StreamingGroups, fed through one reused row buffer, as a scan does).
// Results and errors must be the same, and the expected ones.

std::string render(const Result<QueryResult>& r) {
  // Renders an error as "ERR " plus its message, and rows as display() values joined by "|" within
  // a row and ";" between rows, so both paths compare as one string.
  if (!r.ok()) return "ERR " + r.error().display();
  std::string out;
  for (const Row& row : r->if_rows()->rows) {
    if (!out.empty()) out += ";";
    for (std::size_t i = 0; i < row.size(); ++i) out += (i > 0 ? "|" : "") + row[i].display();
  }
  return out;
}

// (collected, folded) renderings of the grouped statement.
std::pair<std::string, std::string> both_paths(const std::vector<std::string>& cols, const std::vector<Row>& rows,
                                               const std::vector<SelectItem>& items,
                                               const std::vector<std::string>& group_by) {
  // The collecting path runs with no HAVING, ORDER BY, DISTINCT, LIMIT or offset, matching the
  // arguments later given to finish().
  const std::string collected =
      render(project_grouped(cols, rows, items, group_by, std::nullopt, {}, false, std::nullopt, 0));
  // If the items cannot be planned as a fold, the folded side reads "(no fold)" and so fails any
  // expected value.
  std::optional<GroupFold> fold = GroupFold::plan(cols, items, group_by, false);
  if (!fold) return {collected, "(no fold)"};
  StreamingGroups groups(std::move(*fold));
  Row buffer;
  // Each row is copied into one reused buffer before add, as a scan hands rows over, so the fold
  // has to copy whatever it keeps.
  for (const Row& r : rows) {
    buffer = r;
    groups.add(buffer);
  }
  // Overwriting the buffer after the last add makes any value the fold still referenced in it
  // render as "overwritten".
  buffer.assign(buffer.size(), T("overwritten"));
  return {collected, render(groups.finish(items, {}, false, std::nullopt, 0))};
}

TEST(AggregatePaths, SumAvgMinMaxCountAgreeOnBothPaths) {
  struct Case {
    std::vector<Value> x;
    const char* sum;
    const char* avg;
    const char* min;
    const char* max;
  };
  // kI128Max and kI128Min millionths, rendered with six decimals.
  const std::string max128 = "170141183460469231731687303715884.105727";
  const std::string min128 = "-170141183460469231731687303715884.105728";
  // AVG of INT64_MAX and 1 succeeds where SUM overflows i64, so AVG sums wider; with a text value
  // present MIN and MAX still return values while SUM and AVG fail; a text read before an overflow
  // is the reported error, and an overflow read before a text likewise.
  const std::vector<Case> cases = {
      {{I(1), I(2)}, "3", "1.500000", "1", "2"},
      {{I(1), D(1500000)}, "2.500000", "1.250000", "1", "1.500000"},
      {{I(1), I(1), I(2)}, "4", "1.333333", "1", "2"},
      {{I(2), I(2), I(1)}, "5", "1.666667", "1", "2"},
      {{D(1), D(2)}, "0.000003", "0.000002", "0.000001", "0.000002"},
      {{D(-1), D(-2)}, "-0.000003", "-0.000002", "-0.000002", "-0.000001"},
      {{D(-1), D(-1), D(1)}, "-0.000001", "0.000000", "-0.000001", "0.000001"},
      {{I(5), N()}, "5", "5.000000", "5", "5"},
      {{N(), N()}, "NULL", "NULL", "NULL", "NULL"},
      {{}, "NULL", "NULL", "NULL", "NULL"},
      {{I(1), D(1000000)}, "2.000000", "1.000000", "1", "1"},  // equal values: the first stays
      {{D(1000000), I(1)}, "2.000000", "1.000000", "1.000000", "1.000000"},
      {{I(INT64_MAX), I(1)}, "ERR schema error: SUM overflowed i64", "4611686018427387904.000000", "1",
       "9223372036854775807"},
      {{I(INT64_MAX), I(1), D(0)}, "9223372036854775808.000000", "3074457345618258602.666667", "0.000000",
       "9223372036854775807"},
      {{D(kI128Max), D(1)}, "ERR schema error: SUM overflowed", "ERR schema error: AVG overflowed", "0.000001",
       max128.c_str()},
      {{D(kI128Max - 10), I(1)}, "ERR schema error: numeric aggregate overflowed",
       "ERR schema error: numeric aggregate overflowed", "1", "170141183460469231731687303715884.105717"},
      {{D(kI128Max), D(1), T("x")}, "ERR schema error: SUM overflowed", "ERR schema error: AVG overflowed",
       "0.000001", "x"},
      {{T("x"), D(kI128Max), D(1)}, "ERR schema error: SUM requires numeric values, found Text(\"x\")",
       "ERR schema error: AVG requires numeric values, found Text(\"x\")", "0.000001", "x"},
      {{I(1), B({1, 2})}, "ERR schema error: SUM requires numeric values, found Blob([1, 2])",
       "ERR schema error: AVG requires numeric values, found Blob([1, 2])", "1", "<blob 2 bytes>"},
      {{D(kI128Min)}, min128.c_str(), min128.c_str(), min128.c_str(), min128.c_str()},
      {{I(5), T("a")}, "ERR schema error: SUM requires numeric values, found Text(\"a\")",
       "ERR schema error: AVG requires numeric values, found Text(\"a\")", "5", "a"},
  };
  const std::vector<std::string> cols{"x"};
  for (const Case& c : cases) {
    std::string input;
    for (const Value& v : c.x) input += v.debug() + " ";
    SCOPED_TRACE(input);
    const std::vector<Row> rows = rows_of(c.x);
    // COUNT of the column expects the non-NULL count.
    std::size_t non_null = 0;
    for (const Value& v : c.x) non_null += v.is_null() ? 0 : 1;
    const std::vector<std::pair<AggFunc, std::string>> singles = {
        {AggFunc::Sum, c.sum}, {AggFunc::Avg, c.avg}, {AggFunc::Min, c.min}, {AggFunc::Max, c.max},
        {AggFunc::Count, std::to_string(non_null)}};
    std::vector<SelectItem> all;
    std::string want_all;
    for (const auto& [f, want] : singles) {
      SCOPED_TRACE(query::agg_label(agg(f, "x")));
      const auto [collected, folded] = both_paths(cols, rows, {agg_item(f, "x")}, {});
      EXPECT_EQ(collected, want);
      EXPECT_EQ(folded, want);
      all.push_back(agg_item(f, "x"));
      // Items are finished in order: the first failing one is the error.
      if (want_all.rfind("ERR ", 0) != 0) want_all = want.rfind("ERR ", 0) == 0 ? want : want_all + want + "|";
    }
    // The final COUNT without a column counts every row, NULLs included, so its expected value is
    // the input size, appended only if no earlier item failed.
    all.push_back(agg_item(AggFunc::Count));
    if (want_all.rfind("ERR ", 0) != 0) want_all += std::to_string(c.x.size());
    const auto [collected, folded] = both_paths(cols, rows, all, {});
    EXPECT_EQ(collected, want_all);
    EXPECT_EQ(folded, want_all);
  }
}

// With several groups, the first error is that of the first group in key
// order, whichever row was read first; values come per group in key order.
TEST(AggregatePaths, GroupsInKeyOrderOnBothPaths) {
  // Each expected string holds, per group, g then SUM, AVG and MIN of x.
  const std::vector<std::string> cols{"g", "x"};
  const std::vector<SelectItem> items{col_item("g"), agg_item(AggFunc::Sum, "x"), agg_item(AggFunc::Avg, "x"),
                                      agg_item(AggFunc::Min, "x")};
  struct Case {
    std::vector<Row> rows;
    const char* want;
  };
  // First case: group 2 holds 1.5 and 2, so sum 3.500000, avg 1.750000 and min 1.500000, and
  // decimal key 1.000000 comes last. Second: group 2's text is read first, but key 1 sorts first
  // and its integer SUM overflows, so that error wins. Third swaps the keys, and the text error
  // wins.
  const std::vector<Case> cases = {
      {{{I(2), D(1500000)}, {N(), I(1)}, {I(1), I(2)}, {I(2), I(2)}, {D(1000000), I(3)}},
       "NULL|1|1.000000|1;1|2|2.000000|2;2|3.500000|1.750000|1.500000;1.000000|3|3.000000|3"},
      {{{I(2), T("a")}, {I(1), I(INT64_MAX)}, {I(1), I(1)}}, "ERR schema error: SUM overflowed i64"},
      {{{I(1), T("a")}, {I(2), I(INT64_MAX)}, {I(2), I(1)}},
       "ERR schema error: SUM requires numeric values, found Text(\"a\")"},
  };
  for (const Case& c : cases) {
    const auto [collected, folded] = both_paths(cols, c.rows, items, {"g"});
    EXPECT_EQ(collected, c.want);
    EXPECT_EQ(folded, c.want);
  }
}

}  // namespace
}  // namespace qo::db
