/*
 * Tests the streaming `Reader` and the `parse` built on it: the exact error texts with their line
 * and column, how numbers are sorted into u64, i64 or f64, typed integer and string reads, the
 * nesting limit, and reads of cut-off input. `read_record`, `read_tuple` and `read_union` walk an
 * object, an array or a tagged value and call back with a field, element or variant index, and the
 * callback reads that part with the same `Reader`. The first error is kept in the `Reader`, so
 * each helper returns `false` and the test then reads `error()`; `finish` then checks that nothing
 * but whitespace is left.
 */
#include "json/reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "json/json.h"

namespace qo::json {
namespace {

// Error text of parsing `text` as one generic value ("" when it parses).
std::string parse_error(std::string_view text, std::uint32_t depth = Reader::kDefaultDepthLimit) {
  // `depth` is passed on as the nesting limit, which lets a test use a small limit such as 3.
  auto r = parse(text, depth);
  return r.ok() ? std::string() : r.error().to_string();
}

// `error` is the whole text that `to_string` gives, message and position together.
struct ErrorCase {
  const char* text;
  const char* error;
};

TEST(JsonReader, SyntaxErrorsNameLineAndColumn) {
  const ErrorCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"                    ", "EOF while parsing a value at line 1 column 20"},
      {"[\n                    x]", "expected value at line 2 column 21"},
      {"[1,\n          \t        2 ]  \n        x", "trailing characters at line 3 column 9"},
      {"x", "expected value at line 1 column 1"},
      {"[1,\n", "EOF while parsing a value at line 2 column 0"},
      {"{\n\"a\": 1\n", "EOF while parsing an object at line 3 column 0"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"null x", "trailing characters at line 1 column 6"},
      {"[1] [", "trailing characters at line 1 column 5"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,2}", "key must be a string at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[}", "expected value at line 1 column 2"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"fals3", "expected ident at line 1 column 5"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "invalid number at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc3\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},  // encoded surrogate
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},      // overlong
      // Columns count characters, not bytes.
      {"\"\xc3\xa9\xe2\x82\xac\" x", "trailing characters at line 1 column 6"},
      {"[\n  1,\n  \xc3\xa9]", "expected value at line 3 column 3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_error(c.text), c.error) << "input: " << c.text;
  }
}

TEST(JsonReader, ErrorFieldsAndFirstErrorSticks) {
  Reader r("[1,\n x]");
  Value v;
  EXPECT_FALSE(read(r, v));
  EXPECT_EQ(r.error().message, "expected value");
  EXPECT_EQ(r.error().line, 2u);
  EXPECT_EQ(r.error().column, 2u);
  // Later failures do not replace the first error.
  EXPECT_FALSE(r.fail("other"));
  // Once an error is set, `fail` and `skip_value` return `false` and leave the first message as it
  // was.
  EXPECT_FALSE(r.skip_value());
  EXPECT_EQ(r.error().message, "expected value");
}

// An integer that fits u64 becomes U64, a negative one that fits i64 becomes I64, and anything
// else (a fraction, an exponent, -0 or an integer past either range) becomes F64; for example 2^64
// is one past the u64 range and so is a float.
TEST(JsonReader, NumbersAreClassifiedAsU64I64OrF64) {
  struct Case {
    const char* text;
    Number want;
  };
  const Case cases[] = {
      {"0", Number::from_u64(0)},
      {"18446744073709551615", Number::from_u64(UINT64_MAX)},
      {"18446744073709551616", Number::from_f64(18446744073709551616.0)},
      {"-1", Number::from_i64(-1)},
      {"-9223372036854775808", Number::from_i64(INT64_MIN)},
      {"-9223372036854775809", Number::from_f64(-9223372036854775809.0)},
      {"-0", Number::from_f64(-0.0)},
      {"0.0", Number::from_f64(0.0)},
      {"1.5", Number::from_f64(1.5)},
      {"1e3", Number::from_f64(1000.0)},
      {"1E-2", Number::from_f64(0.01)},
      {"-2.5e+2", Number::from_f64(-250.0)},
      {"1e-400", Number::from_f64(0.0)},
      {"-1e-400", Number::from_f64(-0.0)},
      {"4.9e-324", Number::from_f64(4.9e-324)},
      {"1.7976931348623157e308", Number::from_f64(1.7976931348623157e308)},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v.ok()) << c.text << ": " << v.error().to_string();
    ASSERT_NE(v.value().if_number(), nullptr) << c.text;
    EXPECT_EQ(*v.value().if_number(), c.want) << c.text;
  }
  // Far below the smallest subnormal, however it is spelled, reads as zero.
  auto tiny = parse("0." + std::string(400, '0') + "1");
  ASSERT_TRUE(tiny.ok());
  EXPECT_EQ(*tiny.value().if_number(), Number::from_f64(0.0));
  // The exponent has 23 digits, more than fits in any integer, and still it reads as -0.0 with its
  // sign kept, not as an error.
  auto tiny_exp = parse("-100000000000000000000e-99999999999999999999999");
  ASSERT_TRUE(tiny_exp.ok());
  EXPECT_EQ(*tiny_exp.value().if_number(), Number::from_f64(-0.0));
  // 1e-5 times a huge power of ten overflows, so this text is refused, and the column given is the
  // end of the whole text.
  EXPECT_EQ(parse_error("0.00001e99999999999999999999999"), "number out of range at line 1 column 31");
}

// `read_u64(out, max, expecting)` reports "invalid value" for an integer outside 0..max and
// "invalid type" for any other kind of value; a float is printed with a ".0", so 1e3 shows as
// `1000.0`, and for an array or object the position is the one before its opening bracket.
TEST(JsonReader, TypedIntegersReportRangeAndTypeErrors) {
  struct Case {
    const char* text;
    std::uint64_t max;
    const char* expecting;
    std::optional<std::uint64_t> want;
    const char* error;
  };
  const Case cases[] = {
      {"255", 255, "u8", 255, ""},
      {"256", 255, "u8", std::nullopt, "invalid value: integer `256`, expected u8 at line 1 column 3"},
      {"-1", UINT64_MAX, "u64", std::nullopt, "invalid value: integer `-1`, expected u64 at line 1 column 2"},
      {"1.5", UINT64_MAX, "u64", std::nullopt,
       "invalid type: floating point `1.5`, expected u64 at line 1 column 3"},
      {"1e3", UINT64_MAX, "u64", std::nullopt,
       "invalid type: floating point `1000.0`, expected u64 at line 1 column 3"},
      {"18446744073709551616", UINT64_MAX, "u64", std::nullopt,
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 20"},
      {" \"7\"", UINT64_MAX, "u64", std::nullopt, "invalid type: string \"7\", expected u64 at line 1 column 4"},
      {"true", UINT64_MAX, "u64", std::nullopt, "invalid type: boolean `true`, expected u64 at line 1 column 4"},
      {"null", UINT64_MAX, "u64", std::nullopt, "invalid type: unit value, expected u64 at line 1 column 4"},
      {"[1]", UINT64_MAX, "u64", std::nullopt, "invalid type: sequence, expected u64 at line 1 column 0"},
      {" {}", UINT64_MAX, "u64", std::nullopt, "invalid type: map, expected u64 at line 1 column 1"},
      {"70000", 65535, "u16", std::nullopt, "invalid value: integer `70000`, expected u16 at line 1 column 5"},
  };
  for (const auto& c : cases) {
    Reader r(c.text);
    std::uint64_t got = 0;
    bool ok = r.read_u64(got, c.max, c.expecting);
    if (c.want) {
      ASSERT_TRUE(ok) << c.text << ": " << r.error().to_string();
      EXPECT_EQ(got, *c.want);
    } else {
      ASSERT_FALSE(ok) << c.text;
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }

  // 2^63 is one past INT64_MAX and is refused, while -2^63 fits exactly.
  Reader big("9223372036854775808");
  std::int64_t i = 0;
  EXPECT_FALSE(big.read_i64(i));
  EXPECT_EQ(big.error().message, "invalid value: integer `9223372036854775808`, expected i64");
  Reader small("-9223372036854775808");
  EXPECT_TRUE(small.read_i64(i));
  EXPECT_EQ(i, INT64_MIN);
}

// `read_i128` reads only an optional '-' and the digits after it, so leading zeros, a quoted
// number and a lone '-' are all "invalid number", and a range error is reported at the last digit.
TEST(JsonReader, ReadsAndRejects128BitIntegers) {
  struct Case {
    const char* text;
    std::optional<i128> want;
    const char* error;
  };
  const Case cases[] = {
      {"170141183460469231731687303715884105727", kI128Max, ""},
      {"-170141183460469231731687303715884105728", kI128Min, ""},
      {"-0", 0, ""},
      {" 42", 42, ""},
      {"170141183460469231731687303715884105728", std::nullopt, "number out of range at line 1 column 39"},
      {"-170141183460469231731687303715884105729", std::nullopt, "number out of range at line 1 column 40"},
      {"007", std::nullopt, "invalid number at line 1 column 2"},
      {"\"5\"", std::nullopt, "invalid number at line 1 column 1"},
      {"-", std::nullopt, "invalid number at line 1 column 1"},
      {"", std::nullopt, "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    Reader r(c.text);
    i128 got = 0;
    bool ok = r.read_i128(got);
    if (c.want) {
      ASSERT_TRUE(ok) << c.text << ": " << r.error().to_string();
      EXPECT_TRUE(got == *c.want) << c.text;
      // `finish` succeeds only when nothing but whitespace is left after the value.
      EXPECT_TRUE(r.finish());
    } else {
      ASSERT_FALSE(ok) << c.text;
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
  // The digits end the integer: a fraction is left for the caller.
  Reader r("1.5");
  i128 got = 0;
  ASSERT_TRUE(r.read_i128(got));
  EXPECT_TRUE(got == 1);
  EXPECT_FALSE(r.finish());
  EXPECT_EQ(r.error().to_string(), "trailing characters at line 1 column 2");
}

// Each case passes only if `got` ends up exactly equal to the decoded text, so the "junk" it
// starts with must be replaced, not added to.
TEST(JsonReader, StringsAreUnescaped) {
  struct Case {
    const char* text;
    std::string want;
  };
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\u0000")", std::string("\0", 1)},
      {"\"\xf0\x9f\x98\x80 raw\"", "\xf0\x9f\x98\x80 raw"},
      {R"("")", ""},
  };
  for (const auto& c : cases) {
    Reader r(c.text);
    std::string got = "junk";
    ASSERT_TRUE(r.read_string(got)) << c.text << ": " << r.error().to_string();
    EXPECT_EQ(got, c.want) << c.text;
  }
}

// 127 nested arrays pass and 128 fail; the error points at the 128th '[', column 128.
TEST(JsonReader, NestingLimitAllows127LevelsAndRefusesThe128th) {
  auto nested = [](int n, char open, char close) {
    return std::string(static_cast<std::size_t>(n), open) + std::string(static_cast<std::size_t>(n), close);
  };
  EXPECT_EQ(parse_error(nested(127, '[', ']')), "");
  EXPECT_EQ(parse_error(nested(128, '[', ']')), "recursion limit exceeded at line 1 column 128");
  // Each level adds the 5 characters `{"a":`, so 127 levels pass and the 128th level's '{' lies at
  // column 5 × 127 + 1 = 636.
  std::string objects;
  for (int i = 0; i < 127; ++i) objects += "{\"a\":";
  objects += "1" + std::string(127, '}');
  EXPECT_EQ(parse_error(objects), "");
  EXPECT_EQ(parse_error("{\"a\":" + objects + "}"), "recursion limit exceeded at line 1 column 636");

  // Skipped values count too, and a smaller limit is honoured.
  const std::string skipped = "{\"x\":" + nested(127, '[', ']') + "}";
  Reader r(skipped);
  EXPECT_FALSE(r.skip_value());
  EXPECT_EQ(r.error().message, "recursion limit exceeded");
  // A limit of 3 allows "[[]]" (two levels) but not three levels, so a limit of n lets n - 1
  // levels through.
  EXPECT_EQ(parse_error("[[]]", 3), "");
  EXPECT_EQ(parse_error("[[[]]]", 3), "recursion limit exceeded at line 1 column 3");
  // Closing a level gives it back: many siblings at the same depth are fine.
  std::string wide = "[";
  for (int i = 0; i < 1000; ++i) wide += (i ? ",[[]]" : "[[]]");
  EXPECT_EQ(parse_error(wide + "]", 4), "");
}

// Every proper prefix of a document fails cleanly, without reading past the
// end (the text lives in an exact-size heap buffer, so an over-read shows
// under AddressSanitizer).
TEST(JsonReader, EveryTruncationFailsWithoutOverread) {
  // The document holds every kind of token (exponent, literals, escapes, a surrogate pair, an
  // empty array), so some prefix cuts each kind.
  const std::string doc =
      R"({"a":[1,-2,3.5e-1,true,false,null],"b":{"c":"d\u00e9\n\ud83d\ude00"},"e":[]})";
  ASSERT_EQ(parse_error(doc), "");
  for (std::size_t n = 0; n < doc.size(); ++n) {
    // The buffer holds exactly n bytes with no terminator (one byte is allocated for n = 0), and
    // the view covers only those n bytes.
    std::unique_ptr<char[]> buf(new char[n == 0 ? 1 : n]);
    std::copy(doc.begin(), doc.begin() + static_cast<std::ptrdiff_t>(n), buf.get());
    std::string err = parse_error(std::string_view(buf.get(), n));
    EXPECT_NE(err, "") << "prefix of length " << n;
  }
}

// Strings read eight bytes at a time must stop exactly at quotes, escapes,
// controls and non-ASCII bytes, also for the neighbours of such bytes
// ('#' follows '"' and ']' follows '\\' in byte value) and near the end of
// the text.
TEST(JsonReader, ShortAndTrickyStringsRoundTrip) {
  // These pieces are bytes the eight-byte string scan must stop at, or bytes next to them in
  // value, and UTF-8 "é" is the multi-byte case.
  const std::string pieces[] = {"#", "]", " ", "!", "a", "\"", "\\", "\x1f", "\x01", "\xc3\xa9", "\x7f"};
  // A fixed seed makes every run use the same 3000 strings.
  std::mt19937 rng(3);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    for (auto len = rng() % 12; len > 0; --len) text += pieces[rng() % std::size(pieces)];
    std::string doc;
    // `append_string` writes `text` as a quoted JSON string, escaping it where needed, and parsing
    // it must give back the same bytes.
    append_string(doc, text);
    // Odd rounds wrap the string in an array, so it is followed by ']' rather than by the end of
    // the text.
    if (round % 2) doc = "[" + doc + "]";
    auto v = parse(doc);
    ASSERT_TRUE(v.ok()) << doc << ": " << v.error().to_string();
    const Value& got = round % 2 ? (*v.value().if_array())[0] : v.value();
    EXPECT_EQ(*got.if_string(), text) << doc;
  }
  EXPECT_EQ(*parse("[\"#abc\"]").value().if_array()->at(0).if_string(), "#abc");
  EXPECT_EQ(*parse("\"]\"").value().if_string(), "]");
}

// --- records -------------------------------------------------------------------

struct Rec {
  // `c` starts at 99 so that a test can tell when the defaulted field was left untouched.
  std::uint64_t a = 0;
  std::optional<std::uint64_t> b;
  std::uint64_t c = 99;
};

// `a` must be present, `b` may be missing and stays empty, and `c` may be missing and keeps its
// default.
constexpr Field kRecFields[] = {
    {"a", Presence::Required}, {"b", Presence::Optional}, {"c", Presence::Defaulted}};

// Reads a Rec from text, returning the error text or "".
std::string read_rec(std::string_view text, Rec& out) {
  Reader r(text);
  // `read_record` calls the lambda with the index in `kRecFields` of each field it meets, in the
  // input's order, and the lambda reads that field's value.
  bool ok = r.read_record("struct Rec", kRecFields, [&](std::size_t field) -> bool {
    std::uint64_t v = 0;
    if (!r.read_u64(v)) return false;
    if (field == 0) out.a = v;
    if (field == 1) out.b = v;
    if (field == 2) out.c = v;
    return true;
  });
  // `finish` makes text after the record an error as well.
  if (!ok || !r.finish()) return r.error().to_string();
  return "";
}

TEST(JsonRecord, ReadsObjectFormInAnyOrderSkippingUnknownKeys) {
  Rec r;
  // The unknown key "zz" is skipped together with its nested value, and the fields are taken in
  // the order "c", "a", "b".
  ASSERT_EQ(read_rec(R"({"c":3,"zz":[1,{"y":null}],"a":1,"b":2})", r), "");
  EXPECT_EQ(r.a, 1u);
  EXPECT_EQ(r.b, 2u);
  EXPECT_EQ(r.c, 3u);

  Rec only_a;
  ASSERT_EQ(read_rec(" { \"a\" : 7 } ", only_a), "");
  EXPECT_EQ(only_a.a, 7u);
  EXPECT_FALSE(only_a.b.has_value());
  EXPECT_EQ(only_a.c, 99u);

  // Keys are compared after unescaping.
  Rec escaped;
  ASSERT_EQ(read_rec(R"({"\u0061":5})", escaped), "");
  EXPECT_EQ(escaped.a, 5u);
}

// In the array form element i goes to field i; the two-element array passes because the only
// missing field, `c`, is defaulted.
TEST(JsonRecord, ReadsArrayFormByPosition) {
  Rec full;
  ASSERT_EQ(read_rec("[1,2,3]", full), "");
  EXPECT_EQ(full.a, 1u);
  EXPECT_EQ(full.b, 2u);
  EXPECT_EQ(full.c, 3u);
  Rec shorter;
  ASSERT_EQ(read_rec("[1, 2]", shorter), "");
  EXPECT_EQ(shorter.b, 2u);
  EXPECT_EQ(shorter.c, 99u);
}

TEST(JsonRecord, ShapeErrors) {
  // A duplicate is reported just after its second key and a missing field at the closing brace;
  // "[1]" fails because the next field, `b`, is Optional and has no default, so the array may not
  // end there.
  const ErrorCase cases[] = {
      {R"({"a":1,"a":2})", "duplicate field `a` at line 1 column 10"},
      {R"({"b":2})", "missing field `a` at line 1 column 7"},
      {"{}", "missing field `a` at line 1 column 2"},
      {R"({"a":1,"x":[1,}]})", "expected value at line 1 column 15"},
      {R"({"a":1,"x":})", "expected value at line 1 column 12"},
      {R"({"a":"1"})", "invalid type: string \"1\", expected u64 at line 1 column 8"},
      {"[1]", "invalid length 1, expected struct Rec with 3 elements at line 1 column 3"},
      {"[]", "invalid length 0, expected struct Rec with 3 elements at line 1 column 2"},
      {"[1,2,3,4]", "trailing characters at line 1 column 8"},
      {"[1,2,3,]", "trailing comma at line 1 column 8"},
      {"[1,2,3", "EOF while parsing a list at line 1 column 6"},
      {"5", "invalid type: integer `5`, expected struct Rec at line 1 column 1"},
      {"\"s\"", "invalid type: string \"s\", expected struct Rec at line 1 column 3"},
      {"null", "invalid type: unit value, expected struct Rec at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected struct Rec at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"a\":1} 2", "trailing characters at line 1 column 9"},
  };
  for (const auto& c : cases) {
    Rec r;
    EXPECT_EQ(read_rec(c.text, r), c.error) << "input: " << c.text;
  }
}

// In the array form, a short array is refused at the first missing field that is not Defaulted,
// and the message gives that field's index instead of the array's length: first_page (index 6) is
// Optional, so 2 to 6 elements report 6.
TEST(JsonRecord, ArrayFormReportsFirstMissingFieldWithoutDefault) {
  // name, columns, four defaulted lists, two optional page ids, a required
  // count, three defaulted lists: an array of 2..6 elements fails at 6.
  constexpr Field kTable[] = {
      {"name"},           {"columns"},
      {"unique", Presence::Defaulted}, {"not_null", Presence::Defaulted},
      {"defaults", Presence::Defaulted}, {"checks", Presence::Defaulted},
      {"first_page", Presence::Optional}, {"tail_id", Presence::Optional},
      {"row_versions"},   {"indexed", Presence::Defaulted},
      {"indexes", Presence::Defaulted}, {"binary", Presence::Defaulted},
  };
  auto run = [&](std::string_view text) {
    Reader r(text);
    // The callback skips each value, so only the shape of the record is tested.
    bool ok = r.read_record("struct TableMeta", kTable, [&](std::size_t) { return r.skip_value(); });
    return ok ? std::string() : r.error().message;
  };
  EXPECT_EQ(run(R"(["t",["a"]])"), "invalid length 6, expected struct TableMeta with 12 elements");
  EXPECT_EQ(run(R"(["t",["a"],[],[],{},[]])"), "invalid length 6, expected struct TableMeta with 12 elements");
  // With 8 elements the next field is row_versions (index 8), which is required, and so the length
  // reported is 8.
  EXPECT_EQ(run(R"(["t",["a"],[],[],{},[],null,null])"),
            "invalid length 8, expected struct TableMeta with 12 elements");
  // Nine elements reach row_versions, and the fields after it are all Defaulted.
  EXPECT_EQ(run(R"(["t",["a"],[],[],{},[],null,null,0])"), "");
  // The second field, columns, is required, so the report is 1.
  EXPECT_EQ(run(R"(["t"])"), "invalid length 1, expected struct TableMeta with 12 elements");
  // Object form: optional and defaulted fields may be absent.
  EXPECT_EQ(run(R"({"row_versions":0,"columns":[],"name":"t"})"), "");
  // In the object form only the required fields must be present, so row_versions alone is missing
  // here.
  EXPECT_EQ(run(R"({"columns":[],"name":"t"})"), "missing field `row_versions`");
}

TEST(JsonTuple, ReadsExactlyNElements) {
  auto run = [](std::string_view text, std::uint64_t* out = nullptr) {
    Reader r(text);
    std::uint64_t v[2] = {};
    // The first text names the type in "invalid type" errors and the second names it in "invalid
    // length" errors; here the two are the same.
    bool ok = r.read_tuple(2, "a tuple of size 2", "a tuple of size 2",
                           [&](std::size_t i) { return r.read_u64(v[i]); });
    if (ok) ok = r.finish();
    if (ok && out) std::copy(v, v + 2, out);
    return ok ? std::string() : r.error().to_string();
  };
  std::uint64_t got[2] = {};
  EXPECT_EQ(run("[4, 5]", got), "");
  EXPECT_EQ(got[0], 4u);
  EXPECT_EQ(got[1], 5u);
  // Too few elements gives the real count, too many is reported as trailing characters at the
  // extra element, and an object is refused as a map.
  EXPECT_EQ(run("[4]"), "invalid length 1, expected a tuple of size 2 at line 1 column 3");
  EXPECT_EQ(run("[]"), "invalid length 0, expected a tuple of size 2 at line 1 column 2");
  EXPECT_EQ(run("[4,5,6]"), "trailing characters at line 1 column 6");
  EXPECT_EQ(run("{}"), "invalid type: map, expected a tuple of size 2 at line 1 column 0");
}

// --- unions --------------------------------------------------------------------

constexpr Variant kPredVariants[] = {
    {"Compare", VariantForm::Struct}, {"In", VariantForm::Struct},
    {"Between", VariantForm::Struct}, {"IsNull", VariantForm::Struct},
    {"And", VariantForm::Tuple},      {"Or", VariantForm::Tuple},
};
// Neither field gives a presence, so both are required, as a missing `negated` shows below.
constexpr Field kIsNullFields[] = {{"column"}, {"negated"}};

// A cut-down predicate reader: IsNull records and And/Or pairs, recursively.
bool read_pred(Reader& r, int& leaves) {
  std::size_t variant = 0;
  // `read_union` takes either `{"Name": content}` or a bare `"Name"` and passes the variant's
  // index in `kPredVariants` to the lambda, which then reads the content.
  return r.read_union(kPredVariants, variant, [&](std::size_t v) -> bool {
    // Indexes 4 and 5 are And and Or, and each of their two elements is read by calling
    // `read_pred` again, so the nesting limit also limits how deep this recursion goes.
    if (v == 4 || v == 5) {
      std::string name = v == 4 ? "tuple variant Predicate::And" : "tuple variant Predicate::Or";
      return r.read_tuple(2, name, name + " with 2 elements",
                          [&](std::size_t) { return read_pred(r, leaves); });
    }
    // Compare, In and Between are skipped whole, so their content is not checked.
    if (v != 3) return r.skip_value();
    std::string column;
    bool negated = false;
    // `leaves` counts the IsNull records that are read, inside And/Or or not.
    ++leaves;
    return r.read_record("struct variant Predicate::IsNull", kIsNullFields, [&](std::size_t f) {
      return f == 0 ? r.read_string(column) : r.read_bool(negated);
    });
  });
}

std::string pred_error(std::string_view text) {
  Reader r(text);
  int leaves = 0;
  if (!read_pred(r, leaves) || !r.finish()) return r.error().to_string();
  return "";
}

// The tree is And(IsNull, Or(IsNull, IsNull)), so three leaves are read.
TEST(JsonUnion, ReadsExternallyTaggedVariants) {
  const char* leaf = R"({"IsNull":{"column":"a","negated":true}})";
  std::string nested = std::string(R"({"And":[)") + leaf + R"(,{"Or":[)" + leaf + "," + leaf + "]}]}";
  Reader r(nested);
  int leaves = 0;
  ASSERT_TRUE(read_pred(r, leaves) && r.finish()) << r.error().to_string();
  EXPECT_EQ(leaves, 3);
  // IsNull is a struct variant, and it also takes the array form by position.
  EXPECT_EQ(pred_error(R"( { "IsNull" : ["a", false] } )"), "");
}

TEST(JsonUnion, Errors) {
  const char* leaf = R"({"IsNull":{"column":"a","negated":true}})";
  const std::string l = leaf;
  // A bare name is a unit variant, so it is refused for tuple and struct variants; an empty
  // object, a number or an array is refused as "expected value"; an unknown name lists every
  // variant in order.
  const ErrorCase cases[] = {
      {"\"And\"", "invalid type: unit variant, expected tuple variant at line 1 column 5"},
      {"\"IsNull\"", "invalid type: unit variant, expected struct variant at line 1 column 8"},
      {"\"Like\"",
       "unknown variant `Like`, expected one of `Compare`, `In`, `Between`, `IsNull`, `And`, `Or` "
       "at line 1 column 6"},
      {"{\"Like\":1}",
       "unknown variant `Like`, expected one of `Compare`, `In`, `Between`, `IsNull`, `And`, `Or` "
       "at line 1 column 7"},
      {"{}", "expected value at line 1 column 2"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"And\" []}", "expected `:` at line 1 column 8"},
      {"5", "expected value at line 1 column 1"},
      {"[]", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{", "EOF while parsing a value at line 1 column 1"},
      {"{\"IsNull\":", "EOF while parsing a value at line 1 column 10"},
      {"{\"IsNull\":{\"column\":\"a\"}}", "missing field `negated` at line 1 column 24"},
      {"{\"IsNull\":{\"column\":\"a\",\"negated\":true,\"negated\":false}}",
       "duplicate field `negated` at line 1 column 48"},
      {"{\"IsNull\":{\"column\":\"a\",\"negated\":true}", "EOF while parsing an object at line 1 column 39"},
      {"{\"IsNull\":{\"column\":\"a\",\"negated\":true},\"In\":{}}", "expected value at line 1 column 39"},
      {"{\"IsNull\":5}", "invalid type: integer `5`, expected struct variant Predicate::IsNull at line 1 column 11"},
      {"{\"IsNull\":[\"a\"]}",
       "invalid length 1, expected struct variant Predicate::IsNull with 2 elements at line 1 column 15"},
      {"{\"And\":{}}", "invalid type: map, expected tuple variant Predicate::And at line 1 column 7"},
      {"{\"And\":[]}", "invalid length 0, expected tuple variant Predicate::And with 2 elements at line 1 column 9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pred_error(c.text), c.error) << "input: " << c.text;
  }
  // And with a single element is too short, and Or with three elements ends in trailing characters
  // at the third one.
  EXPECT_EQ(pred_error("{\"And\":[" + l + "]}"),
            "invalid length 1, expected tuple variant Predicate::And with 2 elements at line 1 column 49");
  EXPECT_EQ(pred_error("{\"Or\":[" + l + "," + l + "," + l + "]}"),
            "trailing characters at line 1 column 90");
}

// `Variant{name}` is a unit variant; it is read from a bare string or from an object whose value
// is null, and the lambda, which would fail, must not be called for it.
TEST(JsonUnion, UnitVariantsAcceptStringOrNullContent) {
  constexpr Variant kOps[] = {{"Eq"}, {"Ne"}};
  auto run = [&](std::string_view text, std::size_t& index) {
    Reader r(text);
    bool ok = r.read_union(kOps, index, [](std::size_t) { return false; }) && r.finish();
    return ok ? std::string() : r.error().to_string();
  };
  std::size_t i = 9;
  EXPECT_EQ(run("\"Ne\"", i), "");
  EXPECT_EQ(i, 1u);
  EXPECT_EQ(run("{\"Eq\":null}", i), "");
  EXPECT_EQ(i, 0u);
  EXPECT_EQ(run("{\"Eq\":5}", i), "invalid type: integer `5`, expected unit at line 1 column 7");
  // With two variants the list reads "`Eq` or `Ne`", and with one it names that variant alone.
  EXPECT_EQ(run("\"LIKE\"", i), "unknown variant `LIKE`, expected `Eq` or `Ne` at line 1 column 6");
  constexpr Variant kOne[] = {{"Only"}};
  Reader r("\"x\"");
  EXPECT_FALSE(r.read_union(kOne, i, [](std::size_t) { return false; }));
  EXPECT_EQ(r.error().message, "unknown variant `x`, expected `Only`");
}

// `build(d)` nests d And objects, and each adds an object and an array around the rest, so
// build(62) opens 62 × 2 + 2 = 126 levels and build(63) opens 128.
TEST(JsonUnion, DeepPredicatesHitTheNestingLimit) {
  // Each And level opens an object and an array: 63 levels plus the leaf's
  // two fit in 127; one more And does not.
  const std::string leaf = R"({"IsNull":{"column":"a","negated":true}})";
  auto build = [&](int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += R"({"And":[)" + leaf + ",";
    s += leaf;
    for (int i = 0; i < depth; ++i) s += "]}";
    return s;
  };
  EXPECT_EQ(pred_error(build(62)), "");
  std::string err = pred_error(build(63));
  EXPECT_NE(err.find("recursion limit exceeded"), std::string::npos) << err;
}

}  // namespace
}  // namespace qo::json
