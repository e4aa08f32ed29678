// Query evaluation over 1,000,000 decoded rows (id, grp, price, name: an int
// key, a group number 0..999, a decimal, a short text) beside SQLite running
// the same statement over the same data in an in-memory table, every result
// row fetched through sqlite3_step and sqlite3_column_*:
//   Where      - WHERE grp = 7 AND price > 500.000000 over the rows in memory
//                (bound once; also shown: one eval() per row, and
//                check_result resolving columns on every row)
//   Order1     - ORDER BY price (full stable sort, then projection)
//   Order2     - ORDER BY grp DESC, price
//   TopN       - ORDER BY price LIMIT 10
//   GroupBy    - SELECT grp, SUM(price), AVG(price) GROUP BY grp (1,000 groups)
//   Distinct   - SELECT DISTINCT grp
// Our side consumes its input rows, so each iteration first copies the
// decoded rows with the timer paused; SQLite reads its table in place.
// At the end a table gives ours / SQLite per statement (below 1: faster).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "db/eval/grouping.h"
#include "db/eval/predicate_eval.h"
#include "db/eval/projection.h"

#include "ratio_reporter.h"

namespace {

using qo::Value;
using qo::db::Row;
namespace query = qo::query;

constexpr std::int64_t kRows = 1000000;
constexpr std::int64_t kGroups = 1000;

struct Data {
  std::vector<std::string> columns{"id", "grp", "price", "name"};
  std::vector<Row> rows;
  sqlite3* db = nullptr;
};

Data& data() {
  static Data* d = [] {
    auto* out = new Data;
    std::mt19937_64 rng(42);
    std::vector<std::int64_t> ids(kRows);
    for (std::int64_t i = 0; i < kRows; ++i) ids[static_cast<std::size_t>(i)] = i;
    std::shuffle(ids.begin(), ids.end(), rng);
    out->rows.reserve(kRows);
    sqlite3_open(":memory:", &out->db);
    sqlite3_exec(out->db, "CREATE TABLE t(id INTEGER, grp INTEGER, price REAL, name TEXT)", nullptr, nullptr,
                 nullptr);
    sqlite3_exec(out->db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(out->db, "INSERT INTO t VALUES (?, ?, ?, ?)", -1, &ins, nullptr);
    for (std::int64_t i = 0; i < kRows; ++i) {
      const std::int64_t id = ids[static_cast<std::size_t>(i)];
      const auto grp = static_cast<std::int64_t>(rng() % kGroups);
      const auto millionths = static_cast<std::int64_t>(rng() % 1000000000);  // 0 .. 999.999999
      std::string name = "user_" + std::to_string(rng() % 100000);
      out->rows.push_back(Row{Value::integer(id), Value::integer(grp), Value::decimal(millionths),
                              Value::text(name)});
      sqlite3_bind_int64(ins, 1, id);
      sqlite3_bind_int64(ins, 2, grp);
      sqlite3_bind_double(ins, 3, static_cast<double>(millionths) / 1e6);
      sqlite3_bind_text(ins, 4, name.c_str(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(out->db, "COMMIT", nullptr, nullptr, nullptr);
    return out;
  }();
  return *d;
}

// Runs `sql` to completion, reading every column of every row.
std::int64_t sqlite_run(const char* sql) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(data().db, sql, -1, &st, nullptr);
  std::int64_t n = 0;
  const int ncol = sqlite3_column_count(st);
  while (sqlite3_step(st) == SQLITE_ROW) {
    for (int c = 0; c < ncol; ++c) {
      switch (sqlite3_column_type(st, c)) {
        case SQLITE_INTEGER: benchmark::DoNotOptimize(sqlite3_column_int64(st, c)); break;
        case SQLITE_FLOAT: benchmark::DoNotOptimize(sqlite3_column_double(st, c)); break;
        case SQLITE_TEXT: benchmark::DoNotOptimize(sqlite3_column_text(st, c)); break;
        default: break;
      }
    }
    ++n;
  }
  sqlite3_finalize(st);
  return n;
}

void finish(benchmark::State& state, std::int64_t out_rows) {
  state.SetItemsProcessed(state.iterations() * kRows);
  state.counters["out_rows"] = static_cast<double>(out_rows);
}

query::Predicate where_pred() {
  return query::Predicate::make_and(
      query::Predicate::Compare{"grp", query::CompareOp::Eq, Value::integer(7)},
      query::Predicate::Compare{"price", query::CompareOp::Gt, Value::decimal(500000000)});
}

void BM_Ours_Where(benchmark::State& state) {
  const Data& d = data();
  const query::Predicate pred = where_pred();
  std::int64_t n = 0;
  for (auto _ : state) {
    auto bound = qo::db::BoundPredicate::bind(pred, d.columns);
    std::vector<std::size_t> positions;
    bound->matching(d.rows, positions);
    std::vector<Row> kept;
    kept.reserve(positions.size());
    for (std::size_t i : positions) kept.push_back(d.rows[i]);
    n = static_cast<std::int64_t>(kept.size());
    benchmark::DoNotOptimize(kept.data());
  }
  finish(state, n);
}

// The same with one eval() call per row and no look-ahead, as a row source
// does on a row it has just decoded.
void BM_OursPerRow_Where(benchmark::State& state) {
  const Data& d = data();
  const query::Predicate pred = where_pred();
  std::int64_t n = 0;
  for (auto _ : state) {
    auto bound = qo::db::BoundPredicate::bind(pred, d.columns);
    std::vector<Row> kept;
    for (const Row& row : d.rows) {
      if (bound->eval(row) == true) kept.push_back(row);
    }
    n = static_cast<std::int64_t>(kept.size());
    benchmark::DoNotOptimize(kept.data());
  }
  finish(state, n);
}

// The same through check_result, which resolves columns on every row.
void BM_OursPerRowResolve_Where(benchmark::State& state) {
  const Data& d = data();
  const query::Predicate pred = where_pred();
  std::int64_t n = 0;
  for (auto _ : state) {
    std::vector<Row> kept;
    for (const Row& row : d.rows) {
      if (*qo::db::check_result(pred, d.columns, row) == true) kept.push_back(row);
    }
    n = static_cast<std::int64_t>(kept.size());
    benchmark::DoNotOptimize(kept.data());
  }
  finish(state, n);
}

void BM_SQLite_Where(benchmark::State& state) {
  std::int64_t n = 0;
  for (auto _ : state) n = sqlite_run("SELECT id, grp, price, name FROM t WHERE grp = 7 AND price > 500.0");
  finish(state, n);
}

// Runs project_select over a fresh copy of the rows (copy not timed).
void run_select(benchmark::State& state, const query::Projection& proj, std::vector<query::OrderBy> order,
                bool distinct, std::optional<std::uint64_t> limit) {
  const Data& d = data();
  std::int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Row> rows = d.rows;
    state.ResumeTiming();
    auto r = qo::db::project_select(d.columns, std::move(rows), proj, order, distinct, limit, 0);
    n = static_cast<std::int64_t>(r->if_rows()->rows.size());
    state.PauseTiming();
    r = qo::db::QueryResult();  // freeing the result is not part of the statement
    state.ResumeTiming();
  }
  finish(state, n);
}

void BM_Ours_Order1(benchmark::State& state) { run_select(state, query::Projection{}, {{"price", false}}, false, {}); }
void BM_SQLite_Order1(benchmark::State& state) {
  std::int64_t n = 0;
  for (auto _ : state) n = sqlite_run("SELECT id, grp, price, name FROM t ORDER BY price");
  finish(state, n);
}

void BM_Ours_Order2(benchmark::State& state) {
  run_select(state, query::Projection{}, {{"grp", true}, {"price", false}}, false, {});
}
void BM_SQLite_Order2(benchmark::State& state) {
  std::int64_t n = 0;
  for (auto _ : state) n = sqlite_run("SELECT id, grp, price, name FROM t ORDER BY grp DESC, price");
  finish(state, n);
}

void BM_Ours_TopN(benchmark::State& state) { run_select(state, query::Projection{}, {{"price", false}}, false, 10); }
void BM_SQLite_TopN(benchmark::State& state) {
  std::int64_t n = 0;
  for (auto _ : state) n = sqlite_run("SELECT id, grp, price, name FROM t ORDER BY price LIMIT 10");
  finish(state, n);
}

void BM_Ours_Distinct(benchmark::State& state) {
  run_select(state, query::Projection::Columns{{"grp"}}, {}, true, {});
}
void BM_SQLite_Distinct(benchmark::State& state) {
  std::int64_t n = 0;
  for (auto _ : state) n = sqlite_run("SELECT DISTINCT grp FROM t");
  finish(state, n);
}

void BM_Ours_GroupBy(benchmark::State& state) {
  const Data& d = data();
  const std::vector<query::SelectItem> items{
      {query::SelectExpr::Column{"grp"}, std::nullopt},
      {query::Aggregate{query::AggFunc::Sum, "price"}, std::nullopt},
      {query::Aggregate{query::AggFunc::Avg, "price"}, std::nullopt}};
  const std::vector<std::string> group_by{"grp"};
  std::int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Row> rows = d.rows;
    state.ResumeTiming();
    auto r = qo::db::project_grouped(d.columns, std::move(rows), items, group_by, std::nullopt, {}, false,
                                     std::nullopt, 0);
    n = static_cast<std::int64_t>(r->if_rows()->rows.size());
  }
  finish(state, n);
}
void BM_SQLite_GroupBy(benchmark::State& state) {
  std::int64_t n = 0;
  for (auto _ : state) n = sqlite_run("SELECT grp, SUM(price), AVG(price) FROM t GROUP BY grp");
  finish(state, n);
}

// The per-row evaluation forms of Where, against the same SQLite time.
class EvalReporter : public RatioReporter {
 public:
  EvalReporter()
      : RatioReporter({"Where", "Order1", "Order2", "TopN", "GroupBy", "Distinct"}, Clock::Real,
                      "time per statement over " + std::to_string(kRows) + " rows") {}

 protected:
  void more() override {
    print_ratio("OursPerRow/Where", "SQLite/Where", "Where", "eval() per row, no look-ahead");
    print_ratio("OursPerRowResolve/Where", "SQLite/Where", "Where", "check_result, columns resolved per row");
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("Ours/Where", BM_Ours_Where)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("OursPerRow/Where", BM_OursPerRow_Where)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("OursPerRowResolve/Where", BM_OursPerRowResolve_Where)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("SQLite/Where", BM_SQLite_Where)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Ours/Order1", BM_Ours_Order1)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("SQLite/Order1", BM_SQLite_Order1)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Ours/Order2", BM_Ours_Order2)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("SQLite/Order2", BM_SQLite_Order2)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Ours/TopN", BM_Ours_TopN)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("SQLite/TopN", BM_SQLite_TopN)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Ours/GroupBy", BM_Ours_GroupBy)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("SQLite/GroupBy", BM_SQLite_GroupBy)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Ours/Distinct", BM_Ours_Distinct)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("SQLite/Distinct", BM_SQLite_Distinct)->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  (void)data();  // build the data set before any timing
  EvalReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  sqlite3_close(data().db);
  return 0;
}
