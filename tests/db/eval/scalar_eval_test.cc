/*
 * Tests eval_scalar and scalar_label. eval_scalar evaluates a scalar expression against one row,
 * given that row's column names, and scalar_label renders an expression as column label text. The
 * helpers eval1 and err1 wrap a single function call over a literal argument in a three-cell row
 * of N() values, so only the function itself is exercised. The other tests build rows and names
 * directly to check column resolution, left-to-right argument evaluation, laziness of COALESCE and
 * CASE, and the exact error texts.
 */
#include "db/eval/scalar_eval.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "eval_fixtures.h"

namespace qo::db {
namespace {

using namespace qo::db::testing;  // NOLINT
using query::ScalarExpr;
using F = query::ScalarFunc;

// Column names for the three-cell rows; the CASE tests read x and name.
const std::vector<std::string> kNames{"x", "name", "data"};

// Adds a non-fatal failure with the error text when evaluation fails and returns a default Value,
// so the following comparison still runs.
Value eval1(F f, Value arg) {
  std::vector<Value> row{N(), N(), N()};
  auto r = eval_scalar(fn(f, {lit(std::move(arg))}), kNames, row);
  EXPECT_TRUE(r.ok()) << r.error().display();
  return r.ok() ? r.value() : Value();
}

// Yields the displayed error, or "(no error)" when the call succeeds.
std::string err1(F f, Value arg) {
  std::vector<Value> row{N(), N(), N()};
  auto r = eval_scalar(fn(f, {lit(std::move(arg))}), kNames, row);
  return r.ok() ? "(no error)" : r.error().display();
}

TEST(ScalarFunctions, NullInNullOut) {
  // Each unary function returns N() for an N() argument instead of an error, even ABS and LENGTH,
  // which reject text, blob or int arguments as shown below.
  for (F f : {F::Lower, F::Upper, F::Trim, F::Length, F::Abs}) EXPECT_EQ(eval1(f, N()), N());
}

TEST(ScalarFunctions, UnicodeCaseMappingAndTrim) {
  EXPECT_EQ(eval1(F::Upper, T("stra\xc3\x9f" "e")), T("STRASSE"));
  EXPECT_EQ(eval1(F::Lower, T("\xce\xa3\xce\x91\xce\xa3")), T("\xcf\x83\xce\xb1\xcf\x82"));  // ΣΑΣ -> σας
  EXPECT_EQ(eval1(F::Lower, T("\xce\xa3")), T("\xcf\x83"));  // a lone capital sigma is not word-final
  EXPECT_EQ(eval1(F::Upper, T("\xc3\xa9t\xc3\xa9")), T("\xc3\x89T\xc3\x89"));  // été -> ÉTÉ
  // Root locale: a dotted capital I maps the same everywhere.
  EXPECT_EQ(eval1(F::Lower, T("I")), T("i"));
  // Digits and spaces pass through unchanged, and empty text stays empty.
  EXPECT_EQ(eval1(F::Lower, T("MiXeD 123")), T("mixed 123"));
  EXPECT_EQ(eval1(F::Upper, T("")), T(""));

  // Trim strips both ends only; inner spaces stay, and text made only of whitespace becomes empty.
  EXPECT_EQ(eval1(F::Trim, T("  a b  ")), T("a b"));
  EXPECT_EQ(eval1(F::Trim, T(" \t\n\r ")), T(""));
  // No-break space, ideographic space and line separator are White_Space.
  EXPECT_EQ(eval1(F::Trim, T("\xc2\xa0x\xe3\x80\x80\xe2\x80\xa8")), T("x"));
  // A zero-width space is not White_Space and stays.
  EXPECT_EQ(eval1(F::Trim, T("\xe2\x80\x8bx")), T("\xe2\x80\x8bx"));
}

TEST(ScalarFunctions, LengthAndAbs) {
  // LENGTH counts characters for text, not bytes: a two-byte and a four-byte UTF-8 sequence each
  // count as one, while a blob counts its bytes.
  EXPECT_EQ(eval1(F::Length, T("\xc3\xa9")), I(1));
  EXPECT_EQ(eval1(F::Length, T("a\xf0\x9f\x98\x80z")), I(3));
  EXPECT_EQ(eval1(F::Length, B({1, 2, 3})), I(3));
  EXPECT_EQ(eval1(F::Length, T("")), I(0));
  EXPECT_EQ(eval1(F::Abs, I(-3)), I(3));
  // The largest positive values are their own absolute values; only the most negative ones
  // overflow, as the error cases show.
  EXPECT_EQ(eval1(F::Abs, I(INT64_MAX)), I(INT64_MAX));
  EXPECT_EQ(eval1(F::Abs, D(-2500000)), D(2500000));
  EXPECT_EQ(eval1(F::Abs, D(kI128Max)), D(kI128Max));
}

TEST(ScalarFunctions, ErrorTexts) {
  struct Case {
    F f;
    Value arg;
    const char* want;
  };
  // A type mismatch reports the function family and the kind found; ABS of INT64_MIN fails because
  // its negation does not fit in 64 bits.
  const std::vector<Case> cases{
      {F::Lower, I(5), "schema error: text function expects text, found int"},
      {F::Upper, D(1), "schema error: text function expects text, found decimal"},
      {F::Trim, B({1}), "schema error: text function expects text, found blob"},
      {F::Length, I(1), "schema error: LENGTH expects text or blob, found int"},
      {F::Length, D(1500000), "schema error: LENGTH expects text or blob, found decimal"},
      {F::Abs, T("x"), "schema error: ABS expects a numeric value, found text"},
      {F::Abs, B({}), "schema error: ABS expects a numeric value, found blob"},
      {F::Abs, I(INT64_MIN), "schema error: ABS overflowed i64"},
      {F::Abs, D(kI128Min), "schema error: ABS overflowed decimal"},
  };
  for (const Case& c : cases) EXPECT_EQ(err1(c.f, c.arg), c.want);
}

TEST(ScalarFunctions, CoalesceStopsNullifComparesByValue) {
  std::vector<Value> row{N(), N(), N()};
  // bad always fails when evaluated, as LOWER of an int, so each use shows whether that argument
  // was reached.
  auto bad = fn(F::Lower, {lit(I(5))});
  // COALESCE returns the first non-null argument, I(2), without evaluating the failing third one;
  // with only N() arguments it returns N().
  EXPECT_EQ(eval_scalar(fn(F::Coalesce, {lit(N()), lit(I(2)), bad}), kNames, row).value(), I(2));
  EXPECT_EQ(eval_scalar(fn(F::Coalesce, {lit(N()), lit(N())}), kNames, row).value(), N());
  // Here the failing argument comes before any non-null one, so its error is returned.
  EXPECT_FALSE(eval_scalar(fn(F::Coalesce, {lit(N()), bad, lit(I(2))}), kNames, row).ok());
  // NULLIF treats I(1) and D(1000000) as equal and returns N(), as it does for two N() values;
  // T("a") against I(1) keeps the first argument.
  EXPECT_EQ(eval_scalar(fn(F::Nullif, {lit(I(1)), lit(D(1000000))}), kNames, row).value(), N());
  EXPECT_EQ(eval_scalar(fn(F::Nullif, {lit(N()), lit(N())}), kNames, row).value(), N());
  EXPECT_EQ(eval_scalar(fn(F::Nullif, {lit(T("a")), lit(I(1))}), kNames, row).value(), T("a"));
  // NULLIF evaluates both arguments, so an error in the second surfaces.
  EXPECT_EQ(eval_scalar(fn(F::Nullif, {lit(I(1)), bad}), kNames, row).error().display(),
            "schema error: text function expects text, found int");
  // Arguments are evaluated left to right: the first error wins.
  auto bad_abs = fn(F::Abs, {lit(T("x"))});
  EXPECT_EQ(eval_scalar(fn(F::Nullif, {bad_abs, bad}), kNames, row).error().display(),
            "schema error: ABS expects a numeric value, found text");
}

TEST(ScalarFunctions, CaseTakesOnlyTrueBranches) {
  ScalarExpr::Case c;
  c.branches.push_back({cmp("x", CompareOp::Gt, I(1)), lit(T("big"))});
  c.branches.push_back({cmp("x", CompareOp::Gt, I(0)), lit(T("small"))});
  ScalarExpr e = c;
  // x = 2 matches the first WHEN and x = 1 only the second; x = 0 matches none and gives N()
  // without an ELSE; N() for x makes neither comparison true, so it also gives N().
  for (auto [x, want] : std::vector<std::pair<Value, Value>>{
           {I(2), T("big")}, {I(1), T("small")}, {I(0), N()}, {N(), N()}}) {
    std::vector<Value> row{x, N(), N()};
    EXPECT_EQ(eval_scalar(e, kNames, row).value(), want) << x.debug();
  }
  // ELSE, and laziness: later WHENs and other THENs are never evaluated.
  ScalarExpr::Case lazy;
  lazy.branches.push_back({cmp("x", CompareOp::Eq, I(1)), lit(T("one"))});
  // This WHEN names a missing column and its THEN would fail ABS; for x = 1 the first branch is
  // taken, so neither is reached.
  lazy.branches.push_back({cmp("nosuch", CompareOp::Eq, I(1)), fn(F::Abs, {lit(T("x"))})});
  lazy.else_result = query::Box<ScalarExpr>(fn(F::Upper, {col("name")}));
  std::vector<Value> one{I(1), T("n"), N()};
  EXPECT_EQ(eval_scalar(lazy, kNames, one).value(), T("one"));
  std::vector<Value> two{I(2), T("n"), N()};
  // For x = 2 the first WHEN is false, so the second WHEN is evaluated and fails on its missing
  // column before ELSE is reached.
  EXPECT_EQ(eval_scalar(lazy, kNames, two).error().display(), "schema error: no column `nosuch`");
  ScalarExpr::Case with_else;
  with_else.branches.push_back({cmp("x", CompareOp::Eq, I(1)), fn(F::Abs, {lit(T("x"))})});
  with_else.else_result = query::Box<ScalarExpr>(fn(F::Upper, {col("name")}));
  // The failing THEN is skipped because its WHEN is false, and ELSE upper-cases name n to N.
  EXPECT_EQ(eval_scalar(with_else, kNames, two).value(), T("N"));
}

TEST(ScalarFunctions, ColumnsResolveAndCopy) {
  const std::vector<std::string> names{"t.a", "u.a", "u.b"};
  std::vector<Value> row{I(1), I(2), T("z")};
  // A bare name resolves when exactly one column carries it: b finds u.b, while a fits both t.a
  // and u.a and is ambiguous; a qualified name such as u.a selects its column directly.
  EXPECT_EQ(eval_scalar(col("b"), names, row).value(), T("z"));
  EXPECT_EQ(eval_scalar(col("u.a"), names, row).value(), I(2));
  EXPECT_EQ(eval_scalar(col("a"), names, row).error().display(), "schema error: ambiguous column `a`");
  // A missing column inside a function argument surfaces as the error of the whole call.
  EXPECT_EQ(eval_scalar(fn(F::Lower, {col("zz")}), names, row).error().display(),
            "schema error: no column `zz`");
}

TEST(ScalarLabel, Forms) {
  // Labels use lower-case function names with their arguments joined by commas and no spaces,
  // nested as written.
  EXPECT_EQ(scalar_label(fn(F::Upper, {fn(F::Trim, {col("name")})})), "upper(trim(name))");
  EXPECT_EQ(scalar_label(fn(F::Coalesce, {col("a"), lit(I(0))})), "coalesce(a,0)");
  EXPECT_EQ(scalar_label(fn(F::Length, {col("t.name")})), "length(t.name)");
  // Literals render as their text, as NULL, or in decimal form: D(1500000) becomes 1.500000 and
  // D(-1) becomes -0.000001.
  EXPECT_EQ(scalar_label(fn(F::Nullif, {lit(D(1500000)), lit(N())})), "nullif(1.500000,NULL)");
  EXPECT_EQ(scalar_label(lit(T("abc"))), "abc");
  EXPECT_EQ(scalar_label(lit(N())), "NULL");
  EXPECT_EQ(scalar_label(lit(D(-1))), "-0.000001");
  ScalarExpr::Case c;
  c.branches.push_back({cmp("x", CompareOp::Gt, I(1)), lit(T("big"))});
  // Any CASE renders as just case, also when nested inside a function.
  EXPECT_EQ(scalar_label(c), "case");
  EXPECT_EQ(scalar_label(fn(F::Abs, {c})), "abs(case)");
}

}  // namespace
}  // namespace qo::db
