// Read-side execution against SQLite: the same 1,000,000-row table
// t(id INT, grp INT, price DECIMAL, name TEXT) with an index on id, and two
// 100,000-row tables for a key join, loaded into an in-memory database of
// each engine in one run. Ours runs each statement as the C interface does
// (parse, then execute); SQLite runs a prepared statement (reset, step) and
// reads every column of every row with sqlite3_column_*. The table at the
// end gives ours / SQLite per workload (below 1: faster than SQLite).
#include <benchmark/benchmark.h>

#include "ratio_reporter.h"
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "db/database.h"
#include "db/exec/execute.h"
#include "engine/query/parser.h"

namespace {

constexpr std::int64_t kRows = 1'000'000;
constexpr std::int64_t kJoinRows = 100'000;

std::string price_text(std::int64_t i) {
  const std::int64_t cents = (i * 7919) % 100'000;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld.%02lld", static_cast<long long>(cents / 100),
                static_cast<long long>(cents % 100));
  return buf;
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "setup failed: %s\n", what);
    std::exit(1);
  }
}

qo::db::QueryResult run_ours(qo::db::Database& db, const std::string& sql) {
  auto st = qo::query::parse(sql);
  if (!st.ok()) {
    std::fprintf(stderr, "%s: %s\n", sql.c_str(), st.error().display().c_str());
    std::exit(1);
  }
  auto r = qo::db::execute_statement(db, std::move(*st));
  if (!r.ok()) {
    std::fprintf(stderr, "%s: %s\n", sql.c_str(), r.error().display().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

// The rows of every table, as SQL literals.
std::string t_row(std::int64_t i) {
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
std::int64_t j2_key(std::int64_t i) { return (i * 7919) % kJoinRows; }

qo::db::Database& ours() {
  static qo::db::Database* db = [] {
    auto* d = new qo::db::Database(qo::db::Database::open_memory());
    run_ours(*d, "CREATE TABLE t (id INT, grp INT, price DECIMAL, name TEXT)");
    run_ours(*d, "CREATE INDEX ON t (id)");
    for (std::int64_t i = 0; i < kRows; ++i) run_ours(*d, "INSERT INTO t VALUES " + t_row(i));
    run_ours(*d, "CREATE TABLE j1 (k INT, a INT)");
    run_ours(*d, "CREATE TABLE j2 (k INT, b INT)");
    for (std::int64_t i = 0; i < kJoinRows; ++i) {
      run_ours(*d, "INSERT INTO j1 VALUES (" + std::to_string(i) + ", " + std::to_string(i * 3) + ")");
      run_ours(*d, "INSERT INTO j2 VALUES (" + std::to_string(j2_key(i)) + ", " + std::to_string(i) + ")");
    }
    return d;
  }();
  return *db;
}

sqlite3* peer() {
  static sqlite3* db = [] {
    sqlite3* d = nullptr;
    check(sqlite3_open(":memory:", &d) == SQLITE_OK, "sqlite open");
    const char* schema =
        "CREATE TABLE t (id INTEGER, grp INTEGER, price DECIMAL, name TEXT);"
        "CREATE INDEX t_id ON t (id);"
        "CREATE TABLE j1 (k INTEGER, a INTEGER);"
        "CREATE TABLE j2 (k INTEGER, b INTEGER);"
        "BEGIN;";
    check(sqlite3_exec(d, schema, nullptr, nullptr, nullptr) == SQLITE_OK, "sqlite schema");
    sqlite3_stmt* ins = nullptr;
    check(sqlite3_prepare_v2(d, "INSERT INTO t VALUES (?, ?, ?, ?)", -1, &ins, nullptr) == SQLITE_OK, "prep");
    for (std::int64_t i = 0; i < kRows; ++i) {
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
  }();
  return db;
}

struct Workload {
  const char* name;
  std::string ours;    // our SQL
  std::string sqlite;  // the peer's SQL
  std::int64_t rows;   // expected result rows (checked once)
};

const std::vector<Workload>& workloads() {
  static const std::vector<Workload> w = {
      {"point_select_by_id", "SELECT * FROM t WHERE id = 500001", "SELECT * FROM t WHERE id = 500001", 1},
      {"scan_filter_unindexed", "SELECT * FROM t WHERE grp = 7", "SELECT * FROM t WHERE grp = 7", kRows / 100},
      {"count_star", "SELECT COUNT(*) FROM t", "SELECT COUNT(*) FROM t", 1},
      {"group_by_sum_avg", "SELECT grp, SUM(price), AVG(price) FROM t GROUP BY grp",
       "SELECT grp, SUM(price), AVG(price) FROM t GROUP BY grp", 100},
      {"order_unindexed_limit10", "SELECT * FROM t ORDER BY name DESC LIMIT 10",
       "SELECT * FROM t ORDER BY name DESC LIMIT 10", 10},
      {"order_by_id_limit10_offset100", "SELECT * FROM t ORDER BY id LIMIT 10 OFFSET 100",
       "SELECT * FROM t ORDER BY id LIMIT 10 OFFSET 100", 10},
      {"join_100k_x_100k", "SELECT j1.a, j2.b FROM j1 JOIN j2 ON j1.k = j2.k",
       "SELECT j1.a, j2.b FROM j1 JOIN j2 ON j1.k = j2.k", kJoinRows},
  };
  return w;
}

void BM_Ours(benchmark::State& state, const Workload* w) {
  qo::db::Database& db = ours();
  std::size_t rows = 0;
  for (auto _ : state) {
    qo::db::QueryResult r = run_ours(db, w->ours);
    rows = r.if_rows()->rows.size();
    benchmark::DoNotOptimize(r);
  }
  if (static_cast<std::int64_t>(rows) != w->rows) state.SkipWithError("wrong row count");
  state.counters["rows"] = static_cast<double>(rows);
}

void BM_Sqlite(benchmark::State& state, const Workload* w) {
  sqlite3* db = peer();
  sqlite3_stmt* st = nullptr;
  check(sqlite3_prepare_v2(db, w->sqlite.c_str(), -1, &st, nullptr) == SQLITE_OK, "prepare workload");
  std::int64_t rows = 0;
  for (auto _ : state) {
    rows = 0;
    std::int64_t sink = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      const int n = sqlite3_column_count(st);
      for (int c = 0; c < n; ++c) {
        switch (sqlite3_column_type(st, c)) {
          case SQLITE_INTEGER: sink += sqlite3_column_int64(st, c); break;
          case SQLITE_FLOAT: sink += static_cast<std::int64_t>(sqlite3_column_double(st, c)); break;
          case SQLITE_TEXT: sink += sqlite3_column_bytes(st, c) + (sqlite3_column_text(st, c) != nullptr); break;
          default: break;
        }
      }
      ++rows;
    }
    sqlite3_reset(st);
    benchmark::DoNotOptimize(sink);
  }
  sqlite3_finalize(st);
  if (rows != w->rows) state.SkipWithError("wrong row count");
  state.counters["rows"] = static_cast<double>(rows);
}


}  // namespace

int main(int argc, char** argv) {
  for (const Workload& w : workloads()) {
    benchmark::RegisterBenchmark((std::string("Ours/") + w.name).c_str(), BM_Ours, &w)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((std::string("SQLite/") + w.name).c_str(), BM_Sqlite, &w)
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::vector<std::string> names;
  for (const Workload& x : workloads()) names.emplace_back(x.name);
  RatioReporter reporter(std::move(names));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
