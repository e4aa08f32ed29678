// Reusing a prepared statement's parse: a kept statement with the values
// put in place is the statement parsed from the bound text, for every
// value of the kept kinds; forms and placements that cannot be kept are
// refused, and other kind patterns are not served.
#include "engine/query/statement_cache.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "engine/query/parser.h"
#include "engine/query/placeholders.h"

namespace qo::query {
namespace {

struct Prepared {
  TokenTemplate tmpl;
  StatementCache cache;
};

// Runs the splice-and-parse step as the executor does, teaching the cache.
std::optional<Statement> parse_and_learn(Prepared& p, std::span<const Value> params) {
  auto tokens = splice_tokens(p.tmpl, params);
  if (!tokens) return std::nullopt;
  auto st = parse_tokens(std::move(*tokens));
  if (st) p.cache.learn(p.tmpl, params, *st);
  return st;
}

Statement parse_bound(const char* sql, std::span<const Value> params) {
  auto bound = bind_params(sql, params);
  EXPECT_TRUE(bound.ok());
  auto st = parse(bound.value());
  EXPECT_TRUE(st.ok()) << bound.value();
  return st.ok() ? std::move(st).value() : Statement{};
}

TEST(StatementCache, KeptStatementWithNewValuesIsTheParsedOne) {
  struct Case {
    const char* sql;
    std::vector<std::vector<Value>> runs;  // same kinds in every run
  };
  const Case cases[] = {
      {"SELECT * FROM t WHERE id = ?", {{Value::integer(1)}, {Value::integer(-5)}, {Value::integer(0)}}},
      {"SELECT a, b FROM t WHERE a IN (?, 3, ?) AND (b BETWEEN ? AND ? OR c LIKE ?) ORDER BY a LIMIT 5",
       {{Value::integer(1), Value::integer(2), Value::decimal(-1), Value::decimal(7), Value::text("x%")},
        {Value::integer(9), Value::integer(9), Value::decimal(0), Value::decimal(1), Value::text("it's")}}},
      {"INSERT INTO t VALUES (?, ?, ?)",
       {{Value::integer(1), Value::text("a"), Value::null()}, {Value::integer(2), Value::text("?"), Value::null()}}},
      {"INSERT INTO t VALUES (?, 'x'), (7, ?)",
       {{Value::decimal(15), Value::text("")}, {Value::decimal(-15), Value::text("\xC3\xA9")}}},
      {"UPDATE t SET a = ? WHERE b = ? AND c IS NULL", {{Value::text("n"), Value::integer(3)},
                                                        {Value::text("m"), Value::integer(4)}}},
      {"DELETE FROM t WHERE a = ? OR a = ?", {{Value::integer(1), Value::integer(1)},
                                              {Value::integer(2), Value::integer(3)}}},
  };
  for (const Case& c : cases) {
    auto tmpl = make_token_template(c.sql);
    ASSERT_TRUE(tmpl.has_value()) << c.sql;
    Prepared p{std::move(*tmpl), {}};
    ASSERT_FALSE(p.cache.lookup(c.runs[0]).has_value());
    auto first = parse_and_learn(p, c.runs[0]);
    ASSERT_TRUE(first.has_value()) << c.sql;
    for (const auto& run : c.runs) {
      auto kept = p.cache.lookup(run);
      ASSERT_TRUE(kept.has_value()) << c.sql;
      EXPECT_EQ(*kept, parse_bound(c.sql, run)) << c.sql;
    }
  }
}

TEST(StatementCache, OtherKindsAndUnkeptFormsAreNotServed) {
  auto tmpl = make_token_template("SELECT * FROM t WHERE a = ? AND b = ?");
  ASSERT_TRUE(tmpl.has_value());
  Prepared p{std::move(*tmpl), {}};
  const std::vector<Value> ints{Value::integer(1), Value::integer(2)};
  ASSERT_TRUE(parse_and_learn(p, ints).has_value());
  const std::vector<Value> other_kinds[] = {
      {Value::integer(1), Value::text("2")},
      {Value::null(), Value::integer(2)},
      {Value::integer(1)},
      {Value::integer(1), Value::integer(2), Value::integer(3)},
  };
  for (const auto& run : other_kinds) EXPECT_FALSE(p.cache.lookup(run).has_value());
  EXPECT_TRUE(p.cache.lookup(ints).has_value());

  // Placements where a value is not a plain value of the statement, forms
  // outside the kept ones, and a literal equal to a marker: refused.
  const char* refused[] = {
      "SELECT * FROM t LIMIT ?",
      "SELECT * FROM t WHERE a = ? LIMIT ?",
      "SELECT a, ? FROM t",
      "SELECT a FROM t GROUP BY a HAVING COUNT(*) > ?",
      "SELECT * FROM t JOIN u ON t.a = u.a WHERE t.b = ?",
      "INSERT INTO t (a) VALUES (?)",
      "SELECT * FROM t WHERE a = -9223372036854775807 OR a = ?",
  };
  for (const char* sql : refused) {
    auto t = make_token_template(sql);
    ASSERT_TRUE(t.has_value()) << sql;
    Prepared q{std::move(*t), {}};
    std::vector<Value> run(q.tmpl.slots.size(), Value::integer(3));
    ASSERT_TRUE(parse_and_learn(q, run).has_value()) << sql;
    EXPECT_FALSE(q.cache.lookup(run).has_value()) << sql;
  }
}

TEST(StatementCache, ValuesTheTextBindingRefusesAreNotServed) {
  auto tmpl = make_token_template("SELECT * FROM t WHERE a = ?");
  ASSERT_TRUE(tmpl.has_value());
  Prepared p{std::move(*tmpl), {}};
  const std::vector<Value> dec{Value::decimal(1)};
  ASSERT_TRUE(parse_and_learn(p, dec).has_value());
  ASSERT_TRUE(p.cache.lookup(dec).has_value());
  EXPECT_FALSE(p.cache.lookup(std::vector<Value>{Value::decimal(kI128Min)}).has_value());
  EXPECT_FALSE(p.cache.lookup(std::vector<Value>{Value::blob(Bytes{1})}).has_value());
}

}  // namespace
}  // namespace qo::query
