// qo_import_sql against a whole dump as another database system writes one:
// quoted identifiers of three styles, texts with quotes and semicolons,
// NULLs, decimals, table constraints, indexes, a view, a trigger whose body
// holds a semicolon, and the dump's own PRAGMA/BEGIN/COMMIT. The report and
// every imported row are checked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json.h"
#include "qorantis.h"

namespace {

constexpr const char* kDump = R"sql(PRAGMA foreign_keys=OFF;
BEGIN TRANSACTION;
CREATE TABLE "Products" ("product id" INTEGER PRIMARY KEY, [name] TEXT NOT NULL, `unit price` REAL,
  stock INT DEFAULT 0, CHECK (stock >= 0));
INSERT INTO Products VALUES(1,'pen',1.5,8);
INSERT INTO Products VALUES(2,'O''Brien; Ltd notebook',4.25,2);
INSERT INTO Products VALUES(3,'ink "blue"',NULL,7);
INSERT INTO Products VALUES(4,'a;b;c',-2.5,0);
INSERT INTO Products VALUES(5,'paper',100.0,2);
CREATE TABLE customers (id INTEGER PRIMARY KEY, full_name TEXT, note TEXT, balance REAL, UNIQUE(full_name));
INSERT INTO customers VALUES(1,'Ann',NULL,0.1);
INSERT INTO customers VALUES(2,'Bob; Jr.','likes ''quotes''',-3.0);
INSERT INTO customers VALUES(3,'Zoë','ünïcödé; text -- not a comment',NULL);
INSERT INTO customers VALUES(4,NULL,NULL,NULL);
CREATE TABLE "order lines" (oid INT, pid INT, qty INT);
INSERT INTO "order lines" VALUES(1,1,2);
CREATE TABLE orders (id INTEGER PRIMARY KEY, customer INT REFERENCES customers(id), pid INT, amount REAL,
  FOREIGN KEY (pid) REFERENCES "Products"("product id"));
INSERT INTO orders VALUES(1,1,1,12.5);
INSERT INTO orders VALUES(2,2,2,3.25);
INSERT INTO orders VALUES(3,3,1,0.005);
CREATE INDEX products_by_name ON "Products"(name);
CREATE UNIQUE INDEX orders_unique ON orders(id, customer);
CREATE VIEW big_orders AS SELECT * FROM orders WHERE amount > 10;
CREATE TRIGGER take_stock AFTER INSERT ON orders BEGIN
  UPDATE "Products" SET stock = stock - 1 WHERE "product id" = new.pid; END;
COMMIT;
)sql";

// One table's query and its rows as result JSON (decimals with six
// fractional digits, as Qorantis writes them).
struct TableCheck {
  const char* query;
  const char* rows;
};

const TableCheck kTables[] = {
    {"SELECT product, name, unit, stock FROM Products ORDER BY product",
     R"([[1,"pen","1.500000",8],[2,"O'Brien; Ltd notebook","4.250000",2],[3,"ink \"blue\"",null,7],)"
     R"([4,"a;b;c","-2.500000",0],[5,"paper","100.000000",2]])"},
    {"SELECT id, full_name, note, balance FROM customers ORDER BY id",
     R"([[1,"Ann",null,"0.100000"],[2,"Bob; Jr.","likes 'quotes'","-3.000000"],)"
     R"([3,"Zoë","ünïcödé; text -- not a comment",null],[4,null,null,null]])"},
    {"SELECT id, customer, pid, amount FROM orders ORDER BY id",
     R"([[1,1,1,"12.500000"],[2,2,2,"3.250000"],[3,3,1,"0.005000"]])"},
};

std::vector<qo::json::Value> rows_of(QoDb* db, const char* sql) {
  char* r = qo_query(db, sql);
  EXPECT_NE(r, nullptr) << sql << ": " << (qo_last_error() ? qo_last_error() : "");
  if (r == nullptr) return {};
  auto parsed = qo::json::parse(r);
  qo_string_free(r);
  EXPECT_TRUE(parsed.ok());
  if (!parsed.ok()) return {};
  return *parsed.value().find("rows")->if_array();
}

std::vector<std::string> strings(const qo::json::Value& array) {
  std::vector<std::string> out;
  for (const auto& v : *array.if_array()) out.push_back(*v.if_string());
  return out;
}

TEST(Dump, WholeDumpReportAndRows) {
  QoDb* db = qo_open_memory();
  ASSERT_NE(db, nullptr);
  char* report_text = qo_import_sql(db, kDump);
  ASSERT_NE(report_text, nullptr);
  EXPECT_EQ(qo_last_error(), nullptr);
  auto report = qo::json::parse(report_text);
  qo_string_free(report_text);
  ASSERT_TRUE(report.ok());

  // Four tables and twelve rows ran; the row of "order lines" cannot be
  // addressed once its quotes are gone (the table became `lines`).
  EXPECT_EQ(report.value().find("executed")->if_number()->u, 16u);
  const auto errors = strings(*report.value().find("errors"));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("query parse error: "), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find(": INSERT INTO order lines VALUES(1,1,2)"), std::string::npos) << errors[0];
  EXPECT_EQ(strings(*report.value().find("skipped")),
            (std::vector<std::string>{
                "pragma not supported: PRAGMA foreign_keys=OFF",
                "transactions not supported: BEGIN TRANSACTION",
                "dump index skipped: CREATE INDEX products_by_name ON Products(name)",
                "dump index skipped: CREATE UNIQUE INDEX orders_unique ON orders(id, customer)",
                "views not supported: CREATE VIEW big_orders AS SELECT * FROM orders WHERE amount ...",
                "triggers not supported: CREATE TRIGGER take_stock AFTER INSERT ON orders BEGIN UPDAT...",
                "trigger body fragment: END",
                "transactions not supported: COMMIT",
            }));

  for (const TableCheck& t : kTables) {
    auto expected = qo::json::parse(t.rows);
    ASSERT_TRUE(expected.ok()) << t.rows;
    const auto ours = rows_of(db, t.query);
    EXPECT_TRUE(qo::json::Value::array(ours) == expected.value())
        << t.query << ": " << qo::json::to_string(qo::json::Value::array(ours));
  }
  EXPECT_TRUE(rows_of(db, "SELECT * FROM lines").empty());
  qo_close(db);
}

}  // namespace
