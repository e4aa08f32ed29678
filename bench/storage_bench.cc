// Storage hot paths beside their physical limits and SQLite:
//   - row encode / decode of a typical short row, per row, beside a memcpy of
//     the same encoded bytes, with heap allocations per decoded row; the
//     envelope-only visibility test;
//   - blob store put (hash + dedup lookup + copy) beside BLAKE3 alone, and get
//     beside a memcpy of the blob;
//   - secondary index insert and point lookup over 1,000,000 integer keys
//     beside an indexed SQLite in-memory table doing the same.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "core/hash.h"
#include "core/types.h"
#include "storage/cas_store.h"
#include "storage/record.h"
#include "storage/secondary_index.h"

// Heap allocations made by this program, so the decode benchmarks can show
// allocations per row beside their times.
namespace {
// Counts every call to the replaced global operator new below, so setup and timed code alike;
// relaxed ordering is enough because only differences between two loads are read.
std::atomic<std::uint64_t> g_allocs{0};
}  // namespace

// Size zero is mapped to one byte because malloc(0) may return null, which would otherwise throw
// bad_alloc for a legal request.
[[gnu::noinline]] void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Memory comes from malloc in operator new, so both the unsized and the sized delete must hand it
// back to free.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using qo::Bytes;
using qo::Value;
using qo::storage::CasStore;
using qo::storage::SecondaryIndex;

// Six columns of mixed kinds; for i = 12345 the text is "user_12345" and the decimal is 12345 *
// 1250000, multiplied after the cast to i128 so large i cannot overflow 64 bits.
std::vector<Value> typical_row(std::int64_t i) {
  return {Value::integer(i), Value::text("user_" + std::to_string(i % 100000)),
          Value::decimal(static_cast<qo::i128>(i) * 1250000), Value::null(),
          Value::text("active"), Value::integer(i * 7)};
}

// The same out object is cleared and refilled each iteration, so the timing covers encoding into
// an existing buffer rather than building a new one.
void BM_RecordEncode(benchmark::State& state) {
  CasStore cas = CasStore::new_memory();
  const auto row = typical_row(12345);
  const qo::RecordEnvelope env{7, 0, 0};
  Bytes out;
  for (auto _ : state) {
    out.clear();
    // The envelope bytes are written first and the row bytes are appended after them in the same
    // buffer.
    env.encode(out);
    auto st = qo::record::encode_row_into(out, row, cas);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  // Taken from the last iteration's buffer, so the figure includes the envelope as well as the
  // row.
  state.counters["bytes_per_row"] = static_cast<double>(out.size());
}
BENCHMARK(BM_RecordEncode);

void BM_RecordDecodeReused(benchmark::State& state) {
  CasStore cas = CasStore::new_memory();
  // Encoding happens once, untimed; the dereference assumes encode_record succeeded.
  const Bytes rec = *qo::record::encode_record({7, 0, 0}, typical_row(12345), cas);
  std::vector<Value> values;
  // Snapshot taken after setup, so the allocations of the store and of the encoded record stay out
  // of the per-row figure.
  const std::uint64_t allocs_before = g_allocs.load();
  for (auto _ : state) {
    auto env = qo::record::decode_record_into(rec, cas, values);
    benchmark::DoNotOptimize(env);
    benchmark::DoNotOptimize(values.data());
  }
  state.SetItemsProcessed(state.iterations());
  // The first iteration sizes the reused vector; after that a row of short
  // values allocates nothing.
  state.counters["allocs_per_row"] =
      static_cast<double>(g_allocs.load() - allocs_before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RecordDecodeReused);

void BM_RecordDecodeFresh(benchmark::State& state) {
  CasStore cas = CasStore::new_memory();
  const Bytes rec = *qo::record::encode_record({7, 0, 0}, typical_row(12345), cas);
  const std::uint64_t allocs_before = g_allocs.load();
  for (auto _ : state) {
    // A new result is built every iteration, so each of its allocations lands in allocs_per_row.
    auto r = qo::record::decode_record(rec, cas);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs_per_row"] =
      static_cast<double>(g_allocs.load() - allocs_before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RecordDecodeFresh);

// The physical limit for both directions: copying the encoded record.
void BM_MemcpyRecordBytes(benchmark::State& state) {
  CasStore cas = CasStore::new_memory();
  const Bytes rec = *qo::record::encode_record({7, 0, 0}, typical_row(12345), cas);
  // The destination is sized once outside the loop, so only the copy is timed.
  Bytes dst(rec.size());
  for (auto _ : state) {
    // Marking the source as used and clobbering memory after the copy keep the compiler from
    // hoisting or dropping the memcpy.
    benchmark::DoNotOptimize(rec.data());
    std::memcpy(dst.data(), rec.data(), rec.size());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MemcpyRecordBytes);

void BM_EnvelopeVisibility(benchmark::State& state) {
  CasStore cas = CasStore::new_memory();
  const Bytes rec = *qo::record::encode_record({7, 0, 0}, typical_row(12345), cas);
  // Held in a variable and passed to visible_at on every iteration; ok() is checked first, so the
  // envelope is only dereferenced when read_envelope succeeded.
  std::uint64_t s = 10;
  for (auto _ : state) {
    auto env = qo::record::read_envelope(rec);
    bool v = env.ok() && env->visible_at(s);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnvelopeVisibility);

// The generator has a fixed seed, so runs are repeatable; each byte is the low byte of one
// generator output, making the blobs random and so expected to differ from one another.
std::vector<Bytes> blobs(std::size_t n, std::size_t len) {
  std::mt19937_64 rng(42);
  std::vector<Bytes> out(n, Bytes(len));
  for (Bytes& b : out) {
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  }
  return out;
}

// Each timed put stores a blob the store has not seen yet.
void BM_CasPutNew(benchmark::State& state) {
  const auto len = static_cast<std::size_t>(state.range(0));
  const auto data = blobs(4096, len);
  std::size_t i = 0;
  CasStore cas = CasStore::new_memory();
  for (auto _ : state) {
    // Once all 4096 blobs are stored, a later put would hit an existing entry; the store is
    // replaced with an empty one, and the old one destroyed, while timing is paused.
    if (i == data.size()) {
      state.PauseTiming();
      cas = CasStore::new_memory();
      i = 0;
      state.ResumeTiming();
    }
    auto r = cas.put(data[i++]);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(len));
}
BENCHMARK(BM_CasPutNew)->Arg(64)->Arg(1024)->Arg(65536);

void BM_CasPutDuplicate(benchmark::State& state) {
  const auto len = static_cast<std::size_t>(state.range(0));
  const auto data = blobs(1024, len);
  CasStore cas = CasStore::new_memory();
  // Every blob is stored before timing, so each timed put finds its content already present.
  for (const Bytes& b : data) (void)cas.put(b);
  std::size_t i = 0;
  for (auto _ : state) {
    // Masking with 1023 cycles through 1024 entries because 1024 is a power of two, for example i
    // = 1025 selects entry 1.
    auto r = cas.put(data[i++ & 1023]);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(len));
}
BENCHMARK(BM_CasPutDuplicate)->Arg(64)->Arg(1024)->Arg(65536);

// The floor of put: hashing the bytes.
void BM_Blake3Only(benchmark::State& state) {
  const auto len = static_cast<std::size_t>(state.range(0));
  const auto data = blobs(1024, len);
  std::size_t i = 0;
  for (auto _ : state) {
    auto d = qo::blake3(data[i++ & 1023]);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(len));
}
BENCHMARK(BM_Blake3Only)->Arg(64)->Arg(1024)->Arg(65536);

// A get as a row decoder uses it: look up the entry and copy its bytes out.
void BM_CasGetCopy(benchmark::State& state) {
  const auto len = static_cast<std::size_t>(state.range(0));
  const auto data = blobs(1024, len);
  CasStore cas = CasStore::new_memory();
  for (const Bytes& b : data) (void)cas.put(b);
  Bytes dst(len);
  std::size_t i = 0;
  for (auto _ : state) {
    // The copy that follows writes b->size() bytes into dst, which holds len bytes, and it assumes
    // get succeeded.
    auto b = cas.get(i++ & 1023);
    std::memcpy(dst.data(), b->data(), b->size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(len));
}
BENCHMARK(BM_CasGetCopy)->Arg(64)->Arg(1024)->Arg(65536);

void BM_MemcpyBlob(benchmark::State& state) {
  const auto len = static_cast<std::size_t>(state.range(0));
  const auto data = blobs(1024, len);
  Bytes dst(len);
  std::size_t i = 0;
  for (auto _ : state) {
    const Bytes& b = data[i++ & 1023];
    std::memcpy(dst.data(), b.data(), b.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(len));
}
BENCHMARK(BM_MemcpyBlob)->Arg(64)->Arg(1024)->Arg(65536);

constexpr std::int64_t kIndexKeys = 1000000;

// Keys are 0, 3, 6, up to 2,999,997, all distinct; a fixed-seed shuffle makes the insertion order
// random yet the same on every run.
std::vector<std::int64_t> shuffled_keys() {
  std::vector<std::int64_t> keys(kIndexKeys);
  for (std::int64_t i = 0; i < kIndexKeys; ++i) keys[static_cast<std::size_t>(i)] = i * 3;
  std::shuffle(keys.begin(), keys.end(), std::mt19937_64(7));
  return keys;
}

// Builds an index of 1,000,000 distinct Int keys in random order; time per key.
void BM_IndexInsert1M(benchmark::State& state) {
  const auto keys = shuffled_keys();
  for (auto _ : state) {
    // The index is built and destroyed inside each timed iteration, so its teardown counts toward
    // the time per key too.
    SecondaryIndex idx;
    for (std::size_t i = 0; i < keys.size(); ++i) idx.insert(Value::integer(keys[i]), i);
    benchmark::DoNotOptimize(idx.key_count());
  }
  // One iteration inserts 1,000,000 keys, so the items figure gives a rate per key.
  state.SetItemsProcessed(state.iterations() * kIndexKeys);
}
BENCHMARK(BM_IndexInsert1M)->Unit(benchmark::kMillisecond);

void BM_IndexGet1M(benchmark::State& state) {
  const auto keys = shuffled_keys();
  SecondaryIndex idx;
  for (std::size_t i = 0; i < keys.size(); ++i) idx.insert(Value::integer(keys[i]), i);
  std::size_t i = 0;
  for (auto _ : state) {
    // Walking the shuffled keys in order makes every lookup a hit, visiting keys in random order.
    auto l = idx.get(Value::integer(keys[i++ % keys.size()]));
    benchmark::DoNotOptimize(l.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IndexGet1M);

void BM_IndexGetText1M(benchmark::State& state) {
  const auto keys = shuffled_keys();
  std::vector<Value> texts;
  texts.reserve(keys.size());
  // Keys such as "customer-3" are built before timing, so string construction is not measured.
  for (auto k : keys) texts.push_back(Value::text("customer-" + std::to_string(k)));
  SecondaryIndex idx;
  for (std::size_t i = 0; i < texts.size(); ++i) idx.insert(texts[i], i);
  std::size_t i = 0;
  for (auto _ : state) {
    auto l = idx.get(texts[i++ % texts.size()]);
    benchmark::DoNotOptimize(l.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IndexGetText1M);

// --- SQLite peer: an indexed column in an in-memory database -------------------

struct Sqlite {
  sqlite3* db = nullptr;
  Sqlite() {
    sqlite3_open(":memory:", &db);
    // Turning the journal and syncing off brings SQLite closer to an in-memory structure without
    // durability work.
    exec("PRAGMA journal_mode=OFF");
    exec("PRAGMA synchronous=OFF");
  }
  ~Sqlite() { sqlite3_close(db); }
  // Result codes and error messages are discarded.
  void exec(const char* sql) { sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }
};

void sqlite_fill(Sqlite& s, const std::vector<std::int64_t>& keys) {
  // The index exists before the rows arrive, so each insert updates it, as SecondaryIndex does one
  // key at a time.
  s.exec("CREATE TABLE t(k INTEGER, loc INTEGER)");
  s.exec("CREATE INDEX t_k ON t(k)");
  // All inserts run in one transaction, so there is no commit per row.
  s.exec("BEGIN");
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(s.db, "INSERT INTO t VALUES(?, ?)", -1, &ins, nullptr);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    sqlite3_bind_int64(ins, 1, keys[i]);
    sqlite3_bind_int64(ins, 2, static_cast<sqlite3_int64>(i));
    sqlite3_step(ins);
    // Reset lets the prepared insert run again; the next iteration rebinds both parameters.
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  s.exec("COMMIT");
}

void BM_SqliteIndexInsert1M(benchmark::State& state) {
  const auto keys = shuffled_keys();
  for (auto _ : state) {
    // A new database is opened and filled each iteration; closing it at the end of the iteration
    // is timed as well.
    Sqlite s;
    sqlite_fill(s, keys);
  }
  state.SetItemsProcessed(state.iterations() * kIndexKeys);
}
BENCHMARK(BM_SqliteIndexInsert1M)->Unit(benchmark::kMillisecond);

void BM_SqliteIndexGet1M(benchmark::State& state) {
  const auto keys = shuffled_keys();
  Sqlite s;
  sqlite_fill(s, keys);
  sqlite3_stmt* q = nullptr;
  // Prepared once, untimed; each iteration only binds, steps and resets.
  sqlite3_prepare_v2(s.db, "SELECT loc FROM t WHERE k = ?", -1, &q, nullptr);
  std::size_t i = 0;
  for (auto _ : state) {
    sqlite3_bind_int64(q, 1, keys[i++ % keys.size()]);
    while (sqlite3_step(q) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_int64(q, 0));
    // Reset is needed before the statement can be bound and stepped again.
    sqlite3_reset(q);
  }
  sqlite3_finalize(q);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SqliteIndexGet1M);

}  // namespace

BENCHMARK_MAIN();
