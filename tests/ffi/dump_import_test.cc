// qo_import_sql against whole dumps as other database systems write them.
// The sqlite3 shell's: quoted identifiers of three styles, comments kept
// inside CREATE TABLE (with commas, quotes and semicolons in them), texts
// holding quotes, semicolons, "--" and "/*", NULLs, decimals, table
// constraints, indexes, a view, triggers whose bodies would change the
// imported rows if they ran, and the dump's own PRAGMA/BEGIN/COMMIT.
// mysqldump's: comment lines before each statement and "/*!...*/" lines.
// The reports and every imported row are checked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>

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
CREATE TABLE customers (
  id INTEGER PRIMARY KEY, -- the shop's own number; never reused
  full_name TEXT,         /* "Last, First" as typed; may hold ' and ; */
  note TEXT,              -- free text, e.g. 'likes quotes', 'VIP'
  balance REAL,
  deprecated TEXT,        -- like 'm', 'ft'
  UNIQUE(full_name)       /* one customer per name */
);
INSERT INTO customers VALUES(1,'Ann',NULL,0.1,NULL);
INSERT INTO customers VALUES(2,'Bob; Jr.','likes ''quotes''',-3.0,'m');
INSERT INTO customers VALUES(3,'Zoë','ünïcödé; text -- not a comment',NULL,'ft');
INSERT INTO customers VALUES(4,NULL,'/* not a comment either */ END;',NULL,NULL);
CREATE TABLE audit(id INTEGER PRIMARY KEY, customer INT, what TEXT);
INSERT INTO audit VALUES(1,1,'created');
INSERT INTO audit VALUES(2,2,'created; END');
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
CREATE TRIGGER customer_cleanup AFTER DELETE ON customers
BEGIN
  DELETE FROM audit WHERE customer = OLD.id;
  DELETE FROM audit WHERE id > 0;
  UPDATE customers SET balance = CASE WHEN balance IS NULL THEN 0 ELSE balance END WHERE id > 0;
  UPDATE customers SET note = 'weekend; END' WHERE id > 0;
END;
COMMIT;
)sql";

// One table's query and its rows as result JSON (decimals with six
// fractional digits, as Qorantis writes them).
struct TableCheck {
  const char* query;
  const char* rows;
};

const TableCheck kShellTables[] = {
    {"SELECT product, name, unit, stock FROM Products ORDER BY product",
     R"([[1,"pen","1.500000",8],[2,"O'Brien; Ltd notebook","4.250000",2],[3,"ink \"blue\"",null,7],)"
     R"([4,"a;b;c","-2.500000",0],[5,"paper","100.000000",2]])"},
    {"SELECT id, full_name, note, balance, deprecated FROM customers ORDER BY id",
     R"([[1,"Ann",null,"0.100000",null],[2,"Bob; Jr.","likes 'quotes'","-3.000000","m"],)"
     R"([3,"Zoë","ünïcödé; text -- not a comment",null,"ft"],)"
     R"([4,null,"/* not a comment either */ END;",null,null]])"},
    {"SELECT id, customer, what FROM audit ORDER BY id", R"([[1,1,"created"],[2,2,"created; END"]])"},
    {"SELECT id, customer, pid, amount FROM orders ORDER BY id",
     R"([[1,1,1,"12.500000"],[2,2,2,"3.250000"],[3,3,1,"0.005000"]])"},
};

// mysqldump's form: comment lines before each statement, "/*!NNNNN ... */"
// settings, LOCK TABLES around extended inserts, and inserts that follow
// comment lines directly. (mysqldump escapes quotes with a backslash; this
// dump holds none.)
constexpr const char* kMysqlDump = R"sql(-- MySQL dump 10.13  Distrib 8.0.36, for Linux (x86_64)
--
-- Host: localhost    Database: shop
-- ------------------------------------------------------
-- Server version	8.0.36

/*!40101 SET @OLD_CHARACTER_SET_CLIENT=@@CHARACTER_SET_CLIENT */;
/*!50503 SET NAMES utf8mb4 */;
/*!40103 SET TIME_ZONE='+00:00' */;
/*!40014 SET @OLD_UNIQUE_CHECKS=@@UNIQUE_CHECKS, UNIQUE_CHECKS=0 */;

--
-- Table structure for table `items`
--

DROP TABLE IF EXISTS `items`;
/*!40101 SET @saved_cs_client     = @@character_set_client */;
/*!50503 SET character_set_client = utf8mb4 */;
CREATE TABLE `items` (
  `id` int NOT NULL AUTO_INCREMENT,
  `title` varchar(80) NOT NULL,
  `price` decimal(10,2) DEFAULT NULL,
  PRIMARY KEY (`id`),
  KEY `by_title` (`title`)
) ENGINE=InnoDB AUTO_INCREMENT=4 DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_0900_ai_ci;
/*!40101 SET character_set_client = @saved_cs_client */;

--
-- Dumping data for table `items`
--

LOCK TABLES `items` WRITE;
/*!40000 ALTER TABLE `items` DISABLE KEYS */;
INSERT INTO `items` VALUES (1,'pen',1.50),(2,'ink -- blue',NULL),(3,'pad; A4 /* ruled */',2.25);
/*!40000 ALTER TABLE `items` ENABLE KEYS */;
UNLOCK TABLES;

--
-- Table structure for table `stock`
--

DROP TABLE IF EXISTS `stock`;
CREATE TABLE `stock` (
  `item` int NOT NULL,
  `qty` int NOT NULL DEFAULT '0',
  PRIMARY KEY (`item`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_0900_ai_ci;

--
-- Dumping data for table `stock`
--

INSERT INTO `stock` VALUES (1,10);
INSERT INTO `stock` VALUES (2,0);
/*!40014 SET UNIQUE_CHECKS=@OLD_UNIQUE_CHECKS */;
/*!40101 SET CHARACTER_SET_CLIENT=@OLD_CHARACTER_SET_CLIENT */;

-- Dump completed on 2024-03-01 12:00:00
)sql";

const TableCheck kMysqlTables[] = {
    {"SELECT id, title, price FROM items ORDER BY id",
     R"([[1,"pen","1.500000"],[2,"ink -- blue",null],[3,"pad; A4 /* ruled */","2.250000"]])"},
    {"SELECT item, qty FROM stock ORDER BY item", R"([[1,10],[2,0]])"},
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

// An in-memory database to import into, and the import's report.
class Dump : public ::testing::Test {
 protected:
  struct Report {
    std::uint64_t executed = 0;
    std::vector<std::string> skipped;
    std::vector<std::string> errors;
  };

  void SetUp() override { ASSERT_NE(db_, nullptr); }
  void TearDown() override { qo_close(db_); }

  Report import(const char* dump) {
    char* text = qo_import_sql(db_, dump);
    EXPECT_NE(text, nullptr) << (qo_last_error() ? qo_last_error() : "");
    if (text == nullptr) return {};
    EXPECT_EQ(qo_last_error(), nullptr);
    auto parsed = qo::json::parse(text);
    qo_string_free(text);
    EXPECT_TRUE(parsed.ok());
    if (!parsed.ok()) return {};
    const qo::json::Value& v = parsed.value();
    return {v.find("executed")->if_number()->u, strings(*v.find("skipped")), strings(*v.find("errors"))};
  }

  template <std::size_t N>
  void expect_rows(const TableCheck (&tables)[N]) {
    for (const TableCheck& t : tables) {
      auto expected = qo::json::parse(t.rows);
      ASSERT_TRUE(expected.ok()) << t.rows;
      const auto ours = rows_of(db_, t.query);
      EXPECT_TRUE(qo::json::Value::array(ours) == expected.value())
          << t.query << ": " << qo::json::to_string(qo::json::Value::array(ours));
    }
  }

  QoDb* db_ = qo_open_memory();
};

using ::testing::HasSubstr;

TEST_F(Dump, WholeDumpReportAndRows) {
  const Report r = import(kDump);
  // Five tables and fourteen rows ran; the row of "order lines" cannot be
  // addressed once its quotes are gone (the table became `lines`). Each
  // trigger is one skipped line: no statement of its body ran.
  EXPECT_EQ(r.executed, 19u);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_THAT(r.errors[0], HasSubstr("query parse error: "));
  EXPECT_THAT(r.errors[0], HasSubstr(": INSERT INTO order lines VALUES(1,1,2)"));
  EXPECT_EQ(r.skipped, (std::vector<std::string>{
                           "pragma not supported: PRAGMA foreign_keys=OFF",
                           "transactions not supported: BEGIN TRANSACTION",
                           "dump index skipped: CREATE INDEX products_by_name ON Products(name)",
                           "dump index skipped: CREATE UNIQUE INDEX orders_unique ON orders(id, customer)",
                           "views not supported: CREATE VIEW big_orders AS SELECT * FROM orders WHERE amount ...",
                           "triggers not supported: CREATE TRIGGER take_stock AFTER INSERT ON orders BEGIN UPDAT...",
                           "triggers not supported: CREATE TRIGGER customer_cleanup AFTER DELETE ON customers BE...",
                           "transactions not supported: COMMIT",
                       }));
  expect_rows(kShellTables);
  EXPECT_TRUE(rows_of(db_, "SELECT * FROM lines").empty());
}

TEST_F(Dump, MysqldumpCommentLinesAndVersionedComments) {
  const Report r = import(kMysqlDump);
  // Two DROP TABLE IF EXISTS, two tables and three inserts ran; the
  // "/*!...*/" lines are comments, so they are no statements at all; LOCK
  // and UNLOCK are not this dialect's and are listed.
  EXPECT_EQ(r.executed, 7u);
  EXPECT_TRUE(r.skipped.empty());
  ASSERT_EQ(r.errors.size(), 2u);
  EXPECT_THAT(r.errors[0], HasSubstr("query parse error: unsupported statement `LOCK`"));
  EXPECT_THAT(r.errors[0], HasSubstr(": LOCK TABLES items WRITE"));
  EXPECT_THAT(r.errors[1], HasSubstr(": UNLOCK TABLES"));
  expect_rows(kMysqlTables);
}

}  // namespace
