/*
 * Checks the generic JSON tree: `parse` builds a `Value` from text and `to_string` writes it back,
 * in compact form or in the pretty `Style`, and each test feeds one output through the other or
 * compares it with fixed text. Objects keep their keys in ascending byte order whatever order they
 * were parsed or `set` in, and numbers keep their `Number` kind, so these tests pin down exactly
 * which text comes out.
 */
#include "json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace qo::json {
namespace {

// The input's keys are unordered and it holds 2^64-1, the largest u64; the compact output sorts
// the keys and writes that number digit for digit, not as a rounded float.
TEST(JsonTree, ParsesEveryKindAndWritesItBack) {
  const char* text = R"( {"s":"x\ny","n":null,"t":true,"f":false,"u":18446744073709551615,)"
                     R"("i":-5,"d":2.5,"a":[1,[],{}],"o":{"k":[]}} )";
  auto v = parse(text);
  ASSERT_TRUE(v.ok()) << v.error().to_string();
  EXPECT_EQ(to_string(v.value()),
            R"({"a":[1,[],{}],"d":2.5,"f":false,"i":-5,"n":null,"o":{"k":[]},"s":"x\ny","t":true,)"
            R"("u":18446744073709551615})");
  // The pretty form indents by two spaces, puts each element on its own line, writes `": "` after
  // keys and keeps empty containers as `[]` and `{}` on one line.
  EXPECT_EQ(to_string(v.value(), Style::Pretty),
            "{\n  \"a\": [\n    1,\n    [],\n    {}\n  ],\n  \"d\": 2.5,\n  \"f\": false,\n"
            "  \"i\": -5,\n  \"n\": null,\n  \"o\": {\n    \"k\": []\n  },\n  \"s\": \"x\\ny\",\n"
            "  \"t\": true,\n  \"u\": 18446744073709551615\n}");
  // What was written reads back as the same tree.
  auto again = parse(to_string(v.value(), Style::Pretty));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value(), v.value());
}

TEST(JsonTree, ObjectKeysAscendByByteAndTheLastDuplicateWins) {
  auto v = parse(R"({"z":1,"\u00e9":2,"Z":3,"a":4,"z":5,"":6})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(to_string(v.value()), "{\"\":6,\"Z\":3,\"a\":4,\"z\":5,\"\xc3\xa9\":2}");
  ASSERT_NE(v.value().find("z"), nullptr);
  EXPECT_EQ(*v.value().find("z")->if_number(), Number::from_u64(5));
  EXPECT_EQ(v.value().find("missing"), nullptr);
}

// A second `set` of "rows" replaces the first value in place, and "columns" is still written first
// though it was set later.
TEST(JsonTree, BuiltObjectsStaySorted) {
  Value o = Value::object();
  o.set("rows", Value::array());
  o.set("columns", Value::array({Value::string("a")}));
  o.set("rows", Value::array({Value::array({Value::i64(-1), Value::i64(2), Value::null()})}));
  EXPECT_EQ(to_string(o), R"({"columns":["a"],"rows":[[-1,2,null]]})");
  // A non-negative i64 is the same number as the parsed u64.
  EXPECT_EQ(Value::i64(2), parse("2").value());
}

// "-0" has no fraction, yet it becomes an F64 so that its sign bit survives, while "0" stays U64;
// the output writes "-0.0" so that reading it again gives a float again.
TEST(JsonTree, NegativeZeroStaysAFloat) {
  auto v = parse("[-0, 0, -0.0]");
  ASSERT_TRUE(v.ok());
  const auto& a = *v.value().if_array();
  EXPECT_EQ(a[0].if_number()->kind, Number::Kind::F64);
  EXPECT_TRUE(std::signbit(a[0].if_number()->f));
  EXPECT_EQ(a[1].if_number()->kind, Number::Kind::U64);
  EXPECT_EQ(to_string(v.value()), "[-0.0,0,-0.0]");
}

}  // namespace
}  // namespace qo::json
