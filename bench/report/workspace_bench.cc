// Durable and whole-database workloads through the C interface, beside a
// SQLite file database with synchronous=FULL and its default rollback
// journal (and, for export / import, sqlite3_serialize / deserialize):
//   BulkLoad    - 1,000,000 rows through one prepared INSERT inside one
//                 explicit transaction, durable at COMMIT on both sides
//   InsertTx    - 1,000 single-row INSERTs, each in its own explicit
//                 transaction (BEGIN, INSERT, COMMIT)
//   OpenPoint   - a cold process: fork, open the database, one point query by
//                 an indexed id, exit; the parent waits (1,000,000 rows)
//                 (its reference Ref/OpenRead: a cold process that reads
//                 the same manifest into a fresh buffer with read())
//   InsertAuto  - one single-row INSERT outside any transaction into a
//                 workspace / file of 100,000 rows with an index on id (ours:
//                 the flush that rewrites the manifest; SQLite: an autocommit
//                 with its journal and syncs)
//   InsertSmall - the same on a small workspace / file (1,000 rows, no index:
//                 its manifest fits in one page)
//   IndexPointOpen - SELECT * FROM t WHERE id = ? by one prepared statement
//                 on a handle kept open, on a workspace of 100,000 rows indexed
//                 on id, opened after it was filled (ours: the index read back
//                 from the manifest's pairs), keys spread over the table
//   Export      - an in-memory database of about 256 MiB to image bytes
//   Import      - those bytes back into a new in-memory database
//   OpenImage   - those bytes written to a file, opened read-only (qo_open_prod)
// References measured in the same run (the physical floor of a cost the
// design fixes):
//   Ref/Memcpy256        - copying as many bytes as the exported image (about
//                          344 MiB) once, into a fresh buffer
//   Ref/CpSync           - copying a workspace directory file by file and
//                          syncing every copy (what a workspace BEGIN does)
//   Ours/BeginWorkspace  - BEGIN + ROLLBACK on that same workspace
//   Ref/CopyImage        - copying the image file into an unnamed temporary
//                          file, as opening it does before mapping the copy
//   Ref/ManifestMemcpy   - copying as many bytes as that workspace's manifest
//                          (1,000,000 index pairs) once, into a fresh buffer,
//                          beside writing the manifest text from the open
//                          database (Ours/ManifestWrite, what every flush does)
//                          and reading it back (Ours/ManifestRead, the
//                          manifest and its indexes, what every open does)
// Transactions over many blob files (a workspace holding 20,000 texts longer
// than 16 bytes: 20,000 blob files, about 84 MB on disk):
//   BlobTx               - one transaction of one short INSERT (BEGIN, INSERT,
//                          COMMIT) on a handle kept open, beside SQLite doing
//                          the same on a file holding the same rows
//   Ours/BeginBlobs      - BEGIN on that workspace (COMMIT outside the timing)
//   Ref/CpSyncBlobs      - copying its files one by one, each synced
// ROLLBACK of a one-row transaction (BEGIN and the INSERT outside the
// timing): the restore of the backup and the re-open of the workspace.
//   RollbackBlobs        - on the 20,000-blob workspace, a new blob in the row
//   RollbackRows         - on a workspace of 100,000 rows indexed on id
// and its counterpart that keeps the row:
//   CommitRows           - BEGIN, one INSERT and COMMIT, all timed, on a
//                          workspace of 100,000 rows indexed on id
// Every benchmark fills its own data, so a filter that selects one of them
// measures that workload alone (the report driver runs one per process).
// The 20,000-blob workspace, whose durable build alone takes tens of seconds,
// is built once as a template under the scratch directory and copied for
// each process.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../fresh_copy.h"
#include "core/fs.h"
#include "db/database.h"
#include "db/manifest.h"
#include "db/manifest_build.h"
#include "qorantis.h"

namespace {

namespace fsys = std::filesystem;

constexpr int kBulkRows = 1'000'000;
constexpr int kTxInserts = 1'000;
constexpr int kPointRows = 1'000'000;
constexpr int kImageRows = 1'000'000;  // about 256 MiB with a 230-byte text per row
constexpr int kAutoRows = 100'000;
constexpr int kSmallRows = 1'000;

void die(const char* what) {
  std::fprintf(stderr, "%s: %s\n", what, qo_last_error() != nullptr ? qo_last_error() : "?");
  std::abort();
}

void lite_ok(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, db != nullptr ? sqlite3_errmsg(db) : "?");
    std::abort();
  }
}

// A scratch path that is not cleared (for data kept between processes).
std::string scratch_keep(const char* name) {
  const char* base = std::getenv("QO_BENCH_DIR");
  if (base == nullptr || *base == '\0') base = std::getenv("TMPDIR");
  return std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/qo_report_" + name;
}

// The same, emptied.
std::string scratch(const char* name) {
  std::string dir = scratch_keep(name);
  fsys::remove_all(dir);
  return dir;
}

void q(QoDb* db, const char* sql) {
  char* r = qo_query(db, sql);
  if (r == nullptr) die(sql);
  qo_string_free(r);
}

void exec_lite(sqlite3* db, const char* sql) { lite_ok(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db, sql); }

sqlite3* open_lite_file(const std::string& path) {
  sqlite3* db = nullptr;
  lite_ok(sqlite3_open(path.c_str(), &db), db, "sqlite open");
  exec_lite(db, "PRAGMA synchronous=FULL");
  return db;
}

// Row i of the load tables: (id, grp, name).
void row_params(char* buf, std::size_t n, int i) {
  std::snprintf(buf, n, "[%d, %d, \"name%d\"]", i, i % 100, i);
}

// ---- BulkLoad ----

void fill_ours(QoDb* db, int rows, bool indexed = true) {
  q(db, "CREATE TABLE t (id INT, grp INT, name TEXT)");
  if (indexed) q(db, "CREATE INDEX ON t (id)");
  if (qo_begin_transaction(db) == 0) die("begin");
  QoStmt* st = qo_prepare(db, "INSERT INTO t VALUES (?, ?, ?)");
  char p[96];
  for (int i = 0; i < rows; ++i) {
    row_params(p, sizeof p, i);
    char* r = qo_stmt_execute(st, db, p);
    if (r == nullptr) die("insert");
    qo_string_free(r);
  }
  qo_stmt_close(st);
  if (qo_commit_transaction(db) == 0) die("commit");
}

// Row i of the load tables through the prepared INSERT st.
void insert_lite_row(sqlite3* db, sqlite3_stmt* st, int i) {
  char name[32];
  const int n = std::snprintf(name, sizeof name, "name%d", i);
  sqlite3_bind_int64(st, 1, i);
  sqlite3_bind_int64(st, 2, i % 100);
  sqlite3_bind_text(st, 3, name, n, SQLITE_TRANSIENT);
  lite_ok(sqlite3_step(st), db, "insert");
  sqlite3_reset(st);
}

void fill_lite(sqlite3* db, int rows, bool indexed = true) {
  exec_lite(db, "CREATE TABLE t (id INTEGER, grp INTEGER, name TEXT)");
  if (indexed) exec_lite(db, "CREATE INDEX t_id ON t (id)");
  exec_lite(db, "BEGIN");
  sqlite3_stmt* st = nullptr;
  lite_ok(sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?)", -1, &st, nullptr), db, "prepare");
  for (int i = 0; i < rows; ++i) insert_lite_row(db, st, i);
  sqlite3_finalize(st);
  exec_lite(db, "COMMIT");
}

void BM_Ours_BulkLoad(benchmark::State& state) {
  const std::string dir = scratch("bulk_ours");
  for (auto _ : state) {
    state.PauseTiming();
    fsys::remove_all(dir);
    QoDb* db = qo_open_dev(dir.c_str());
    if (db == nullptr) die("open_dev");
    state.ResumeTiming();
    fill_ours(db, kBulkRows);
    state.PauseTiming();
    qo_close(db);
    state.ResumeTiming();
  }
  fsys::remove_all(dir);
  state.SetItemsProcessed(state.iterations() * kBulkRows);
}

void BM_SQLite_BulkLoad(benchmark::State& state) {
  const std::string dir = scratch("bulk_lite");
  fsys::create_directories(dir);
  const std::string path = dir + "/db.sqlite";
  for (auto _ : state) {
    state.PauseTiming();
    fsys::remove(path);
    sqlite3* db = open_lite_file(path);
    state.ResumeTiming();
    fill_lite(db, kBulkRows);
    state.PauseTiming();
    sqlite3_close(db);
    state.ResumeTiming();
  }
  fsys::remove_all(dir);
  state.SetItemsProcessed(state.iterations() * kBulkRows);
}

// ---- InsertTx ----

void BM_Ours_InsertTx(benchmark::State& state) {
  const std::string dir = scratch("tx_ours");
  for (auto _ : state) {
    state.PauseTiming();
    fsys::remove_all(dir);
    QoDb* db = qo_open_dev(dir.c_str());
    if (db == nullptr) die("open_dev");
    q(db, "CREATE TABLE t (id INT, grp INT, name TEXT)");
    QoStmt* st = qo_prepare(db, "INSERT INTO t VALUES (?, ?, ?)");
    char p[96];
    state.ResumeTiming();
    for (int i = 0; i < kTxInserts; ++i) {
      if (qo_begin_transaction(db) == 0) die("begin");
      row_params(p, sizeof p, i);
      char* r = qo_stmt_execute(st, db, p);
      if (r == nullptr) die("insert");
      qo_string_free(r);
      if (qo_commit_transaction(db) == 0) die("commit");
    }
    state.PauseTiming();
    qo_stmt_close(st);
    qo_close(db);
    state.ResumeTiming();
  }
  fsys::remove_all(dir);
  state.SetItemsProcessed(state.iterations() * kTxInserts);
}

void BM_SQLite_InsertTx(benchmark::State& state) {
  const std::string dir = scratch("tx_lite");
  fsys::create_directories(dir);
  const std::string path = dir + "/db.sqlite";
  for (auto _ : state) {
    state.PauseTiming();
    fsys::remove(path);
    sqlite3* db = open_lite_file(path);
    exec_lite(db, "CREATE TABLE t (id INTEGER, grp INTEGER, name TEXT)");
    sqlite3_stmt* st = nullptr;
    lite_ok(sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?)", -1, &st, nullptr), db, "prepare");
    state.ResumeTiming();
    for (int i = 0; i < kTxInserts; ++i) {
      exec_lite(db, "BEGIN");
      insert_lite_row(db, st, i);
      exec_lite(db, "COMMIT");
    }
    state.PauseTiming();
    sqlite3_finalize(st);
    sqlite3_close(db);
    state.ResumeTiming();
  }
  fsys::remove_all(dir);
  state.SetItemsProcessed(state.iterations() * kTxInserts);
}

// ---- InsertAuto / InsertSmall: one row outside a transaction ----

// One-row INSERTs as often as the state asks, into table t of a workspace
// filled with `rows` rows (indexed on id or not).
void insert_auto_ours(benchmark::State& state, const char* name, int rows, bool indexed) {
  const std::string dir = scratch(name);
  QoDb* db = qo_open_dev(dir.c_str());
  if (db == nullptr) die("open_dev");
  fill_ours(db, rows, indexed);
  QoStmt* st = qo_prepare(db, "INSERT INTO t VALUES (?, ?, ?)");
  char p[96];
  int i = rows;
  for (auto _ : state) {
    row_params(p, sizeof p, i++);
    char* r = qo_stmt_execute(st, db, p);
    if (r == nullptr) die("insert");
    qo_string_free(r);
  }
  qo_stmt_close(st);
  qo_close(db);
  fsys::remove_all(dir);
}

// The same on a SQLite file: an autocommit with its journal and syncs.
void insert_auto_lite(benchmark::State& state, const char* name, int rows, bool indexed) {
  const std::string dir = scratch(name);
  fsys::create_directories(dir);
  sqlite3* db = open_lite_file(dir + "/db.sqlite");
  fill_lite(db, rows, indexed);
  sqlite3_stmt* st = nullptr;
  lite_ok(sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?)", -1, &st, nullptr), db, "prepare");
  int i = rows;
  for (auto _ : state) insert_lite_row(db, st, i++);
  sqlite3_finalize(st);
  sqlite3_close(db);
  fsys::remove_all(dir);
}

void BM_Ours_InsertAuto(benchmark::State& state) { insert_auto_ours(state, "auto_ours", kAutoRows, true); }
void BM_SQLite_InsertAuto(benchmark::State& state) { insert_auto_lite(state, "auto_lite", kAutoRows, true); }
// A small workspace: its manifest fits in one page.
void BM_Ours_InsertSmall(benchmark::State& state) { insert_auto_ours(state, "small_ours", kSmallRows, false); }
void BM_SQLite_InsertSmall(benchmark::State& state) { insert_auto_lite(state, "small_lite", kSmallRows, false); }

// ---- IndexPointOpen: a point select on an open handle ----

void BM_Ours_IndexPointOpen(benchmark::State& state) {
  const std::string dir = scratch("index_point_ours");
  QoDb* db = qo_open_dev(dir.c_str());
  if (db == nullptr) die("open_dev");
  fill_ours(db, kAutoRows);
  qo_close(db);
  db = qo_open_dev(dir.c_str());
  if (db == nullptr) die("open_dev");
  QoStmt* st = qo_prepare(db, "SELECT * FROM t WHERE id = ?");
  if (st == nullptr) die("prepare");
  char p[32];
  int k = 0;
  for (auto _ : state) {
    std::snprintf(p, sizeof p, "[%d]", (k++ * 7919) % kAutoRows);
    char* r = qo_stmt_execute(st, db, p);
    if (r == nullptr) die("select");
    qo_string_free(r);
  }
  qo_stmt_close(st);
  qo_close(db);
  fsys::remove_all(dir);
}

void BM_SQLite_IndexPointOpen(benchmark::State& state) {
  const std::string dir = scratch("index_point_lite");
  fsys::create_directories(dir);
  sqlite3* db = open_lite_file(dir + "/db.sqlite");
  fill_lite(db, kAutoRows);
  sqlite3_stmt* st = nullptr;
  lite_ok(sqlite3_prepare_v2(db, "SELECT * FROM t WHERE id = ?", -1, &st, nullptr), db, "prepare");
  int k = 0;
  for (auto _ : state) {
    sqlite3_bind_int64(st, 1, (k++ * 7919) % kAutoRows);
    while (sqlite3_step(st) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_text(st, 2));
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  fsys::remove_all(dir);
}

// ---- OpenPoint (cold process) ----

// Runs `child` in a fresh child process and waits for it; a failing child
// fails the benchmark.
template <typename F>
void in_child(benchmark::State& state, F child) {
  const pid_t pid = fork();
  if (pid < 0) std::abort();
  if (pid == 0) _exit(child() ? 0 : 1);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    state.SkipWithError("child failed");
  }
}

// A fresh workspace of kPointRows rows (t with an index on id) at scratch
// `name`.
std::string point_workspace(const char* name) {
  const std::string dir = scratch(name);
  QoDb* db = qo_open_dev(dir.c_str());
  if (db == nullptr) die("open_dev");
  fill_ours(db, kPointRows);
  qo_close(db);
  return dir;
}

void BM_Ours_OpenPoint(benchmark::State& state) {
  const std::string dir = point_workspace("open_ours");
  int k = 0;
  for (auto _ : state) {
    const int key = (k++ * 7919) % kPointRows;
    in_child(state, [&] {
      QoDb* db = qo_open_dev(dir.c_str());
      if (db == nullptr) return false;
      char sql[96];
      std::snprintf(sql, sizeof sql, "SELECT * FROM t WHERE id = %d", key);
      char* r = qo_query(db, sql);
      const bool ok = r != nullptr && std::strstr(r, "\"name") != nullptr;
      qo_string_free(r);
      qo_close(db);
      return ok;
    });
  }
  fsys::remove_all(dir);
}

void BM_SQLite_OpenPoint(benchmark::State& state) {
  const std::string dir = scratch("open_lite");
  fsys::create_directories(dir);
  const std::string path = dir + "/db.sqlite";
  {
    sqlite3* db = open_lite_file(path);
    fill_lite(db, kPointRows);
    sqlite3_close(db);
  }
  int k = 0;
  for (auto _ : state) {
    const int key = (k++ * 7919) % kPointRows;
    in_child(state, [&] {
      sqlite3* db = nullptr;
      if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
      sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT * FROM t WHERE id = ?", -1, &st, nullptr) != SQLITE_OK) return false;
      sqlite3_bind_int64(st, 1, key);
      bool ok = sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 2) != nullptr;
      sqlite3_finalize(st);
      sqlite3_close(db);
      return ok;
    });
  }
  fsys::remove_all(dir);
}

// The physical reference of a cold open: a fresh process reads the same
// workspace's manifest (about 143 MiB) with read() into a fresh buffer,
// touching nothing else.
void BM_Ref_OpenRead(benchmark::State& state) {
  const std::string dir = point_workspace("open_ref");
  const std::string path = dir + "/qo_manifest.json";
  for (auto _ : state) {
    in_child(state, [&] {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return false;
      const off_t len = ::lseek(fd, 0, SEEK_END);
      const auto n = static_cast<std::size_t>(len);
      auto buf = std::make_unique_for_overwrite<char[]>(n);
      std::size_t got = 0;
      while (got < n) {
        const ssize_t r = ::pread(fd, buf.get() + got, n - got, static_cast<off_t>(got));
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
      }
      ::close(fd);
      benchmark::DoNotOptimize(buf.get());
      return len > 0 && got == n;
    });
  }
  state.counters["MiB"] = static_cast<double>(fsys::file_size(path)) / (1024.0 * 1024.0);
  fsys::remove_all(dir);
}

// ---- Export / Import of about 256 MiB ----

std::string pad_text(int i) {
  std::string s(230, 'x');
  std::snprintf(s.data(), 16, "%015d", i);
  s[15] = 'x';
  return s;
}

// Creates table t with `create` and fills it with rows (i, text(i)) for i
// below `rows` (texts without quotes or backslashes), in one transaction.
void fill_ours_texts(QoDb* db, const char* create, int rows, std::string (*text)(int)) {
  q(db, create);
  if (qo_begin_transaction(db) == 0) die("begin");
  QoStmt* st = qo_prepare(db, "INSERT INTO t VALUES (?, ?)");
  for (int i = 0; i < rows; ++i) {
    const std::string p = "[" + std::to_string(i) + ", \"" + text(i) + "\"]";
    char* r = qo_stmt_execute(st, db, p.c_str());
    if (r == nullptr) die("insert");
    qo_string_free(r);
  }
  qo_stmt_close(st);
  if (qo_commit_transaction(db) == 0) die("commit");
}

QoDb* image_ours() {
  QoDb* db = qo_open_memory();
  fill_ours_texts(db, "CREATE TABLE t (id INT, pad TEXT)", kImageRows, pad_text);
  return db;
}

// Creates table t with `create` and fills it with rows (i, text(i)) for i
// below `rows`, in one transaction.
void fill_lite_texts(sqlite3* db, const char* create, int rows, std::string (*text)(int)) {
  exec_lite(db, create);
  exec_lite(db, "BEGIN");
  sqlite3_stmt* st = nullptr;
  lite_ok(sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?)", -1, &st, nullptr), db, "prepare");
  for (int i = 0; i < rows; ++i) {
    const std::string t = text(i);
    sqlite3_bind_int64(st, 1, i);
    sqlite3_bind_text(st, 2, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
    lite_ok(sqlite3_step(st), db, "insert");
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  exec_lite(db, "COMMIT");
}

sqlite3* image_lite() {
  sqlite3* db = nullptr;
  lite_ok(sqlite3_open(":memory:", &db), db, "open");
  fill_lite_texts(db, "CREATE TABLE t (id INTEGER, pad TEXT)", kImageRows, pad_text);
  return db;
}

void BM_Ours_Export(benchmark::State& state) {
  QoDb* db = image_ours();
  std::size_t len = 0;
  for (auto _ : state) {
    std::uint8_t* bytes = qo_export(db, &len);
    if (bytes == nullptr) die("export");
    qo_bytes_free(bytes, len);
  }
  state.counters["MiB"] = static_cast<double>(len) / (1024.0 * 1024.0);
  qo_close(db);
}

void BM_SQLite_Export(benchmark::State& state) {
  sqlite3* db = image_lite();
  sqlite3_int64 len = 0;
  for (auto _ : state) {
    unsigned char* bytes = sqlite3_serialize(db, "main", &len, 0);
    if (bytes == nullptr) std::abort();
    sqlite3_free(bytes);
  }
  state.counters["MiB"] = static_cast<double>(len) / (1024.0 * 1024.0);
  sqlite3_close(db);
}

void BM_Ours_Import(benchmark::State& state) {
  std::size_t len = 0;
  std::uint8_t* bytes = nullptr;
  {
    QoDb* db = image_ours();
    bytes = qo_export(db, &len);
    if (bytes == nullptr) die("export");
    qo_close(db);
  }
  for (auto _ : state) {
    QoDb* db = qo_import(bytes, len);
    if (db == nullptr) die("import");
    state.PauseTiming();
    qo_close(db);
    state.ResumeTiming();
  }
  qo_bytes_free(bytes, len);
  state.counters["MiB"] = static_cast<double>(len) / (1024.0 * 1024.0);
}

void BM_SQLite_Import(benchmark::State& state) {
  sqlite3_int64 len = 0;
  unsigned char* bytes = nullptr;
  {
    sqlite3* db = image_lite();
    bytes = sqlite3_serialize(db, "main", &len, 0);
    sqlite3_close(db);
  }
  for (auto _ : state) {
    sqlite3* db = nullptr;
    sqlite3_open(":memory:", &db);
    // deserialize takes ownership of the buffer it is given: hand it a copy
    // made outside the timing, as qo_import leaves the caller's bytes alone.
    state.PauseTiming();
    auto* copy = static_cast<unsigned char*>(sqlite3_malloc64(static_cast<sqlite3_uint64>(len)));
    std::memcpy(copy, bytes, static_cast<std::size_t>(len));
    state.ResumeTiming();
    lite_ok(sqlite3_deserialize(db, "main", copy, len, len,
                                SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE),
            db, "deserialize");
    sqlite3_stmt* st = nullptr;  // a deserialized image is read lazily: touch it once
    lite_ok(sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM t", -1, &st, nullptr), db, "count");
    sqlite3_step(st);
    sqlite3_finalize(st);
    state.PauseTiming();
    sqlite3_close(db);
    state.ResumeTiming();
  }
  sqlite3_free(bytes);
  state.counters["MiB"] = static_cast<double>(len) / (1024.0 * 1024.0);
}

// The exported image of image_ours() as a file, written once per process
// and removed when the process ends (every repetition reads the same file).
struct ImageFile {
  std::string dir = scratch("open_image");
  std::string path = dir + "/image.qodb";
  ImageFile() {
    fsys::create_directories(dir);
    std::size_t len = 0;
    QoDb* db = image_ours();
    std::uint8_t* bytes = qo_export(db, &len);
    if (bytes == nullptr) die("export");
    qo_close(db);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(bytes, 1, len, f) != len || std::fclose(f) != 0) std::abort();
    qo_bytes_free(bytes, len);
  }
  ~ImageFile() { fsys::remove_all(dir); }
};

const std::string& image_file() {
  static const ImageFile file;
  return file.path;
}

void BM_Ours_OpenImage(benchmark::State& state) {
  const std::string& path = image_file();
  for (auto _ : state) {
    QoDb* db = qo_open_prod(path.c_str());
    if (db == nullptr) die("open_prod");
    state.PauseTiming();
    qo_close(db);
    state.ResumeTiming();
  }
  state.counters["MiB"] = static_cast<double>(fsys::file_size(path)) / (1024.0 * 1024.0);
}

// ---- References ----

// The image file copied in the kernel into an unnamed file in the same
// temporary directory: the copy that opening an image makes.
void BM_Ref_CopyImage(benchmark::State& state) {
  const std::string& path = image_file();
  const std::string tmp = fsys::path(path).parent_path().string();
  const auto size = static_cast<std::size_t>(fsys::file_size(path));
  for (auto _ : state) {
    const int in = open(path.c_str(), O_RDONLY);
    const int out = open(tmp.c_str(), O_RDWR | O_TMPFILE, 0600);
    if (in < 0 || out < 0) std::abort();
    std::size_t left = size;
    while (left > 0) {
      const ssize_t n = copy_file_range(in, nullptr, out, nullptr, left, 0);
      if (n <= 0) std::abort();
      left -= static_cast<std::size_t>(n);
    }
    close(in);
    close(out);
  }
  state.counters["MiB"] = static_cast<double>(size) / (1024.0 * 1024.0);
}


// As many bytes as the exported image, copied once into a fresh buffer:
// what handing out a new copy of the image physically costs.
void BM_Ref_Memcpy256(benchmark::State& state) {
  std::size_t n = 0;
  {
    QoDb* db = image_ours();
    std::uint8_t* bytes = qo_export(db, &n);
    if (bytes == nullptr) die("export");
    qo_bytes_free(bytes, n);
    qo_close(db);
  }
  copy_into_fresh_buffers(state, n);
  state.counters["MiB"] = static_cast<double>(n) / (1024.0 * 1024.0);
}

// A workspace of kPointRows rows, kept between runs of the two benchmarks
// below in the same process.
const std::string& begin_workspace() {
  static const std::string dir = [] {
    std::string d = scratch("begin_ws");
    QoDb* db = qo_open_dev(d.c_str());
    if (db == nullptr) die("open_dev");
    fill_ours(db, kPointRows);
    qo_close(db);
    return d;
  }();
  return dir;
}

std::uint64_t tree_bytes(const std::string& dir) {
  std::uint64_t n = 0;
  for (const auto& e : fsys::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) n += e.file_size();
  }
  return n;
}

void copy_synced(const fsys::path& from, const fsys::path& to) {
  std::vector<char> buf(1 << 20);
  const int in = open(from.c_str(), O_RDONLY);
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || out < 0) std::abort();
  for (;;) {
    const ssize_t r = read(in, buf.data(), buf.size());
    if (r < 0) std::abort();
    if (r == 0) break;
    if (write(out, buf.data(), static_cast<std::size_t>(r)) != r) std::abort();
  }
  if (fsync(out) != 0) std::abort();
  close(in);
  close(out);
}

// cp + fsync of a whole workspace, file by file, as often as the state asks.
void copy_tree_synced_runs(benchmark::State& state, const std::string& dir) {
  const std::string to = dir + ".copy";
  for (auto _ : state) {
    state.PauseTiming();
    fsys::remove_all(to);
    state.ResumeTiming();
    fsys::create_directories(to);
    for (const auto& e : fsys::recursive_directory_iterator(dir)) {
      const fsys::path rel = fsys::relative(e.path(), dir);
      if (e.is_directory()) {
        fsys::create_directories(to / rel);
      } else if (e.is_regular_file()) {
        copy_synced(e.path(), to / rel);
      }
    }
    const int d = open(to.c_str(), O_RDONLY | O_DIRECTORY);
    fsync(d);
    close(d);
  }
  fsys::remove_all(to);
  state.counters["MiB"] = static_cast<double>(tree_bytes(dir)) / (1024.0 * 1024.0);
}

void BM_Ref_CpSync(benchmark::State& state) { copy_tree_synced_runs(state, begin_workspace()); }

// The manifest text of the 1,000,000-row workspace, as its last flush wrote it.
std::string million_manifest() {
  auto bytes = qo::fs::read_file(begin_workspace() + "/qo_manifest.json");
  if (!bytes.ok()) die("read manifest");
  return std::string(bytes->begin(), bytes->end());
}

void set_manifest_bytes(benchmark::State& state, std::size_t n) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(n));
  state.counters["MiB"] = static_cast<double>(n) / (1024.0 * 1024.0);
}

void BM_Ref_ManifestMemcpy(benchmark::State& state) {
  const std::size_t n = million_manifest().size();
  copy_into_fresh_buffers(state, n);
  set_manifest_bytes(state, n);
}

void BM_Ours_ManifestWrite(benchmark::State& state) {
  auto db = qo::db::Database::open_dev(begin_workspace());
  if (!db.ok()) die("open_dev");
  std::size_t n = 0;
  for (auto _ : state) {
    auto text = qo::db::workspace_manifest_text(*db);
    if (!text.ok()) die("manifest text");
    n = text->size();
    benchmark::DoNotOptimize(text->data());
  }
  set_manifest_bytes(state, n);
}

// Reading gives the manifest with every index restored from its pairs;
// dropping the previous round's result is not reading and is not timed.
void BM_Ours_ManifestRead(benchmark::State& state) {
  const std::string text = million_manifest();
  for (auto _ : state) {
    auto m = std::make_unique<qo::Result<qo::db::Manifest>>(qo::db::parse_manifest(text));
    if (!m->ok()) die("parse manifest");
    benchmark::DoNotOptimize(m.get());
    state.PauseTiming();
    m.reset();
    state.ResumeTiming();
  }
  set_manifest_bytes(state, text.size());
}

// BEGIN on the workspace as often as the state asks, each transaction ended
// by `end` (COMMIT or ROLLBACK) outside the timing, after one untimed
// transaction (the first durable flush after an open also syncs every blob
// file the open found).
void begin_runs(benchmark::State& state, const std::string& dir, int (*end)(QoDb*)) {
  QoDb* db = qo_open_dev(dir.c_str());
  if (db == nullptr) die("open_dev");
  if (qo_begin_transaction(db) == 0 || end(db) == 0) die("begin");
  for (auto _ : state) {
    if (qo_begin_transaction(db) == 0) die("begin");
    state.PauseTiming();
    if (end(db) == 0) die("end");
    state.ResumeTiming();
  }
  qo_close(db);
  state.counters["MiB"] = static_cast<double>(tree_bytes(dir)) / (1024.0 * 1024.0);
}

void BM_Ours_BeginWorkspace(benchmark::State& state) {
  begin_runs(state, begin_workspace(), qo_rollback_transaction);
}

// ---- Transactions over many blob files ----

constexpr int kBlobRows = 20'000;

// The text of row i: distinct, longer than 16 bytes, so each has a blob file.
std::string blob_text(int i) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "text number %08d, long enough to live in the blob store as a file of its own", i);
  return buf;
}

// A workspace of kBlobRows rows (id, v), each v in a blob file of its own,
// fresh for this process: a copy of a template built once (and again when
// the library's version changes).
std::string blob_workspace(const char* name) {
  const std::string tmpl = scratch_keep("blob_ws_template");
  const std::string stamp = tmpl + ".version";
  std::string built;
  if (FILE* f = std::fopen(stamp.c_str(), "r")) {
    char buf[64] = {0};
    built = std::fgets(buf, sizeof buf, f) != nullptr ? buf : "";
    std::fclose(f);
  }
  if (built != qo_version()) {
    fsys::remove_all(tmpl);
    fsys::remove(stamp);
    QoDb* db = qo_open_dev(tmpl.c_str());
    if (db == nullptr) die("open_dev");
    fill_ours_texts(db, "CREATE TABLE t (id INT PRIMARY KEY, v TEXT)", kBlobRows, blob_text);
    qo_close(db);
    FILE* f = std::fopen(stamp.c_str(), "w");
    if (f == nullptr) std::abort();
    std::fputs(qo_version(), f);
    std::fclose(f);
  }
  const std::string dir = scratch(name);
  fsys::copy(tmpl, dir, fsys::copy_options::recursive);
  return dir;
}

// The same rows in a SQLite file.
sqlite3* blob_lite(const std::string& path) {
  sqlite3* db = open_lite_file(path);
  fill_lite_texts(db, "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)", kBlobRows, blob_text);
  return db;
}

// The handle is opened and one transaction run before the timing: the first
// durable flush after an open also syncs every blob file the open found (the
// copy's files, just written and never synced). That first transaction's
// time is the counter first_tx_ms.
void BM_Ours_BlobTx(benchmark::State& state) {
  const std::string dir = blob_workspace("blob_tx_ours");
  QoDb* db = qo_open_dev(dir.c_str());
  if (db == nullptr) die("open_dev");
  int id = kBlobRows;
  char sql[96];
  auto one_tx = [&] {
    q(db, "BEGIN");
    std::snprintf(sql, sizeof sql, "INSERT INTO t VALUES (%d, 'x')", id++);
    q(db, sql);
    q(db, "COMMIT");
  };
  const auto first_start = std::chrono::steady_clock::now();
  one_tx();
  state.counters["first_tx_ms"] =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - first_start).count();
  for (auto _ : state) one_tx();
  qo_close(db);
  fsys::remove_all(dir);
}

void BM_SQLite_BlobTx(benchmark::State& state) {
  const std::string dir = scratch("blob_tx_lite");
  fsys::create_directories(dir);
  sqlite3* db = blob_lite(dir + "/db.sqlite");
  int id = kBlobRows;
  char sql[96];
  for (auto _ : state) {
    exec_lite(db, "BEGIN");
    std::snprintf(sql, sizeof sql, "INSERT INTO t VALUES (%d, 'x')", id++);
    exec_lite(db, sql);
    exec_lite(db, "COMMIT");
  }
  sqlite3_close(db);
  fsys::remove_all(dir);
}

// BEGIN alone: COMMIT (which keeps the handle, unlike ROLLBACK's re-open)
// runs outside the timing.
void BM_Ours_BeginBlobs(benchmark::State& state) {
  const std::string dir = blob_workspace("blob_begin_ours");
  begin_runs(state, dir, qo_commit_transaction);
  fsys::remove_all(dir);
}

void BM_Ref_CpSyncBlobs(benchmark::State& state) {
  const std::string dir = blob_workspace("blob_cp");
  copy_tree_synced_runs(state, dir);
  fsys::remove_all(dir);
}

// ROLLBACK alone, as often as the state asks, on a handle kept open: BEGIN
// and one INSERT (`row` gives its text for a number) run outside the timing,
// after one untimed transaction (see BM_Ours_BlobTx).
void rollback_runs(benchmark::State& state, const std::string& dir, std::string (*row)(int)) {
  QoDb* db = qo_open_dev(dir.c_str());
  if (db == nullptr) die("open_dev");
  int id = 10'000'000;
  auto one_tx = [&] {
    q(db, "BEGIN");
    q(db, row(id++).c_str());
  };
  one_tx();
  if (qo_rollback_transaction(db) == 0) die("rollback");
  for (auto _ : state) {
    state.PauseTiming();
    one_tx();
    state.ResumeTiming();
    if (qo_rollback_transaction(db) == 0) die("rollback");
  }
  qo_close(db);
}

void BM_Ours_RollbackBlobs(benchmark::State& state) {
  const std::string dir = blob_workspace("blob_rollback_ours");
  rollback_runs(state, dir, [](int i) { return "INSERT INTO t VALUES (" + std::to_string(i) + ", '" + blob_text(i) + "')"; });
  fsys::remove_all(dir);
}

// The INSERT of row i into the load table, as a statement text.
std::string load_row_insert(int i) {
  const std::string n = std::to_string(i);
  return "INSERT INTO t VALUES (" + n + ", " + std::to_string(i % 100) + ", 'name" + n + "')";
}

// A workspace of 100,000 load rows indexed on id, open.
QoDb* open_rows_workspace(const std::string& dir) {
  QoDb* db = qo_open_dev(dir.c_str());
  if (db == nullptr) die("open_dev");
  fill_ours(db, kAutoRows);
  return db;
}

void BM_Ours_RollbackRows(benchmark::State& state) {
  const std::string dir = scratch("rows_rollback_ours");
  qo_close(open_rows_workspace(dir));
  rollback_runs(state, dir, load_row_insert);
  fsys::remove_all(dir);
}

void BM_Ours_CommitRows(benchmark::State& state) {
  const std::string dir = scratch("rows_commit_ours");
  QoDb* db = open_rows_workspace(dir);
  int id = 10'000'000;
  for (auto _ : state) {
    q(db, "BEGIN");
    q(db, load_row_insert(id++).c_str());
    if (qo_commit_transaction(db) == 0) die("commit");
  }
  qo_close(db);
  fsys::remove_all(dir);
}

void register_blob_benchmarks() {
  using benchmark::RegisterBenchmark;
  RegisterBenchmark("Ours/BlobTx", BM_Ours_BlobTx)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
  RegisterBenchmark("SQLite/BlobTx", BM_SQLite_BlobTx)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
  RegisterBenchmark("Ours/BeginBlobs", BM_Ours_BeginBlobs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
  RegisterBenchmark("Ref/CpSyncBlobs", BM_Ref_CpSyncBlobs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
  RegisterBenchmark("Ours/RollbackBlobs", BM_Ours_RollbackBlobs)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(10);
}

}  // namespace

int main(int argc, char** argv) {
  using benchmark::RegisterBenchmark;
  RegisterBenchmark("Ours/BulkLoad", BM_Ours_BulkLoad)->Unit(benchmark::kMillisecond)->Iterations(1);
  RegisterBenchmark("SQLite/BulkLoad", BM_SQLite_BulkLoad)->Unit(benchmark::kMillisecond)->Iterations(1);
  RegisterBenchmark("Ours/InsertTx", BM_Ours_InsertTx)->Unit(benchmark::kMillisecond)->Iterations(1);
  RegisterBenchmark("SQLite/InsertTx", BM_SQLite_InsertTx)->Unit(benchmark::kMillisecond)->Iterations(1);
  RegisterBenchmark("Ours/InsertAuto", BM_Ours_InsertAuto)->Unit(benchmark::kMillisecond)->UseRealTime();
  RegisterBenchmark("SQLite/InsertAuto", BM_SQLite_InsertAuto)->Unit(benchmark::kMillisecond)->UseRealTime();
  RegisterBenchmark("Ours/InsertSmall", BM_Ours_InsertSmall)->Unit(benchmark::kMicrosecond)->UseRealTime();
  RegisterBenchmark("SQLite/InsertSmall", BM_SQLite_InsertSmall)->Unit(benchmark::kMicrosecond)->UseRealTime();
  RegisterBenchmark("Ours/IndexPointOpen", BM_Ours_IndexPointOpen)->Unit(benchmark::kMicrosecond);
  RegisterBenchmark("SQLite/IndexPointOpen", BM_SQLite_IndexPointOpen)->Unit(benchmark::kMicrosecond);
  RegisterBenchmark("Ours/OpenPoint", BM_Ours_OpenPoint)->Unit(benchmark::kMicrosecond)->UseRealTime();
  RegisterBenchmark("SQLite/OpenPoint", BM_SQLite_OpenPoint)->Unit(benchmark::kMicrosecond)->UseRealTime();
  RegisterBenchmark("Ref/OpenRead", BM_Ref_OpenRead)->Unit(benchmark::kMicrosecond)->UseRealTime();
  RegisterBenchmark("Ours/Export", BM_Ours_Export)->Unit(benchmark::kMillisecond);
  RegisterBenchmark("SQLite/Export", BM_SQLite_Export)->Unit(benchmark::kMillisecond);
  RegisterBenchmark("Ours/Import", BM_Ours_Import)->Unit(benchmark::kMillisecond);
  RegisterBenchmark("SQLite/Import", BM_SQLite_Import)->Unit(benchmark::kMillisecond);
  RegisterBenchmark("Ours/OpenImage", BM_Ours_OpenImage)->Unit(benchmark::kMillisecond)->UseRealTime();
  RegisterBenchmark("Ref/CopyImage", BM_Ref_CopyImage)->Unit(benchmark::kMillisecond)->UseRealTime();
  RegisterBenchmark("Ref/Memcpy256", BM_Ref_Memcpy256)->Unit(benchmark::kMillisecond);
  RegisterBenchmark("Ref/CpSync", BM_Ref_CpSync)->Unit(benchmark::kMillisecond)->UseRealTime();
  RegisterBenchmark("Ref/ManifestMemcpy", BM_Ref_ManifestMemcpy)->Unit(benchmark::kMillisecond);
  RegisterBenchmark("Ours/ManifestWrite", BM_Ours_ManifestWrite)->Unit(benchmark::kMillisecond);
  RegisterBenchmark("Ours/ManifestRead", BM_Ours_ManifestRead)->Unit(benchmark::kMillisecond);
  RegisterBenchmark("Ours/BeginWorkspace", BM_Ours_BeginWorkspace)->Unit(benchmark::kMillisecond)->UseRealTime();
  RegisterBenchmark("Ours/RollbackRows", BM_Ours_RollbackRows)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
  RegisterBenchmark("Ours/CommitRows", BM_Ours_CommitRows)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
  register_blob_benchmarks();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
