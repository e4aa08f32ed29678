/*
 * Tests project_select, the non-grouped SELECT shaping that resolves a projection, orders rows by
 * ORDER BY keys, applies DISTINCT, then OFFSET and LIMIT. It also tests the ordering helpers
 * project_select relies on: sort_rows_by_keys, take_top_n, cmp_by_keys and dedup_rows. Two local
 * wrappers feed project_select: select expects success and returns the row set, and select_error
 * returns the displayed error text. Sorting checks use seeded random rows and compare against a
 * std::stable_sort reference, so runs are reproducible. Ties are exposed through a sequence-number
 * column that must stay increasing among equal keys.
 */
#include "db/eval/projection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "db/eval/ordering.h"
#include "eval_fixtures.h"

namespace qo::db {
namespace {

using namespace qo::db::testing;  // NOLINT
using query::OrderBy;
using query::Projection;
using F = query::ScalarFunc;

// An empty optional means no LIMIT, matching the std::optional<std::uint64_t> limit parameter of
// select.
constexpr auto kNoLimit = std::nullopt;

// Adds a non-fatal failure carrying the error text when project_select fails and returns an empty
// Rows so the test can go on; on success it dereferences the pointer from if_rows.
QueryResult::Rows select(const std::vector<std::string>& cols, std::vector<Row> rows, const Projection& p,
                         std::vector<OrderBy> order, bool distinct = false,
                         std::optional<std::uint64_t> limit = std::nullopt, std::uint64_t offset = 0) {
  auto r = project_select(cols, std::move(rows), p, order, distinct, limit, offset);
  EXPECT_TRUE(r.ok()) << r.error().display();
  return r.ok() ? *r.value().if_rows() : QueryResult::Rows{};
}

// Always runs without DISTINCT, limit or offset, and yields "(no error)" on success, so one string
// comparison checks either outcome.
std::string select_error(const std::vector<std::string>& cols, std::vector<Row> rows, const Projection& p,
                         std::vector<OrderBy> order = {}) {
  auto r = project_select(cols, std::move(rows), p, order, false, kNoLimit, 0);
  return r.ok() ? "(no error)" : r.error().display();
}

// Ascending puts N() first, then I(2), D(1500000) and T("a"); descending is the exact reverse, and
// the top-2 form keeps the first two of that descending order.
TEST(Ordering, StructuralOrderBothWays) {
  const std::vector<std::string> cols{"x"};
  auto input = rows_of({T("a"), D(1500000), N(), I(2)});
  auto up = select(cols, input, Projection{}, {{"x", false}});
  EXPECT_EQ(up.rows, rows_of({N(), I(2), D(1500000), T("a")}));
  auto down = select(cols, input, Projection{}, {{"x", true}});
  EXPECT_EQ(down.rows, rows_of({T("a"), D(1500000), I(2), N()}));
  // Top-N form gives the same order.
  auto top = select(cols, input, Projection{}, {{"x", true}}, false, 2);
  EXPECT_EQ(top.rows, rows_of({T("a"), D(1500000)}));
  // Text sorts before every blob, and blobs compare bytewise with a shorter prefix first: B({}),
  // then B({0, 0}), then B({1}).
  auto blobs = select(cols, rows_of({B({1}), T("z"), B({}), B({0, 0})}), Projection{}, {{"x", false}});
  EXPECT_EQ(blobs.rows, rows_of({T("z"), B({}), B({0, 0}), B({1})}));
}

TEST(Ordering, MixedDirectionsAndUnselectedKeys) {
  const std::vector<std::string> cols{"a", "b"};
  std::vector<Row> input{{I(1), I(2)}, {I(2), I(1)}, {I(1), I(1)}, {I(2), I(2)}};
  // Sorting by a descending then b ascending turns (1,2),(2,1),(1,1),(2,2) into
  // (2,1),(2,2),(1,1),(1,2); projecting b alone leaves 1,2,1,2, so a sort key need not be
  // selected.
  auto r = select(cols, input, Projection::Columns{{"b"}}, {{"a", true}, {"b", false}});
  EXPECT_EQ(r.columns, std::vector<std::string>{"b"});
  EXPECT_EQ(r.rows, rows_of({I(1), I(2), I(1), I(2)}));
  // ORDER BY names input columns, never output aliases.
  EXPECT_EQ(select_error(cols, input, Projection::Items{{col_item("a", "x")}}, {{"x", false}}),
            "schema error: no column `x`");
  // A bad key fails before any row is touched, also without rows.
  EXPECT_EQ(select_error(cols, {}, Projection{}, {{"zz", false}}), "schema error: no column `zz`");
}

// Rows (key, sequence number) with many equal keys.
std::vector<Row> tied_rows(std::size_t n, int distinct_keys, std::uint32_t seed) {
  // A fixed seed keeps the generated rows identical on every run.
  std::mt19937 rng(seed);
  std::vector<Row> rows;
  for (std::size_t i = 0; i < n; ++i) {
    int k = static_cast<int>(rng() % static_cast<unsigned>(distinct_keys));
    // The key constructor is chosen by k mod 5, so ties span three kinds: k = 10 gives N(), k = 6
    // gives D(6000000), k = 7 gives I(7).
    Value key = k % 5 == 0 ? N() : (k % 5 == 1 ? D(k * 1000000) : I(k));
    // Column 1 records the input position, which later checks use to prove that ties kept their
    // input order.
    rows.push_back(Row{key, I(static_cast<std::int64_t>(i))});
  }
  return rows;
}

TEST(Ordering, FullSortIsStable) {
  const std::vector<std::string> cols{"k", "seq"};
  auto rows = tied_rows(5000, 17, 1);
  for (bool desc : {false, true}) {
    auto r = select(cols, rows, Projection{}, {{"k", desc}});
    ASSERT_EQ(r.rows.size(), rows.size());
    // Each adjacent pair must not go against the sort direction, and equal keys must keep
    // increasing sequence numbers, which is what stability means here.
    for (std::size_t i = 1; i < r.rows.size(); ++i) {
      auto c = Value::order(r.rows[i - 1][0], r.rows[i][0]);
      ASSERT_TRUE(desc ? c >= 0 : c <= 0);
      if (c == 0) {
        ASSERT_LT(r.rows[i - 1][1].as_int(), r.rows[i][1].as_int()) << "at " << i;
      }
    }
  }
  // offset + limit not smaller than the row count: still the stable sort.
  auto all = select(cols, rows, Projection{}, {{"k", false}});
  // Offset 10 plus limit 4990 equals the 5000 rows, so the result must be the full stable sort
  // with its first ten rows dropped.
  auto limited = select(cols, rows, Projection{}, {{"k", false}}, false, 4990, 10);
  EXPECT_EQ(limited.rows, std::vector<Row>(all.rows.begin() + 10, all.rows.end()));
}

// Reference order built with std::stable_sort over cmp_by_keys, so equal rows keep their input
// order; sort_rows_by_keys and take_top_n must match it row for row.
std::vector<Row> stable_reference(std::vector<Row> rows, const std::vector<SortKey>& keys) {
  std::stable_sort(rows.begin(), rows.end(),
                   [&](const Row& a, const Row& b) { return cmp_by_keys(a, b, keys) < 0; });
  return rows;
}

TEST(Ordering, SortAndTopNEqualStableReference) {
  // Keys of every variant, text sharing long prefixes (so the compact key
  // images tie), and up to three keys (past the inline ones).
  std::mt19937 rng(7);
  std::vector<Row> rows;
  const std::string prefix(20, 'p');
  for (int i = 0; i < 3000; ++i) {
    Value a;
    // The first column draws one of six kinds: N(), ints from -3 to 3, D values from -1500000 to
    // 1500000 in steps of 500000, prefixed text with five suffixes, runs of zero to two 'q', and
    // one-byte blobs.
    switch (rng() % 6) {
      case 0: a = N(); break;
      case 1: a = I(static_cast<std::int64_t>(rng() % 7) - 3); break;
      case 2: a = D(static_cast<i128>(rng() % 7) * 500000 - 1500000); break;
      case 3: a = Value::text(prefix + std::to_string(rng() % 5)); break;
      case 4: a = Value::text(std::string(rng() % 3, 'q')); break;
      default: a = B({static_cast<std::uint8_t>(rng() % 3)}); break;
    }
    // Columns 1 and 2 are low-cardinality later keys; column 3 is the row index, never used as a
    // key, so any reordering of ties changes the compared rows.
    rows.push_back(Row{a, I(static_cast<std::int64_t>(rng() % 3)),
                       Value::text(prefix + std::to_string(rng() % 4)), I(i)});
  }
  // Each SortKey pairs a column index with a direction flag; the last two sets use three keys in
  // mixed directions.
  const std::vector<std::vector<SortKey>> key_sets{
      {{0, false}},
      {{0, true}},
      {{0, false}, {1, true}},
      {{2, true}, {0, false}, {1, false}},
      {{1, false}, {2, false}, {0, true}},
  };
  for (const auto& keys : key_sets) {
    auto want = stable_reference(rows, keys);
    auto sorted = rows;
    sort_rows_by_keys(sorted, keys);
    EXPECT_EQ(sorted, want);
    // Limits cover zero, small, middle, one below, equal to and above the 3000 rows; std::min
    // clamps the expected prefix, so k = 5000 compares against all rows.
    for (std::uint64_t k : {0u, 1u, 7u, 100u, 500u, 2999u, 3000u, 5000u}) {
      // take_top_n takes its rows by value, so a fresh copy is passed each time.
      auto top = take_top_n(std::vector<Row>(rows), keys, k);
      std::vector<Row> first(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(k, want.size())));
      EXPECT_EQ(top, first) << "k=" << k;
    }
  }
}

TEST(Ordering, TopNThroughProjectSelect) {
  const std::vector<std::string> cols{"k", "seq"};
  auto rows = tied_rows(2000, 50, 3);
  auto all = select(cols, rows, Projection::Columns{{"seq"}}, {{"k", true}});
  auto page = select(cols, rows, Projection::Columns{{"seq"}}, {{"k", true}}, false, 10, 25);
  // Offset 25 with limit 10 must equal positions 25 to 34 of the unlimited result, so the paged
  // top-N path keeps the same tie order as the full sort.
  EXPECT_EQ(page.rows, std::vector<Row>(all.rows.begin() + 25, all.rows.begin() + 35));
  // offset + limit saturates instead of wrapping around.
  auto sat = select(cols, rows, Projection{}, {{"k", false}}, false, std::numeric_limits<std::uint64_t>::max(), 3);
  EXPECT_EQ(sat.rows.size(), rows.size() - 3);
}

TEST(RowLimits, OffsetAndLimit) {
  const std::vector<std::string> cols{"x"};
  auto input = rows_of({I(1), I(2), I(3)});
  // Even LIMIT 0 returns the projected column names, just with no rows.
  auto zero = select(cols, input, Projection::Columns{{"x"}}, {}, false, 0);
  EXPECT_EQ(zero.columns, std::vector<std::string>{"x"});
  EXPECT_TRUE(zero.rows.empty());
  // An offset equal to or past the three rows empties the result; offset 1 with limit 1 keeps the
  // second row, and limit 5 after offset 2 returns only the one remaining row.
  EXPECT_TRUE(select(cols, input, Projection{}, {}, false, kNoLimit, 3).rows.empty());
  EXPECT_TRUE(select(cols, input, Projection{}, {}, false, kNoLimit, 99).rows.empty());
  EXPECT_EQ(select(cols, input, Projection{}, {}, false, 1, 1).rows, rows_of({I(2)}));
  EXPECT_EQ(select(cols, input, Projection{}, {}, false, 5, 2).rows, rows_of({I(3)}));
}

TEST(Distinct, StructuralEqualityKeepsFirstInSortedOrder) {
  const std::vector<std::string> cols{"x", "y"};
  std::vector<Row> input{{I(1), I(9)}, {D(1000000), I(8)}, {N(), I(7)}, {N(), I(6)}, {I(1), I(5)},
                         {T("a"), I(4)}, {B({'a'}), I(3)}};
  // Without ORDER BY, DISTINCT keeps first occurrences in input order: I(1) and D(1000000) are
  // both kept as different values, while the two N() cells collapse into one.
  auto r = select(cols, input, Projection::Columns{{"x"}}, {}, true);
  EXPECT_EQ(r.rows, rows_of({I(1), D(1000000), N(), T("a"), B({'a'})}));
  // With ORDER BY the first occurrence in sorted order stays, and LIMIT
  // applies after DISTINCT (never the top-N form).
  auto sorted = select(cols, input, Projection::Columns{{"x"}}, {{"y", false}}, true, 3);
  // Sorting by y ascending visits B at 3, T("a") at 4, then I(1) at 5; the first three distinct
  // values are those, ahead of N() at 6 and D(1000000) at 8.
  EXPECT_EQ(sorted.rows, rows_of({B({'a'}), T("a"), I(1)}));
  std::vector<Row> dup{{I(1), T("a")}, {I(1), T("a")}, {I(1), T("b")}};
  // dedup_rows removes only the second identical row and keeps the rest in order.
  dedup_rows(dup);
  EXPECT_EQ(dup, (std::vector<Row>{{I(1), T("a")}, {I(1), T("b")}}));
}

TEST(Projection, ColumnsItemsAndLabels) {
  const std::vector<std::string> cols{"t.a", "t.b", "u.c"};
  std::vector<Row> input{{I(1), T("Xy"), D(-2500000)}, {I(2), N(), I(-3)}};
  auto all = select(cols, input, Projection{}, {});
  EXPECT_EQ(all.columns, cols);
  EXPECT_EQ(all.rows, input);
  // The bare name c resolves against the qualified u.c, a column may be listed twice, and each
  // output label is the name exactly as written.
  auto some = select(cols, input, Projection::Columns{{"c", "t.a", "c"}}, {});
  EXPECT_EQ(some.columns, (std::vector<std::string>{"c", "t.a", "c"}));
  EXPECT_EQ(some.rows, (std::vector<Row>{{D(-2500000), I(1), D(-2500000)}, {I(-3), I(2), I(-3)}}));
  auto items = select(cols, input,
                      Projection::Items{{col_item("a", "first"), col_item("b"),
                                         item(fn(F::Abs, {col("c")})), item(fn(F::Lower, {col("b")}), "lo"),
                                         item(lit(T("k")))}},
                      {});
  // An alias replaces the label, a bare column keeps its name, an unaliased expression is labelled
  // by its scalar_label text such as abs(c), and a text literal labels itself.
  EXPECT_EQ(items.columns, (std::vector<std::string>{"first", "b", "abs(c)", "lo", "k"}));
  // Per row, ABS turns -2500000 into 2500000 and -3 into 3, LOWER maps Xy to xy and passes N()
  // through, and the literal repeats on every row.
  EXPECT_EQ(items.rows, (std::vector<Row>{{I(1), T("Xy"), D(2500000), T("xy"), T("k")},
                                          {I(2), N(), I(3), N(), T("k")}}));
}

// A column list may name an input column any number of times, in any order:
// every output cell holds the value of its column (the last use of a column
// takes the value over, earlier uses copy it), with and without DISTINCT.
TEST(Projection, RepeatedColumnsEachGetTheirValue) {
  const std::vector<std::string> cols{"a", "b", "c"};
  // Rows 0 and 2 hold equal values, so DISTINCT must keep exactly rows 0 and 1.
  const std::vector<Row> input{{T("a long text, not inline 1"), B({1, 2}), I(1)},
                               {T("a long text, not inline 2"), B({3}), N()},
                               {T("a long text, not inline 1"), B({1, 2}), I(1)}};
  std::vector<std::string> wide;
  // Since i*7 mod 3 equals i mod 3, the list cycles a, b, c and names each input column exactly
  // 1000 times.
  for (int i = 0; i < 3000; ++i) wide.push_back(cols[static_cast<std::size_t>((i * 7) % 3)]);
  const std::vector<std::vector<std::string>> lists{
      {"a", "b", "c"}, {"c", "b", "a"}, {"b", "a", "b", "a"}, {"c", "c", "c"}, {"a"}, {"a", "a", "b", "b", "c", "a"},
      wide};
  for (const auto& list : lists) {
    std::vector<Row> expected;
    for (const Row& row : input) {
      Row out;
      for (const std::string& name : list) {
        // The expected cell is taken from the position of the name in cols.
        out.push_back(row[static_cast<std::size_t>(std::find(cols.begin(), cols.end(), name) - cols.begin())]);
      }
      expected.push_back(std::move(out));
    }
    auto r = select(cols, input, Projection::Columns{list}, {});
    EXPECT_EQ(r.columns, list);
    EXPECT_EQ(r.rows, expected) << list.size() << " items from " << list.front();
    auto d = select(cols, input, Projection::Columns{list}, {}, true);
    EXPECT_EQ(d.rows, (std::vector<Row>{expected[0], expected[1]})) << list.size() << " items from " << list.front();
  }
}

TEST(Projection, ErrorsAndWhenTheyArise) {
  const std::vector<std::string> cols{"x"};
  // Plain column lists are resolved even without rows; items only per row.
  EXPECT_EQ(select_error(cols, {}, Projection::Columns{{"nosuch"}}), "schema error: no column `nosuch`");
  // With no rows, nothing looks up item column references, so a missing column, bare or inside
  // LOWER, raises no error.
  EXPECT_EQ(select_error(cols, {}, Projection::Items{{col_item("nosuch", "n")}}), "(no error)");
  EXPECT_EQ(select_error(cols, {}, Projection::Items{{item(fn(F::Lower, {col("nosuch")}))}}), "(no error)");
  // A single row is enough for the per-row lookup to fail.
  EXPECT_EQ(select_error(cols, rows_of({I(1)}), Projection::Items{{col_item("nosuch", "n")}}),
            "schema error: no column `nosuch`");
  // Every row is evaluated before LIMIT: a failing row anywhere fails.
  auto r = project_select(cols, rows_of({I(-1), I(2), T("x")}), Projection::Items{{item(fn(F::Abs, {col("x")}))}},
                          {}, false, 1, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "schema error: ABS expects a numeric value, found text");
  // Aggregates belong to the grouped path, even without rows.
  auto agg_err = project_select(cols, {}, Projection::Items{{agg_item(query::AggFunc::Count)}}, {}, false,
                                kNoLimit, 0);
  ASSERT_FALSE(agg_err.ok());
  // The aggregate rejection has kind Query and parse-error text, unlike the schema errors above.
  EXPECT_EQ(agg_err.error().kind(), QoError::Kind::Query);
  EXPECT_EQ(agg_err.error().display(), "query parse error: aggregate projection requires the grouped execution path");
}

}  // namespace
}  // namespace qo::db
