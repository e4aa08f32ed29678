// Value: the structural order, sequence comparison, equality, display and
// debug texts.
#include "core/value.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <compare>
#include <string>
#include <vector>

#include "core/fault.h"

namespace qo {
namespace {

// The variant decides before the payload: integer 5 sorts before decimal 500000, and empty text
// before the blob {0}, giving null, integer, decimal, text, blob.
TEST(Value, SortsByVariantThenPayload) {
  std::vector<Value> v{Value::decimal(500000), Value::integer(5), Value::null(),
                       Value::blob(Bytes{0}), Value::text("")};
  std::sort(v.begin(), v.end());
  std::vector<Value> want{Value::null(), Value::integer(5), Value::decimal(500000),
                          Value::text(""), Value::blob(Bytes{0})};
  EXPECT_EQ(v, want);
}

// Each case names the pair, both values and the expected order of a against b.
TEST(Value, OrderTable) {
  struct Case {
    const char* name;
    Value a, b;
    std::strong_ordering want;
  };
  const Case cases[] = {
      {"null equals null", Value::null(), Value::null(), std::strong_ordering::equal},
      {"null before smallest int", Value::null(), Value::integer(INT64_MIN), std::strong_ordering::less},
      {"signed ints", Value::integer(-1), Value::integer(0), std::strong_ordering::less},
      {"int extremes", Value::integer(INT64_MAX), Value::integer(INT64_MIN), std::strong_ordering::greater},
      {"every int before every decimal", Value::integer(INT64_MAX), Value::decimal(kI128Min),
       std::strong_ordering::less},
      {"int 5 before decimal 0.5", Value::integer(5), Value::decimal(500000), std::strong_ordering::less},
      {"decimals by raw count", Value::decimal(-1), Value::decimal(0), std::strong_ordering::less},
      {"decimal extremes", Value::decimal(kI128Max), Value::decimal(kI128Min), std::strong_ordering::greater},
      {"every decimal before every text", Value::decimal(kI128Max), Value::text(""),
       std::strong_ordering::less},
      {"uppercase before lowercase", Value::text("Z"), Value::text("a"), std::strong_ordering::less},
      {"non-ASCII after ASCII", Value::text("\xC3\xA9"), Value::text("z"), std::strong_ordering::greater},
      {"prefix is smaller", Value::text("ab"), Value::text("a"), std::strong_ordering::greater},
      {"code point order", Value::text("\xEF\xBF\xBD"), Value::text("\xF0\x9F\x98\x80"),
       std::strong_ordering::less},
      {"text before blob of the same bytes", Value::text("a"), Value::blob(Bytes{0x61}),
       std::strong_ordering::less},
      {"blob bytes are unsigned", Value::blob(Bytes{0x80}), Value::blob(Bytes{0x7F}),
       std::strong_ordering::greater},
      {"empty blob first", Value::blob(Bytes{}), Value::blob(Bytes{0}), std::strong_ordering::less},
      {"equal blobs", Value::blob(Bytes{1, 2}), Value::blob(Bytes{1, 2}), std::strong_ordering::equal},
  };
  // Every case is checked three ways: the order itself, the order with the arguments swapped, and
  // agreement of == with it.
  for (const auto& c : cases) {
    EXPECT_EQ(Value::order(c.a, c.b), c.want) << c.name;
    // Antisymmetric, and equality agrees with the order.
    EXPECT_EQ(Value::order(c.b, c.a), 0 <=> (Value::order(c.a, c.b) <=> 0)) << c.name;
    EXPECT_EQ(c.a == c.b, c.want == std::strong_ordering::equal) << c.name;
  }
}

// Equality compares the variant before the payload: integer 1 and decimal 1000000, which displays
// as 1.000000, are unequal.
TEST(Value, EqualityNeedsSameVariant) {
  EXPECT_NE(Value::integer(1), Value::decimal(1000000));
  EXPECT_NE(Value::text("a"), Value::blob(Bytes{0x61}));
  EXPECT_NE(Value::integer(0), Value::null());
  EXPECT_EQ(Value::text("x"), Value::text(std::string("x")));
}

// Assigning a new value to a leaves b holding its own text.
TEST(Value, CopiesAreDeep) {
  Value a = Value::text("original");
  Value b = a;
  a = Value::text("changed");
  EXPECT_EQ(b.as_text(), "original");
}

// Sequences compare pair by pair, and the first unequal pair decides; only when one sequence is a
// prefix of the other does the shorter come first.
TEST(Value, SequenceCompare) {
  using V = std::vector<Value>;
  struct Case {
    const char* name;
    V a, b;
    std::strong_ordering want;
  };
  const Case cases[] = {
      {"both empty", {}, {}, std::strong_ordering::equal},
      {"empty first", {}, {Value::null()}, std::strong_ordering::less},
      {"shorter prefix first", {Value::integer(1)}, {Value::integer(1), Value::null()},
       std::strong_ordering::less},
      {"first unequal pair decides", {Value::integer(2), Value::integer(0)},
       {Value::integer(1), Value::integer(9)}, std::strong_ordering::greater},
      {"decided before the length", {Value::integer(1), Value::text("a")},
       {Value::integer(1), Value::text("b"), Value::null()}, std::strong_ordering::less},
      {"equal rows", {Value::null(), Value::decimal(-5), Value::blob(Bytes{9})},
       {Value::null(), Value::decimal(-5), Value::blob(Bytes{9})}, std::strong_ordering::equal},
      {"variant order inside rows", {Value::integer(100)}, {Value::decimal(1)}, std::strong_ordering::less},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Value::compare(c.a, c.b), c.want) << c.name;
    // Swapping the sequences must reverse the result, as the mirror expression flips less and
    // greater.
    EXPECT_EQ(Value::compare(c.b, c.a), 0 <=> (c.want <=> 0)) << c.name;
  }
}

// A decimal is a raw count shown with six fraction digits: -2500 gives "-0.002500", and the sign
// stays when the whole part is zero; kI128Min, whose magnitude has no positive int128, still
// prints in full.
TEST(Value, DisplayTexts) {
  struct Case {
    Value v;
    const char* want;
  };
  const Case cases[] = {
      {Value::null(), "NULL"},
      {Value::integer(0), "0"},
      {Value::integer(-42), "-42"},
      {Value::integer(INT64_MIN), "-9223372036854775808"},
      {Value::integer(INT64_MAX), "9223372036854775807"},
      {Value::decimal(1500000), "1.500000"},
      {Value::decimal(-2500), "-0.002500"},
      {Value::decimal(-500000), "-0.500000"},
      {Value::decimal(-1), "-0.000001"},
      {Value::decimal(1), "0.000001"},
      {Value::decimal(0), "0.000000"},
      {Value::decimal(-1000000), "-1.000000"},
      {Value::decimal(123000000), "123.000000"},
      {Value::decimal(kI128Min), "-170141183460469231731687303715884.105728"},
      {Value::decimal(kI128Max), "170141183460469231731687303715884.105727"},
      {Value::text(""), ""},
      {Value::text("it's \"raw\"\n"), "it's \"raw\"\n"},
      {Value::blob(Bytes{}), "<blob 0 bytes>"},
      {Value::blob(Bytes{1, 2, 3}), "<blob 3 bytes>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.v.display(), c.want) << c.v.debug();
    // The "x" prefix checks that append_display adds to the existing text rather than replacing
    // it.
    std::string appended = "x";
    c.v.append_display(appended);
    EXPECT_EQ(appended, std::string("x") + c.want);
  }
  // The free function gives the same text as a decimal value's display.
  EXPECT_EQ(decimal_to_string(-1), "-0.000001");
}

TEST(Value, DebugTexts) {
  struct Case {
    Value v;
    const char* want;
  };
  const Case cases[] = {
      {Value::null(), "Null"},
      {Value::integer(5), "Int(5)"},
      {Value::integer(INT64_MIN), "Int(-9223372036854775808)"},
      {Value::decimal(1500000), "Decimal(1500000)"},
      {Value::decimal(-1), "Decimal(-1)"},
      {Value::decimal(kI128Min), "Decimal(-170141183460469231731687303715884105728)"},
      {Value::text("a"), "Text(\"a\")"},
      {Value::text(""), "Text(\"\")"},
      {Value::text("say \"hi\""), "Text(\"say \\\"hi\\\"\")"},
      {Value::text("back\\slash"), "Text(\"back\\\\slash\")"},
      {Value::text("tab\there\nnew\rret"), "Text(\"tab\\there\\nnew\\rret\")"},
      {Value::text(std::string("nul\0end", 7)), "Text(\"nul\\0end\")"},
      {Value::text("esc\x1b" "del\x7f"), "Text(\"esc\\u{1b}del\\u{7f}\")"},
      {Value::text("it's caf\xC3\xA9 \xF0\x9F\x98\x80"), "Text(\"it's caf\xC3\xA9 \xF0\x9F\x98\x80\")"},
      {Value::blob(Bytes{1, 2, 255}), "Blob([1, 2, 255])"},
      {Value::blob(Bytes{}), "Blob([])"},
  };
  // Blobs list their bytes as unsigned decimals in brackets, and the empty blob gives "Blob([])".
  for (const auto& c : cases) EXPECT_EQ(c.v.debug(), c.want);
}

// A typed accessor on the wrong variant throws Fault, while if_decimal returns nullptr instead.
TEST(Value, AccessorOfAnotherVariantIsAFault) {
  EXPECT_THROW((void)Value::integer(1).as_text(), Fault);
  EXPECT_THROW((void)Value::null().as_int(), Fault);
  EXPECT_EQ(Value::integer(1).if_decimal(), nullptr);
}

}  // namespace
}  // namespace qo
