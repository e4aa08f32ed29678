// The C interface end to end, beside SQLite doing the same work with its
// result rows fetched through sqlite3_step / sqlite3_column_* and written
// out by this benchmark as the same JSON text (same writer, decimals as
// six-digit strings), so both sides produce identical bytes:
//   PointSelect - SELECT * FROM t WHERE id = ? through a prepared statement
//                 (qo_stmt_execute with "[k]"; SQLite: bind, step, JSON)
//   ScanFilter  - SELECT id, name, price FROM t WHERE grp = 7 (about 1,000 of
//                 1,000,000 rows; no index on grp) through qo_query
//   ScanAll     - SELECT * FROM t LIMIT 10000 through qo_query (rendering)
//   Insert      - one-row INSERT with three parameters into an in-memory table
//   ImportDump  - qo_import_sql of a 20,000-row dump into a new in-memory
//                 database; SQLite runs the same text with sqlite3_exec, which
//                 is what the shell's .read does
//   Load*       - a whole load into a new in-memory table t (id INT PRIMARY
//                 KEY, name TEXT), SQLite with the same schema: LoadOne runs
//                 one prepared INSERT per row (qo_stmt_execute with "[id,
//                 name]"; SQLite: bind, step, its JSON answer), LoadMulti one
//                 1,000-row INSERT text per statement (qo_query; SQLite:
//                 sqlite3_exec), both outside any transaction. LoadOneNoPK /
//                 LoadMultiNoPK are ours on the same table without the
//                 constraint. The argument is the number of rows.
//   Wide*       - statements of N items (N = 25,000 and 100,000) on a
//                 one-row table w (a INT), ours only: WideSelect runs
//                 SELECT a, a, ... (N items) FROM w through qo_query;
//                 WideSelectPrepared times the first qo_stmt_execute of
//                 SELECT a, a, ... FROM w WHERE a = ? after qo_prepare (not
//                 timed), WideSelectParams the same text through
//                 qo_query_params; InListPrepared / InListParams do the same
//                 for SELECT a FROM w WHERE a IN (?, ?, ...) with N
//                 parameters. The table after the first one gives prepared /
//                 qo_query_params.
// At the end a table gives ours / SQLite per workload (below 1: faster).
// Each side loads its 1,000,000-row table the first time one of its
// benchmarks runs, so a run filtered to one side holds one side's data.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "json/writer.h"
#include "qorantis.h"

#include "ratio_reporter.h"

namespace {

constexpr int kRows = 1000000;
constexpr int kGroups = 1000;
constexpr int kDumpRows = 20000;

void die(const char* what) {
  std::fprintf(stderr, "%s: %s\n", what, qo_last_error() ? qo_last_error() : "?");
  std::abort();
}

// Row i of the table: id i, a group, a name and a price with at most two
// fractional digits. Every caller walks the same generator from the start,
// so both engines and the dump hold the same rows.
struct RowGen {
  std::mt19937_64 rng{7};
  int grp = 0;
  long cents = 0;
  std::string name;
  void next() {
    grp = static_cast<int>(rng() % kGroups);
    cents = static_cast<long>(rng() % 10000000);
    name = "user_" + std::to_string(rng() % 100000);
  }
};

// Each engine's table is built on first use, outside the timed loop, so a
// process that runs only one side holds only that side's data (the report
// driver runs every benchmark in its own process and reads its peak memory).
QoDb* ours_db() {
  static QoDb* db = [] {
    QoDb* out = qo_open_memory();
    char* r = qo_query(out, "CREATE TABLE t (id INT PRIMARY KEY, grp INT, name TEXT, price DECIMAL)");
    if (r == nullptr) die("create");
    qo_string_free(r);
    r = qo_query(out, "CREATE INDEX ON t (id)");
    if (r == nullptr) die("index");
    qo_string_free(r);
    QoStmt* ins = qo_prepare(out, "INSERT INTO t VALUES (?, ?, ?, ?)");
    RowGen g;
    char params[160];
    for (int i = 0; i < kRows; ++i) {
      g.next();
      std::snprintf(params, sizeof params, "[%d, %d, \"%s\", %ld.%02ld]", i, g.grp, g.name.c_str(), g.cents / 100,
                    g.cents % 100);
      char* res = qo_stmt_execute(ins, out, params);
      if (res == nullptr) die("insert");
      qo_string_free(res);
    }
    qo_stmt_close(ins);
    return out;
  }();
  return db;
}

sqlite3* lite_db() {
  static sqlite3* db = [] {
    sqlite3* out = nullptr;
    sqlite3_open(":memory:", &out);
    sqlite3_exec(out, "CREATE TABLE t(id INTEGER PRIMARY KEY, grp INTEGER, name TEXT, price REAL)", nullptr,
                 nullptr, nullptr);
    sqlite3_exec(out, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(out, "INSERT INTO t VALUES (?, ?, ?, ?)", -1, &ins, nullptr);
    RowGen g;
    for (int i = 0; i < kRows; ++i) {
      g.next();
      sqlite3_bind_int(ins, 1, i);
      sqlite3_bind_int(ins, 2, g.grp);
      sqlite3_bind_text(ins, 3, g.name.c_str(), static_cast<int>(g.name.size()), SQLITE_TRANSIENT);
      sqlite3_bind_double(ins, 4, static_cast<double>(g.cents) / 100.0);
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(out, "COMMIT", nullptr, nullptr, nullptr);
    return out;
  }();
  return db;
}

// The first kDumpRows rows as a dump in the shape the SQLite shell writes.
const std::string& dump_text() {
  static const std::string text = [] {
    std::string out = "PRAGMA foreign_keys=OFF;\nBEGIN TRANSACTION;\nCREATE TABLE d (id INTEGER PRIMARY KEY, grp INT, "
                      "name TEXT, price REAL);\n";
    RowGen g;
    char line[160];
    for (int i = 0; i < kDumpRows; ++i) {
      g.next();
      std::snprintf(line, sizeof line, "INSERT INTO d VALUES(%d,%d,'%s',%ld.%02ld);\n", i, g.grp, g.name.c_str(),
                    g.cents / 100, g.cents % 100);
      out += line;
    }
    out += "CREATE INDEX d_grp ON d(grp);\nCOMMIT;\n";
    return out;
  }();
  return text;
}

// Writes SQLite's rows as Qorantis writes a rows result. Column kinds are
// taken per cell, REAL as a six-digit decimal string.
std::string sqlite_rows_json(sqlite3_stmt* st) {
  std::string out;
  qo::json::Writer w(out);
  const int n = sqlite3_column_count(st);
  w.begin_object();
  w.key("columns");
  w.begin_array();
  for (int i = 0; i < n; ++i) w.string(sqlite3_column_name(st, i));
  w.end_array();
  w.key("rows");
  w.begin_array();
  char buf[64];
  while (sqlite3_step(st) == SQLITE_ROW) {
    w.begin_array();
    for (int i = 0; i < n; ++i) {
      switch (sqlite3_column_type(st, i)) {
        case SQLITE_INTEGER:
          w.i64(sqlite3_column_int64(st, i));
          break;
        case SQLITE_FLOAT: {
          const int len = std::snprintf(buf, sizeof buf, "%.6f", sqlite3_column_double(st, i));
          w.string(std::string_view(buf, static_cast<std::size_t>(len)));
          break;
        }
        case SQLITE_TEXT:
          w.string(std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(st, i)),
                                    static_cast<std::size_t>(sqlite3_column_bytes(st, i))));
          break;
        case SQLITE_NULL:
          w.null();
          break;
        default:
          w.null();
      }
    }
    w.end_array();
  }
  w.end_array();
  w.end_object();
  w.flush();
  return out;
}

std::string sqlite_query_json(sqlite3_stmt* st) {
  std::string out = sqlite_rows_json(st);
  sqlite3_reset(st);
  return out;
}

// The JSON answer of an INSERT, as ours gives it.
std::string sqlite_insert_json(sqlite3* db) {
  std::string out;
  qo::json::Writer w(out);
  w.begin_object();
  w.key("mutated");
  w.u64(static_cast<std::uint64_t>(sqlite3_changes(db)));
  w.end_object();
  return out;
}

// ---- PointSelect ----

void BM_Ours_PointSelect(benchmark::State& state) {
  QoDb* db = ours_db();
  QoStmt* st = qo_prepare(db, "SELECT * FROM t WHERE id = ?");
  std::mt19937 rng(1);
  char params[32];
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::snprintf(params, sizeof params, "[%u]", static_cast<unsigned>(rng() % kRows));
    char* r = qo_stmt_execute(st, db, params);
    if (r == nullptr) die("point select");
    bytes += std::string_view(r).size();
    qo_string_free(r);
  }
  qo_stmt_close(st);
  state.counters["bytes/op"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}

void BM_SQLite_PointSelect(benchmark::State& state) {
  sqlite3* db = lite_db();
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT * FROM t WHERE id = ?", -1, &st, nullptr);
  std::mt19937 rng(1);
  std::size_t bytes = 0;
  for (auto _ : state) {
    sqlite3_bind_int(st, 1, static_cast<int>(rng() % kRows));
    std::string out = sqlite_query_json(st);
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  sqlite3_finalize(st);
  state.counters["bytes/op"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}

// ---- whole statements through qo_query ----

void run_ours(benchmark::State& state, const char* sql) {
  QoDb* db = ours_db();
  std::size_t bytes = 0;
  for (auto _ : state) {
    char* r = qo_query(db, sql);
    if (r == nullptr) die(sql);
    bytes += std::string_view(r).size();
    qo_string_free(r);
  }
  state.counters["bytes/op"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}

void run_sqlite(benchmark::State& state, const char* sql) {
  sqlite3* db = lite_db();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Prepared per run, as qo_query parses per run.
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    std::string out = sqlite_rows_json(st);
    sqlite3_finalize(st);
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes/op"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}

constexpr const char* kScanFilter = "SELECT id, name, price FROM t WHERE grp = 7";
constexpr const char* kScanAll = "SELECT * FROM t LIMIT 10000";

void BM_Ours_ScanFilter(benchmark::State& s) { run_ours(s, kScanFilter); }
void BM_SQLite_ScanFilter(benchmark::State& s) { run_sqlite(s, kScanFilter); }
void BM_Ours_ScanAll(benchmark::State& s) { run_ours(s, kScanAll); }
void BM_SQLite_ScanAll(benchmark::State& s) { run_sqlite(s, kScanAll); }

// ---- Insert ----

void BM_Ours_Insert(benchmark::State& state) {
  QoDb* db = qo_open_memory();
  qo_string_free(qo_query(db, "CREATE TABLE w (id, name, price)"));
  QoStmt* st = qo_prepare(db, "INSERT INTO w VALUES (?, ?, ?)");
  long i = 0;
  char params[96];
  for (auto _ : state) {
    std::snprintf(params, sizeof params, "[%ld, \"name %ld\", %ld.25]", i, i, i % 1000);
    char* r = qo_stmt_execute(st, db, params);
    if (r == nullptr) die("insert");
    qo_string_free(r);
    ++i;
  }
  qo_stmt_close(st);
  qo_close(db);
}

void BM_SQLite_Insert(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db, "CREATE TABLE w (id, name, price)", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO w VALUES (?, ?, ?)", -1, &st, nullptr);
  long i = 0;
  char name[32];
  for (auto _ : state) {
    const int n = std::snprintf(name, sizeof name, "name %ld", i);
    sqlite3_bind_int64(st, 1, i);
    sqlite3_bind_text(st, 2, name, n, SQLITE_TRANSIENT);
    sqlite3_bind_double(st, 3, static_cast<double>(i % 1000) + 0.25);
    sqlite3_step(st);
    sqlite3_reset(st);
    benchmark::DoNotOptimize(sqlite_insert_json(db).data());
    ++i;
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
}

// ---- ImportDump ----

void BM_Ours_ImportDump(benchmark::State& state) {
  const std::string& dump = dump_text();
  for (auto _ : state) {
    QoDb* db = qo_open_memory();
    char* r = qo_import_sql(db, dump.c_str());
    if (r == nullptr) die("import");
    qo_string_free(r);
    qo_close(db);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(dump.size()));
}

void BM_SQLite_ImportDump(benchmark::State& state) {
  const std::string& dump = dump_text();
  for (auto _ : state) {
    sqlite3* db = nullptr;
    sqlite3_open(":memory:", &db);
    if (sqlite3_exec(db, dump.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    sqlite3_close(db);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(dump.size()));
}


// ---- Loads ----

constexpr const char* kLoadPK = "CREATE TABLE t (id INT PRIMARY KEY, name TEXT)";
constexpr const char* kLoadNoPK = "CREATE TABLE t (id INT, name TEXT)";
constexpr int kLoadBatch = 1000;

// Row i's name (inline in a record: shorter than 17 bytes).
std::string load_name(long i) { return "user_" + std::to_string(i % 100000); }

// The load as 1,000-row INSERT texts, built before timing.
std::vector<std::string> load_statements(long rows) {
  std::vector<std::string> out;
  for (long first = 0; first < rows; first += kLoadBatch) {
    std::string sql = "INSERT INTO t VALUES ";
    for (long i = first; i < std::min<long>(rows, first + kLoadBatch); ++i) {
      if (i != first) sql += ", ";
      sql += '(';
      sql += std::to_string(i);
      sql += ", '";
      sql += load_name(i);
      sql += "')";
    }
    out.push_back(std::move(sql));
  }
  return out;
}

void ours_load_one(benchmark::State& state, const char* schema) {
  const long rows = state.range(0);
  for (auto _ : state) {
    QoDb* db = qo_open_memory();
    qo_string_free(qo_query(db, schema));
    QoStmt* st = qo_prepare(db, "INSERT INTO t VALUES (?, ?)");
    char params[64];
    for (long i = 0; i < rows; ++i) {
      std::snprintf(params, sizeof params, "[%ld, \"%s\"]", i, load_name(i).c_str());
      char* r = qo_stmt_execute(st, db, params);
      if (r == nullptr) die("load");
      qo_string_free(r);
    }
    qo_stmt_close(st);
    qo_close(db);
  }
  state.SetItemsProcessed(state.iterations() * rows);
}

void ours_load_multi(benchmark::State& state, const char* schema) {
  const std::vector<std::string> sqls = load_statements(state.range(0));
  for (auto _ : state) {
    QoDb* db = qo_open_memory();
    qo_string_free(qo_query(db, schema));
    for (const std::string& sql : sqls) {
      char* r = qo_query(db, sql.c_str());
      if (r == nullptr) die("load");
      qo_string_free(r);
    }
    qo_close(db);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Ours_LoadOne(benchmark::State& state) { ours_load_one(state, kLoadPK); }
void BM_Ours_LoadOneNoPK(benchmark::State& state) { ours_load_one(state, kLoadNoPK); }
void BM_Ours_LoadMulti(benchmark::State& state) { ours_load_multi(state, kLoadPK); }
void BM_Ours_LoadMultiNoPK(benchmark::State& state) { ours_load_multi(state, kLoadNoPK); }

void BM_SQLite_LoadOne(benchmark::State& state) {
  const long rows = state.range(0);
  for (auto _ : state) {
    sqlite3* db = nullptr;
    sqlite3_open(":memory:", &db);
    sqlite3_exec(db, kLoadPK, nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?)", -1, &st, nullptr);
    for (long i = 0; i < rows; ++i) {
      const std::string name = load_name(i);
      sqlite3_bind_int64(st, 1, i);
      sqlite3_bind_text(st, 2, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(st) != SQLITE_DONE) std::abort();
      sqlite3_reset(st);
      benchmark::DoNotOptimize(sqlite_insert_json(db).data());
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
  state.SetItemsProcessed(state.iterations() * rows);
}

void BM_SQLite_LoadMulti(benchmark::State& state) {
  const std::vector<std::string> sqls = load_statements(state.range(0));
  for (auto _ : state) {
    sqlite3* db = nullptr;
    sqlite3_open(":memory:", &db);
    sqlite3_exec(db, kLoadPK, nullptr, nullptr, nullptr);
    for (const std::string& sql : sqls) {
      if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    }
    sqlite3_close(db);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// ---- Wide statements ----

QoDb* wide_db() {
  static QoDb* db = [] {
    QoDb* out = qo_open_memory();
    for (const char* sql : {"CREATE TABLE w (a INT)", "INSERT INTO w VALUES (1)"}) {
      char* r = qo_query(out, sql);
      if (r == nullptr) die(sql);
      qo_string_free(r);
    }
    return out;
  }();
  return db;
}

// "<head><item>, <item>, ... <tail>" with n items.
std::string repeated(const char* head, const char* item, long n, const char* tail) {
  std::string out = head;
  for (long i = 0; i < n; ++i) {
    if (i > 0) out += ", ";
    out += item;
  }
  return out + tail;
}

std::string wide_select(long n, const char* tail) { return repeated("SELECT ", "a", n, tail); }
std::string in_list(long n) { return repeated("SELECT a FROM w WHERE a IN (", "?", n, ")"); }

std::string in_list_params(long n) {
  std::string out = "[";
  for (long i = 0; i < n; ++i) {
    if (i > 0) out += ",";
    out += std::to_string(i);
  }
  return out + "]";
}

void check_and_free(char* r, std::size_t& bytes) {
  if (r == nullptr) die("wide statement");
  bytes += std::string_view(r).size();
  qo_string_free(r);
}

void BM_Ours_WideSelect(benchmark::State& state) {
  QoDb* db = wide_db();
  const std::string sql = wide_select(state.range(0), " FROM w");
  std::size_t bytes = 0;
  for (auto _ : state) check_and_free(qo_query(db, sql.c_str()), bytes);
  state.counters["bytes/op"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}

// Times the first qo_stmt_execute of a statement just prepared.
void first_execute(benchmark::State& state, const std::string& sql, const std::string& params) {
  QoDb* db = wide_db();
  std::size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    QoStmt* st = qo_prepare(db, sql.c_str());
    if (st == nullptr) die("prepare");
    state.ResumeTiming();
    check_and_free(qo_stmt_execute(st, db, params.c_str()), bytes);
    state.PauseTiming();
    qo_stmt_close(st);
    state.ResumeTiming();
  }
  state.counters["bytes/op"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}

void with_params(benchmark::State& state, const std::string& sql, const std::string& params) {
  QoDb* db = wide_db();
  std::size_t bytes = 0;
  for (auto _ : state) check_and_free(qo_query_params(db, sql.c_str(), params.c_str()), bytes);
  state.counters["bytes/op"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}

void BM_Ours_WideSelectPrepared(benchmark::State& s) { first_execute(s, wide_select(s.range(0), " FROM w WHERE a = ?"), "[1]"); }
void BM_Ours_WideSelectParams(benchmark::State& s) { with_params(s, wide_select(s.range(0), " FROM w WHERE a = ?"), "[1]"); }
void BM_Ours_InListPrepared(benchmark::State& s) { first_execute(s, in_list(s.range(0)), in_list_params(s.range(0))); }
void BM_Ours_InListParams(benchmark::State& s) { with_params(s, in_list(s.range(0)), in_list_params(s.range(0))); }

// Loads: ours / SQLite, and ours with the PRIMARY KEY / ours without.
class CapiReporter : public RatioReporter {
 public:
  CapiReporter()
      : RatioReporter({"PointSelect", "ScanFilter", "ScanAll", "Insert", "ImportDump"}, Clock::Real,
                      "time per operation, JSON text out on both sides") {}

 protected:
  void more() override {
    for (const std::string w : {"LoadOne", "LoadMulti"}) {
      for (const std::string rows : {"/100000", "/1000000"}) {
        print_ratio("Ours/" + w + rows, "SQLite/" + w + rows, w, rows.substr(1) + " rows");
        print_ratio("Ours/" + w + rows, "Ours/" + w + "NoPK" + rows, w,
                    rows.substr(1) + " rows, ours with PRIMARY KEY / without");
      }
    }
    std::printf("\nwide statements (first run after qo_prepare / qo_query_params)\n");
    for (const std::string w : {"WideSelect", "InList"}) {
      for (const std::string n : {"/25000", "/100000"}) {
        print_ratio("Ours/" + w + "Prepared" + n, "Ours/" + w + "Params" + n, w, n.substr(1) + " items, prepared / params");
      }
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("Ours/PointSelect", BM_Ours_PointSelect)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("SQLite/PointSelect", BM_SQLite_PointSelect)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("Ours/ScanFilter", BM_Ours_ScanFilter)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("SQLite/ScanFilter", BM_SQLite_ScanFilter)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Ours/ScanAll", BM_Ours_ScanAll)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("SQLite/ScanAll", BM_SQLite_ScanAll)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Ours/Insert", BM_Ours_Insert)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("SQLite/Insert", BM_SQLite_Insert)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("Ours/ImportDump", BM_Ours_ImportDump)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("SQLite/ImportDump", BM_SQLite_ImportDump)->Unit(benchmark::kMillisecond);
  using Fn = void (*)(benchmark::State&);
  const std::pair<const char*, Fn> loads[] = {
      {"Ours/LoadOne", BM_Ours_LoadOne},       {"Ours/LoadOneNoPK", BM_Ours_LoadOneNoPK},
      {"SQLite/LoadOne", BM_SQLite_LoadOne},   {"Ours/LoadMulti", BM_Ours_LoadMulti},
      {"Ours/LoadMultiNoPK", BM_Ours_LoadMultiNoPK}, {"SQLite/LoadMulti", BM_SQLite_LoadMulti}};
  for (const auto& [name, fn] : loads) {
    benchmark::RegisterBenchmark(name, fn)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1);
  }
  const std::pair<const char*, Fn> wide[] = {{"Ours/WideSelect", BM_Ours_WideSelect},
                                             {"Ours/WideSelectPrepared", BM_Ours_WideSelectPrepared},
                                             {"Ours/WideSelectParams", BM_Ours_WideSelectParams},
                                             {"Ours/InListPrepared", BM_Ours_InListPrepared},
                                             {"Ours/InListParams", BM_Ours_InListParams}};
  for (const auto& [name, fn] : wide) {
    benchmark::RegisterBenchmark(name, fn)->Arg(25000)->Arg(100000)->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  CapiReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
