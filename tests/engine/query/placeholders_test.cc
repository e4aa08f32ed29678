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
