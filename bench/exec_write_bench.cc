// The write side of statement execution, beside its peers measured in the
// same run:
//   Insert/ours    - 1,000,000 single-row INSERT statements (SQL text parsed
//                    and executed one by one, auto-commit) into an in-memory
//                    database
//   Insert/sqlite  - the same statements through sqlite3_exec into an
//                    in-memory SQLite table, auto-commit
//   InsertFile/ours   - 20,000 single-row INSERTs into a workspace directory
//                    (each statement writes its pages and rewrites the
//                    manifest, no fsync)
//   InsertFile/sqlite - the same into a SQLite file database, auto-commit,
//                    synchronous=OFF (no fsync either)
//   UpdateById     - one single-row UPDATE ... WHERE id = k (indexed) on an
//                    in-memory database of 1, 4 or 16 MiB; every UPDATE runs in
//                    an implicit transaction whose snapshot is an image of the
//                    whole database, so its cost grows with the database
//   Memcpy         - a new copy of as many bytes as the database's image: a
//                    fresh buffer filled by one memcpy (the physical floor of
//                    taking a snapshot), reported per MiB like UpdateById
//   MemcpyWarm     - the same memcpy into a buffer reused between runs
// Counters: rows/s for inserts; "ns_per_MiB" for UpdateById and Memcpy.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fresh_copy.h"
#include "db/database.h"
#include "db/exec/execute.h"
#include "engine/query/parser.h"

namespace {

using qo::db::Database;

constexpr std::int64_t kInsertRows = 1000000;

std::string insert_sql(std::int64_t i) {
  return "INSERT INTO t VALUES (" + std::to_string(i) + ", " + std::to_string(i % 1000) + ", 'name" +
         std::to_string(i % 9973) + "')";
}

void run(Database& db, const std::string& text) {
  auto st = qo::query::parse(text);
  if (!st.ok()) std::abort();
  auto r = qo::db::execute_statement(db, std::move(st).value());
  if (!r.ok()) std::abort();
}

void BM_Insert_ours(benchmark::State& state) {
  for (auto _ : state) {
    Database db = Database::open_memory();
    run(db, "CREATE TABLE t (id INT, grp INT, name TEXT)");
    for (std::int64_t i = 0; i < kInsertRows; ++i) run(db, insert_sql(i));
    benchmark::DoNotOptimize(db.clock);
  }
  state.SetItemsProcessed(state.iterations() * kInsertRows);
}
BENCHMARK(BM_Insert_ours)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Insert_sqlite(benchmark::State& state) {
  for (auto _ : state) {
    sqlite3* db = nullptr;
    sqlite3_open(":memory:", &db);
    sqlite3_exec(db, "CREATE TABLE t (id INTEGER, grp INTEGER, name TEXT)", nullptr, nullptr, nullptr);
    for (std::int64_t i = 0; i < kInsertRows; ++i) {
      if (sqlite3_exec(db, insert_sql(i).c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    }
    sqlite3_close(db);
  }
  state.SetItemsProcessed(state.iterations() * kInsertRows);
}
BENCHMARK(BM_Insert_sqlite)->Unit(benchmark::kMillisecond)->Iterations(1);

constexpr std::int64_t kFileRows = 20000;

std::string scratch_dir(const char* name) {
  const char* base = std::getenv("TMPDIR");
  std::string dir = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/qo_exec_write_bench_" + name;
  std::filesystem::remove_all(dir);
  return dir;
}

void BM_InsertFile_ours(benchmark::State& state) {
  const std::string dir = scratch_dir("ours");
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(dir);
    Database db = Database::open_dev(dir).value();
    run(db, "CREATE TABLE t (id INT, grp INT, name TEXT)");
    state.ResumeTiming();
    for (std::int64_t i = 0; i < kFileRows; ++i) run(db, insert_sql(i));
  }
  std::filesystem::remove_all(dir);
  state.SetItemsProcessed(state.iterations() * kFileRows);
}
BENCHMARK(BM_InsertFile_ours)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_InsertFile_sqlite(benchmark::State& state) {
  const std::string dir = scratch_dir("sqlite");
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/db.sqlite";
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(path);
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "CREATE TABLE t (id INTEGER, grp INTEGER, name TEXT)", nullptr, nullptr, nullptr);
    state.ResumeTiming();
    for (std::int64_t i = 0; i < kFileRows; ++i) {
      if (sqlite3_exec(db, insert_sql(i).c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    }
    sqlite3_close(db);
  }
  std::filesystem::remove_all(dir);
  state.SetItemsProcessed(state.iterations() * kFileRows);
}
BENCHMARK(BM_InsertFile_sqlite)->Unit(benchmark::kMillisecond)->Iterations(1);

// An in-memory database of about `mib` MiB: rows of (id, grp, pad) with a
// 16-byte inline pad, an index on id.
Database database_of(std::int64_t mib, std::int64_t& rows) {
  Database db = Database::open_memory();
  run(db, "CREATE TABLE t (id INT, grp INT, pad TEXT)");
  run(db, "CREATE INDEX ON t (id)");
  // About 58 bytes per row with its slot: 4096 / 58 rows per page.
  rows = mib * 1024 * 1024 / 4096 * 70;
  for (std::int64_t i = 0; i < rows; ++i) {
    run(db, "INSERT INTO t VALUES (" + std::to_string(i) + ", 0, 'pppppppppppppppp')");
  }
  return db;
}

void BM_UpdateById(benchmark::State& state) {
  std::int64_t rows = 0;
  Database db = database_of(state.range(0), rows);
  const double bytes = static_cast<double>(db.bake_to_bytes().value().size());
  std::int64_t k = 0;
  for (auto _ : state) {
    run(db, "UPDATE t SET grp = " + std::to_string(k) + " WHERE id = " + std::to_string(k % rows));
    ++k;
  }
  const double mib = bytes / (1024.0 * 1024.0);
  state.counters["db_MiB"] = mib;
  state.counters["ns_per_MiB"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * mib * 1e-9,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_UpdateById)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);

// The image size of database_of(mib): the number of bytes a snapshot holds.
std::size_t image_size_of(std::int64_t mib) {
  std::int64_t rows = 0;
  Database db = database_of(mib, rows);
  return db.bake_to_bytes().value().size();
}

// A new copy of the snapshot's bytes: a fresh buffer of the image size,
// filled by one memcpy, then released (what a snapshot physically needs).
void BM_Memcpy(benchmark::State& state) {
  const std::size_t n = image_size_of(state.range(0));
  copy_into_fresh_buffers(state, n);
  const double mib = static_cast<double>(n) / (1024.0 * 1024.0);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(n));
  state.counters["db_MiB"] = mib;
  state.counters["ns_per_MiB"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * mib * 1e-9,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Memcpy)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMicrosecond);

// The same copy into a buffer kept between iterations: memory bandwidth
// alone, the lower bound of the one above.
void BM_MemcpyWarm(benchmark::State& state) {
  const std::size_t n = image_size_of(state.range(0));
  std::vector<std::uint8_t> src(n, 7);
  std::vector<std::uint8_t> dst(n);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(n));
  state.counters["db_MiB"] = static_cast<double>(n) / (1024.0 * 1024.0);
}
BENCHMARK(BM_MemcpyWarm)->Arg(16)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
