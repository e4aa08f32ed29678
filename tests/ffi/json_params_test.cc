// Parameter JSON: the number model, float-to-decimal rounding, the range
// bound, and every error text behind the calling function's name.
#include "ffi/json_params.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/int128.h"
#include "json/json.h"

namespace qo::ffi {
namespace {

std::vector<Value> ok(std::string_view text) {
  auto r = json_params_to_values("qo_query_params", text);
  EXPECT_TRUE(r.ok()) << text << " -> " << (r.ok() ? "" : r.error());
  return r.ok() ? std::move(r).value() : std::vector<Value>{};
}

std::string err(std::string_view name, std::string_view text) {
  auto r = json_params_to_values(name, text);
  EXPECT_FALSE(r.ok()) << text;
  return r.ok() ? "<ok>" : r.error();
}

TEST(JsonParams, ScalarsConvertByKind) {
  EXPECT_TRUE(ok("[]").empty());
  EXPECT_EQ(ok(" [null, true, false] "),
            (std::vector<Value>{Value::null(), Value::integer(1), Value::integer(0)}));
  EXPECT_EQ(ok("[\"x\", \"\\u00e9\\n\"]"), (std::vector<Value>{Value::text("x"), Value::text("\xC3\xA9\n")}));
  EXPECT_EQ(ok("[9223372036854775807, -9223372036854775808, 0, -1]"),
            (std::vector<Value>{Value::integer(std::numeric_limits<std::int64_t>::max()),
                                Value::integer(std::numeric_limits<std::int64_t>::min()), Value::integer(0),
                                Value::integer(-1)}));
}

TEST(JsonParams, FloatsBecomeDecimalsRoundedHalfAwayFromZero) {
  struct Case {
    const char* json;
    i128 millionths;
  };
  const Case cases[] = {
      {"[-0]", 0},                 // -0 is a float: decimal zero, not Int 0
      {"[1.0]", 1000000},
      {"[0.5]", 500000},
      {"[1e-7]", 0},
      {"[5e-7]", 1},               // half away from zero
      {"[-5e-7]", -1},
      {"[2.5e-6]", 3},
      {"[-2.5e-6]", -3},
      {"[1.23456789]", 1234568},
      // One below the i64 range and one above the u64 range are floats, not errors.
      {"[-9223372036854775809]", static_cast<i128>(-9223372036854775809.0 * 1e6)},
      {"[18446744073709551616]", static_cast<i128>(18446744073709551616.0 * 1e6)},
  };
  for (const Case& c : cases) {
    auto v = ok(c.json);
    ASSERT_EQ(v.size(), 1u) << c.json;
    ASSERT_TRUE(v[0].is_decimal()) << c.json << " gave " << v[0].debug();
    EXPECT_TRUE(v[0].as_decimal() == c.millionths) << c.json << " gave " << v[0].debug();
  }
  // 1e32 is accepted (about 10^38 millionths); the count is exact for the double.
  auto big = ok("[1e32]");
  ASSERT_TRUE(big[0].is_decimal());
  EXPECT_TRUE(big[0].as_decimal() == static_cast<i128>(1e32 * 1e6));
  auto nbig = ok("[-1.6e32]");
  EXPECT_TRUE(nbig[0].as_decimal() == static_cast<i128>(-1.6e32 * 1e6));
}

TEST(JsonParams, ErrorTexts) {
  struct Case {
    const char* name;
    const char* json;
    const char* text;
  };
  const Case cases[] = {
      {"qo_query_params", "[9223372036854775808]", "qo_query_params: integer parameter exceeds the i64 range"},
      {"qo_stmt_execute", "[18446744073709551615]", "qo_stmt_execute: integer parameter exceeds the i64 range"},
      {"qo_query_params", "[1e33]", "qo_query_params: numeric parameter out of range"},
      {"qo_query_params", "[-1.7e32]", "qo_query_params: numeric parameter out of range"},
      {"qo_query_params", "[1e308]", "qo_query_params: numeric parameter out of range"},  // x * 1e6 is infinite
      {"qo_query_params", "[[1]]", "qo_query_params: array and object parameters are not supported"},
      {"qo_stmt_execute", "[1, {\"a\":1}]", "qo_stmt_execute: array and object parameters are not supported"},
      {"qo_query_params", "{\"a\":1}", "qo_query_params: params must be a JSON array"},
      {"qo_stmt_execute", "1", "qo_stmt_execute: params must be a JSON array"},
      {"qo_stmt_execute", "null", "qo_stmt_execute: params must be a JSON array"},
      {"qo_query_params", "", "qo_query_params: invalid params JSON: EOF while parsing a value at line 1 column 0"},
      {"qo_stmt_execute", "[1,]", "qo_stmt_execute: invalid params JSON: trailing comma at line 1 column 4"},
      {"qo_query_params", "[1] x", "qo_query_params: invalid params JSON: trailing characters at line 1 column 5"},
  };
  for (const Case& c : cases) EXPECT_EQ(err(c.name, c.json), c.text) << c.json;
}

TEST(JsonParams, SyntaxErrorWinsOverAnEarlierBadElement) {
  // The whole text is parsed before any element is converted.
  EXPECT_EQ(err("qo_query_params", "[[1], 2"),
            "qo_query_params: invalid params JSON: EOF while parsing a list at line 1 column 7");
}

TEST(JsonParams, FirstFailingElementIsReported) {
  EXPECT_EQ(err("f", "[1, 1e40, [2]]"), "f: numeric parameter out of range");
}

TEST(JsonToValue, SingleElements) {
  auto blobless = json_to_value(json::Value::string("ab"));
  ASSERT_TRUE(blobless.ok());
  EXPECT_TRUE(blobless.value().is_text());  // no element ever gives a blob
  auto obj = json_to_value(json::Value::object());
  ASSERT_FALSE(obj.ok());
  EXPECT_EQ(obj.error(), "array and object parameters are not supported");
}

// Arrays of plain scalars are read without building a value tree; every
// text, well formed or not, must convert exactly as the tree does: the same
// values, or the same error.
TEST(JsonParams, DirectReadingAgreesWithTheValueTree) {
  const char* texts[] = {
      "[]", " [ ] ", "[null,true,false]", "[0, -0, 1.0, -1, 18446744073709551615, 18446744073709551616]",
      "[-9223372036854775808, -9223372036854775809, 9223372036854775807]", "[9223372036854775808]",
      "[\"a\\\"b\\u00e9\\n\", \"\"]", "[0.5, 5e-7, 2.5e-6, -2.5e-6, 1e32, 1e33, 1e-400, 1e400]",
      "[1,]", "[1 2]", "[1] x", "[1", "[", "", " ", "{\"a\":1}", "7", "\"x\"", "[[1]]", "[{}]",
      "[1, [2], 3", "[1e40, [2]]", "[\"\\ud800\"]", "[\"a\u0001\"]", "[01]", "[-]", "[tru]", "[nul]",
  };
  for (const char* text : texts) {
    // The reference: parse the whole text into a tree, then convert.
    std::string expect_error;
    std::vector<Value> expect;
    auto tree = json::parse(text);
    if (!tree.ok()) {
      expect_error = "n: invalid params JSON: " + tree.error().to_string();
    } else if (tree.value().if_array() == nullptr) {
      expect_error = "n: params must be a JSON array";
    } else {
      for (const json::Value& e : *tree.value().if_array()) {
        auto v = json_to_value(e);
        if (!v.ok()) {
          expect_error = "n: " + v.error();
          break;
        }
        expect.push_back(std::move(v).value());
      }
    }
    auto got = json_params_to_values("n", text);
    if (expect_error.empty()) {
      ASSERT_TRUE(got.ok()) << text << " -> " << got.error();
      EXPECT_EQ(got.value(), expect) << text;
    } else {
      ASSERT_FALSE(got.ok()) << text;
      EXPECT_EQ(got.error(), expect_error) << text;
    }
  }
}

}  // namespace
}  // namespace qo::ffi
