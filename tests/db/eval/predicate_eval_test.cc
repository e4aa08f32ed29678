/*
 * Tests for predicate evaluation: column-name resolution over joined schemas, one total order
 * across value kinds, LIKE matching, three-valued AND/OR/IN/BETWEEN logic, and hashed IN lists.
 * Most evaluation tests run the same predicate through `check_result`, which resolves names on
 * every call, and through `BoundPredicate`, which resolves them once at `bind`. Several also run
 * it through `matching`, `InLists` or `InList`. Every faster path must give exactly the per-row
 * answer. As the equality tests show, `D` takes a decimal scaled by 1,000,000, so `D(1000000)`
 * equals `I(1)`.
 */
#include "db/eval/predicate_eval.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "eval_fixtures.h"

namespace qo::db {
namespace {

using namespace qo::db::testing;  // NOLINT

// Two qualified names share the suffix `id`. `id2` ends in the same letters without a dot, so it
// checks that suffix matching stops at a `.` boundary.
const std::vector<std::string> kJoined{"t.id", "t.name", "u.id", "id2"};

TEST(ColumnResolution, ExactThenDotSuffix) {
  // No entry is exactly `id`, so suffix matching applies and yields both `.id` columns, positions
  // 0 and 2, in schema order.
  EXPECT_EQ(column_matches(kJoined, "id"), (std::vector<std::size_t>{0, 2}));
  EXPECT_EQ(column_matches(kJoined, "name"), (std::vector<std::size_t>{1}));
  EXPECT_EQ(column_matches(kJoined, "u.id"), (std::vector<std::size_t>{2}));
  EXPECT_TRUE(column_matches(kJoined, "v.id").empty());
  EXPECT_TRUE(column_matches(kJoined, "d2").empty());  // suffix must follow a "."

  // `projection_col_pos` accepts a name only when it resolves to exactly one column. Two matches
  // give the ambiguity error and none gives the missing-column error, both of kind Schema.
  EXPECT_EQ(projection_col_pos(kJoined, "t.id").value(), 0u);
  EXPECT_EQ(projection_col_pos(kJoined, "name").value(), 1u);
  EXPECT_EQ(projection_col_pos(kJoined, "id").error().display(), "schema error: ambiguous column `id`");
  EXPECT_EQ(projection_col_pos(kJoined, "v.id").error().display(), "schema error: no column `v.id`");
  EXPECT_EQ(projection_col_pos(kJoined, "nosuch").error().display(), "schema error: no column `nosuch`");
  EXPECT_EQ(projection_col_pos(kJoined, "nosuch").error().kind(), QoError::Kind::Schema);

  // An exact match is never ambiguous with suffix matches; a qualified name
  // never finds a bare column.
  const std::vector<std::string> mixed{"t.id", "id", "u.id"};
  // The exact match at position 1 is chosen over the suffix matches at 0 and 2.
  EXPECT_EQ(projection_col_pos(mixed, "id").value(), 1u);
  const std::vector<std::string> bare{"id"};
  EXPECT_EQ(projection_col_pos(bare, "x.id").error().display(), "schema error: no column `x.id`");
  // Case-sensitive.
  EXPECT_FALSE(projection_col_pos(bare, "ID").ok());
}

TEST(ComparisonOrder, IntAgainstDecimalIsExact) {
  struct Case {
    Value a, b;
    int want;
  };
  // INT64_MIN scaled by 10^6 no longer fits in 64 bits, so the decimal side must be compared in
  // i128 and never narrowed to an Int.
  const i128 min_as_decimal = static_cast<i128>(INT64_MIN) * 1000000;
  // The expected order is NULL first, then numbers compared by exact value, then text by bytes,
  // then blobs. For example, I(3) against D(2999999) is 3 against 2.999999, giving 1.
  const std::vector<Case> cases{
      {I(1), D(1000000), 0},
      {I(3), D(2999999), 1},
      {D(2999999), I(3), -1},
      {I(-1), D(-1000001), 1},
      {I(INT64_MIN), D(min_as_decimal), 0},
      {I(INT64_MIN), D(min_as_decimal - 1), 1},
      {I(INT64_MAX), D(kI128Max), -1},
      {I(0), D(kI128Min), 1},
      {N(), I(INT64_MIN), -1},
      {D(kI128Max), T(""), -1},          // numbers before text
      {T("abc"), I(1), 1},
      {B({0}), T("\xff"), 1},            // blobs after every text
      {T("ab"), T("abc"), -1},           // proper prefix first
      {T("Z"), T("a"), -1},
      {T("\xc3\xa9"), T("z"), 1},        // é after z: byte order
      {N(), N(), 0},
  };
  for (const Case& c : cases) {
    auto got = numeric_cmp(c.a, c.b);
    // `numeric_cmp` only promises a sign, so the result is reduced to -1, 0 or 1 before comparing.
    int g = got < 0 ? -1 : (got > 0 ? 1 : 0);
    EXPECT_EQ(g, c.want) << c.a.debug() << " vs " << c.b.debug();
  }
}

TEST(ComparisonOrder, EqualityAcrossNumericForms) {
  // `values_equal` is symmetric across Int and Decimal and treats two NULLs as equal. A text and a
  // blob with the same bytes differ, and a trailing zero byte makes blobs unequal.
  EXPECT_TRUE(values_equal(I(1), D(1000000)));
  EXPECT_TRUE(values_equal(D(1000000), I(1)));
  EXPECT_FALSE(values_equal(I(1), D(1000001)));
  EXPECT_TRUE(values_equal(N(), N()));
  EXPECT_FALSE(values_equal(T("a"), B({'a'})));
  EXPECT_FALSE(values_equal(T("abc"), I(1)));
  EXPECT_TRUE(values_equal(B({1, 2}), B({1, 2})));
  EXPECT_FALSE(values_equal(B({1, 2}), B({1, 2, 0})));
}

TEST(ComparisonOrder, TwoValuedCompare) {
  using Op = CompareOp;
  // A NULL side makes every operator false, Ne and NotLike included.
  for (Op op : {Op::Eq, Op::Ne, Op::Lt, Op::Le, Op::Gt, Op::Ge, Op::Like, Op::NotLike}) {
    // The two-valued `eval_compare` answers false on a NULL side rather than indeterminate, so Ne
    // is not simply the negation of Eq here.
    EXPECT_FALSE(eval_compare(N(), op, I(1)));
    EXPECT_FALSE(eval_compare(T("a"), op, N()));
  }
  EXPECT_TRUE(eval_compare(I(1), Op::Eq, D(1000000)));
  EXPECT_FALSE(eval_compare(T("abc"), Op::Eq, I(1)));
  EXPECT_TRUE(eval_compare(T("abc"), Op::Ne, I(1)));
  // Values of different kinds still order: text sorts after every number, so Gt is true and no
  // error arises.
  EXPECT_TRUE(eval_compare(T("abc"), Op::Gt, I(1)));
  EXPECT_TRUE(eval_compare(I(3), Op::Gt, D(2999999)));
  EXPECT_TRUE(eval_compare(I(2), Op::Le, D(2000000)));
  EXPECT_TRUE(eval_compare(I(2), Op::Ge, D(2000000)));
  EXPECT_FALSE(eval_compare(I(2), Op::Lt, D(2000000)));
  // LIKE and NOT LIKE are false unless both sides are text.
  EXPECT_FALSE(eval_compare(I(1), Op::Like, T("%")));
  // NotLike is false on a non-text side as well, so it is not the negation of Like.
  EXPECT_FALSE(eval_compare(I(1), Op::NotLike, T("a%")));
  EXPECT_FALSE(eval_compare(B({'a'}), Op::Like, T("a")));
  EXPECT_TRUE(eval_compare(T("abc"), Op::NotLike, T("b%")));
}

TEST(Like, MatchesWholeTextOverScalarValues) {
  struct Case {
    const char* text;
    const char* pattern;
    bool want;
  };
  // The pattern must cover the whole text. `_` consumes one UTF-8 character, not one byte, and `%`
  // consumes any run including an empty one. Matching is case-sensitive and a backslash is an
  // ordinary character.
  const std::vector<Case> cases{
      {"\xc3\xa9", "_", true},     // one character, two bytes
      {"\xc3\xa9", "__", false},
      {"\xf0\x9f\x98\x80x", "_x", true},  // four-byte character
      {"ABC", "abc", false},
      {"", "%", true},
      {"", "", true},
      {"", "_", false},
      {"a", "", false},
      {"%x", "%", true},
      {"a%b", "a%", true},
      {"100%", "100%", true},
      {"abc", "a%c%", true},
      {"abcbc", "%bc", true},
      {"abcb", "%bc", false},
      {"abc", "a_c", true},
      {"abc", "_b", false},
      {"aXbXc", "a%b%c", true},
      {"mississippi", "%iss%ppi", true},
      {"mississippi", "m%s%i%z", false},
      {"x\xc3\xa9y", "x%y", true},
      {"x\xc3\xa9y", "x\xc3\xa9_", true},
      {"a_b", "a\\_b", false},      // no escape character
      {"aaa", "%%a%%", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(like_match(c.text, c.pattern), c.want) << "'" << c.text << "' LIKE '" << c.pattern << "'";
  }
}

TEST(Like, WorstCaseStaysBounded) {
  // After the leading `%`, a matcher that retried the run of 1500 a's at every offset would need
  // about 1500×1500 steps before failing on the missing `b`. The test itself checks only the two
  // answers.
  std::string text(3000, 'a');
  std::string pattern = "%" + std::string(1500, 'a') + "b";
  EXPECT_FALSE(like_match(text, pattern));
  EXPECT_TRUE(like_match(text + "b", pattern));
}

// Row {x = 1, n = NULL, s = 'abc'}: leaves that are true, false and indeterminate.
const std::vector<std::string> kNames{"x", "n", "s"};
// Column n is NULL, so any comparison against it yields indeterminate.
const std::vector<Value> kRow{I(1), N(), T("abc")};
// `leaf(1)` is x = 1, which is true. `leaf(0)` is x = 2, which is false. Any other argument gives
// n = 1, which is indeterminate because n is NULL.
Predicate leaf(int truth) {
  if (truth == 1) return cmp("x", CompareOp::Eq, I(1));
  if (truth == 0) return cmp("x", CompareOp::Eq, I(2));
  return cmp("n", CompareOp::Eq, I(1));
}
// Code 2 maps to the empty Truth, meaning indeterminate. Codes 0 and 1 map to false and true.
Truth truth_of(int t) { return t == 2 ? Truth() : Truth(t == 1); }

TEST(CheckResult, AndOrTruthTables) {
  // index 0 false, 1 true, 2 indeterminate
  const int and_table[3][3] = {{0, 0, 0}, {0, 1, 2}, {0, 2, 2}};
  const int or_table[3][3] = {{0, 1, 2}, {1, 1, 1}, {2, 1, 2}};
  for (int p = 0; p < 3; ++p) {
    for (int q = 0; q < 3; ++q) {
      EXPECT_EQ(check_result(p_and(leaf(p), leaf(q)), kNames, kRow).value(), truth_of(and_table[p][q]))
          << p << " AND " << q;
      EXPECT_EQ(check_result(p_or(leaf(p), leaf(q)), kNames, kRow).value(), truth_of(or_table[p][q]))
          << p << " OR " << q;
      // ORing with false leaves a value unchanged (or_table column 0 is 0, 1, 2), so this nested
      // tree must evaluate through `BoundPredicate` to the AND table.
      const Predicate both = p_or(p_and(leaf(p), leaf(q)), leaf(0));  // (p AND q) OR false
      auto bound = BoundPredicate::bind(both, kNames);
      EXPECT_EQ(bound.value().eval(kRow), truth_of(and_table[p][q]));
    }
  }
}

TEST(CheckResult, LeavesAndNulls) {
  const std::vector<std::string> names{"x"};
  struct Case {
    Predicate pred;
    Value x;
    Truth want;
  };
  const Truth T_ = true, F_ = false, U_ = std::nullopt;
  std::vector<Case> cases;
  auto in = [](std::vector<Value> v, bool neg) { return Predicate(Predicate::In{"x", std::move(v), neg}); };
  auto between = [](Value lo, Value hi, bool neg) {
    return Predicate(Predicate::Between{"x", std::move(lo), std::move(hi), neg});
  };
  // Unlike `eval_compare`, `check_result` reports indeterminate when either side is NULL, for Ne
  // and NotLike too.
  cases.push_back({cmp("x", CompareOp::Eq, N()), I(1), U_});
  cases.push_back({cmp("x", CompareOp::Ne, N()), I(1), U_});
  cases.push_back({cmp("x", CompareOp::Ne, I(1)), N(), U_});
  cases.push_back({cmp("x", CompareOp::NotLike, T("a%")), N(), U_});
  cases.push_back({cmp("x", CompareOp::Eq, D(1000000)), I(1), T_});
  // LIKE on a non-text value is a definite false, not indeterminate, and NOT LIKE is false as
  // well.
  cases.push_back({cmp("x", CompareOp::Like, T("a%")), I(1), F_});
  cases.push_back({cmp("x", CompareOp::NotLike, T("a%")), I(1), F_});
  cases.push_back({Predicate::IsNull{"x", false}, N(), T_});
  cases.push_back({Predicate::IsNull{"x", true}, N(), F_});
  cases.push_back({Predicate::IsNull{"x", false}, I(0), F_});
  cases.push_back({Predicate::IsNull{"x", true}, I(0), T_});
  // A NULL item only matters when no item matches. Then IN gives indeterminate instead of false,
  // and NOT IN gives indeterminate instead of true.
  cases.push_back({in({I(1), N()}, false), I(1), T_});
  cases.push_back({in({I(1), N()}, false), I(2), U_});
  cases.push_back({in({I(1), N()}, false), N(), U_});
  cases.push_back({in({I(1), N()}, true), I(1), F_});
  cases.push_back({in({I(1), N()}, true), I(2), U_});
  cases.push_back({in({I(1), I(3)}, true), I(2), T_});
  cases.push_back({in({I(1), I(3)}, false), I(2), F_});
  cases.push_back({in({D(1000000)}, false), I(1), T_});
  cases.push_back({in({N()}, true), N(), U_});
  cases.push_back({between(D(1500000), D(2500000), false), I(2), T_});
  cases.push_back({between(I(1), I(2), false), D(2000000), T_});
  // Bounds are not swapped: with lo = 5 above hi = 1, no value lies between them, so BETWEEN is
  // false and NOT BETWEEN is true.
  cases.push_back({between(I(5), I(1), false), I(3), F_});
  cases.push_back({between(I(5), I(1), true), I(3), T_});
  // For x = 3, the test 3 <= 5 is true but NULL <= 3 is indeterminate, so the conjunction is
  // indeterminate. Negating it keeps it indeterminate.
  cases.push_back({between(N(), I(5), false), I(3), U_});
  cases.push_back({between(I(1), N(), true), I(3), U_});
  cases.push_back({between(I(1), I(5), true), N(), U_});
  for (const Case& c : cases) {
    std::vector<Value> row{c.x};
    EXPECT_EQ(check_result(c.pred, names, row).value(), c.want) << c.x.debug();
    // The bound evaluator resolves `x` once at `bind` and must agree with the per-call resolution
    // of `check_result`.
    EXPECT_EQ(BoundPredicate::bind(c.pred, names).value().eval(row), c.want) << c.x.debug();
  }
}

TEST(CheckResult, MixedNullExamples) {
  const std::vector<std::string> names{"x", "y"};
  const std::vector<Value> row{N(), I(2)};
  auto x1 = cmp("x", CompareOp::Eq, I(1));
  auto y2 = cmp("y", CompareOp::Eq, I(2));
  auto y3 = cmp("y", CompareOp::Eq, I(3));
  // Row x = NULL, y = 2 makes x1 indeterminate. y3 is false and decides the AND, y2 is true and
  // decides the OR, and the other two combinations stay indeterminate.
  EXPECT_EQ(check_result(p_and(x1, y3), names, row).value(), Truth(false));
  EXPECT_EQ(check_result(p_or(x1, y2), names, row).value(), Truth(true));
  EXPECT_EQ(check_result(p_and(x1, y2), names, row).value(), Truth());
  EXPECT_EQ(check_result(p_or(x1, y3), names, row).value(), Truth());
}

TEST(CheckResult, BothOperandsEvaluatedAndLeftErrorWins) {
  // The left side decides, yet the right side's bad column still fails.
  auto decided_and = p_and(leaf(0), cmp("zz", CompareOp::Eq, I(1)));
  auto decided_or = p_or(leaf(1), cmp("zz", CompareOp::Eq, I(1)));
  EXPECT_EQ(check_result(decided_and, kNames, kRow).error().display(), "schema error: no column `zz`");
  EXPECT_EQ(check_result(decided_or, kNames, kRow).error().display(), "schema error: no column `zz`");
  auto both_bad = p_or(cmp("aa", CompareOp::Eq, I(1)), cmp("bb", CompareOp::Eq, I(1)));
  // When both sides fail, the left side's error is reported, both when evaluating and when
  // binding.
  EXPECT_EQ(check_result(both_bad, kNames, kRow).error().display(), "schema error: no column `aa`");
  EXPECT_EQ(BoundPredicate::bind(both_bad, kNames).error().display(), "schema error: no column `aa`");
  EXPECT_EQ(BoundPredicate::bind(decided_and, kNames).error().display(), "schema error: no column `zz`");
  // Resolution comes before the NULL test: a NULL literal on a missing column fails.
  EXPECT_FALSE(check_result(cmp("zz", CompareOp::Eq, N()), kNames, kRow).ok());
}

TEST(CheckResult, BatchMatchingAgreesWithPerRowEvaluation) {
  // (x IS NULL OR x >= 1.5) AND (y IN (1, NULL) OR s LIKE 'a%'), over rows of every variant.
  const std::vector<std::string> names{"x", "y", "s"};
  // The predicate is evaluated over the cross product of 5 × 4 × 4 = 80 rows, mixing NULL, Int,
  // Decimal, text and blob in every column.
  const Predicate pred = p_and(p_or(Predicate::IsNull{"x", false}, cmp("x", CompareOp::Ge, D(1500000))),
                               p_or(Predicate::In{"y", {I(1), N()}, false}, cmp("s", CompareOp::Like, T("a%"))));
  const std::vector<Value> xs{N(), I(1), I(2), D(1500000), T("z")};
  const std::vector<Value> ys{N(), I(1), D(1000000), I(2)};
  const std::vector<Value> ss{N(), T("abc"), T("b"), B({'a'})};
  std::vector<Row> rows;
  for (const Value& x : xs)
    for (const Value& y : ys)
      for (const Value& s : ss) rows.push_back(Row{x, y, s});
  auto bound = BoundPredicate::bind(pred, names);
  std::vector<std::size_t> want;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Only rows whose result is exactly true are expected from `matching`. False and indeterminate
    // rows are both left out.
    if (check_result(pred, names, rows[i]).value() == true) want.push_back(i);
    EXPECT_EQ(bound->eval(rows[i]), check_result(pred, names, rows[i]).value()) << i;
  }
  std::vector<std::size_t> got;
  // `got` starts empty and must end up holding the matching row indices in the order the rows were
  // given.
  bound->matching(rows, got);
  EXPECT_EQ(got, want);
  // Both guards keep the comparison meaningful: some rows must match and some must not.
  EXPECT_FALSE(want.empty());
  EXPECT_LT(want.size(), rows.size());
}

// A list long enough to be hashed answers exactly as comparing item by item:
// Int and Decimal of equal value meet (also beyond the Int range), texts and
// blobs of the same bytes do not, NULL items and NULL row values give
// indeterminate; the same for NOT IN, through check_result with its lists,
// BoundPredicate and InList itself.
TEST(InLists, HashedListAnswersAsItemByItem) {
  // (INT64_MAX + 1) scaled by 10^6 is a whole decimal that no Int can hold. The hashed list must
  // still place it correctly and match it only against an equal decimal.
  const i128 beyond_int = static_cast<i128>(INT64_MAX) * 1000000 + 1000000;  // a whole number past INT64_MAX
  // Sixteen padding items push every list to at least `kHashedInItems`, as the assertion below
  // checks, so the hashed path is the one under test.
  const std::vector<Value> padding{I(100), I(101), I(102), I(103), I(104), I(105), I(106), I(107), I(108),
                                   I(109), I(110), I(111), I(112), I(113), I(114), I(115)};
  auto with_padding = [&](std::vector<Value> items) {
    items.insert(items.end(), padding.begin(), padding.end());
    return items;
  };
  // The lists include a duplicate item (7), a decimal just below zero, a text containing a NUL
  // byte, an empty blob, a number stored as text, and a list holding only NULL.
  const std::vector<std::vector<Value>> lists{
      with_padding({I(1), D(2500000), D(3000000), T("abc"), T(""), I(INT64_MIN), I(INT64_MAX), D(beyond_int),
                    D(-1), I(7), I(7)}),
      with_padding({I(1), N(), T("1"), D(-4000000)}),
      with_padding({T("x"), T("\xc3\xa9"), Value::text(std::string("a\0b", 3))}),
      with_padding({B({'a', 'b', 'c'}), B({}), I(5)}),
      with_padding({N()}),
  };
  const std::vector<Value> probes{
      N(),        I(1),          D(1000000), D(1000001),  I(2),  D(2500000), I(3),       D(3000000),
      I(-4),      D(-4000000),   I(7),       D(7000000),  T("abc"), T("ab"),  T(""),     T("1"),
      T("x"),     T("\xc3\xa9"), B({'a', 'b', 'c'}), B({}), T("a"), I(INT64_MIN), D(static_cast<i128>(INT64_MIN) * 1000000),
      I(INT64_MAX), D(beyond_int), D(beyond_int - 1), D(-1), I(0), I(115), D(115000000), I(5), D(5000001)};
  const std::vector<std::string> names{"x"};
  std::size_t true_answers = 0;
  std::size_t unknown_answers = 0;
  for (const auto& items : lists) {
    ASSERT_GE(items.size(), kHashedInItems);
    for (bool negated : {false, true}) {
      const Predicate pred = Predicate::In{"x", items, negated};
      const auto& in = std::get<Predicate::In>(pred.node);
      const InList list(in.values);
      auto bound = BoundPredicate::bind(pred, names);
      ASSERT_TRUE(bound.ok());
      InLists lists;
      for (const Value& x : probes) {
        const std::vector<Value> row{x};
        // Item by item, as the definition reads.
        Truth want = std::nullopt;
        // Reference answer: a NULL probe is indeterminate. A found item gives true for IN and
        // false for NOT IN. A miss is definite only when the list holds no NULL.
        if (!x.is_null()) {
          bool found = false;
          bool saw_null = false;
          for (const Value& v : items) {
            saw_null = saw_null || v.is_null();
            found = found || (!v.is_null() && values_equal(v, x));
          }
          if (found) {
            want = !negated;
          } else if (!saw_null) {
            want = negated;
          }
        }
        // Four paths must agree: plain `check_result`, `check_result` with a shared `InLists`
        // cache, the bound predicate, and `InList::test` used directly.
        EXPECT_EQ(check_result(pred, names, row).value(), want) << x.debug();
        EXPECT_EQ(check_result(pred, names, row, &lists).value(), want) << x.debug();
        EXPECT_EQ(bound->eval(row), want) << x.debug();
        EXPECT_EQ(list.test(x, negated), want) << x.debug();
        true_answers += want == true;
        unknown_answers += !want.has_value();
      }
    }
  }
  // Both counters guard against probes that exercise only the false answers.
  EXPECT_GT(true_answers, 20u);
  EXPECT_GT(unknown_answers, 20u);
}

// The cases the definition names, in a list long enough to be hashed.
TEST(InLists, NamedCasesInALongList) {
  std::vector<Value> items{I(1), N()};
  // The padding values start at 1000 so they never collide with the probes below, and they make
  // the list long enough to hash.
  for (std::int64_t v = 1000; v < 1000 + static_cast<std::int64_t>(kHashedInItems); ++v) items.push_back(I(v));
  const InList list(items);
  EXPECT_EQ(list.test(I(1), false), Truth(true));
  EXPECT_EQ(list.test(I(2), false), Truth());
  EXPECT_EQ(list.test(N(), false), Truth());
  EXPECT_EQ(list.test(I(1), true), Truth(false));
  EXPECT_EQ(list.test(I(2), true), Truth());
  EXPECT_EQ(list.test(D(1000000), false), Truth(true));  // 1.000000 is 1
  // 1000.000000 equals the padded Int 1000, so a decimal probe can hit an Int item.
  EXPECT_EQ(list.test(D(1000000000), false), Truth(true));
  EXPECT_EQ(list.test(T("1"), false), Truth());  // a text is no number

  std::vector<Value> decimals{D(1000000)};
  // Items 0.000005, 0.000015, … are decimals with a fraction. Apart from 1.000000, no Int can
  // equal one of them, and with no NULL item every miss is a definite false.
  for (std::int64_t v = 0; v < static_cast<std::int64_t>(kHashedInItems); ++v) decimals.push_back(D(v * 10 + 5));
  const InList by_decimal(decimals);
  EXPECT_EQ(by_decimal.test(I(1), false), Truth(true));  // x IN (1.000000) for the Int 1
  EXPECT_EQ(by_decimal.test(I(1), true), Truth(false));
  EXPECT_EQ(by_decimal.test(D(15), false), Truth(true));
  EXPECT_EQ(by_decimal.test(D(16), false), Truth(false));
  EXPECT_EQ(by_decimal.test(I(0), false), Truth(false));  // 0.000005 is not 0
  EXPECT_EQ(by_decimal.test(D(16), true), Truth(true));
}

// InLists hashes each IN node once and gives each node its own list: two
// INs of one run never answer with each other's items.
TEST(InLists, OneListPerNode) {
  std::vector<Value> odd;
  std::vector<Value> even;
  // Each of the two lists gets 20 items, and they share none.
  for (std::int64_t v = 0; v < 40; ++v) (v % 2 == 0 ? even : odd).push_back(I(v));
  const Predicate in_odd = Predicate::In{"x", odd, false};
  const Predicate in_even = Predicate::In{"x", even, false};
  const std::vector<std::string> names{"x"};
  // (odd OR even) AND odd is true exactly for odd v. If one cache entry answered for the other IN
  // node, even v would come out true.
  const Predicate either = p_and(p_or(in_odd, in_even), in_odd);  // odd
  InLists lists;
  for (std::int64_t v = 0; v < 40; ++v) {
    const std::vector<Value> row{I(v)};
    EXPECT_EQ(check_result(in_odd, names, row, &lists).value(), Truth(v % 2 == 1)) << v;
    EXPECT_EQ(check_result(in_even, names, row, &lists).value(), Truth(v % 2 == 0)) << v;
    EXPECT_EQ(check_result(either, names, row, &lists).value(), Truth(v % 2 == 1)) << v;
  }
}

TEST(CheckResult, JoinedNamesResolveBySuffix) {
  const std::vector<Value> row{I(1), T("a"), I(2), I(3)};
  // With the same joined names as the resolution test, a qualified name or a unique suffix reads
  // its own column's value. An ambiguous bare name fails rather than picking a column.
  EXPECT_EQ(check_result(cmp("u.id", CompareOp::Eq, I(2)), kJoined, row).value(), Truth(true));
  EXPECT_EQ(check_result(cmp("name", CompareOp::Eq, T("a")), kJoined, row).value(), Truth(true));
  EXPECT_EQ(check_result(cmp("id", CompareOp::Eq, I(1)), kJoined, row).error().display(),
            "schema error: ambiguous column `id`");
}

}  // namespace
}  // namespace qo::db
