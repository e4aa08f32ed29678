// Prepared statements run through their kept tokens must answer exactly as
// the same text and parameters through qo_query_params: the same result
// text, or the same last error (whose position and caret refer to the
// bound text), and the same database afterwards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qorantis.h"

namespace {

// The result text, or "error: " and the last error.
std::string take(char* r) {
  if (r == nullptr) return std::string("error: ") + (qo_last_error() ? qo_last_error() : "(none)");
  std::string s(r);
  qo_string_free(r);
  return s;
}

QoDb* fresh() {
  QoDb* db = qo_open_memory();
  for (const char* sql : {"CREATE TABLE t (id INT PRIMARY KEY, name TEXT NOT NULL, price DECIMAL, CHECK (id < 1000))",
                          "CREATE INDEX ON t (id)", "INSERT INTO t VALUES (1, 'one', 1.5), (2, 'two', NULL)"}) {
    char* r = qo_query(db, sql);
    EXPECT_NE(r, nullptr) << qo_last_error();
    qo_string_free(r);
  }
  return db;
}

// Both databases hold the same rows at the same version; then both close.
void expect_same_then_close(QoDb* a, QoDb* b) {
  const std::string all = "SELECT * FROM t ORDER BY id";
  EXPECT_EQ(take(qo_query(a, all.c_str())), take(qo_query(b, all.c_str())));
  EXPECT_EQ(qo_current_tx(a), qo_current_tx(b));
  qo_close(a);
  qo_close(b);
}

TEST(PreparedStatements, AnswerAsQueryParamsDoes) {
  struct Case {
    const char* sql;
    const char* params;
  };
  const Case cases[] = {
      {"SELECT * FROM t WHERE id = ?", "[1]"},
      {"SELECT * FROM t WHERE id = ?", "[\"1\"]"},
      {"SELECT * FROM t WHERE id = ?", "[null]"},
      {"SELECT name FROM t WHERE price = ?", "[1.5]"},
      {"SELECT * FROM t WHERE name IN (?, ?) ORDER BY id", "[\"two\", \"it's\"]"},
      {"INSERT INTO t VALUES (?, ?, ?)", "[3, \"x', 'y\", -0.25]"},
      {"INSERT INTO t VALUES (?, ?, ?)", "[1, \"dup\", null]"},        // UNIQUE
      {"INSERT INTO t VALUES (?, ?, ?)", "[4, null, null]"},           // NOT NULL
      {"INSERT INTO t VALUES (?, ?, ?)", "[5000, \"big\", null]"},     // CHECK
      {"INSERT INTO t VALUES (?, ?, ?)", "[9223372036854775807, \"max\", 1e32]"},
      {"UPDATE t SET name = ? WHERE id = ?", "[\"renamed\", 2]"},
      {"DELETE FROM t WHERE id = ?", "[-9223372036854775808]"},
      // Parses with NULL at prepare time, not with these values: the error
      // points into the bound text.
      {"SELECT * FROM t WHERE name IS ?", "[5]"},
      {"SELECT * FROM t WHERE name IS ?", "[null]"},
      {"SELECT * FROM t\nWHERE id = 1 AND name IS NOT ?", "[\"x\"]"},
      // Statements whose placeholders touch their neighbours are bound as text.
      {"SELECT * FROM t WHERE id=?", "[2]"},
      {"SELECT * FROM t WHERE id =\xC2\xA0?", "[1]"},
  };
  QoDb* a = fresh();
  QoDb* b = fresh();
  for (const Case& c : cases) {
    QoStmt* st = qo_prepare(a, c.sql);
    const std::string prepared = st == nullptr ? take(nullptr) : take(qo_stmt_execute(st, a, c.params));
    const std::string direct = take(qo_query_params(b, c.sql, c.params));
    EXPECT_EQ(prepared, direct) << c.sql << " " << c.params;
    qo_stmt_close(st);
  }
  expect_same_then_close(a, b);
}

// One prepared statement run many times, with values of changing kinds and
// failing runs between successful ones, answers each run as
// qo_query_params does.
TEST(PreparedStatements, RepeatedRunsAnswerAsQueryParamsDoes) {
  struct Case {
    const char* sql;
    std::vector<const char*> runs;
  };
  const Case cases[] = {
      {"SELECT * FROM t WHERE id = ?", {"[1]", "[2]", "[99]", "[\"1\"]", "[null]", "[1]", "[2.0]", "[1]"}},
      {"SELECT id FROM t WHERE price BETWEEN ? AND ? OR name IN (?, ?)",
       {"[1, 2, \"a\", \"b\"]", "[1.5, 1.5, \"one\", \"x\"]", "[0, 9, \"two\", \"two\"]", "[1, 2, 3, 4]"}},
      {"INSERT INTO t VALUES (?, ?, ?)",
       {"[10, \"ten\", 1.25]", "[11, \"eleven\", null]", "[10, \"dup\", null]", "[12, null, null]",
        "[13, \"it's\", -0.5]", "[2000, \"big\", 1]", "[14, \"fourteen\", 14]"}},
      {"UPDATE t SET name = ? WHERE id = ?", {"[\"uno\", 1]", "[\"x\", 555]", "[null, 1]", "[\"dos\", 2]"}},
      {"DELETE FROM t WHERE id = ?", {"[13]", "[13]", "[\"11\"]", "[11]"}},
  };
  QoDb* a = fresh();
  QoDb* b = fresh();
  for (const Case& c : cases) {
    QoStmt* st = qo_prepare(a, c.sql);
    ASSERT_NE(st, nullptr) << qo_last_error();
    for (const char* params : c.runs) {
      const std::string prepared = take(qo_stmt_execute(st, a, params));
      const std::string direct = take(qo_query_params(b, c.sql, params));
      EXPECT_EQ(prepared, direct) << c.sql << " " << params;
    }
    qo_stmt_close(st);
  }
  expect_same_then_close(a, b);
}

// Statements with thousands of placeholders (an IN list, a many-row INSERT)
// prepared once and run with new values each time answer each run as
// qo_query_params does.
TEST(PreparedStatements, LongPlaceholderListsAnswerAsQueryParamsDoes) {
  constexpr int kIds = 3000;
  constexpr int kRows = 400;
  std::string in_list = "SELECT id, name, price FROM t WHERE id IN (";
  for (int k = 0; k < kIds; ++k) in_list += k == 0 ? "?" : ", ?";
  in_list += ") ORDER BY id";
  std::string insert = "INSERT INTO t VALUES ";
  for (int r = 0; r < kRows; ++r) insert += r == 0 ? "(?, ?, ?)" : ", (?, ?, ?)";
  // Load r: ids from 3 + 400 r, so the third load breaks the CHECK at id
  // 1000 and is refused as a whole.
  auto rows = [](int run) {
    std::string p = "[";
    for (int r = 0; r < kRows; ++r) {
      if (r > 0) p += ",";
      p += std::to_string(3 + kRows * run + r) + ", \"n" + std::to_string(r) + "'" + std::to_string(run) + "\", " +
           std::to_string(run) + "." + std::to_string(r % 100);
    }
    return p + "]";
  };
  auto ids = [](int run) {
    std::string p = "[";
    for (int k = 0; k < kIds; ++k) p += (k > 0 ? "," : "") + std::to_string((k * 7 + run) % 1200);
    return p + "]";
  };
  QoDb* a = fresh();
  QoDb* b = fresh();
  QoStmt* select = qo_prepare(a, in_list.c_str());
  QoStmt* load = qo_prepare(a, insert.c_str());
  ASSERT_NE(select, nullptr) << qo_last_error();
  ASSERT_NE(load, nullptr) << qo_last_error();
  EXPECT_EQ(qo_stmt_parameter_count(select), static_cast<std::size_t>(kIds));
  const char* loads[] = {"{\"mutated\":400}", "{\"mutated\":400}", "error: "};
  for (int run = 0; run < 3; ++run) {
    const std::string values = rows(run);
    const std::string loaded = take(qo_stmt_execute(load, a, values.c_str()));
    EXPECT_EQ(loaded, take(qo_query_params(b, insert.c_str(), values.c_str())));
    EXPECT_EQ(loaded.substr(0, std::string(loads[run]).size()), loads[run]);
    const std::string wanted = ids(run);
    const std::string got = take(qo_stmt_execute(select, a, wanted.c_str()));
    EXPECT_EQ(got, take(qo_query_params(b, in_list.c_str(), wanted.c_str())));
    EXPECT_NE(got.find("\"rows\":[[1,"), std::string::npos) << got.substr(0, 80);
  }
  qo_stmt_close(select);
  qo_stmt_close(load);
  expect_same_then_close(a, b);
}

}  // namespace
