// Read-side execution against SQLite: the same 1,000,000-row table
// t(id INT, grp INT, price DECIMAL, name TEXT) with an index on id, and two
// 100,000-row tables for a key join, loaded into an in-memory database of
// each engine in one run. Ours runs each statement as the C interface does
// (parse, then execute); SQLite runs a prepared statement (reset, step) and
// reads every column of every row with sqlite3_column_*. The table at the
// end gives ours / SQLite per workload (below 1: faster than SQLite).
//
// IN lists: SELECT id FROM a table of n rows (id INT, k INT) WHERE k IN a
// list of m integers, for three sizes, with and without an index on k, each
// table loaded into a database of its own in each engine. A third of the
// rows match. Here both sides take the statement's text in every iteration
// (SQLite prepares, steps and finalizes it), since the list is the bulk of
// the statement; `SQLiteStep/` runs SQLite's statement prepared once, as
// above, and a second table gives ours / that.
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

// ---- IN lists ----

struct InShape {
  const char* name;
  std::int64_t rows;   // n
  std::int64_t items;  // m
  bool indexed;        // an index on k
};

const std::vector<InShape>& in_shapes() {
  static const std::vector<InShape> s = {
      {"in_80k_rows_40k_items", 80'000, 40'000, false},
      {"in_80k_rows_40k_items_indexed", 80'000, 40'000, true},
      {"in_20k_rows_100k_items", 20'000, 100'000, false},
      {"in_20k_rows_100k_items_indexed", 20'000, 100'000, true},
      {"in_200k_rows_1m_items", 200'000, 1'000'000, false},
  };
  return s;
}

// Row i holds k = i * 7919 mod 3m; the list holds the m multiples of 3
// below 3m, in a scrambled order: a row matches when its k is a multiple of 3.
std::int64_t in_key(const InShape& s, std::int64_t i) { return (i * 7919) % (3 * s.items); }

std::int64_t in_matches(const InShape& s) {
  std::int64_t n = 0;
  for (std::int64_t i = 0; i < s.rows; ++i) n += in_key(s, i) % 3 == 0;
  return n;
}

std::string in_sql(const InShape& s) {
  std::string sql = "SELECT id FROM t WHERE k IN (";
  for (std::int64_t j = 0; j < s.items; ++j) {
    if (j > 0) sql += ", ";
    sql += std::to_string(3 * ((j * 7907) % s.items));
  }
  sql += ")";
  return sql;
}

// Ours and the peer, each holding the shape's table as t.
struct InData {
  qo::db::Database* ours;
  sqlite3* peer;
  std::string sql;
  std::int64_t matches;
};

const InData& in_data(const InShape& s) {
  static std::map<const InShape*, InData> loaded;
  auto it = loaded.find(&s);
  if (it != loaded.end()) return it->second;
  auto* d = new qo::db::Database(qo::db::Database::open_memory());
  run_ours(*d, "CREATE TABLE t (id INT, k INT)");
  if (s.indexed) run_ours(*d, "CREATE INDEX ON t (k)");
  sqlite3* p = nullptr;
  check(sqlite3_open(":memory:", &p) == SQLITE_OK, "sqlite open");
  check(sqlite3_exec(p, s.indexed ? "CREATE TABLE t (id INTEGER, k INTEGER); CREATE INDEX t_k ON t (k); BEGIN;"
                                  : "CREATE TABLE t (id INTEGER, k INTEGER); BEGIN;",
                     nullptr, nullptr, nullptr) == SQLITE_OK,
        "sqlite schema");
  sqlite3_stmt* ins = nullptr;
  check(sqlite3_prepare_v2(p, "INSERT INTO t VALUES (?, ?)", -1, &ins, nullptr) == SQLITE_OK, "prep");
  for (std::int64_t i = 0; i < s.rows; ++i) {
    run_ours(*d, "INSERT INTO t VALUES (" + std::to_string(i) + ", " + std::to_string(in_key(s, i)) + ")");
    sqlite3_bind_int64(ins, 1, i);
    sqlite3_bind_int64(ins, 2, in_key(s, i));
    check(sqlite3_step(ins) == SQLITE_DONE, "insert t");
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  check(sqlite3_exec(p, "COMMIT; ANALYZE;", nullptr, nullptr, nullptr) == SQLITE_OK, "sqlite commit");
  return loaded.emplace(&s, InData{d, p, in_sql(s), in_matches(s)}).first->second;
}

// Steps through the peer's result, reading the one column; the row count.
std::int64_t step_ids(sqlite3_stmt* st) {
  std::int64_t rows = 0;
  std::int64_t sink = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    sink += sqlite3_column_int64(st, 0);
    ++rows;
  }
  benchmark::DoNotOptimize(sink);
  return rows;
}

void BM_OursIn(benchmark::State& state, const InShape* s) {
  const InData& d = in_data(*s);
  std::size_t rows = 0;
  for (auto _ : state) {
    qo::db::QueryResult r = run_ours(*d.ours, d.sql);
    rows = r.if_rows()->rows.size();
    benchmark::DoNotOptimize(r);
  }
  if (static_cast<std::int64_t>(rows) != d.matches) state.SkipWithError("wrong row count");
  state.counters["rows"] = static_cast<double>(rows);
}

void BM_SqliteIn(benchmark::State& state, const InShape* s) {
  const InData& d = in_data(*s);
  std::int64_t rows = 0;
  for (auto _ : state) {
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v2(d.peer, d.sql.c_str(), static_cast<int>(d.sql.size()), &st, nullptr) == SQLITE_OK,
          "prepare IN list");
    rows = step_ids(st);
    sqlite3_finalize(st);
  }
  if (rows != d.matches) state.SkipWithError("wrong row count");
  state.counters["rows"] = static_cast<double>(rows);
}

// The peer's statement prepared once, outside the timing: reset and step.
void BM_SqliteInStep(benchmark::State& state, const InShape* s) {
  const InData& d = in_data(*s);
  sqlite3_stmt* st = nullptr;
  check(sqlite3_prepare_v2(d.peer, d.sql.c_str(), static_cast<int>(d.sql.size()), &st, nullptr) == SQLITE_OK,
        "prepare IN list");
  std::int64_t rows = 0;
  for (auto _ : state) {
    rows = step_ids(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  if (rows != d.matches) state.SkipWithError("wrong row count");
  state.counters["rows"] = static_cast<double>(rows);
}

class ExecReporter : public RatioReporter {
 public:
  using RatioReporter::RatioReporter;

 protected:
  void more() override {
    std::printf("\nours / SQLite with its statement prepared once (stepping only)\n");
    for (const InShape& s : in_shapes()) print_ratio(std::string("Ours/") + s.name, std::string("SQLiteStep/") + s.name, s.name);
  }
};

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
  for (const InShape& s : in_shapes()) {
    benchmark::RegisterBenchmark((std::string("Ours/") + s.name).c_str(), BM_OursIn, &s)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("SQLite/") + s.name).c_str(), BM_SqliteIn, &s)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("SQLiteStep/") + s.name).c_str(), BM_SqliteInStep, &s)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::vector<std::string> names;
  for (const Workload& x : workloads()) names.emplace_back(x.name);
  for (const InShape& x : in_shapes()) names.emplace_back(x.name);
  ExecReporter reporter(std::move(names));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
