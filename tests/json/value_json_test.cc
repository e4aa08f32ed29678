/*
 * Tests how qo::Value maps to and from JSON. Each kind is written in a tagged form, either the
 * bare string "Null" or a one-key object such as {"Int":-7}, and reading that form must give back
 * an equal value. Cases cover compact and pretty layout and the exact error text, with line and
 * column, for each rejected input. They also run a seeded random round trip in both styles and
 * check the untagged cell form, where decimals become quoted display text.
 */
#include "json/value_json.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace qo::json {
namespace {

// Returns an empty string when parsing succeeds, so input that should fail but parses shows up as
// a text mismatch in the check.
std::string read_error(std::string_view text) {
  auto v = value_from_json(text);
  return v.ok() ? std::string() : v.error().to_string();
}

TEST(ValueJson, CompactForms) {
  struct Case {
    qo::Value v;
    const char* want;
  };
  // Each case is checked both ways: writing must give the exact text, and reading that text must
  // give an equal value. kI128Min tests the most negative decimal. In the text case only the quote
  // and line feed are escaped, and the two-byte UTF-8 sequence passes through raw.
  const Case cases[] = {
      {qo::Value::null(), "\"Null\""},
      {qo::Value::integer(-7), "{\"Int\":-7}"},
      {qo::Value::decimal(1500000), "{\"Decimal\":1500000}"},
      {qo::Value::decimal(kI128Min), "{\"Decimal\":-170141183460469231731687303715884105728}"},
      {qo::Value::text("a\"\n\xc3\xa9"), "{\"Text\":\"a\\\"\\n\xc3\xa9\"}"},
      {qo::Value::blob(Bytes{1, 2, 255}), "{\"Blob\":[1,2,255]}"},
      {qo::Value::blob(Bytes{}), "{\"Blob\":[]}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value_to_json_text(c.v), c.want);
    auto back = value_from_json(c.want);
    ASSERT_TRUE(back.ok()) << c.want << ": " << back.error().to_string();
    EXPECT_EQ(back.value(), c.v) << c.want;
  }
}

// Pretty style indents two spaces per level, and each tagged object opens its own lines. An empty
// blob stays "[]" on one line.
TEST(ValueJson, PrettyFormsInsideAList) {
  std::string out;
  Writer w(out, Style::Pretty);
  w.begin_array();
  write_value(w, qo::Value::integer(5));
  write_value(w, qo::Value::null());
  write_value(w, qo::Value::blob(Bytes{1, 2}));
  write_value(w, qo::Value::blob(Bytes{}));
  w.end_array();
  EXPECT_EQ(out,
            "[\n"
            "  {\n"
            "    \"Int\": 5\n"
            "  },\n"
            "  \"Null\",\n"
            "  {\n"
            "    \"Blob\": [\n"
            "      1,\n"
            "      2\n"
            "    ]\n"
            "  },\n"
            "  {\n"
            "    \"Blob\": []\n"
            "  }\n"
            "]");
  // At top level "Null" is still a bare string, and other kinds use the same indented object
  // layout without an enclosing array.
  EXPECT_EQ(value_to_json_text(qo::Value::null(), Style::Pretty), "\"Null\"");
  EXPECT_EQ(value_to_json_text(qo::Value::text("x"), Style::Pretty), "{\n  \"Text\": \"x\"\n}");
}

TEST(ValueJson, ReadingAcceptsTheTaggedFormsOnly) {
  // Reading also accepts the object form {"Null":null} with spaces around tokens, though writing
  // only ever produces the bare string.
  EXPECT_EQ(value_from_json(" {\"Null\" : null} ").value(), qo::Value::null());
  EXPECT_EQ(value_from_json("{\"Decimal\":170141183460469231731687303715884105727}").value(),
            qo::Value::decimal(kI128Max));
  EXPECT_EQ(value_from_json("{\"Int\":-9223372036854775808}").value(),
            qo::Value::integer(INT64_MIN));

  // Columns are 1-based and point at the last character read. For the i64 overflow, {"Int": takes
  // seven characters and the nineteen digits end at column 26. A fraction or exponent in a Decimal
  // fails at its first digit, column 12. An object may hold only one tag.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"\"Int\"", "invalid type: unit variant, expected newtype variant at line 1 column 5"},
      {"\"Blob\"", "invalid type: unit variant, expected newtype variant at line 1 column 6"},
      {"\"Float\"",
       "unknown variant `Float`, expected one of `Null`, `Int`, `Decimal`, `Text`, `Blob` at line 1 column 7"},
      {"\"null\"",
       "unknown variant `null`, expected one of `Null`, `Int`, `Decimal`, `Text`, `Blob` at line 1 column 6"},
      {"{\"Decimal\":1.5}", "expected value at line 1 column 12"},
      {"{\"Decimal\":1e5}", "expected value at line 1 column 12"},
      {"{\"Decimal\":\"1\"}", "invalid number at line 1 column 12"},
      {"{\"Decimal\":170141183460469231731687303715884105728}", "number out of range at line 1 column 50"},
      {"{\"Int\":9223372036854775808}",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 26"},
      {"{\"Int\":1.0}", "invalid type: floating point `1.0`, expected i64 at line 1 column 10"},
      {"{\"Blob\":[256]}", "invalid value: integer `256`, expected u8 at line 1 column 12"},
      {"{\"Blob\":[-1]}", "invalid value: integer `-1`, expected u8 at line 1 column 11"},
      {"{\"Blob\":\"ab\"}", "invalid type: string \"ab\", expected a sequence at line 1 column 12"},
      {"{\"Text\":5}", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {"{\"Null\":0}", "invalid type: integer `0`, expected unit at line 1 column 9"},
      {"{\"Int\":1,\"Text\":\"x\"}", "expected value at line 1 column 8"},
      {"{}", "expected value at line 1 column 2"},
      {"5", "expected value at line 1 column 1"},
      {"null", "expected value at line 1 column 1"},
      {"[]", "expected value at line 1 column 1"},
      {"{\"Int\":1} x", "trailing characters at line 1 column 11"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_error(c.text), c.error) << "input: " << c.text;
  }
}

// The fixed seed makes the run repeatable, and each draw picks one of the five kinds with equal
// odds.
TEST(ValueJson, RandomValuesRoundTripInBothStyles) {
  std::mt19937_64 rng(12345);
  auto random_value = [&]() -> qo::Value {
    switch (rng() % 5) {
      case 0: return qo::Value::null();
      case 1: return qo::Value::integer(static_cast<std::int64_t>(rng()));
      // Two 64-bit draws fill the whole 128-bit range, so decimals far past the int64 range and
      // negative ones both occur.
      case 2: return qo::Value::decimal(static_cast<i128>((static_cast<u128>(rng()) << 64) | rng()));
      case 3: {
        std::string s;
        // Up to 19 bytes in 0..127, including controls, quotes and backslashes. A two-byte UTF-8
        // sequence is always appended, so every text has non-ASCII content.
        for (std::uint64_t i = rng() % 20; i > 0; --i) s.push_back(static_cast<char>(rng() % 128));
        s += "\xc3\xa9";
        return qo::Value::text(s);
      }
      default: {
        Bytes b;
        // The length may be zero, so empty blobs are also round-tripped.
        for (std::uint64_t i = rng() % 20; i > 0; --i) b.push_back(static_cast<std::uint8_t>(rng()));
        return qo::Value::blob(b);
      }
    }
  };
  for (int i = 0; i < 500; ++i) {
    qo::Value v = random_value();
    for (Style style : {Style::Compact, Style::Pretty}) {
      auto back = value_from_json(value_to_json_text(v, style));
      ASSERT_TRUE(back.ok()) << back.error().to_string();
      EXPECT_EQ(back.value(), v);
    }
  }
}

// Cells drop the tag. Null becomes JSON null, Int a number, Text a string and Blob an array of
// bytes. A Decimal becomes quoted text with six fractional digits: 9990000 gives "9.990000" and
// -2500 gives "-0.002500".
TEST(ValueJson, ResultCells) {
  std::string out;
  Writer w(out);
  w.begin_array();
  for (const auto& v : {qo::Value::null(), qo::Value::integer(1), qo::Value::decimal(9990000),
                        qo::Value::decimal(-2500), qo::Value::text("x"), qo::Value::blob(Bytes{0, 255}),
                        qo::Value::blob(Bytes{})}) {
    write_cell(w, v);
  }
  w.end_array();
  EXPECT_EQ(out, R"([null,1,"9.990000","-0.002500","x",[0,255],[]])");

  // Here Value is the JSON tree type, not qo::Value. value_to_json must build the same cell forms
  // that write_cell streams, for example 1500000 becomes "1.500000".
  Value row = Value::array();
  for (const auto& v : {qo::Value::null(), qo::Value::integer(-1), qo::Value::decimal(1500000),
                        qo::Value::blob(Bytes{7})}) {
    row.if_array()->push_back(value_to_json(v));
  }
  EXPECT_EQ(to_string(row), R"([null,-1,"1.500000",[7]])");
}

}  // namespace
}  // namespace qo::json
