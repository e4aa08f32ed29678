// Placeholder counting and binding: which `?` count (string rules), the SQL
// text of every bound value kind, and the three binding errors with their
// left-to-right precedence.
#include "engine/query/placeholders.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "engine/query/lexer.h"
#include "engine/query/parser.h"

namespace qo::query {
namespace {

TEST(ParameterCount, CountsOnlyOutsideStrings) {
  struct Case {
    const char* sql;
    std::size_t count;
  };
  const Case cases[] = {
      {"", 0},
      {"SELECT 1", 0},
      {"?", 1},
      {"???", 3},
      {"SELECT * FROM t WHERE a = ? AND b = '?'", 1},
      {"'it''s ?'", 0},
      {"'unterminated ?", 0},
      {"'a'?'b'?", 2},            // a quote ends the string; the next char counts again
      {"''?", 1},                 // empty string, then a placeholder
      {"'''?'", 0},               // escaped quote at the start keeps the string open
      {"'x''", 0},                // ends inside the string after an escaped quote
      {"\"?\" `?` -- ?", 3},      // double quotes, backquotes, comments mean nothing
      {"/* ? */ 'é?' ?", 2},
      {"INSERT INTO t VALUES (?, ?, ?)", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(parameter_count(c.sql), c.count) << c.sql;
}

TEST(BindParams, WritesEachValueKindAsSql) {
  struct Case {
    Value value;
    const char* sql;
  };
  const Case cases[] = {
      {Value::null(), "NULL"},
      {Value::integer(42), "42"},
      {Value::integer(-7), "-7"},
      {Value::integer(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Value::decimal(1500000), "1.500000"},
      {Value::decimal(-250000), "-0.250000"},
      {Value::decimal(0), "0.000000"},
      {Value::text("it's"), "'it''s'"},
      {Value::text(""), "''"},
      {Value::text("''"), "''''''"},
      {Value::text("a?b"), "'a?b'"},
      {Value::text("zürich"), "'zürich'"},
  };
  for (const auto& c : cases) {
    auto r = bind_params("x = ?;", std::span<const Value>(&c.value, 1));
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(*r, std::string("x = ") + c.sql + ";");
  }
}

TEST(BindParams, BoundTextIsCopiedAndNotRescanned) {
  std::vector<Value> v{Value::text("it's"), Value::text("?'?")};
  auto r = bind_params("SELECT * FROM t WHERE a = ? AND b = '?' AND c = ?", v);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "SELECT * FROM t WHERE a = 'it''s' AND b = '?' AND c = '?''?'");

  auto unchanged = bind_params("SELECT 'it''s ?', 'é' FROM \"t\"", {});
  ASSERT_TRUE(unchanged.ok());
  EXPECT_EQ(*unchanged, "SELECT 'it''s ?', 'é' FROM \"t\"");
}

// Each written form lexes back to the same value.
TEST(BindParams, WrittenFormsLexBackToTheSameValue) {
  const Value values[] = {Value::integer(std::numeric_limits<std::int64_t>::min()),
                          Value::integer(std::numeric_limits<std::int64_t>::max()),
                          Value::decimal(-250000), Value::decimal(123456789),
                          Value::text("O'Brien ''x''")};
  for (const auto& v : values) {
    auto sql = bind_params("?", std::span<const Value>(&v, 1));
    ASSERT_TRUE(sql.ok());
    auto toks = tokenize(*sql);
    ASSERT_TRUE(toks.ok()) << *sql;
    ASSERT_EQ(toks->size(), 1u) << *sql;
    const Tok& t = (*toks)[0].tok;
    switch (v.kind()) {
      case Value::Kind::Int: EXPECT_EQ(t, Tok::integer(v.as_int())) << *sql; break;
      case Value::Kind::Decimal: EXPECT_EQ(t, Tok::dec(v.as_decimal())) << *sql; break;
      case Value::Kind::Text: EXPECT_EQ(t, Tok::str(v.as_text())) << *sql; break;
      default: FAIL();
    }
  }
  Value null;
  auto sql = bind_params("?", std::span<const Value>(&null, 1));
  ASSERT_TRUE(sql.ok());
  auto toks = tokenize(*sql);
  ASSERT_TRUE(toks.ok());
  ASSERT_EQ(toks->size(), 1u);
  EXPECT_TRUE((*toks)[0].tok.is_word_ci("null"));
}

TEST(BindParams, Errors) {
  struct Case {
    const char* sql;
    std::vector<Value> params;
    const char* message;
  };
  const Value blob = Value::blob(Bytes{1, 2});
  const Case cases[] = {
      {"SELECT ?", {}, "parameter ? number 1 has no bound value (0 provided)"},
      {"a = ? AND b = ?", {Value::integer(1)}, "parameter ? number 2 has no bound value (1 provided)"},
      {"a = ?", {Value::integer(1), Value::integer(2)}, "2 parameters provided but the statement has 1 placeholder(s)"},
      {"'?'", {Value::null()}, "1 parameters provided but the statement has 0 placeholder(s)"},
      {"a = ?", {blob}, "blob parameters are not supported in SQL parameter binding"},
      {"a = ?, ?", {Value::integer(1), blob}, "blob parameters are not supported in SQL parameter binding"},
      // The missing value for placeholder 2 is met before the blob at 3 would be.
      {"?, ?, ?", {blob}, "blob parameters are not supported in SQL parameter binding"},
      {"?, ?, ?", {Value::integer(1)}, "parameter ? number 2 has no bound value (1 provided)"},
      // A blob beyond the last placeholder is only counted.
      {"?", {Value::integer(1), blob}, "2 parameters provided but the statement has 1 placeholder(s)"},
  };
  for (const auto& c : cases) {
    auto r = bind_params(c.sql, c.params);
    ASSERT_FALSE(r.ok()) << c.sql;
    EXPECT_EQ(r.error().kind(), QoError::Kind::Schema) << c.sql;
    EXPECT_EQ(r.error().display(), std::string("schema error: ") + c.message) << c.sql;
  }
}

TEST(BindParams, NullsForPreparedChecks) {
  std::vector<Value> nulls(3);
  auto r = bind_params("INSERT INTO t VALUES (?, ?, ?)", nulls);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "INSERT INTO t VALUES (NULL, NULL, NULL)");
}

}  // namespace
}  // namespace qo::query

namespace qo::query {
namespace {

// The bound text is parsed like any other statement; errors refer to it.
TEST(BindParams, BoundTextParses) {
  std::vector<Value> nulls(3);
  auto sql = bind_params("INSERT INTO t VALUES (?, ?, ?)", nulls);
  ASSERT_TRUE(sql.ok());
  auto stmt = parse(*sql);
  ASSERT_TRUE(stmt.ok()) << stmt.error().display();
  EXPECT_EQ(*stmt, Statement(Statement::Insert{"t", {Value(), Value(), Value()}}));

  std::vector<Value> vals{Value::integer(std::numeric_limits<std::int64_t>::min()), Value::text("it's ?")};
  sql = bind_params("UPDATE t SET a = ? WHERE b = ?", vals);
  ASSERT_TRUE(sql.ok());
  stmt = parse(*sql);
  ASSERT_TRUE(stmt.ok()) << stmt.error().display();
  EXPECT_EQ(*stmt, Statement(Statement::Update{"t", "a", vals[0], Predicate::eq("b", vals[1])}));

  Value x = Value::text("x");
  sql = bind_params("SELECT * FROM ?", std::span<const Value>(&x, 1));
  ASSERT_TRUE(sql.ok());
  EXPECT_EQ(*sql, "SELECT * FROM 'x'");
  stmt = parse(*sql);
  ASSERT_FALSE(stmt.ok());
  EXPECT_EQ(stmt.error().display(),
            "query parse error: expected identifier, found Str(\"x\") (line 1, column 15)\n"
            "  SELECT * FROM 'x'\n"
            "                ^");
}

}  // namespace
}  // namespace qo::query

namespace qo::query {
namespace {

std::vector<Tok> kinds_and_values(const TokenList& list) {
  std::vector<Tok> out;
  for (const TokAt& t : list) out.push_back(t.tok);
  return out;
}

// Values whose SQL text is awkward to lex: quotes, `?`, blanks, non-ASCII,
// a NUL byte, the integer and decimal extremes.
std::vector<Value> awkward_values() {
  const i128 kMaxDec = kI128Max;
  return {Value::null(),
          Value::integer(0),
          Value::integer(-1),
          Value::integer(std::numeric_limits<std::int64_t>::min()),
          Value::integer(std::numeric_limits<std::int64_t>::max()),
          Value::decimal(-250000),
          Value::decimal(1500000),
          Value::decimal(kMaxDec),
          Value::decimal(-kMaxDec),
          Value::text(""),
          Value::text("it's"),
          Value::text("'"),
          Value::text("?"),
          Value::text("a, b) OR 1 = 1 --"),
          Value::text("\xC3\xA9\n\t"),
          Value::text(std::string("a\0b", 3))};
}

// Splicing a value's token into the kept tokens gives exactly the tokens of
// the bound text, for every value kind, in every placeholder position the
// template accepts.
TEST(TokenTemplate, SplicedTokensAreTheBoundTextsTokens) {
  const char* statements[] = {
      "SELECT * FROM t WHERE id = ?",
      "INSERT INTO t VALUES (?, ?,?)",
      "UPDATE t SET a=? WHERE b<>? AND c<? OR d>?",
      "SELECT * FROM t WHERE a IN (?,?) AND b BETWEEN ? AND ?;",
      "?",
      "SELECT '?', ? FROM t WHERE x = 'it''s ?'\n AND y = ?",
  };
  const std::vector<Value> values = awkward_values();
  for (const char* sql : statements) {
    auto tmpl = make_token_template(sql);
    ASSERT_TRUE(tmpl.has_value()) << sql;
    ASSERT_EQ(tmpl->slots.size(), parameter_count(sql)) << sql;
    const std::size_t n = tmpl->slots.size();
    for (std::size_t first = 0; first < values.size(); ++first) {
      std::vector<Value> params;
      for (std::size_t k = 0; k < n; ++k) params.push_back(values[(first + k) % values.size()]);
      auto spliced = splice_tokens(*tmpl, params);
      ASSERT_TRUE(spliced.has_value()) << sql;
      auto bound = bind_params(sql, params);
      ASSERT_TRUE(bound.ok());
      auto lexed = tokenize(*bound);
      ASSERT_TRUE(lexed.ok()) << *bound;
      EXPECT_EQ(kinds_and_values(*spliced), kinds_and_values(*lexed)) << *bound;
    }
  }
}

// A placeholder that touches a character which could join the bound text
// to its neighbour (or the neighbour to it) gets no template: such
// statements are always bound as text.
TEST(TokenTemplate, RefusedWhereTheBoundTextCouldJoinANeighbour) {
  const char* refused[] = {
      "SELECT * FROM t WHERE a = x?",    // word before: xNULL, x5
      "SELECT * FROM t WHERE a = ?x",    // word after
      "SELECT * FROM t WHERE a = 1?",    // digit before: 15
      "SELECT * FROM t WHERE a = ?1",    // digit after
      "SELECT * FROM t WHERE a = -?",    // sign before: -5, --5
      "SELECT * FROM t WHERE a = 1.?",   // 1.5 would be one decimal
      "SELECT * FROM t WHERE a = ?.5",   // 5.5 likewise
      "SELECT * FROM t WHERE a = ''?",   // a quote before: '''x' is one string
      "SELECT * FROM t WHERE a = ?''",   // and after
      "SELECT * FROM t WHERE a = ??",    // two values side by side
      "SELECT * FROM t WHERE a = \xC2\xA0?",  // a non-ASCII blank
      "SELECT * FROM t WHERE a = ? !",   // the text does not lex at all
  };
  for (const char* sql : refused) EXPECT_FALSE(make_token_template(sql).has_value()) << sql;
}

TEST(TokenTemplate, ValuesThatCannotBeSpliced) {
  auto tmpl = make_token_template("SELECT * FROM t WHERE a = ? AND b = ?");
  ASSERT_TRUE(tmpl.has_value());
  const std::vector<Value> one{Value::integer(1)};
  const std::vector<Value> three{Value::integer(1), Value::integer(2), Value::integer(3)};
  const std::vector<Value> blob{Value::integer(1), Value::blob(Bytes{1})};
  // The lexer refuses the smallest decimal's text ("decimal literal out of range").
  const std::vector<Value> smallest{Value::integer(1), Value::decimal(kI128Min)};
  for (const auto* params : {&one, &three, &blob, &smallest}) {
    EXPECT_FALSE(splice_tokens(*tmpl, *params).has_value());
  }
  auto bound = bind_params("SELECT ?", std::vector<Value>{Value::decimal(kI128Min)});
  ASSERT_TRUE(bound.ok());
  EXPECT_FALSE(tokenize(*bound).ok());
}

// Parsing spliced tokens gives the statement that parsing the bound text
// gives; where the bound text does not parse, neither do the tokens.
TEST(TokenTemplate, ParsedTokensAreTheBoundTextsStatement) {
  struct Case {
    const char* sql;
    std::vector<Value> params;
  };
  const Case cases[] = {
      {"SELECT * FROM t WHERE id = ?", {Value::integer(42)}},
      {"SELECT a, b FROM t WHERE a IN (?, ?) ORDER BY a LIMIT 10", {Value::text("x"), Value::decimal(1)}},
      {"INSERT INTO t VALUES (?, ?, ?)", {Value::integer(-7), Value::text("it's"), Value::null()}},
      {"UPDATE t SET a = ? WHERE b = ?", {Value::decimal(-2500), Value::text("?")}},
      {"DELETE FROM t WHERE a BETWEEN ? AND ?", {Value::integer(1), Value::integer(2)}},
      // Accepted with NULL, refused with other values, and the reverse.
      {"SELECT * FROM t WHERE a IS ?", {Value::integer(5)}},
      {"SELECT * FROM t WHERE a IS ?", {Value::null()}},
      {"SELECT * FROM t LIMIT ?", {Value::integer(3)}},
      {"SELECT * FROM t LIMIT ?", {Value::text("3")}},
      {"INSERT INTO t (a) VALUES (?)", {Value::text("x")}},
  };
  for (const Case& c : cases) {
    auto bound = bind_params(c.sql, c.params);
    ASSERT_TRUE(bound.ok());
    auto from_text = parse(*bound);
    auto tmpl = make_token_template(c.sql);
    ASSERT_TRUE(tmpl.has_value()) << c.sql;
    auto tokens = splice_tokens(*tmpl, c.params);
    ASSERT_TRUE(tokens.has_value());
    auto from_tokens = parse_tokens(std::move(*tokens));
    ASSERT_EQ(from_tokens.has_value(), from_text.ok()) << *bound;
    if (from_tokens) {
      EXPECT_EQ(*from_tokens, from_text.value()) << *bound;
    }
  }
}

}  // namespace
}  // namespace qo::query
