// Statement parsing speed against SQLite's statement compiler.
//
// For each representative statement, `Ours/<name>` times query::parse (lex +
// parse into a Statement) and `SQLite/<name>` times sqlite3_prepare_v2 +
// sqlite3_finalize of the equivalent SQL on an in-memory database that holds
// the referenced tables. SQLite's prepare also resolves names and compiles
// bytecode, so the ratio is an upper bound on what a parser alone costs it;
// the peer is measured in the same run on the same machine. At the end the
// program prints ours/SQLite per statement.
//
// Allocation counters: `allocs` is heap allocations per call; `Lex/<name>`
// times tokenize alone and reports `allocs_per_token`, which must stay near
// zero (the token list is reserved up front and short texts stay inline).
#include <benchmark/benchmark.h>

#include "ratio_reporter.h"
#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <vector>

#include <unistd.h>

#include "engine/query/lexer.h"
#include "engine/query/parser.h"

// ---- allocation counting ------------------------------------------------------

namespace {
std::atomic<std::uint64_t> g_allocs{0};
}  // namespace

void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

// ---- the statements -----------------------------------------------------------

struct Stmt {
  const char* name;
  std::string ours;    // our dialect
  std::string sqlite;  // the same statement for SQLite
};

std::string twenty_row_insert() {
  std::string s = "INSERT INTO orders VALUES ";
  for (int i = 1; i <= 20; ++i) {
    if (i > 1) s += ", ";
    s += "(" + std::to_string(1000 + i) + ", " + std::to_string(i % 7) + ", '" +
         (i % 3 == 0 ? "it''s paid" : "open") + "', " + std::to_string(i * 3) + ".250000)";
  }
  return s;
}

const std::vector<Stmt>& statements() {
  static const std::vector<Stmt> list = [] {
    const std::string point = "SELECT id, name, email FROM users WHERE id = 42";
    const std::string join =
        "SELECT u.name, COUNT(*) AS n, SUM(o.total) AS spent FROM users u "
        "JOIN orders o ON u.id = o.user_id "
        "WHERE o.status = 'paid' AND o.total >= 10.5 AND u.email IS NOT NULL "
        "GROUP BY u.name HAVING COUNT(*) > 2 AND SUM(o.total) < 100000 "
        "ORDER BY u.name DESC LIMIT 10 OFFSET 5";
    const std::string insert = twenty_row_insert();
    const std::string create =
        "CREATE TABLE products (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, "
        "price DECIMAL(10, 2) DEFAULT 0 CHECK (price >= 0), "
        "qty INT DEFAULT 1 CHECK (qty BETWEEN 0 AND 100000), "
        "sku VARCHAR(32) CHECK (sku LIKE 'SKU-%' OR sku IS NULL), "
        "kind TEXT CHECK (kind IN ('a', 'b', 'c')), "
        "CHECK (name <> '' AND price < 1000000))";
    return std::vector<Stmt>{{"point_select", point, point},
                             {"join_group_having_order", join, join},
                             {"insert_20_rows", insert, insert},
                             {"create_table_checks", create, create}};
  }();
  return list;
}

// ---- SQLite peer ----------------------------------------------------------------

sqlite3* peer_db() {
  static sqlite3* db = [] {
    sqlite3* d = nullptr;
    if (sqlite3_open(":memory:", &d) != SQLITE_OK) std::abort();
    const char* schema =
        "CREATE TABLE users (id INTEGER, name TEXT, email TEXT);"
        "CREATE TABLE orders (id INTEGER, user_id INTEGER, status TEXT, total NUMERIC);";
    if (sqlite3_exec(d, schema, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    return d;
  }();
  return db;
}

void BM_Ours(benchmark::State& state, const Stmt* s) {
  // Reject a statement that does not parse: a failing parse would time the
  // error path instead.
  if (!qo::query::parse(s->ours).ok()) {
    state.SkipWithError(("does not parse: " + qo::query::parse(s->ours).error().display()).c_str());
    return;
  }
  std::uint64_t a0 = g_allocs.load();
  for (auto _ : state) {
    auto r = qo::query::parse(s->ours);
    benchmark::DoNotOptimize(r);
  }
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(g_allocs.load() - a0) /
                                                static_cast<double>(state.iterations()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(s->ours.size()));
}

void BM_Lex(benchmark::State& state, const Stmt* s) {
  auto toks = qo::query::tokenize(s->ours);
  if (!toks.ok()) {
    state.SkipWithError("does not lex");
    return;
  }
  const double n_tokens = static_cast<double>(toks->size());
  std::uint64_t a0 = g_allocs.load();
  for (auto _ : state) {
    auto r = qo::query::tokenize(s->ours);
    benchmark::DoNotOptimize(r);
  }
  const double per_call = static_cast<double>(g_allocs.load() - a0) / static_cast<double>(state.iterations());
  state.counters["tokens"] = n_tokens;
  state.counters["allocs"] = per_call;
  state.counters["allocs_per_token"] = per_call / n_tokens;
}

void BM_Sqlite(benchmark::State& state, const Stmt* s) {
  sqlite3* db = peer_db();
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, s->sqlite.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    state.SkipWithError(sqlite3_errmsg(db));
    return;
  }
  sqlite3_finalize(st);
  for (auto _ : state) {
    sqlite3_prepare_v2(db, s->sqlite.c_str(), static_cast<int>(s->sqlite.size() + 1), &st, nullptr);
    benchmark::DoNotOptimize(st);
    sqlite3_finalize(st);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(s->sqlite.size()));
}


}  // namespace

int main(int argc, char** argv) {
  for (const Stmt& s : statements()) {
    benchmark::RegisterBenchmark((std::string("Ours/") + s.name).c_str(), BM_Ours, &s);
    benchmark::RegisterBenchmark((std::string("SQLite/") + s.name).c_str(), BM_Sqlite, &s);
    benchmark::RegisterBenchmark((std::string("Lex/") + s.name).c_str(), BM_Lex, &s);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::vector<std::string> names;
  for (const Stmt& x : statements()) names.emplace_back(x.name);
  RatioReporter reporter(std::move(names));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  sqlite3_close(peer_db());
  return 0;
}
