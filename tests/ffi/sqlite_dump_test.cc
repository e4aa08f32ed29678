// qo_import_sql against a real dump: a database is built with the sqlite3
// command-line shell (quoted identifiers, texts with quotes and semicolons,
// NULLs, decimals, table constraints, indexes, a view and a trigger), its
// `.dump` is imported, and the report and every imported row are checked
// against the shell's own answers. Skipped when the shell is not installed.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "json/json.h"
#include "qorantis.h"

namespace {

// Builds the database, then dumps it.
constexpr const char* kSetup = R"sql(
CREATE TABLE "Products" ("product id" INTEGER PRIMARY KEY, [name] TEXT NOT NULL, `unit price` REAL,
  stock INT DEFAULT 0, CHECK (stock >= 0));
CREATE TABLE customers (id INTEGER PRIMARY KEY, full_name TEXT, note TEXT, balance REAL, UNIQUE(full_name));
CREATE TABLE "order lines" (oid INT, pid INT, qty INT);
CREATE TABLE orders (id INTEGER PRIMARY KEY, customer INT REFERENCES customers(id), pid INT, amount REAL,
  FOREIGN KEY (pid) REFERENCES "Products"("product id"));
CREATE INDEX products_by_name ON "Products"(name);
CREATE UNIQUE INDEX orders_unique ON orders(id, customer);
CREATE VIEW big_orders AS SELECT * FROM orders WHERE amount > 10;
CREATE TRIGGER take_stock AFTER INSERT ON orders BEGIN
  UPDATE "Products" SET stock = stock - 1 WHERE "product id" = new.pid; END;
INSERT INTO "Products" VALUES (1, 'pen', 1.5, 10), (2, 'O''Brien; Ltd notebook', 4.25, 3),
  (3, 'ink "blue"', NULL, 7), (4, 'a;b;c', -2.5, 0), (5, 'paper', 100.0, 2);
INSERT INTO customers VALUES (1, 'Ann', NULL, 0.1), (2, 'Bob; Jr.', 'likes ''quotes''', -3.0),
  (3, 'Zoë', 'ünïcödé; text -- not a comment', NULL), (4, NULL, NULL, NULL);
INSERT INTO orders VALUES (1, 1, 1, 12.5), (2, 2, 2, 3.25), (3, 3, 1, 0.005);
INSERT INTO "order lines" VALUES (1, 1, 2);
)sql";

// One table compared row by row: the shell's query (decimals written with
// six fractional digits, as Qorantis writes them) and ours.
struct TableCheck {
  // Run by the sqlite3 shell on the real database; only the order of its columns matters, since
  // `sqlite_rows` renames them.
  const char* sqlite_query;
  // Run on the imported copy; its column names (`product`, `unit`) are the ones the import gave to
  // the quoted names "product id" and "unit price".
  const char* qorantis_query;
};

// One entry for each table whose rows imported; the rows of "order lines" fail to import and are
// checked at the end of the test.
const TableCheck kTables[] = {
    {"SELECT \"product id\", name, CASE WHEN \"unit price\" IS NULL THEN NULL "
     "ELSE printf('%.6f', \"unit price\") END, stock FROM Products ORDER BY 1",
     "SELECT product, name, unit, stock FROM Products ORDER BY product"},
    {"SELECT id, full_name, note, CASE WHEN balance IS NULL THEN NULL ELSE printf('%.6f', balance) END "
     "FROM customers ORDER BY 1",
     "SELECT id, full_name, note, balance FROM customers ORDER BY id"},
    {"SELECT id, customer, pid, printf('%.6f', amount) FROM orders ORDER BY 1",
     "SELECT id, customer, pid, amount FROM orders ORDER BY id"},
};

// Runs `cmd` through the shell and returns its standard output; if `popen` fails it returns ""
// without a test failure.
std::string run_command(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // `pclose` gives the command's exit status, and a nonzero status is a test failure, but the
  // output read so far is still returned.
  EXPECT_EQ(pclose(p), 0) << cmd;
  return out;
}

// Wraps `s` in single quotes for `/bin/sh`; each quote inside becomes '\'' (close the quote, add
// an escaped quote, reopen), so O'B becomes 'O'\''B'.
std::string shell_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

// The rows of the shell's -json output, each as its cells in column order.
std::vector<std::vector<qo::json::Value>> sqlite_rows(const std::string& db, const std::string& sql,
                                                      std::size_t columns) {
  // Columns are renamed c0, c1, ... so that their order survives the object form.
  std::string wrapped = "WITH q(";
  // For columns = 3 this builds "WITH q(c0, c1, c2) AS (...)", so each cell is found by its
  // position, not by the shell's name for the column.
  for (std::size_t i = 0; i < columns; ++i) wrapped += (i ? ", c" : "c") + std::to_string(i);
  wrapped += ") AS (" + sql + ") SELECT * FROM q";
  // With `-json` the shell prints one JSON array whose elements are objects keyed by column name,
  // and SQL NULL becomes JSON null.
  const std::string text = run_command("sqlite3 -json " + shell_quote(db) + " " + shell_quote(wrapped));
  std::vector<std::vector<qo::json::Value>> rows;
  // With no rows the shell prints nothing at all rather than "[]", so blank output means an empty
  // result.
  if (text.find_first_not_of(" \n") == std::string::npos) return rows;  // no row: no output
  auto parsed = qo::json::parse(text);
  EXPECT_TRUE(parsed.ok()) << text;
  if (!parsed.ok()) return rows;
  for (const auto& obj : *parsed.value().if_array()) {
    std::vector<qo::json::Value> row;
    // Each key c0..c(columns-1) is taken to be present in every row object.
    for (std::size_t i = 0; i < columns; ++i) row.push_back(*obj.find("c" + std::to_string(i)));
    rows.push_back(std::move(row));
  }
  return rows;
}

// `qo_query` returns a heap string that must be freed with `qo_string_free`, or null with the
// reason in `qo_last_error`; the JSON it returns holds a "rows" array, and each row is an array of
// cells in select order.
std::vector<std::vector<qo::json::Value>> qorantis_rows(QoDb* db, const char* sql) {
  std::vector<std::vector<qo::json::Value>> rows;
  char* r = qo_query(db, sql);
  EXPECT_NE(r, nullptr) << sql << ": " << (qo_last_error() ? qo_last_error() : "");
  if (r == nullptr) return rows;
  auto parsed = qo::json::parse(r);
  // The raw text is no longer used after parsing, so it is freed right away.
  qo_string_free(r);
  EXPECT_TRUE(parsed.ok());
  if (!parsed.ok()) return rows;
  for (const auto& row : *parsed.value().find("rows")->if_array()) rows.push_back(*row.if_array());
  return rows;
}

// Each element of `array` must be a JSON string, since `if_string` is dereferenced without a
// check.
std::vector<std::string> strings(const qo::json::Value& array) {
  std::vector<std::string> out;
  for (const auto& v : *array.if_array()) out.push_back(*v.if_string());
  return out;
}

TEST(SqliteDump, ImportMatchesTheShellsAnswers) {
  // `command -v` exits nonzero when no `sqlite3` is on the PATH.
  if (std::system("command -v sqlite3 > /dev/null 2>&1") != 0) GTEST_SKIP() << "sqlite3 shell not installed";
  // `mkdtemp` replaces the XXXXXX in `tmpl` with a new directory's name, or returns null.
  char tmpl[] = "/tmp/qo_dump_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir(tmpl);
  const std::string db_path = (dir / "shop.db").string();
  {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the shell reads the file.
    std::ofstream(dir / "setup.sql") << kSetup;
  }
  run_command("sqlite3 " + shell_quote(db_path) + " < " + shell_quote((dir / "setup.sql").string()));
  const std::string dump = run_command("sqlite3 " + shell_quote(db_path) + " .dump");
  ASSERT_NE(dump.find("INSERT INTO"), std::string::npos) << dump;

  QoDb* db = qo_open_memory();
  ASSERT_NE(db, nullptr);
  // `qo_import_sql` returns a JSON report of the statements it ran, refused or skipped; a null
  // result means the whole import failed.
  char* report_text = qo_import_sql(db, dump.c_str());
  ASSERT_NE(report_text, nullptr);
  EXPECT_EQ(qo_last_error(), nullptr);
  auto report = qo::json::parse(report_text);
  qo_string_free(report_text);
  ASSERT_TRUE(report.ok());

  // Four tables and twelve rows ran; the rows of "order lines" cannot be
  // addressed once its quotes are gone (the table became `lines`).
  EXPECT_EQ(report.value().find("executed")->if_number()->u, 16u);
  const auto errors = strings(*report.value().find("errors"));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("query parse error: "), std::string::npos) << errors[0];
  // The quoted name appears unquoted in the echoed statement, which is why the query parser reads
  // `order lines` as two words.
  EXPECT_NE(errors[0].find(": INSERT INTO order lines VALUES(1,1,2)"), std::string::npos) << errors[0];
  // The list follows the dump's order; long statements are cut and end in "...", and the trigger's
  // own `;` splits its body, so the `END` after it arrives as a statement of its own.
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
    const auto ours = qorantis_rows(db, t.qorantis_query);
    ASSERT_FALSE(ours.empty()) << t.qorantis_query;
    // The column count comes from our first row, which is why `ours` must not be empty.
    const auto theirs = sqlite_rows(db_path, t.sqlite_query, ours[0].size());
    EXPECT_EQ(ours.size(), theirs.size()) << t.qorantis_query;
    for (std::size_t i = 0; i < ours.size() && i < theirs.size(); ++i) {
      // Cells compare as JSON values, so a decimal matches only if both sides give the same
      // six-digit text, and a NULL matches only if both sides give null.
      EXPECT_TRUE(ours[i] == theirs[i]) << t.qorantis_query << " row " << i << ": "
                                        << qo::json::to_string(qo::json::Value::array(ours[i])) << " vs "
                                        << qo::json::to_string(qo::json::Value::array(theirs[i]));
    }
  }
  // The `lines` table was created (its CREATE TABLE is counted in the 16), but its one INSERT
  // failed, so it holds no rows.
  EXPECT_TRUE(qorantis_rows(db, "SELECT * FROM lines").empty());

  qo_close(db);
  std::filesystem::remove_all(dir);
}

}  // namespace
