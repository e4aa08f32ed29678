// Read-side execution against SQLite: the same 1,000,000-row table
// t(id INT, grp INT, price DECIMAL, name TEXT) with an index on id, and two
// 100,000-row tables for a key join, loaded into an in-memory database of
// each engine in one run. Ours runs each statement as the C interface does
// (parse, then execute); SQLite runs a prepared statement (reset, step) and
// reads every column of every row with sqlite3_column_*. The table at the
// end gives ours / SQLite per workload (below 1: faster than SQLite).
#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "exec_data.h"
#include "ratio_reporter.h"

namespace {

using qo_bench::check;
using qo_bench::kJoinRows;
using qo_bench::run_ours;

constexpr std::int64_t kRows = 1'000'000;

qo::db::Database& ours() {
  static qo::db::Database* db = [] {
    auto* d = new qo::db::Database(qo::db::Database::open_memory());
    qo_bench::load_ours(*d, kRows);
    return d;
  }();
  return *db;
}

sqlite3* peer() {
  static sqlite3* db = qo_bench::load_sqlite(kRows);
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
