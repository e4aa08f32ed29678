// LIMIT and OFFSET without ORDER BY over a table scan: the rows are the
// OFFSET + LIMIT first rows of the whole scan, in scan order, whatever the
// projection, WHERE or history of the table (deleted rows, rows rewritten
// by UPDATE at the end of the chain, rows on several pages).
#include <gtest/gtest.h>

#include <string>

#include "json/json.h"
#include "qorantis.h"

namespace {

std::string run(QoDb* db, const std::string& sql) {
  char* r = qo_query(db, sql.c_str());
  if (r == nullptr) return std::string("error: ") + qo_last_error();
  std::string s(r);
  qo_string_free(r);
  return s;
}

// The rows of a rows result.
qo::json::Value::Array rows_of(const std::string& text) {
  auto v = qo::json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  if (!v.ok() || v.value().find("rows") == nullptr) return {};
  return *v.value().find("rows")->if_array();
}

TEST(ScanLimit, FirstRowsOfTheWholeScanInScanOrder) {
  QoDb* db = qo_open_memory();
  ASSERT_EQ(run(db, "CREATE TABLE t (id INT, grp INT, name TEXT)"), "{\"done\":true}");
  for (int i = 0; i < 600; ++i) {
    run(db, "INSERT INTO t VALUES (" + std::to_string(i) + ", " + std::to_string(i % 7) + ", 'name number " +
                std::to_string(i) + " with some length')");
  }
  run(db, "DELETE FROM t WHERE grp = 3");
  run(db, "UPDATE t SET name = 'moved' WHERE id < 20");  // rewritten rows go to the end
  for (const char* query : {"SELECT * FROM t", "SELECT name, id FROM t", "SELECT * FROM t WHERE grp <> 5",
                            "SELECT id FROM t WHERE name = 'moved'"}) {
    const auto all = rows_of(run(db, query));
    ASSERT_FALSE(all.empty()) << query;
    for (std::size_t limit : {0u, 1u, 7u, 100u, 10000u}) {
      for (std::size_t offset : {0u, 3u, 450u, 5000u}) {
        const std::string sql = std::string(query) + " LIMIT " + std::to_string(limit) + " OFFSET " +
                                std::to_string(offset);
        const std::string text = run(db, sql);
        qo::json::Value::Array expect;
        for (std::size_t i = offset; i < all.size() && i < offset + limit; ++i) expect.push_back(all[i]);
        EXPECT_EQ(rows_of(text), expect) << sql;
      }
    }
  }
  // Errors of the projection come as they do without LIMIT.
  EXPECT_EQ(run(db, "SELECT nope FROM t LIMIT 0"), run(db, "SELECT nope FROM t"));
  qo_close(db);
}

}  // namespace
