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
//
// UniqueKeys/<rows>/<spread>: the counts behind the UNIQUE checks of
// t(id INT PRIMARY KEY, name TEXT) loaded with 1,000-row INSERTs: their
// bytes per key by their own account and by the heap they release when
// dropped; ids 0, 1, 2, ... (spread 0) or scattered over the Int range
// (spread 1).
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

#include "db/table.h"
#include "exec_data.h"

namespace {

using qo_bench::check;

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
  qo_bench::load_ours(db, rows);
  OursBreakdown b;
  b.store_bytes = static_cast<double>(db.page_cache.backend().page_count()) * 4096.0;
  b.cache_pages = static_cast<double>(db.page_cache.size());
  b.heap = heap_bytes();
  db.tables.at("t").indexes.clear();
  b.index_heap = b.heap - heap_bytes();
  return b;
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
          sqlite3_close(qo_bench::load_sqlite(rows));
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

void BM_UniqueKeys(benchmark::State& state) {
  const std::int64_t rows = state.range(0);
  const bool spread = state.range(1) != 0;
  for (auto _ : state) {
    qo::db::Database db = qo::db::Database::open_memory();
    qo_bench::run_ours(db, "CREATE TABLE t (id INT PRIMARY KEY, name TEXT)");
    std::uint64_t x = 88172645463325252ULL;  // xorshift: distinct scattered ids
    for (std::int64_t first = 0; first < rows; first += 1000) {
      std::string sql = "INSERT INTO t VALUES ";
      for (std::int64_t i = first; i < first + 1000 && i < rows; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        const std::int64_t id = spread ? static_cast<std::int64_t>(x >> 1) : i;
        sql += (i == first ? "(" : ", (") + std::to_string(id) + ", 'n')";
      }
      qo_bench::run_ours(db, sql);
    }
    qo::db::Table& t = db.tables.at("t");
    check(t.unique_keys.get() != nullptr, "counts built");
    const double own = static_cast<double>(t.unique_keys.get()->memory_bytes());
    const double before = heap_bytes();
    t.unique_keys.drop();
    const double released = before - heap_bytes();
    state.counters["keys"] = static_cast<double>(rows);
    state.counters["own_MiB"] = own / (1024.0 * 1024.0);
    state.counters["own_bytes_per_key"] = own / static_cast<double>(rows);
    state.counters["released_bytes_per_key"] = released / static_cast<double>(rows);
  }
}
BENCHMARK(BM_UniqueKeys)
    ->Name("UniqueKeys")
    ->Args({1'000'000, 0})
    ->Args({1'000'000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
