// Catalog, persistence and transaction costs beside physical references
// measured in the same run:
//   - bake_to_bytes / import_bytes of a 256 MiB database vs memcpy of 256 MiB;
//   - snapshot BEGIN of that database;
//   - workspace BEGIN+COMMIT vs `cp -r` + `sync` of the same files;
//   - opening a 256 MiB workspace;
//   - writing and reading a manifest whose index pairs hold 1,000,000 locators;
//   - import_bytes and open_prod of a 1,000,000-row image with two indexes (a
//     unique integer key and a text key shared by 20 rows each).
// Ratios are read off the reported times (same units, same run).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/fs.h"
#include "core/types.h"
#include "db/database.h"
#include "db/exec/execute.h"
#include "db/manifest.h"
#include "db/manifest_build.h"
#include "storage/record.h"
#include "storage/row_page.h"
#include "engine/query/parser.h"

namespace {

using qo::Bytes;
using qo::Value;
using qo::db::Database;

constexpr std::size_t kDbBytes = 256u << 20;
constexpr std::uint64_t kPages = kDbBytes / 4096;

// Fills a table's chain with `pages` full row pages (one encoded record
// repeated), the way appends would, through the database's own cache.
void fill(Database& db, const std::string& name, std::uint64_t pages) {
  qo::db::Table t;
  t.columns = {"id", "payload"};
  auto rec = qo::record::encode_record(qo::RecordEnvelope{1, 0, 0},
                                       std::vector<Value>{Value::integer(42), Value::blob(Bytes(16, 0xAB))}, db.cas);
  if (!rec.ok()) std::abort();
  std::optional<qo::storage::RowPage> tail;
  for (std::uint64_t i = 0; i < pages; ++i) {
    auto id = db.page_cache.alloc_page();
    if (!id.ok()) std::abort();
    if (tail) {
      tail->set_next_page(*id);
      if (!db.page_cache.write(*t.tail_id, tail->bytes()).ok()) std::abort();
    } else {
      t.first_page = *id;
    }
    tail = qo::storage::RowPage::new_page(*id);
    t.tail_id = *id;
    while (tail->insert(*rec).ok()) ++t.row_versions;
  }
  t.tail_page = std::move(tail);
  db.tables.emplace(name, std::move(t));
  db.clock = 1;
  if (!db.flush().ok()) std::abort();
}

Database& memory_db() {
  static Database db = [] {
    Database d = Database::open_memory();
    fill(d, "t", kPages);
    return d;
  }();
  return db;
}

const Bytes& image() {
  static Bytes img = [] {
    auto b = memory_db().bake_to_bytes();
    if (!b.ok()) std::abort();
    return std::move(b).value();
  }();
  return img;
}

void BM_Memcpy256MiB(benchmark::State& state) {
  std::vector<std::uint8_t> src(kDbBytes, 1);
  for (auto _ : state) {
    std::vector<std::uint8_t> dst(kDbBytes);  // allocation included, like the operations compared
    std::memcpy(dst.data(), src.data(), kDbBytes);
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kDbBytes));
}
BENCHMARK(BM_Memcpy256MiB)->Unit(benchmark::kMillisecond);

void BM_BakeToBytes256MiB(benchmark::State& state) {
  Database& db = memory_db();
  for (auto _ : state) {
    auto b = db.bake_to_bytes();
    if (!b.ok()) state.SkipWithError("bake failed");
    benchmark::DoNotOptimize(b->data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kDbBytes));
}
BENCHMARK(BM_BakeToBytes256MiB)->Unit(benchmark::kMillisecond);

void BM_ImportBytes256MiB(benchmark::State& state) {
  const Bytes& img = image();
  for (auto _ : state) {
    auto db = Database::import_bytes(img);
    if (!db.ok()) state.SkipWithError("import failed");
    benchmark::DoNotOptimize(&db);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kDbBytes));
}
BENCHMARK(BM_ImportBytes256MiB)->Unit(benchmark::kMillisecond);

void BM_SnapshotBegin256MiB(benchmark::State& state) {
  Database& db = memory_db();
  for (auto _ : state) {
    if (!db.begin_transaction().ok()) state.SkipWithError("begin failed");
    state.PauseTiming();
    if (!db.commit_transaction().ok()) state.SkipWithError("commit failed");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SnapshotBegin256MiB)->Unit(benchmark::kMillisecond);

// ---- workspace ----

std::string bench_dir() {
  const char* t = std::getenv("TMPDIR");
  std::string base = (t != nullptr && *t != '\0') ? t : "/tmp";
  static std::string dir = base + "/qo_catalog_bench_" + std::to_string(::getpid());
  return dir;
}

const std::string& workspace() {
  static std::string root = [] {
    std::string r = bench_dir() + "/ws";
    (void)qo::fs::remove_tree(bench_dir());
    auto db = Database::open_dev(r);
    if (!db.ok()) std::abort();
    fill(*db, "t", kPages);
    return r;
  }();
  return root;
}

void BM_CpRecursiveAndSync(benchmark::State& state) {
  const std::string& root = workspace();
  const std::string dst = bench_dir() + "/cp_copy";
  const std::string cmd = "mkdir -p '" + dst + "' && cp -r '" + root + "/qo_manifest.json' '" + root + "/chunks' '" +
                          dst + "/' && sync";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("cp failed");
    state.PauseTiming();
    (void)qo::fs::remove_tree(dst);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CpRecursiveAndSync)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_WorkspaceBeginCommit(benchmark::State& state) {
  const std::string& root = workspace();
  auto db = Database::open_dev(root);
  if (!db.ok()) std::abort();
  for (auto _ : state) {
    if (!db->begin_transaction().ok()) state.SkipWithError("begin failed");
    if (!db->commit_transaction().ok()) state.SkipWithError("commit failed");
  }
}
BENCHMARK(BM_WorkspaceBeginCommit)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_OpenWorkspace256MiB(benchmark::State& state) {
  const std::string& root = workspace();
  for (auto _ : state) {
    auto db = Database::open_dev(root);
    if (!db.ok()) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(&db);
  }
}
BENCHMARK(BM_OpenWorkspace256MiB)->Unit(benchmark::kMillisecond);

// ---- manifest with 1,000,000 locators ----

const Database& indexed_db() {
  static Database db = [] {
    Database d = Database::open_memory();
    qo::db::Table t;
    t.columns = {"k"};
    auto& ix = t.indexes["k"];
    for (std::uint64_t i = 0; i < 1'000'000; ++i) ix.insert(Value::integer(static_cast<std::int64_t>(i % 100'000)), i);
    d.tables.emplace("t", std::move(t));
    return d;
  }();
  return db;
}

void BM_ManifestWrite1MLocators(benchmark::State& state) {
  const Database& db = indexed_db();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = qo::db::workspace_manifest_text(db);  // what every flush of a workspace writes
    if (!text.ok()) state.SkipWithError("manifest failed");
    bytes = text->size();
    benchmark::DoNotOptimize(text->data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
  state.counters["manifest_MiB"] = static_cast<double>(bytes) / (1 << 20);
}
BENCHMARK(BM_ManifestWrite1MLocators)->Unit(benchmark::kMillisecond);

void BM_ManifestRead1MLocators(benchmark::State& state) {
  // Reading restores the index from its pairs, as an open does.
  const std::string text = qo::db::workspace_manifest_text(indexed_db()).value();
  for (auto _ : state) {
    auto parsed = qo::db::parse_manifest(text);
    if (!parsed.ok()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(&parsed);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ManifestRead1MLocators)->Unit(benchmark::kMillisecond);

// ---- a 1,000,000-row image with two indexes ----

constexpr std::int64_t kIndexedRows = 1'000'000;

void run(Database& db, const std::string& sql) {
  auto st = qo::query::parse(sql);
  if (!st.ok()) std::abort();
  if (!qo::db::execute_statement(db, std::move(*st)).ok()) std::abort();
}

// t(id INT, name TEXT, n INT), indexed on id and name; names repeat every
// 50,000 rows and their order differs from the insertion order.
const Bytes& indexed_image() {
  static Bytes img = [] {
    Database d = Database::open_memory();
    run(d, "CREATE TABLE t (id INT, name TEXT, n INT)");
    run(d, "CREATE INDEX ON t (id)");
    run(d, "CREATE INDEX ON t (name)");
    constexpr std::int64_t kBatch = 1000;
    for (std::int64_t i = 0; i < kIndexedRows; i += kBatch) {
      std::string sql = "INSERT INTO t VALUES ";
      for (std::int64_t j = i; j < i + kBatch; ++j) {
        if (j != i) sql += ", ";
        // Appended piece by piece: a chain of + here trips a false -Wrestrict
        // of GCC 12 in Release builds.
        sql += '(';
        sql += std::to_string(j);
        sql += ", 'name";
        sql += std::to_string((j * 7919) % 50'000);
        sql += "', ";
        sql += std::to_string(j % 97);
        sql += ')';
      }
      run(d, sql);
    }
    auto b = d.bake_to_bytes();
    if (!b.ok()) std::abort();
    return std::move(b).value();
  }();
  return img;
}

void BM_ImportIndexed1MRows(benchmark::State& state) {
  const Bytes& img = indexed_image();
  for (auto _ : state) {
    auto db = Database::import_bytes(img);
    if (!db.ok()) state.SkipWithError("import failed");
    benchmark::DoNotOptimize(&db);
  }
  state.counters["image_MiB"] = static_cast<double>(img.size()) / (1 << 20);
}
BENCHMARK(BM_ImportIndexed1MRows)->Unit(benchmark::kMillisecond)->UseRealTime();

// The image written to a file, for qo_open_prod.
std::string indexed_image_file() {
  const std::string path = bench_dir() + "/indexed.qodb";
  if (!qo::fs::mkdir_all(bench_dir()).ok() || !qo::fs::write_file(path, indexed_image()).ok()) std::abort();
  return path;
}

void BM_OpenProdIndexed1MRows(benchmark::State& state) {
  const std::string path = indexed_image_file();
  for (auto _ : state) {
    auto db = Database::open_prod(path);
    if (!db.ok()) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(&db);
  }
}
BENCHMARK(BM_OpenProdIndexed1MRows)->Unit(benchmark::kMillisecond)->UseRealTime();

// The first statement run on a freshly loaded image (the load itself is not
// timed). Through an index, it compares the table's indexes with its rows;
// a scan of the table, which reads every row once, is the reference.
template <class Load>
void first_statement(benchmark::State& state, Load&& load, const std::string& sql) {
  for (auto _ : state) {
    state.PauseTiming();
    auto db = load();
    if (!db.ok()) state.SkipWithError("load failed");
    state.ResumeTiming();
    run(*db, sql);
    state.PauseTiming();
    { auto gone = std::move(*db); }
    state.ResumeTiming();
  }
}

const std::string kIndexedRead = "SELECT n FROM t WHERE id = 500000";
const std::string kScan = "SELECT COUNT(*) FROM t WHERE n = 5";

auto imported() {
  return [] { return Database::import_bytes(indexed_image()); };
}

auto opened_prod() {
  return [path = indexed_image_file()] { return Database::open_prod(path); };
}

void BM_FirstIndexedReadAfterImport1MRows(benchmark::State& state) { first_statement(state, imported(), kIndexedRead); }
BENCHMARK(BM_FirstIndexedReadAfterImport1MRows)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_FirstScanAfterImport1MRows(benchmark::State& state) { first_statement(state, imported(), kScan); }
BENCHMARK(BM_FirstScanAfterImport1MRows)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_FirstIndexedReadAfterOpenProd1MRows(benchmark::State& state) {
  first_statement(state, opened_prod(), kIndexedRead);
}
BENCHMARK(BM_FirstIndexedReadAfterOpenProd1MRows)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_FirstScanAfterOpenProd1MRows(benchmark::State& state) { first_statement(state, opened_prod(), kScan); }
BENCHMARK(BM_FirstScanAfterOpenProd1MRows)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// An in-memory transaction rolled back restores the snapshot its BEGIN
// made; the next read through an index then owes no comparison with the
// rows (BEGIN, the change and the ROLLBACK are not timed).
void BM_FirstIndexedReadAfterRollback1MRows(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto db = Database::import_bytes(indexed_image());
    if (!db.ok()) state.SkipWithError("import failed");
    run(*db, kIndexedRead);  // the imported indexes checked once
    run(*db, "BEGIN");
    run(*db, "INSERT INTO t VALUES (-1, 'x', 0)");
    run(*db, "ROLLBACK");
    state.ResumeTiming();
    run(*db, kIndexedRead);
    state.PauseTiming();
    { auto gone = std::move(*db); }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FirstIndexedReadAfterRollback1MRows)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  (void)qo::fs::remove_tree(bench_dir());
  return 0;
}
