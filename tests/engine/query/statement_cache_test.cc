// Reusing a prepared statement's parse: a kept statement with the values
// put in place is the statement parsed from the bound text, for every
// value of the kept kinds; forms and placements that cannot be kept are
// refused, and other kind patterns are not served.
#include "engine/query/statement_cache.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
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

// Long lists of placeholders of every kind are kept, and each value lands in
// its own place on later runs.
TEST(StatementCache, LongPlaceholderListsKeepEveryValueInItsPlace) {
  constexpr int kCount = 1500;
  auto value_of = [](int k, int run) {
    switch (k % 4) {
      case 0:
        return Value::integer(static_cast<std::int64_t>(k) * 10 + run);
      case 1:
        return Value::decimal(static_cast<i128>(k) * 1000 - run);
      case 2:
        return Value::text("v" + std::to_string(k) + (run == 0 ? "" : "'") + std::string(static_cast<std::size_t>(run), '?'));
      default:
        return Value::null();
    }
  };
  std::string in_list = "SELECT a FROM t WHERE a IN (";
  std::string insert = "INSERT INTO t VALUES ";
  for (int k = 0; k < kCount; ++k) {
    in_list += k == 0 ? "?" : ", ?";
    if (k % 3 == 0) insert += k == 0 ? "(" : "), (";
    insert += k % 3 == 0 ? "?" : ", ?";
  }
  in_list += ")";
  insert += ")";
  for (const std::string& sql : {in_list, insert}) {
    auto tmpl = make_token_template(sql);
    ASSERT_TRUE(tmpl.has_value());
    Prepared p{std::move(*tmpl), {}};
    std::vector<std::vector<Value>> runs(3);
    for (int run = 0; run < 3; ++run) {
      for (int k = 0; k < kCount; ++k) runs[static_cast<std::size_t>(run)].push_back(value_of(k, run));
    }
    ASSERT_TRUE(parse_and_learn(p, runs[0]).has_value());
    for (const auto& run : runs) {
      auto kept = p.cache.lookup(run);
      ASSERT_TRUE(kept.has_value()) << sql.substr(0, 30);
      EXPECT_TRUE(*kept == parse_bound(sql.c_str(), run)) << sql.substr(0, 30);
    }
  }
}

// A literal of the statement that equals the marker of some placeholder is a
// second occurrence of that marker: the statement is not kept. A literal
// that only looks like a marker of another kind or of no placeholder is.
TEST(StatementCache, LiteralsThatMatchAMarkerRefuseTheEntry) {
  auto with_text = [](const char* number) {
    return "SELECT * FROM t WHERE a IN (?, ?, ?, '" + std::string("\0\x01placeholder ", 14) + number + "')";
  };
  struct Case {
    std::string sql;
    std::vector<Value> run;
    bool kept;
  };
  const Case cases[] = {
      // Marker of the third integer placeholder.
      {"SELECT * FROM t WHERE a IN (?, ?, ?, -9223372036854775805)",
       {Value::integer(1), Value::integer(2), Value::integer(3)}, false},
      // The same literal where the third placeholder holds a text.
      {"SELECT * FROM t WHERE a IN (?, ?, ?, -9223372036854775805)",
       {Value::integer(1), Value::integer(2), Value::text("c")}, true},
      // The marker of a fourth placeholder, which the statement does not have.
      {"SELECT * FROM t WHERE a IN (?, ?, ?, -9223372036854775804)",
       {Value::integer(1), Value::integer(2), Value::integer(3)}, true},
      // The text marker of the second placeholder, and the same with a
      // leading zero in its number.
      {with_text("1"), {Value::integer(1), Value::text("b"), Value::integer(3)}, false},
      {with_text("1"), {Value::integer(1), Value::integer(2), Value::integer(3)}, true},
      {with_text("01"), {Value::integer(1), Value::text("b"), Value::integer(3)}, true},
  };
  for (const Case& c : cases) {
    auto tmpl = make_token_template(c.sql);
    ASSERT_TRUE(tmpl.has_value()) << c.sql;
    Prepared p{std::move(*tmpl), {}};
    ASSERT_TRUE(parse_and_learn(p, c.run).has_value()) << c.sql;
    EXPECT_EQ(p.cache.lookup(c.run).has_value(), c.kept) << c.sql;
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
