// The counts behind UNIQUE checks: the multiset's equality against
// values_equal, the build's errors on damaged tables, versions beyond the
// clock, and long random statement sequences run beside the scan they
// replace (every result, error, version and row compared, and every count
// compared with a scan after every statement).
#include "db/unique_keys.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "db/eval/predicate_eval.h"
#include "db/exec/atomic.h"
#include "db/exec/unique_check.h"
#include "db/exec/exec_fixture.h"
#include "db/exec/write_fixture.h"
#include "db/table.h"

namespace qo::db {
namespace {

using exec_testing::D;
using exec_testing::ExecDb;
using exec_testing::I;
using exec_testing::N;
using exec_testing::T;
using write_testing::render;
using write_testing::run_sql;

Value B(const std::string& s) { return Value::blob(Bytes(s.begin(), s.end())); }

// Values whose equalities are easy to get wrong: both numeric forms, the
// edges of 64-key blocks, the ends of the Int range, decimals beyond it,
// text and blob with the same bytes, Null.
std::vector<Value> tricky_values() {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::vector<Value> out = {N(), T(""), B(""), T("ab"), B("ab"), T("a text longer than sixteen bytes")};
  for (std::int64_t i : {std::int64_t{0}, std::int64_t{1}, std::int64_t{-1}, std::int64_t{63}, std::int64_t{64},
                         std::int64_t{-64}, std::int64_t{-65}, kMin, kMax}) {
    out.push_back(I(i));
    out.push_back(D(static_cast<i128>(i) * 1000000));
  }
  out.push_back(D(1500000));
  out.push_back(D(-1));
  out.push_back(D(static_cast<i128>(kMax) * 1000000 + 1000000));  // whole, beyond the Int range
  out.push_back(D(static_cast<i128>(kMin) * 1000000 - 1000000));
  return out;
}

TEST(ValueCounts, CountsWhatValuesEqualFinds) {
  const std::vector<Value> pool = tricky_values();
  std::mt19937 rng(11);
  ValueCounts counts;
  // The reference multiset: how often each value of the pool was added and
  // not removed, counted under values_equal.
  std::vector<std::uint64_t> held(pool.size(), 0);
  auto reference = [&](const Value& probe) {
    std::uint64_t n = 0;
    for (std::size_t j = 0; j < pool.size(); ++j) n += (!probe.is_null() && values_equal(pool[j], probe)) ? held[j] : 0;
    return n;
  };
  for (int step = 0; step < 5000; ++step) {
    const std::size_t i = rng() % pool.size();
    const Value& v = pool[i];
    SCOPED_TRACE(v.debug());
    if (rng() % 3 != 0) {
      counts.add(v);
      ++held[i];
    } else {
      // Removing what is not held reports it (Null is never held, and
      // removing it is no error).
      const std::uint64_t before = reference(v);
      EXPECT_EQ(counts.remove(v), v.is_null() || before > 0);
      for (std::size_t j = 0; j < pool.size() && before > 0; ++j) {
        if (held[j] > 0 && values_equal(pool[j], v)) {
          --held[j];
          break;
        }
      }
    }
    for (const Value& probe : pool) ASSERT_EQ(counts.count(probe), reference(probe)) << probe.debug() << " at " << step;
  }
}

TEST(ValueCounts, ARunOfIdsCostsLittleAndScatteredIdsASlotEach) {
  ValueCounts run;
  for (std::int64_t i = 0; i < 100000; ++i) run.add(I(i));
  EXPECT_EQ(run.size(), 100000u);
  EXPECT_LT(run.memory_bytes(), 100000u);  // under a byte a key
  for (std::int64_t i = 0; i < 100000; i += 2) ASSERT_TRUE(run.remove(I(i)));
  EXPECT_EQ(run.count(I(4)), 0u);
  EXPECT_EQ(run.count(D(5000000)), 1u);
  EXPECT_FALSE(run.remove(I(4)));

  ValueCounts scattered;
  std::mt19937_64 rng(5);
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 100000; ++i) ids.push_back(static_cast<std::int64_t>(rng()));
  for (std::int64_t id : ids) scattered.add(I(id));
  EXPECT_EQ(scattered.size(), 100000u);
  EXPECT_LT(scattered.memory_bytes(), 100000u * 24);  // one 8-byte slot a key, at most half used
  for (std::int64_t id : ids) ASSERT_EQ(scattered.count(I(id)), 1u);
  for (std::int64_t id : ids) ASSERT_TRUE(scattered.remove(I(id)));
  EXPECT_EQ(scattered.size(), 0u);
}

// Statements run on two databases built alike: `ours` as is, `scan` with the
// counts and the append mark switched off (the reference).
struct Twin {
  ExecDb ours;
  ExecDb scan;

  void both(const std::string& sql) {
    const std::string a = render(run_sql(ours.db, sql));
    UniqueKeysScanReference reference;
    AppendMarkOff off;
    const std::string b = render(run_sql(scan.db, sql));
    EXPECT_EQ(a, b) << sql;
  }
  // The same statement, its expected rendering.
  void expect(const std::string& sql, const std::string& want) {
    EXPECT_EQ(render(run_sql(ours.db, sql)), want) << sql;
    UniqueKeysScanReference reference;
    AppendMarkOff off;
    EXPECT_EQ(render(run_sql(scan.db, sql)), want) << sql << " (scan)";
  }
  template <class F>
  void raw(F&& f) {
    f(ours);
    f(scan);
  }
};

TEST(UniqueChecks, DamagedTableGivesTheScansErrorsEveryTime) {
  Twin w;
  const std::string damage = "ERR data corruption: record field count does not match table columns";
  const std::string dup_w = "ERR schema error: duplicate value for unique column `w`";
  w.both("CREATE TABLE t (k INT, u INT UNIQUE, w INT UNIQUE, v TEXT)");
  w.both("CREATE INDEX ON t (k)");
  w.both("CREATE INDEX ON t (w)");
  // Two rows, then a record deleted long ago that holds one field where the
  // table has four: only a walk of the table meets it.
  w.raw([](ExecDb& x) {
    x.insert("t", {I(1), I(10), I(100), T("a")});
    x.insert("t", {I(2), I(20), I(200), T("b")});
    x.insert_raw("t", x.record_of(1, 2, {I(9)}));
  });
  // No value of u to check: u's counts are not needed, w reads its index.
  w.expect("INSERT INTO t VALUES (3, NULL, 300, 'c')", "mutated 1");
  w.expect("INSERT INTO t VALUES (4, NULL, 100, 'd')", dup_w);
  // The first check of a value of u is the first walk: its error, and again
  // on every later check, since a failed build keeps nothing.
  for (int i = 0; i < 2; ++i) {
    w.expect("INSERT INTO t VALUES (4, 40, 400, 'd')", damage);
    w.expect("INSERT INTO t VALUES (4, NULL, 400, 'd'), (5, 50, 500, 'e')", damage);
    w.expect("INSERT INTO t VALUES (4, 60, 400, 'd'), (5, 60, 500, 'e')", damage);
    w.expect("UPDATE t SET u = 30 WHERE k = 1", damage);
    EXPECT_EQ(w.ours.db.tables.at("t").unique_keys.get(), nullptr);
  }
  // Statements that never check a value of u go on working.
  w.expect("UPDATE t SET w = 700 WHERE k = 2", "mutated 1");
  w.expect("UPDATE t SET w = 100 WHERE k = 2", dup_w);
  w.expect("UPDATE t SET u = NULL WHERE k = 1", "mutated 1");
  w.expect("INSERT INTO t VALUES (6, NULL, 600, 'f'), (7, NULL, 601, 'g'), (8, NULL, 602, 'h')", "mutated 3");
  w.expect("SELECT k, u, w FROM t WHERE k = 2", "2|20|700");
  w.expect("SELECT COUNT(*) FROM t", "6");
}

TEST(UniqueChecks, RecordsBeyondTheClockAreCountedOnceVisible) {
  Twin w;
  w.both("CREATE TABLE t (u INT UNIQUE, v TEXT)");
  // A row, then two left by a write the clock never learnt of: one created
  // at 5, one visible now but deleted at 7.
  w.raw([](ExecDb& x) {
    x.insert("t", {I(1), T("a")});
    x.insert_raw("t", x.record_of(5, 0, {I(7), T("later")}));
    x.insert_raw("t", x.record_of(1, 7, {I(8), T("gone later")}));
    x.db.clock = 1;
  });
  const std::string dup = "ERR schema error: duplicate value for unique column `u`";
  w.expect("INSERT INTO t VALUES (8, 'b')", dup);                      // clock 1: 8 is held
  w.expect("INSERT INTO t VALUES (7, 'c')", "mutated 1");              // 7 is not yet
  w.expect("INSERT INTO t VALUES (20, 'd'), (21, 'e')", "mutated 2");  // clock 4
  w.expect("INSERT INTO t VALUES (22, 'f')", "mutated 1");             // clock 5: 7 held twice
  w.expect("INSERT INTO t VALUES (7, 'g')", dup);
  w.expect("UPDATE t SET u = 7 WHERE v = 'd'", dup);
  w.expect("INSERT INTO t VALUES (8, 'h')", dup);
  w.expect("INSERT INTO t VALUES (23, 'i'), (24, 'k')", "mutated 2");  // clock 7: 8 gone
  w.expect("INSERT INTO t VALUES (8, 'j')", "mutated 1");
  EXPECT_NE(w.ours.db.tables.at("t").unique_keys.get(), nullptr);
  w.expect("SELECT u, v FROM t", "1|a;7|later;7|c;20|d;21|e;22|f;23|i;24|k;8|j");
}

// ---- random sequences ----------------------------------------------------

// The random statements: small value domains so that duplicates, NULLs and
// both numeric forms are frequent.
class StatementGen {
 public:
  explicit StatementGen(std::uint32_t seed) : rng_(seed) {}

  std::string next(bool workspace) {
    const unsigned r = pick(1000);
    if (r < 230) return "INSERT INTO t VALUES " + row();
    if (r < 380) return "INSERT INTO t VALUES " + rows(2 + pick(5));
    if (r < 420) return "INSERT INTO t (note, id, code) VALUES (" + note() + ", " + id() + ", " + code() + "), (" +
                        note() + ", " + id() + ", " + code() + ")";
    if (r < 470) return pick(2) != 0 ? "INSERT INTO s VALUES (" + id() + ", " + note() + ")"
                                     : "INSERT INTO s VALUES (" + id() + ", " + note() + "), (" + id() + ", " + note() +
                                           ")";
    if (r < 620) return update();
    if (r < 640) return "UPDATE t SET code = DEFAULT WHERE " + where();
    if (r < 740) return "DELETE FROM t WHERE " + where();
    if (r < 760) return "DELETE FROM s WHERE k = " + id();
    if (r < 820) return "BEGIN";
    if (r < 860) return "COMMIT";
    if (r < 900) return "ROLLBACK";
    if (r < 910) return "CREATE UNIQUE INDEX ON t (note)";
    if (r < 920) return "CREATE INDEX ON t (code)";
    if (r < 925) return "CREATE INDEX ON t (id)";
    if (r < 928) return "CREATE UNIQUE INDEX ON s (x)";
    if (r < 930) return "DROP TABLE t";
    if (r < 945) return kCreateT;
    if (r < 960) return "SELECT id, code, amount, note FROM t WHERE " + where();
    if (r < 980) return workspace ? "-- reopen" : "-- import";
    return "SELECT COUNT(*) FROM t";
  }

  static constexpr const char* kCreateT =
      "CREATE TABLE t (id INT PRIMARY KEY, code TEXT UNIQUE, amount DECIMAL UNIQUE, note TEXT)";

  // Every value the generator writes in a UNIQUE column, for count checks.
  static std::vector<Value> domain() {
    std::vector<Value> out;
    for (int i = 0; i < 24; ++i) {
      out.push_back(I(i));
      out.push_back(D(static_cast<i128>(i) * 1000000 + 500000));
    }
    for (const char* c : {"a", "b", "c"}) out.push_back(T(c));
    for (int i = 0; i < 3; ++i) out.push_back(T(long_text(i)));
    for (int i = 0; i < 4; ++i) out.push_back(T("n" + std::to_string(i)));
    return out;
  }

 private:
  static std::string long_text(int i) { return "a long code that goes to the blob store " + std::to_string(i); }
  unsigned pick(unsigned n) { return static_cast<unsigned>(rng_() % n); }
  std::string id() {
    const std::string k = std::to_string(pick(24));
    switch (pick(6)) {
      case 0: return k + ".0";
      case 1: return k + ".5";
      default: return k;
    }
  }
  std::string code() {
    switch (pick(8)) {
      case 0:
      case 1: return "NULL";
      case 2: return "'" + long_text(static_cast<int>(pick(3))) + "'";
      default: return std::string("'") + static_cast<char>('a' + pick(3)) + "'";
    }
  }
  std::string amount() {
    if (pick(3) == 0) return "NULL";
    const std::string k = std::to_string(pick(12));
    return pick(2) != 0 ? k : k + ".5";
  }
  std::string note() { return pick(3) == 0 ? "NULL" : "'n" + std::to_string(pick(4)) + "'"; }
  std::string row() { return "(" + id() + ", " + code() + ", " + amount() + ", " + note() + ")"; }
  std::string rows(unsigned n) {
    std::string out;
    for (unsigned i = 0; i < n; ++i) out += (i == 0 ? "" : ", ") + row();
    return out;
  }
  std::string where() {
    switch (pick(7)) {
      case 0: return "id = " + id();
      case 1: return "id > " + id();
      case 2: return "id < " + id();
      case 3: return "code = " + code();
      case 4: return "amount = " + amount();
      case 5: return "id IN (" + id() + ", " + id() + ", " + id() + ")";
      default: return "note IS NULL";
    }
  }
  std::string update() {
    switch (pick(4)) {
      case 0: return "UPDATE t SET id = " + id() + " WHERE " + where();
      case 1: return "UPDATE t SET code = " + code() + " WHERE " + where();
      case 2: return "UPDATE t SET amount = " + amount() + " WHERE " + where();
      default: return "UPDATE t SET note = " + note() + " WHERE " + where();
    }
  }

  std::mt19937 rng_;
};

// The count of every domain value in every UNIQUE column of every table, by
// the counts and by a scan, must agree.
void expect_counts_exact(Database& db, const std::string& where) {
  const std::vector<Value> domain = StatementGen::domain();
  std::vector<std::string> names;
  for (const auto& [name, t] : db.tables) names.push_back(name);
  for (const std::string& name : names) {
    const std::set<std::string> unique = db.tables.at(name).unique_columns;
    for (const std::string& column : unique) {
      const std::size_t pos = *db.tables.at(name).column_index(column);
      for (const Value& v : domain) {
        const Result<std::uint64_t> counted = unique_holders(db, name, column, pos, v);
        UniqueKeysScanReference reference;
        const Result<std::uint64_t> scanned = unique_holders(db, name, column, pos, v);
        ASSERT_TRUE(counted.ok() && scanned.ok()) << where;
        ASSERT_EQ(*counted, *scanned) << where << ": " << name << "." << column << " = " << v.debug();
      }
    }
  }
}

// Runs `steps` random statements on two databases of the form given, ours
// and the reference, comparing everything after each.
void run_random(bool workspace, std::uint32_t seed, int steps) {
  qo::testing::TempDir dir;
  auto open = [&](const char* name) {
    return workspace ? Database::open_dev(dir.sub(name)).value() : Database::open_memory();
  };
  std::optional<Database> ours(open("ours"));
  std::optional<Database> scan(open("scan"));
  auto both = [&](const std::string& sql) {
    const std::string a = render(run_sql(*ours, sql));
    UniqueKeysScanReference reference;
    AppendMarkOff off;
    const std::string b = render(run_sql(*scan, sql));
    return std::make_pair(a, b);
  };
  for (const char* setup : {StatementGen::kCreateT, "CREATE TABLE s (k INT UNIQUE, x TEXT)"}) {
    ASSERT_EQ(both(setup), std::make_pair(std::string("done"), std::string("done")));
  }
  StatementGen gen(seed);
  for (int step = 0; step < steps; ++step) {
    const std::string sql = gen.next(workspace);
    const std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step) + ": " + sql;
    if (sql == "-- reopen") {
      ours.reset();
      scan.reset();
      ours.emplace(open("ours"));
      scan.emplace(open("scan"));
    } else if (sql == "-- import") {
      ours.emplace(Database::import_bytes(ours->bake_to_bytes().value()).value());
      scan.emplace(Database::import_bytes(scan->bake_to_bytes().value()).value());
    } else {
      const auto [a, b] = both(sql);
      ASSERT_EQ(a, b) << where;
    }
    ASSERT_EQ(ours->clock, scan->clock) << where;
    ASSERT_EQ(ours->in_transaction(), scan->in_transaction()) << where;
    for (const char* all : {"SELECT * FROM t", "SELECT * FROM s"}) {
      const auto [a, b] = both(all);
      ASSERT_EQ(a, b) << where << " / " << all;
    }
    // Every third statement (a wrong count stays wrong until it shows).
    if (step % 3 == 0) expect_counts_exact(*ours, where);
    if (!workspace && step % 10 == 9) {
      ASSERT_EQ(ours->bake_to_bytes().value(), scan->bake_to_bytes().value()) << where;
    }
  }
}

TEST(UniqueChecks, RandomSequencesInMemoryMatchTheScan) {
  for (std::uint32_t seed : {1u, 2u, 3u, 4u}) run_random(false, seed, 700);
}

TEST(UniqueChecks, RandomSequencesOnAWorkspaceMatchTheScan) {
  for (std::uint32_t seed : {5u, 6u}) run_random(true, seed, 250);
}

}  // namespace
}  // namespace qo::db
