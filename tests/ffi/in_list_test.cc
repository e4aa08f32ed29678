// IN lists in every place a condition is evaluated (WHERE of a scan, of an
// indexed table, of UPDATE, DELETE and a join, CASE WHEN, CHECK), short and
// long, answer as the chain of comparisons they stand for: x IN (a, b) as
// x = a OR x = b, x NOT IN (a, b) as x <> a AND x <> b, NULL items and NULL
// values included.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "qorantis.h"

namespace {

// The result text, or "error: " and the last error.
std::string q(QoDb* db, const std::string& sql) {
  char* r = qo_query(db, sql.c_str());
  const std::string text = r != nullptr ? r : std::string("error: ") + qo_last_error();
  qo_string_free(r);
  return text;
}

// Values of every kind a literal has, with Int/Decimal pairs of equal value
// and a text that reads as a number.
const std::vector<std::string> kValues = {"NULL", "1",     "1.000000", "2",   "2.5", "-3",  "'1'",
                                          "'a'",  "''",    "'é'",      "7",   "100", "0",   "-0.000001",
                                          "9223372036854775807",       "'A'", "8.0", "11", "12"};

QoDb* fresh(bool indexed) {
  QoDb* db = qo_open_memory();
  EXPECT_EQ(q(db, "CREATE TABLE t (id INT, v)"), "{\"done\":true}");
  EXPECT_EQ(q(db, "CREATE TABLE u (id INT, w)"), "{\"done\":true}");
  if (indexed) {
    EXPECT_EQ(q(db, "CREATE INDEX ON t (v)"), "{\"done\":true}");
  }
  std::string t = "INSERT INTO t VALUES ";
  std::string u = "INSERT INTO u VALUES ";
  for (std::size_t i = 0; i < kValues.size(); ++i) {
    const std::string sep = i == 0 ? "" : ", ";
    t += sep + "(" + std::to_string(i) + ", " + kValues[i] + ")";
    u += sep + "(" + std::to_string(i) + ", " + kValues[(i * 7) % kValues.size()] + ")";
  }
  EXPECT_NE(q(db, t).find("mutated"), std::string::npos);
  EXPECT_NE(q(db, u).find("mutated"), std::string::npos);
  return db;
}

struct ListCase {
  std::vector<std::string> items;
};

// `col IN (items)` and the chain it stands for.
std::string in_form(const std::string& col, const std::vector<std::string>& items, bool negated) {
  std::string s = col + (negated ? " NOT IN (" : " IN (");
  for (std::size_t i = 0; i < items.size(); ++i) s += (i == 0 ? "" : ", ") + items[i];
  return s + ")";
}
// Balanced, so that a CHECK stays within its nesting limit.
std::string chain_form(const std::string& col, const std::vector<std::string>& items, bool negated,
                       std::size_t from = 0, std::size_t to = SIZE_MAX) {
  to = std::min(to, items.size());
  if (to - from == 1) return col + (negated ? " <> " : " = ") + items[from];
  const std::size_t mid = from + (to - from) / 2;
  return "(" + chain_form(col, items, negated, from, mid) + (negated ? " AND " : " OR ") +
         chain_form(col, items, negated, mid, to) + ")";
}

std::vector<ListCase> lists() {
  std::vector<ListCase> out = {
      {{"1", "NULL"}},
      {{"1.000000"}},
      {{"'1'", "2.500000", "-3"}},
      {{"NULL"}},
  };
  // Long enough to be hashed, with values that meet across Int and Decimal.
  std::vector<std::string> numbers;
  for (int k = 0; k < 40; ++k) numbers.push_back(k % 3 == 0 ? std::to_string(k) + ".0" : std::to_string(k));
  out.push_back({numbers});
  std::vector<std::string> mixed = numbers;
  mixed.insert(mixed.end(), {"'a'", "''", "'é'", "2.5", "-0.000001", "9223372036854775807"});
  out.push_back({mixed});
  mixed.push_back("NULL");
  out.push_back({mixed});
  std::vector<std::string> texts;
  for (int k = 0; k < 30; ++k) texts.push_back("'" + std::to_string(k) + "'");
  out.push_back({texts});
  return out;
}

// Each statement with the IN form and with the chain form, on two fresh
// databases, gives the same result and leaves the same rows.
void expect_same(bool indexed, const std::string& with_in, const std::string& with_chain) {
  QoDb* a = fresh(indexed);
  QoDb* b = fresh(indexed);
  const std::string got = q(a, with_in);
  EXPECT_EQ(got, q(b, with_chain)) << with_in;
  EXPECT_EQ(got.find("error"), std::string::npos) << with_in << ": " << got;
  for (const char* all : {"SELECT * FROM t ORDER BY id", "SELECT * FROM u ORDER BY id"}) {
    EXPECT_EQ(q(a, all), q(b, all)) << with_in;
  }
  qo_close(a);
  qo_close(b);
}

TEST(InLists, AnswerAsTheirComparisonChainsEverywhere) {
  // Statement shapes; {} stands for the condition on column v (or w).
  const std::vector<std::string> shapes = {
      "SELECT id FROM t WHERE {} ORDER BY id",
      "SELECT id FROM t WHERE {} AND id > 3 ORDER BY id",
      "SELECT id, CASE WHEN {} THEN 'in' ELSE 'out' END FROM t ORDER BY id",
      "UPDATE t SET v = 'hit' WHERE {}",
      "DELETE FROM t WHERE {}",
      "SELECT t.id, u.id FROM t JOIN u ON t.id = u.id WHERE {} ORDER BY t.id",
  };
  int nonempty = 0;
  for (bool indexed : {false, true}) {
    for (const ListCase& l : lists()) {
      for (bool negated : {false, true}) {
        for (const std::string& shape : shapes) {
          const std::string col = shape.find("JOIN") != std::string::npos ? "u.w" : "v";
          const std::size_t at = shape.find("{}");
          const std::string with_in = shape.substr(0, at) + in_form(col, l.items, negated) + shape.substr(at + 2);
          const std::string with_chain =
              shape.substr(0, at) + chain_form(col, l.items, negated) + shape.substr(at + 2);
          expect_same(indexed, with_in, with_chain);
          QoDb* db = fresh(indexed);
          nonempty += q(db, with_in).find("\"rows\":[]") == std::string::npos;
          qo_close(db);
        }
      }
    }
  }
  EXPECT_GT(nonempty, 100);
}

// A CHECK holding an IN refuses exactly the rows its chain refuses: false
// fails, indeterminate passes.
TEST(InLists, CheckConstraintsAnswerAsTheirChains) {
  for (const ListCase& l : lists()) {
    for (bool negated : {false, true}) {
      QoDb* a = qo_open_memory();
      QoDb* b = qo_open_memory();
      EXPECT_EQ(q(a, "CREATE TABLE c (v, CHECK (" + in_form("v", l.items, negated) + "))"), "{\"done\":true}");
      EXPECT_EQ(q(b, "CREATE TABLE c (v, CHECK (" + chain_form("v", l.items, negated) + "))"), "{\"done\":true}");
      for (const std::string& v : kValues) {
        const std::string insert = "INSERT INTO c VALUES (" + v + ")";
        EXPECT_EQ(q(a, insert), q(b, insert)) << in_form("v", l.items, negated) << " " << v;
      }
      EXPECT_EQ(q(a, "SELECT * FROM c"), q(b, "SELECT * FROM c"));
      qo_close(a);
      qo_close(b);
    }
  }
}

// A list of thousands of items answers as the range it enumerates.
TEST(InLists, LongListAnswersAsItsRange) {
  QoDb* db = qo_open_memory();
  ASSERT_EQ(q(db, "CREATE TABLE n (id INT, k)"), "{\"done\":true}");
  std::string rows = "INSERT INTO n VALUES ";
  for (int i = 0; i < 3000; ++i) {
    const int k = (i * 7919) % 9000;
    rows += (i == 0 ? "(" : ", (") + std::to_string(i) + ", " + (i % 5 == 0 ? std::to_string(k) + ".000000" : std::to_string(k)) + ")";
  }
  rows += ", (3000, 4000.5), (3001, NULL), (3002, '4000')";
  ASSERT_EQ(q(db, rows), "{\"mutated\":3003}");
  std::vector<std::string> items;
  for (int j = 0; j < 6000; ++j) items.push_back(std::to_string((j * 4001) % 6000));  // 0 to 5999, scrambled
  const std::string in = q(db, "SELECT id FROM n WHERE " + in_form("k", items, false) + " ORDER BY id");
  const std::string range = q(db, "SELECT id FROM n WHERE k BETWEEN 0 AND 5999 AND k <> 4000.5 ORDER BY id");
  EXPECT_EQ(in, range);
  EXPECT_GT(in.size(), 10000u);
  const std::string not_in = q(db, "SELECT id FROM n WHERE " + in_form("k", items, true) + " ORDER BY id");
  EXPECT_EQ(not_in, q(db, "SELECT id FROM n WHERE k > 5999 OR k = 4000.5 OR k = '4000' ORDER BY id"));
  qo_close(db);
}

}  // namespace
