// The data of the execution benchmarks, loaded the same way into each
// engine: t(id INT, grp INT, price DECIMAL, name TEXT) with an index on id,
// one INSERT statement per row (ours: parse, then execute; SQLite: one
// prepared statement inside a transaction), plus j1 and j2 of kJoinRows
// rows each for a key join.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "db/database.h"
#include "db/exec/execute.h"
#include "engine/query/parser.h"

namespace qo_bench {

constexpr std::int64_t kJoinRows = 100'000;

// Setup failures end the process at once (also in a forked child).
inline void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "setup failed: %s\n", what);
    std::_Exit(1);
  }
}

inline std::string price_text(std::int64_t i) {
  const std::int64_t cents = (i * 7919) % 100'000;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld.%02lld", static_cast<long long>(cents / 100),
                static_cast<long long>(cents % 100));
  return buf;
}

inline std::int64_t j2_key(std::int64_t i) { return (i * 7919) % kJoinRows; }

inline qo::db::QueryResult run_ours(qo::db::Database& db, const std::string& sql) {
  auto st = qo::query::parse(sql);
  if (!st.ok()) {
    std::fprintf(stderr, "%s: %s\n", sql.c_str(), st.error().display().c_str());
    std::_Exit(1);
  }
  auto r = qo::db::execute_statement(db, std::move(*st));
  if (!r.ok()) {
    std::fprintf(stderr, "%s: %s\n", sql.c_str(), r.error().display().c_str());
    std::_Exit(1);
  }
  return std::move(*r);
}

// Row i of t as an SQL literal.
inline std::string t_row(std::int64_t i) {
  std::string s = "(";
  s += std::to_string(i + 1);
  s += ", ";
  s += std::to_string(i % 100);
  s += ", ";
  s += price_text(i);
  s += ", 'name";
  s += std::to_string(i);
  s += "')";
  return s;
}

inline void load_ours(qo::db::Database& db, std::int64_t rows) {
  run_ours(db, "CREATE TABLE t (id INT, grp INT, price DECIMAL, name TEXT)");
  run_ours(db, "CREATE INDEX ON t (id)");
  for (std::int64_t i = 0; i < rows; ++i) run_ours(db, "INSERT INTO t VALUES " + t_row(i));
  run_ours(db, "CREATE TABLE j1 (k INT, a INT)");
  run_ours(db, "CREATE TABLE j2 (k INT, b INT)");
  for (std::int64_t i = 0; i < kJoinRows; ++i) {
    run_ours(db, "INSERT INTO j1 VALUES (" + std::to_string(i) + ", " + std::to_string(i * 3) + ")");
    run_ours(db, "INSERT INTO j2 VALUES (" + std::to_string(j2_key(i)) + ", " + std::to_string(i) + ")");
  }
}

// An open in-memory SQLite database holding the same data.
inline sqlite3* load_sqlite(std::int64_t rows) {
  sqlite3* d = nullptr;
  check(sqlite3_open(":memory:", &d) == SQLITE_OK, "sqlite open");
  check(sqlite3_exec(d,
                     "CREATE TABLE t (id INTEGER, grp INTEGER, price DECIMAL, name TEXT);"
                     "CREATE INDEX t_id ON t (id);"
                     "CREATE TABLE j1 (k INTEGER, a INTEGER);"
                     "CREATE TABLE j2 (k INTEGER, b INTEGER);"
                     "BEGIN;",
                     nullptr, nullptr, nullptr) == SQLITE_OK,
        "sqlite schema");
  sqlite3_stmt* ins = nullptr;
  check(sqlite3_prepare_v2(d, "INSERT INTO t VALUES (?, ?, ?, ?)", -1, &ins, nullptr) == SQLITE_OK, "prep");
  for (std::int64_t i = 0; i < rows; ++i) {
    const std::string price = price_text(i);
    const std::string name = "name" + std::to_string(i);
    sqlite3_bind_int64(ins, 1, i + 1);
    sqlite3_bind_int64(ins, 2, i % 100);
    sqlite3_bind_double(ins, 3, std::atof(price.c_str()));
    sqlite3_bind_text(ins, 4, name.c_str(), -1, SQLITE_TRANSIENT);
    check(sqlite3_step(ins) == SQLITE_DONE, "insert t");
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_stmt* j1 = nullptr;
  sqlite3_stmt* j2 = nullptr;
  check(sqlite3_prepare_v2(d, "INSERT INTO j1 VALUES (?, ?)", -1, &j1, nullptr) == SQLITE_OK, "prep j1");
  check(sqlite3_prepare_v2(d, "INSERT INTO j2 VALUES (?, ?)", -1, &j2, nullptr) == SQLITE_OK, "prep j2");
  for (std::int64_t i = 0; i < kJoinRows; ++i) {
    sqlite3_bind_int64(j1, 1, i);
    sqlite3_bind_int64(j1, 2, i * 3);
    check(sqlite3_step(j1) == SQLITE_DONE, "insert j1");
    sqlite3_reset(j1);
    sqlite3_bind_int64(j2, 1, j2_key(i));
    sqlite3_bind_int64(j2, 2, i);
    check(sqlite3_step(j2) == SQLITE_DONE, "insert j2");
    sqlite3_reset(j2);
  }
  sqlite3_finalize(j1);
  sqlite3_finalize(j2);
  check(sqlite3_exec(d, "COMMIT; ANALYZE;", nullptr, nullptr, nullptr) == SQLITE_OK, "sqlite commit");
  return d;
}

}  // namespace qo_bench
