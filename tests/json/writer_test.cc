/*
 * Tests the streaming Writer, which appends JSON to a caller-owned string as begin, end, key and
 * scalar calls arrive. It inserts commas and colons itself, and in Pretty style also line feeds
 * and two-space indentation. Tests pin the exact layout of a nested document in both styles and
 * the string escaping and number formatting rules. They also cover texts and nesting depths larger
 * than the writer's internal storage, mixed object and array nesting, and decimal_string against
 * Value's display text. Several tests parse the output back to confirm it is valid JSON that keeps
 * the original data.
 */
#include "json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>
#include <string>

#include "core/value.h"
#include "json/json.h"

namespace qo::json {
namespace {

// A small manifest-like document written through `w`.
void write_doc(Writer& w) {
  // Every value inside an object follows a key() call. An empty object and an empty array sit at
  // different depths so both styles show how empty containers are laid out.
  w.begin_object();
  w.key("format_version");
  w.u64(1);
  w.key("tables");
  w.begin_array();
  w.begin_object();
  w.key("name");
  w.string("t");
  w.key("first_page");
  w.null();
  w.key("columns");
  w.begin_array();
  w.string("a");
  w.string("b");
  w.end_array();
  w.key("ok");
  w.boolean(true);
  w.key("empty_obj");
  w.begin_object();
  w.end_object();
  w.end_object();
  w.end_array();
  w.key("cas_dir");
  w.begin_array();
  w.end_array();
  w.end_object();
}

TEST(JsonWriter, CompactHasNoWhitespace) {
  std::string out;
  Writer w(out);
  write_doc(w);
  // done() reports that the single top-level value has been closed.
  EXPECT_TRUE(w.done());
  EXPECT_EQ(out,
            R"({"format_version":1,"tables":[{"name":"t","first_page":null,"columns":["a","b"],)"
            R"("ok":true,"empty_obj":{}}],"cas_dir":[]})");
}

// Empty containers stay "{}" and "[]" with nothing inside. A key is followed by ": " here but by
// ":" alone in compact style.
TEST(JsonWriter, PrettyIndentsTwoSpacesPerLevel) {
  std::string out;
  Writer w(out, Style::Pretty);
  write_doc(w);
  EXPECT_EQ(out,
            "{\n"
            "  \"format_version\": 1,\n"
            "  \"tables\": [\n"
            "    {\n"
            "      \"name\": \"t\",\n"
            "      \"first_page\": null,\n"
            "      \"columns\": [\n"
            "        \"a\",\n"
            "        \"b\"\n"
            "      ],\n"
            "      \"ok\": true,\n"
            "      \"empty_obj\": {}\n"
            "    }\n"
            "  ],\n"
            "  \"cas_dir\": []\n"
            "}");
}

// The writer appends to the string it is given and does not clear it first.
TEST(JsonWriter, AppendsToExistingText) {
  std::string out = "prefix:";
  Writer w(out);
  w.begin_array();
  w.end_array();
  EXPECT_EQ(out, "prefix:[]");
}

TEST(JsonWriter, EscapesQuoteBackslashAndControlsOnly) {
  std::string out;
  Writer w(out);
  w.string(std::string("q\"b\\n\nr\rt\tb\bf\f\x01\x1f\x7f/\xc3\xa9\0end", 24));
  EXPECT_EQ(out, "\"q\\\"b\\\\n\\nr\\rt\\tb\\bf\\f\\u0001\\u001f\x7f/\xc3\xa9\\u0000end\"");
  // And the reader gives the original back.
  auto back = parse(out);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back.value().if_string(), std::string("q\"b\\n\nr\rt\tb\bf\f\x01\x1f\x7f/\xc3\xa9\0end", 24));
}

// The extremes of each integer type come out as plain digits, with no quotes or exponent.
TEST(JsonWriter, IntegersArePlainDecimal) {
  std::string out;
  Writer w(out);
  w.begin_array();
  w.u64(0);
  w.u64(std::numeric_limits<std::uint64_t>::max());
  w.i64(std::numeric_limits<std::int64_t>::min());
  w.i128(kI128Max);
  w.i128(kI128Min);
  w.i128(0);
  w.i128(-1);
  w.end_array();
  EXPECT_EQ(out,
            "[0,18446744073709551615,-9223372036854775808,"
            "170141183460469231731687303715884105727,-170141183460469231731687303715884105728,0,-1]");
}

// A finite double prints as the shortest digits that read back to the same value, always
// positional and with ".0" when whole. 2^64 therefore prints as 18446744073709552000.0, with zeros
// after the shortest digits. NaN and infinity have no JSON number form and become null.
TEST(JsonWriter, FloatsAreShortestWithAPoint) {
  struct Case {
    double v;
    const char* want;
  };
  const Case cases[] = {
      {1.0, "1.0"},
      {-0.0, "-0.0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {1e21, "1000000000000000000000.0"},
      {0.001, "0.001"},
      {-1.25e-7, "-0.000000125"},
      {18446744073709551616.0, "18446744073709552000.0"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    Writer w(out);
    w.f64(c.v);
    EXPECT_EQ(out, c.want);
  }
  std::string max;
  Writer w(max);
  w.f64(std::numeric_limits<double>::max());
  EXPECT_EQ(max.size(), 311u);  // 309 digits and ".0"
  // Reading the 309-digit positional form back must give exactly the largest double.
  auto back = parse(max);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value().if_number()->f, std::numeric_limits<double>::max());
}

// Texts longer than the writer's staging buffer, escapes at every offset,
// and indentation deeper than the buffer all come out whole.
TEST(JsonWriter, LongTextsAndDeepIndentCrossTheStagingBuffer) {
  // Lengths sit just below, at and above 8 and 4096, and the alphabet mixes plain bytes with
  // quotes, backslashes, controls and a UTF-8 pair, so escapes land at many offsets.
  std::mt19937 rng(7);
  const char alphabet[] = "abc\"\\\n\x01\x1f \xc3\xa9xyz";
  std::vector<std::string> texts;
  for (std::size_t len : {0u, 1u, 7u, 8u, 9u, 4095u, 4096u, 4097u, 20000u}) {
    std::string t;
    for (std::size_t i = 0; i < len; ++i) {
      char c = alphabet[rng() % (sizeof alphabet - 1)];
      // Drawing the lead byte appends the whole pair and the trailing byte alone is skipped, so
      // each text stays valid UTF-8. sizeof alphabet - 1 leaves out the terminating NUL.
      if (c == '\xc3') {
        t += "\xc3\xa9";
      } else if (c != '\xa9') {
        t += c;
      }
    }
    texts.push_back(t);
  }
  for (Style style : {Style::Compact, Style::Pretty}) {
    std::string out;
    {
      Writer w(out, style);
      w.begin_array();
      for (const auto& t : texts) w.string(t);
      w.end_array();
    }
    auto back = parse(out);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    const auto& items = *back.value().if_array();
    ASSERT_EQ(items.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(*items[i].if_string(), texts[i]);
  }

  std::string deep;
  Writer w(deep, Style::Pretty);
  // The open and close lines at depth k are each indented 2k spaces, and the value at depth 3000
  // gets 6000. The spaces therefore total 2*2999*3000 + 6000 = 2*3000*3000.
  for (int i = 0; i < 3000; ++i) w.begin_array();
  w.u64(1);
  for (int i = 0; i < 3000; ++i) w.end_array();
  // 3000 openings and closings, 2 * (1 + 2 + ... ) spaces, 6000 line feeds.
  EXPECT_EQ(deep.size(), 3000u * 2 + 1 + 6000u + 2u * 3000 * 3000);
  EXPECT_EQ(deep.substr(deep.size() - 9), "  ]\n  ]\n]");
}

// Objects and arrays nested past the depth the writer keeps inline, then
// closed part way and opened again: every level keeps its own kind, so keys
// go only into objects and commas only between siblings.
TEST(JsonWriter, MixedNestingDeeperThanTheInlineLevels) {
  for (Style style : {Style::Compact, Style::Pretty}) {
    std::string out;
    std::string expect;
    {
      Writer w(out, style);
      // Odd levels are objects that take key "k" at once. Even levels are arrays whose first
      // element is their level number. Either way, the next level becomes that container's last
      // member.
      auto open = [&](int depth, int to) {
        for (int d = depth; d < to; ++d) {
          if (d % 2 == 1) {
            w.begin_object();
            w.key("k");
          } else {
            w.begin_array();
            w.u64(static_cast<std::uint64_t>(d));
          }
        }
      };
      // Closes levels depth-1 down to to, picking end_object or end_array by the same parity used
      // to open them.
      auto close = [&](int depth, int to) {
        for (int d = depth; d > to; --d) {
          if ((d - 1) % 2 == 1) {
            w.end_object();
          } else {
            w.end_array();
          }
        }
      };
      // The outer array is level 0, so opening starts at level 1. The null lands as the second
      // element of the array at level 44.
      w.begin_array();
      open(1, 45);
      w.null();
      close(45, 10);
      // Level 9 is an object whose one member is done.
      w.key("again");
      open(10, 50);
      w.boolean(false);
      close(50, 1);
      w.end_array();
    }
    auto back = parse(out);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    // Walk down the first path: arrays at even levels, objects at odd ones.
    const Value* v = &back.value();
    for (int d = 0; d < 10; ++d) {
      if (d % 2 == 0) {
        ASSERT_NE(v->if_array(), nullptr) << d;
        v = &v->if_array()->back();
      } else {
        ASSERT_NE(v->if_object(), nullptr) << d;
        // Level 9 holds both "k" and "again", and every other object on this path holds one
        // member. back() follows the newest member down.
        ASSERT_EQ(v->if_object()->size(), d == 9 ? 2u : 1u) << d;
        v = &v->if_object()->back().value;
      }
    }
    if (style == Style::Compact) {
      EXPECT_EQ(out.substr(0, 13), "[{\"k\":[2,{\"k\"");
      EXPECT_NE(out.find("null]}]}"), std::string::npos);
      // Closing level 11 and then level 10, adding "again" to level 9, and reopening level 10 must
      // give exactly one comma before the new key.
      EXPECT_NE(out.find("}],\"again\":[10,{\"k\":[12,"), std::string::npos);
    }
  }
}

TEST(JsonWriter, DecimalStringIsTheDisplayTextQuoted) {
  // The limits are built through u128 so the shift never overflows a signed type.
  const i128 kMax = static_cast<i128>((static_cast<u128>(1) << 127) - 1);
  const i128 kMin = -kMax - 1;
  const i128 k2to64 = static_cast<i128>(static_cast<u128>(1) << 64);
  // The values cover zero, 999999 and 1000000 on either side of one whole unit, a negative below
  // one unit, the 64-bit limits, 2^64 and its negation, and both i128 extremes.
  for (i128 d : {i128{0}, i128{1}, i128{-1}, i128{999999}, i128{1000000}, i128{-2500}, i128{1500000},
                 static_cast<i128>(INT64_MAX), static_cast<i128>(INT64_MIN), static_cast<i128>(UINT64_MAX),
                 -static_cast<i128>(UINT64_MAX), k2to64, -k2to64, k2to64 * 1000000 + 7, kMax, kMin, kMin + 1}) {
    std::string out;
    {
      Writer w(out);
      w.begin_array();
      w.decimal_string(d);
      // The following u64 checks that the writer still places a comma after a decimal string.
      w.u64(1);
      w.end_array();
    }
    EXPECT_EQ(out, "[\"" + qo::Value::decimal(d).display() + "\",1]");
  }
}

}  // namespace
}  // namespace qo::json
