// Predicate JSON: the exact written forms (compact and pretty), round trips
// over every variant and every Value kind, the accepted alternative input
// forms, and every reader error text.
#include "engine/query/predicate_json.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace qo::query {
namespace {

// Builds a Compare predicate for the cases below; the value is moved into the variant, so a
// caller's temporary costs no copy.
Predicate cmp(const char* col, CompareOp op, Value v) { return Predicate::Compare{col, op, std::move(v)}; }

// One literal of every Value kind, extremes included.
std::vector<Value> every_value() {
  // Covers each kind at its edges: null, both int64 ends, a small and both extreme decimals, an
  // empty text and one whose characters need JSON escaping (quote, backslash, newline, tab, a
  // control byte, multi-byte UTF-8), and an empty blob and one with the byte ends 0 and 255.
  return {Value::null(),
          Value::integer(std::numeric_limits<std::int64_t>::min()),
          Value::integer(std::numeric_limits<std::int64_t>::max()),
          Value::decimal(-1),
          Value::decimal(kI128Min),
          Value::decimal(kI128Max),
          Value::text(""),
          Value::text("quote\" back\\ nl\n tab\t ctl\x01 é ✓"),
          Value::blob(Bytes{}),
          Value::blob(Bytes{0, 1, 127, 255})};
}

// Each case checks the writer's exact compact bytes, then reads those bytes back to an equal
// predicate. The cases show the written shape: a variant is a one-key object, a Value is a one-key
// object such as {"Int":100}, Null is the bare string "Null", and And/Or hold a two-element array.
TEST(PredicateJson, CompactFormsAreExact) {
  struct Case {
    Predicate p;
    const char* json;
  };
  // The Between case mixes a decimal low and a text high; the pair is written as given, since the
  // writer does not check bound kinds.
  const Case cases[] = {
      {cmp("price", CompareOp::Gt, Value::integer(100)),
       R"({"Compare":{"column":"price","op":"Gt","value":{"Int":100}}})"},
      {Predicate::make_and(Predicate::IsNull{"a", true},
                           Predicate::In{"b", {Value::integer(1), Value::null()}, false}),
       R"({"And":[{"IsNull":{"column":"a","negated":true}},{"In":{"column":"b","values":[{"Int":1},"Null"],"negated":false}}]})"},
      {Predicate::Between{"o.d", Value::decimal(1500000), Value::text("z"), false},
       R"({"Between":{"column":"o.d","low":{"Decimal":1500000},"high":{"Text":"z"},"negated":false}})"},
      {Predicate::make_or(cmp("n", CompareOp::NotLike, Value::text("a%")), Predicate::IsNull{"m", false}),
       R"({"Or":[{"Compare":{"column":"n","op":"NotLike","value":{"Text":"a%"}}},{"IsNull":{"column":"m","negated":false}}]})"},
      {Predicate::In{"x", {}, true}, R"({"In":{"column":"x","values":[],"negated":true}})"},
  };
  // The single-argument call uses the default style, which these expected strings show is compact.
  for (const auto& c : cases) {
    EXPECT_EQ(predicate_to_json(c.p), c.json);
    auto back = predicate_from_json(c.json);
    // ASSERT ends the test at the first unreadable case, so value() below is never called on a
    // failed result.
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(back.value(), c.p) << c.json;
  }
  // The names must follow CompareOp's enumerator order, because the loop casts 0..7 to the enum;
  // for example, i = 6 must give "Like".
  const char* ops[] = {"Eq", "Ne", "Lt", "Le", "Gt", "Ge", "Like", "NotLike"};
  for (int i = 0; i < 8; ++i) {
    // A default-constructed Value() is written as "Null", the same as Value::null().
    EXPECT_EQ(predicate_to_json(cmp("c", static_cast<CompareOp>(i), Value())),
              std::string(R"({"Compare":{"column":"c","op":")") + ops[i] + R"(","value":"Null"}})");
  }
}

// The expected text shows the pretty layout: a two-space indent per level, ": " after keys, and
// each member or element on its own line, including each byte of a blob; the parsed result must
// also equal the original.
TEST(PredicateJson, PrettyFormIndentsTwoSpacesPerLevel) {
  Predicate p = Predicate::make_and(cmp("price", CompareOp::Gt, Value::integer(100)),
                                    Predicate::In{"b", {Value::null(), Value::blob(Bytes{7})}, true});
  const char* expected =
      "{\n"
      "  \"And\": [\n"
      "    {\n"
      "      \"Compare\": {\n"
      "        \"column\": \"price\",\n"
      "        \"op\": \"Gt\",\n"
      "        \"value\": {\n"
      "          \"Int\": 100\n"
      "        }\n"
      "      }\n"
      "    },\n"
      "    {\n"
      "      \"In\": {\n"
      "        \"column\": \"b\",\n"
      "        \"values\": [\n"
      "          \"Null\",\n"
      "          {\n"
      "            \"Blob\": [\n"
      "              7\n"
      "            ]\n"
      "          }\n"
      "        ],\n"
      "        \"negated\": true\n"
      "      }\n"
      "    }\n"
      "  ]\n"
      "}";
  // The second argument picks the layout; reading needs no style, because whitespace is skipped.
  EXPECT_EQ(predicate_to_json(p, json::Style::Pretty), expected);
  auto back = predicate_from_json(expected);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(back.value(), p);
}

TEST(PredicateJson, RoundTripsEveryVariantWithEveryValueKind) {
  const std::vector<Value> values = every_value();
  std::vector<Predicate> preds;
  // For each value this adds a Le comparison and a negated Between that uses the value as both
  // bounds, so preds[0..19] alternate Compare and Between.
  for (const Value& v : values) {
    preds.push_back(cmp("t.c", CompareOp::Le, v));
    preds.push_back(Predicate::Between{"c", v, v, true});
  }
  // One In that holds all ten values, so every kind also round-trips inside an array.
  preds.push_back(Predicate::In{"c", values, false});
  // A column name with a quote and a backslash checks escaping in keys' values, not only in Text
  // literals.
  preds.push_back(Predicate::IsNull{"\"odd\\name\"", true});
  // Nesting on either side, several levels deep.
  Predicate deep = Predicate::make_or(preds[0], Predicate::make_and(preds[1], Predicate::make_or(preds[2], preds[3])));
  preds.push_back(deep);
  // preds.back() is still deep here, because the And is built before push_back runs, so this is
  // And(deep, And(deep, deep)).
  preds.push_back(Predicate::make_and(deep, Predicate::make_and(deep, preds.back())));

  // Each style runs every predicate alone, then the whole vector as one list, whose read-back must
  // keep the same order.
  for (json::Style style : {json::Style::Compact, json::Style::Pretty}) {
    for (const Predicate& p : preds) {
      std::string text = predicate_to_json(p, style);
      auto back = predicate_from_json(text);
      ASSERT_TRUE(back.ok()) << back.error().to_string() << "\n" << text;
      EXPECT_EQ(back.value(), p) << text;
    }
    // predicates_to_json writes the same per-predicate forms inside a JSON array.
    std::string list = predicates_to_json(preds, style);
    auto back = predicates_from_json(list);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(back.value(), preds);
  }
}

// A list is a plain JSON array of the single-predicate forms, in vector order.
TEST(PredicateJson, ListsAreArraysInOrder) {
  std::vector<Predicate> ps{cmp("a", CompareOp::Gt, Value::integer(0)), Predicate::IsNull{"b", true}};
  EXPECT_EQ(predicates_to_json(ps),
            R"([{"Compare":{"column":"a","op":"Gt","value":{"Int":0}}},{"IsNull":{"column":"b","negated":true}}])");
  // An empty list is "[]" in both styles; pretty adds no line breaks to an empty array.
  EXPECT_EQ(predicates_to_json({}), "[]");
  EXPECT_EQ(predicates_to_json({}, json::Style::Pretty), "[]");
  // Whitespace inside and around the brackets is skipped.
  auto empty = predicates_from_json(" [ ] ");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value().empty());
}

// The reader accepts more forms than the writer produces: struct content as a positional array in
// field order (column, op, value), object fields in any order, unknown fields of any depth
// ignored, an op given as {"Eq":null}, free whitespace, and Null written as {"Null":null}.
TEST(PredicateJson, AcceptsArrayContentFieldOrderUnknownFieldsAndObjectOps) {
  const Predicate a_eq_1 = cmp("a", CompareOp::Eq, Value::integer(1));
  struct Case {
    const char* json;
    Predicate expected;
  };
  const Case cases[] = {
      {R"({"Compare":["a","Eq",{"Int":1}]})", a_eq_1},
      {R"({"Compare":{"op":"Eq","value":{"Int":1},"column":"a","extra":0}})", a_eq_1},
      {R"({"Compare":{"extra":{"deep":[1,{"x":null}]},"column":"a","op":{"Eq":null},"value":{"Int":1}}})", a_eq_1},
      {" \n\t{ \"Compare\" : [ \"a\" , \"Eq\" , { \"Int\" : 1 } ] } \n", a_eq_1},
      {R"({"In":["b",[{"Null":null},{"Text":"x"}],true]})",
       Predicate::In{"b", {Value::null(), Value::text("x")}, true}},
      {R"({"Between":{"negated":false,"high":{"Int":9},"low":{"Decimal":-5},"column":"c"}})",
       Predicate::Between{"c", Value::decimal(-5), Value::integer(9), false}},
      {R"({"IsNull":["d",false]})", Predicate::IsNull{"d", false}},
      {R"({"Or":[{"IsNull":["d",false]},{"And":[{"Compare":["a","Eq",{"Int":1}]},{"IsNull":["d",true]}]}]})",
       Predicate::make_or(Predicate::IsNull{"d", false}, Predicate::make_and(a_eq_1, Predicate::IsNull{"d", true}))},
  };
  // Each case must parse and equal the predicate that the canonical form would give.
  for (const auto& c : cases) {
    auto r = predicate_from_json(c.json);
    ASSERT_TRUE(r.ok()) << c.json << ": " << r.error().to_string();
    EXPECT_EQ(r.value(), c.expected) << c.json;
  }
}

// Only the bare message is compared here; the position is kept in separate fields, which the next
// test checks.
TEST(PredicateJson, ReaderErrors) {
  // These expected-lists name the variants and ops in declaration order, so their wording depends
  // on that order.
  const std::string variants = "expected one of `Compare`, `In`, `Between`, `IsNull`, `And`, `Or`";
  const std::string ops = "expected one of `Eq`, `Ne`, `Lt`, `Le`, `Gt`, `Ge`, `Like`, `NotLike`";
  // P is a valid leaf used to build longer inputs whose error comes only from the surrounding
  // shape.
  const std::string P = R"({"IsNull":["a",true]})";
  struct Case {
    std::string json;
    std::string message;
  };
  // Among these cases: a bare known variant name is read as a unit variant and refused by type; a
  // second key in a variant object gives "expected value"; an array form one element too long
  // gives "trailing characters"; and the single reader refuses a top-level array that the list
  // reader would take.
  const Case cases[] = {
      // Top level: neither object nor string.
      {"", "EOF while parsing a value"},
      {"   ", "EOF while parsing a value"},
      {"5", "expected value"},
      {"null", "expected value"},
      {"[" + P + "]", "expected value"},
      // Variant names.
      {R"("Like")", "unknown variant `Like`, " + variants},
      {R"({"Like":{"column":"a"}})", "unknown variant `Like`, " + variants},
      {R"({"compare":["a","Eq","Null"]})", "unknown variant `compare`, " + variants},
      {R"("Compare")", "invalid type: unit variant, expected struct variant"},
      {R"("IsNull")", "invalid type: unit variant, expected struct variant"},
      {R"("And")", "invalid type: unit variant, expected tuple variant"},
      {R"("Or")", "invalid type: unit variant, expected tuple variant"},
      // Object shape.
      {"{}", "expected value"},
      {"{1:2}", "key must be a string"},
      {R"({"Compare"})", "expected `:`"},
      {R"({"IsNull":["a",true],"In":["b",[],false]})", "expected value"},
      {R"({"IsNull":["a",true])", "EOF while parsing an object"},
      {P + " x", "trailing characters"},
      // Struct content as an object.
      {R"({"IsNull":{"column":"a"}})", "missing field `negated`"},
      {R"({"IsNull":{"column":"a","negated":true,"negated":false}})", "duplicate field `negated`"},
      {R"({"Compare":{}})", "missing field `column`"},
      {R"({"Compare":{"value":"Null","column":"a"}})", "missing field `op`"},
      {R"({"Between":{"column":"a","high":"Null","negated":true}})", "missing field `low`"},
      {R"({"In":{"column":"a","values":[]}})", "missing field `negated`"},
      // Struct content as an array.
      {R"({"Compare":["a","Eq"]})", "invalid length 2, expected struct variant Predicate::Compare with 3 elements"},
      {R"({"In":[]})", "invalid length 0, expected struct variant Predicate::In with 3 elements"},
      {R"({"Between":["a"]})", "invalid length 1, expected struct variant Predicate::Between with 4 elements"},
      {R"({"IsNull":["a"]})", "invalid length 1, expected struct variant Predicate::IsNull with 2 elements"},
      {R"({"IsNull":["a",true,1]})", "trailing characters"},
      {R"({"IsNull":["a",true,]})", "trailing comma"},
      // Struct content of another kind.
      {R"({"Compare":5})", "invalid type: integer `5`, expected struct variant Predicate::Compare"},
      {R"({"In":true})", "invalid type: boolean `true`, expected struct variant Predicate::In"},
      {R"({"Between":null})", "invalid type: unit value, expected struct variant Predicate::Between"},
      {R"({"IsNull":"x"})", "invalid type: string \"x\", expected struct variant Predicate::IsNull"},
      // And / Or content.
      {R"({"And":[)" + P + "]}", "invalid length 1, expected tuple variant Predicate::And with 2 elements"},
      {R"({"Or":[]})", "invalid length 0, expected tuple variant Predicate::Or with 2 elements"},
      {R"({"Or":[)" + P + "," + P + "," + P + "]}", "trailing characters"},
      {R"({"And":{}})", "invalid type: map, expected tuple variant Predicate::And"},
      {R"({"Or":-5})", "invalid type: integer `-5`, expected tuple variant Predicate::Or"},
      {R"({"And":[)" + P + R"(,"Nope"]})", "unknown variant `Nope`, " + variants},
      // Field values.
      {R"({"Compare":["a","LIKE","Null"]})", "unknown variant `LIKE`, " + ops},
      {R"({"Compare":["a",{"Gte":null},"Null"]})", "unknown variant `Gte`, " + ops},
      {R"({"Compare":["a",5,"Null"]})", "expected value"},
      {R"({"Compare":{"column":1,"op":"Eq","value":"Null"}})", "invalid type: integer `1`, expected a string"},
      {R"({"IsNull":["a",1]})", "invalid type: integer `1`, expected a boolean"},
      {R"({"In":["a",{},false]})", "invalid type: map, expected a sequence"},
      {R"({"Compare":["a","Eq","Int"]})", "invalid type: unit variant, expected newtype variant"},
      {R"({"In":["a",[{"Blob":[256]}],false]})", "invalid value: integer `256`, expected u8"},
  };
  // Every case must fail; an accepted input stops the test before error() is read.
  for (const auto& c : cases) {
    auto r = predicate_from_json(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error().message, c.message) << c.json << "\n  got: " << r.error().to_string();
  }
}

// The duplicate field sits on the second line of the input, so the reported line is 2, counted
// from 1; the column is only required to be nonzero.
TEST(PredicateJson, ErrorsCarryTheirPosition) {
  auto r = predicate_from_json("{\"IsNull\":\n  {\"column\":\"a\",\"negated\":true,\"negated\":false}}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().line, 2u);
  EXPECT_NE(r.error().column, 0u);
  // to_string() appends the position to the message in this form.
  EXPECT_NE(r.error().to_string().find(" at line 2 column "), std::string::npos) << r.error().to_string();
}

TEST(PredicateJson, NestingLimit) {
  // Each And level opens an object and an array, and so does the leaf: 62
  // levels give 126 nested containers, and the ignored field "x":[] in the
  // leaf reaches 127, the most the reader takes. 63 levels make 128.
  auto nested = [](int levels, const char* leaf) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += R"({"And":[{"IsNull":{"column":"a","negated":true}},)";
    s += leaf;
    for (int i = 0; i < levels; ++i) s += "]}";
    return s;
  };
  const char* plain = R"({"IsNull":{"column":"z","negated":false}})";
  // The unknown field's empty array is the one container that brings the depth to exactly the
  // limit.
  auto ok = predicate_from_json(nested(62, R"({"IsNull":{"column":"z","negated":false,"x":[]}})"));
  ASSERT_TRUE(ok.ok()) << ok.error().to_string();
  // The writer drops the ignored field, so the written form equals the same nesting built with the
  // plain leaf.
  EXPECT_EQ(predicate_to_json(ok.value()), nested(62, plain));

  // The plain leaf is enough to go one container past the limit here.
  auto too_deep = predicate_from_json(nested(63, plain));
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error().message, "recursion limit exceeded");
}

// The list reader requires a top-level array, and it reports element errors with the same messages
// as the single reader; an unclosed list is reported as "EOF while parsing a list".
TEST(PredicateJson, ListErrors) {
  struct Case {
    const char* json;
    const char* message;
  };
  const Case cases[] = {
      {"{}", "invalid type: map, expected a sequence"},
      {R"([{"IsNull":["a",true]},"And"])", "invalid type: unit variant, expected tuple variant"},
      {R"([{"IsNull":["a",true]},])", "trailing comma"},
      {R"([{"IsNull":["a",true]})", "EOF while parsing a list"},
      {"[] []", "trailing characters"},
  };
  // As with single predicates, only the message is compared, and every case must be refused.
  for (const auto& c : cases) {
    auto r = predicates_from_json(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error().message, c.message) << c.json;
  }
}

}  // namespace
}  // namespace qo::query
