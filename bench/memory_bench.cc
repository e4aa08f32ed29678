// Peak memory of an in-memory database beside SQLite's, on exec_bench's data:
// t(id INT, grp INT, price DECIMAL, name TEXT) with an index on id, loaded
// with one INSERT statement per row, plus j1 and j2. Each side loads in a
// child process of its own (fork), so that both peaks come from the same run
// and each is that process's whole peak resident set (ru_maxrss from wait4),
// setup included, as the report driver measures exec_bench's processes.
//
// Our child also reports where its heap goes: the page store's bytes, the
// page cache's resident pages and the heap released by dropping the index.
//
//   memory_bench --benchmark_filter=Peak/1000000
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "db/database.h"
#include "db/exec/execute.h"
#include "engine/query/parser.h"

namespace {

constexpr std::int64_t kJoinRows = 100'000;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "setup failed: %s\n", what);
    std::_Exit(1);
  }
}

std::string price_text(std::int64_t i) {
  const std::int64_t cents = (i * 7919) % 100'000;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld.%02lld", static_cast<long long>(cents / 100),
                static_cast<long long>(cents % 100));
  return buf;
}
std::int64_t j2_key(std::int64_t i) { return (i * 7919) % kJoinRows; }

void run_ours(qo::db::Database& db, const std::string& sql) {
  auto st = qo::query::parse(sql);
  check(st.ok(), "parse");
  auto r = qo::db::execute_statement(db, std::move(*st));
  if (!r.ok()) {
    std::fprintf(stderr, "%s: %s\n", sql.c_str(), r.error().display().c_str());
    std::_Exit(1);
  }
}

double heap_bytes() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd);
}

// What our child sends back: page data in the store, pages resident in the
// cache, heap in use after the load, heap released by dropping the index.
struct OursBreakdown {
  double store_bytes = 0;
  double cache_pages = 0;
  double heap = 0;
  double index_heap = 0;
};

OursBreakdown load_ours(std::int64_t rows) {
  qo::db::Database db = qo::db::Database::open_memory();
  run_ours(db, "CREATE TABLE t (id INT, grp INT, price DECIMAL, name TEXT)");
  run_ours(db, "CREATE INDEX ON t (id)");
  for (std::int64_t i = 0; i < rows; ++i) {
    run_ours(db, "INSERT INTO t VALUES (" + std::to_string(i + 1) + ", " + std::to_string(i % 100) + ", " +
                     price_text(i) + ", 'name" + std::to_string(i) + "')");
  }
  run_ours(db, "CREATE TABLE j1 (k INT, a INT)");
  run_ours(db, "CREATE TABLE j2 (k INT, b INT)");
  for (std::int64_t i = 0; i < kJoinRows; ++i) {
    run_ours(db, "INSERT INTO j1 VALUES (" + std::to_string(i) + ", " + std::to_string(i * 3) + ")");
    run_ours(db, "INSERT INTO j2 VALUES (" + std::to_string(j2_key(i)) + ", " + std::to_string(i) + ")");
  }
  OursBreakdown b;
  b.store_bytes = static_cast<double>(db.page_cache.backend().page_count()) * 4096.0;
  b.cache_pages = static_cast<double>(db.page_cache.size());
  b.heap = heap_bytes();
  db.tables.at("t").indexes.clear();
  b.index_heap = b.heap - heap_bytes();
  return b;
}

void load_sqlite(std::int64_t rows) {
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
  sqlite3_close(d);
}

// Runs body in a child; returns the child's peak resident set in MiB and
// whatever the child wrote into out.
template <class F, class T>
double in_child(F body, T& out) {
  int fds[2];
  check(pipe(fds) == 0, "pipe");
  const pid_t pid = fork();
  check(pid >= 0, "fork");
  if (pid == 0) {
    close(fds[0]);
    const T r = body();
    const ssize_t n = write(fds[1], &r, sizeof r);
    std::_Exit(n == static_cast<ssize_t>(sizeof r) ? 0 : 1);
  }
  close(fds[1]);
  const ssize_t n = read(fds[0], &out, sizeof out);
  close(fds[0]);
  int status = 0;
  struct rusage ru {};
  check(wait4(pid, &status, 0, &ru) == pid, "wait4");
  check(WIFEXITED(status) && WEXITSTATUS(status) == 0 && n == static_cast<ssize_t>(sizeof out), "child");
  return static_cast<double>(ru.ru_maxrss) / 1024.0;  // KiB -> MiB
}

void BM_Peak(benchmark::State& state) {
  const std::int64_t rows = state.range(0);
  constexpr double kMiB = 1024.0 * 1024.0;
  for (auto _ : state) {
    OursBreakdown b;
    const double ours = in_child([rows] { return load_ours(rows); }, b);
    int unused = 0;
    const double peer = in_child(
        [rows] {
          load_sqlite(rows);
          return 0;
        },
        unused);
    state.counters["ours_MiB"] = ours;
    state.counters["sqlite_MiB"] = peer;
    state.counters["ratio"] = ours / peer;
    state.counters["store_MiB"] = b.store_bytes / kMiB;
    state.counters["cache_MiB"] = b.cache_pages * 4096.0 / kMiB;
    state.counters["index_MiB"] = b.index_heap / kMiB;
    state.counters["heap_MiB"] = b.heap / kMiB;
  }
}
BENCHMARK(BM_Peak)->Name("Peak")->Arg(100'000)->Arg(1'000'000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
