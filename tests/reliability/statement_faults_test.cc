// A statement that fails changes nothing, on its handle and on disk: each
// kind of statement (one-row INSERT into a page with room, into a new page,
// with a long text; several rows; UPDATE; DELETE of one and of several rows;
// CREATE TABLE, DROP TABLE, CREATE [UNIQUE] INDEX; BEGIN, COMMIT, ROLLBACK;
// an export) runs on a workspace whose manifest fits in a page and on one
// whose manifest does not, while the N-th file operation fails (every N,
// EIO or ENOSPC once or from then on, short writes). After each failure:
//  - the handle shows the state before the statement, or refuses every
//    statement with a text that asks for a reopen, or, for an error that
//    says the change is committed, the state after it;
//  - a copy of the workspace taken right then (what a crash would leave)
//    opens with the state before (after, for a success or a commit);
//  - once the fault is gone, one more INSERT works (unless refused) and a
//    failed COMMIT can be retried;
//  - indexed reads agree with a walk of the table, on the handle and after
//    a reopen.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <tuple>
#include <optional>
#include <string>
#include <vector>

#include "core/fs.h"
#include "reliability/fault_injector.h"
#include "reliability/handle_calls.h"
#include "reliability/lost_texts.h"
#include "reliability/workspace_probe.h"

namespace qo::reliability {
namespace {

const std::string kLong3 = "a text long enough to live in the blob store, three";

// The injector's kinds, and memory running out where a file operation was
// to run (the statement must then fail with the out-of-memory text and be
// taken back as after an error).
const std::vector<FaultKind> kKinds = [] {
  std::vector<FaultKind> kinds(std::begin(kFaults), std::end(kFaults));
  kinds.insert(kinds.end(), std::begin(kMemoryFaults), std::end(kMemoryFaults));
  return kinds;
}();

// The texts of a handle that refuses every write until it is reopened.
const std::vector<std::string> kRefusals = {
    "transaction error: handle lost its workspace in a failed rollback; reopen it",
    "transaction error: handle lost its workspace after a failed write; reopen it",
    "transaction error: workspace was changed by another handle; reopen it",
};

bool is_refusal(const std::string& text) {
  for (const auto& r : kRefusals) {
    if (text == r) return true;
  }
  return false;
}

// A table whose rows take half a page each: two fill its tail page.
std::string wide_row(int first) {
  std::string sql = "INSERT INTO wide VALUES (";
  for (int c = 0; c < 100; ++c) {
    char cell[32];
    std::snprintf(cell, sizeof cell, "%s'%016d'", c == 0 ? "" : ", ", first + c);
    sql += cell;
  }
  return sql + ")";
}

std::vector<std::string> fixture(bool large_manifest) {
  std::vector<std::string> out = kSetup;
  std::string wide = "CREATE TABLE wide (";
  for (int c = 0; c < 100; ++c) wide += (c == 0 ? "c" : ", c") + std::to_string(c);
  out.push_back(wide + ")");
  out.push_back(wide_row(0));
  out.push_back(wide_row(1000));
  if (large_manifest) {
    // An index of a few hundred keys: the manifest lists them all.
    std::string rows = "INSERT INTO t VALUES ";
    for (int i = 100; i < 400; ++i) {
      rows += (i == 100 ? "(" : ", (") + std::to_string(i) + ", 'r" + std::to_string(i) + "')";
    }
    out.push_back(rows);
  }
  return out;
}

struct StatementCase {
  const char* name;
  std::vector<std::string> prefix;  // run before the faults are armed
  std::string statement;            // "export" stands for qo_export
};

const std::vector<std::string> kInTransaction = {"BEGIN", "INSERT INTO t VALUES (20, 'in a transaction')"};

const std::vector<StatementCase> kCases = {
    {"one-row INSERT into a page with room", {}, "INSERT INTO t VALUES (10, 'ten')"},
    {"one-row INSERT into a new page", {}, wide_row(2000)},
    {"one-row INSERT with a long text", {}, "INSERT INTO t VALUES (11, '" + kLong2 + "')"},
    {"INSERT of several rows", {}, "INSERT INTO t VALUES (12, 'twelve'), (13, '" + kLong3 + "')"},
    {"UPDATE", {}, "UPDATE t SET v = 'updated' WHERE id = 1"},
    {"one-row DELETE", {}, "DELETE FROM t WHERE id = 3"},
    {"DELETE of several rows", {}, "DELETE FROM t WHERE id <= 2"},
    {"CREATE TABLE", {}, "CREATE TABLE n (a INT UNIQUE)"},
    {"DROP TABLE", {}, "DROP TABLE wide"},
    {"CREATE INDEX", {}, "CREATE INDEX ON t (id)"},
    {"CREATE UNIQUE INDEX (replacing an index)", {}, "CREATE UNIQUE INDEX ON t (v)"},
    {"BEGIN", {}, "BEGIN"},
    {"COMMIT", kInTransaction, "COMMIT"},
    {"ROLLBACK", kInTransaction, "ROLLBACK"},
    {"export", {}, "export"},
};

// Whether a query's outcome is a refusal of the handle.
bool refused(const std::string& outcome) {
  return outcome.rfind("error: ", 0) == 0 && is_refusal(outcome.substr(7));
}

// Everything a reader can see: the transaction state, the clock, every row
// (also at the largest version), the tables made and dropped, whether an
// index serves t's id. nullopt (and the text) when the handle refuses.
std::optional<std::string> observe_all(QoDb* db, std::string* refusal = nullptr) {
  const int in_tx = qo_in_transaction(db);
  if (in_tx == 0 && qo_last_error() != nullptr) {
    if (refusal != nullptr) *refusal = qo_last_error();
    return std::nullopt;
  }
  std::string out = "tx " + std::to_string(in_tx) + " clock " + std::to_string(qo_current_tx(db)) + "\n";
  for (const char* q : {"SELECT * FROM t ORDER BY id", "SELECT * FROM t BEFORE 9223372036854775807 ORDER BY id",
                        "SELECT COUNT(*) FROM wide", "SELECT c0, c99 FROM wide BEFORE 9223372036854775807",
                        "SELECT * FROM n", "EXPLAIN SELECT id FROM t ORDER BY id"}) {
    const std::string r = query(db, q);
    if (refused(r)) {
      if (refusal != nullptr) *refusal = r.substr(7);
      return std::nullopt;
    }
    out += r + "\n";
  }
  return out;
}

// Two observations must be equal; a difference shows its first differing
// line (observations of the larger fixture run to many kilobytes).
void expect_same(const std::string& got, const std::string& want, const std::string& what) {
  if (got == want) return;
  std::size_t line = 0;
  std::size_t at = 0;
  while (true) {
    const std::size_t a = got.find('\n', at);
    const std::size_t b = want.find('\n', at);
    if (a != b || got.compare(at, a - at, want, at, b - at) != 0) {
      ADD_FAILURE() << what << ": line " << line << " differs\n  got:  " << got.substr(at, std::min<std::size_t>(a - at, 300))
                    << "\n  want: " << want.substr(at, std::min<std::size_t>(b - at, 300));
      return;
    }
    at = a + 1;
    ++line;
  }
}

// An observation with the clock one version on (as a DELETE that matched no
// row leaves it).
std::string clock_advanced(const std::string& seen) {
  const std::size_t at = seen.find("clock ") + 6;
  const std::size_t end = seen.find('\n', at);
  const std::string clock = seen.substr(at, end - at);
  const std::string next = std::to_string(std::stoull(clock) + 1);
  std::string out = seen.substr(0, at) + next + seen.substr(end);
  const std::string snapshot = "\"transaction " + clock + "\"";
  for (std::size_t p = out.find(snapshot); p != std::string::npos; p = out.find(snapshot, p + 1)) {
    out.replace(p, snapshot.size(), "\"transaction " + next + "\"");
  }
  return out;
}

// Indexed reads agree with walks of the table: t in the order of each
// column (an ordered index walk where the column has an index, a sorted
// walk otherwise), and lookups of every value the statements use.
void expect_index_agrees(QoDb* db, const char* where) {
  SCOPED_TRACE(where);
  const std::string walk = " WHERE id >= -9223372036854775807";
  for (const char* column : {"id", "v"}) {
    EXPECT_EQ(query(db, std::string("SELECT id, v FROM t ORDER BY ") + column),
              query(db, "SELECT id, v FROM t" + walk + " ORDER BY " + column))
        << column;
  }
  for (const std::string& v : {std::string("one"), std::string("three"), std::string("ten"), std::string("twelve"),
                               std::string("updated"), std::string("more"), std::string("in a transaction"),
                               std::string("r150"), kLong1, kLong2, kLong3}) {
    EXPECT_EQ(query(db, "SELECT id FROM t WHERE v = '" + v + "'"),
              query(db, "SELECT id FROM t WHERE v = '" + v + "' OR v = '" + v + "'"))
        << v;
  }
}

// Runs the statement (or the export); true on success.
bool run_statement(QoDb* db, const std::string& statement, std::string* error) {
  if (statement == "export") {
    std::size_t len = 0;
    std::uint8_t* image = qo_export(db, &len);
    if (image == nullptr) {
      *error = qo_last_error();
      return false;
    }
    qo_bytes_free(image, len);
    return true;
  }
  char* r = qo_query(db, statement.c_str());
  if (r == nullptr) {
    *error = qo_last_error();
    return false;
  }
  qo_string_free(r);
  return true;
}

// What the files hold right now: a copy of the workspace, opened.
std::optional<std::string> observe_files(const std::string& root) {
  TempDir d;
  const std::string copy = d.sub("copy");
  copy_workspace(root, copy);
  QoDb* db = qo_open_dev(copy.c_str());
  EXPECT_NE(db, nullptr) << "a copy of the workspace did not open: " << qo_last_error();
  if (db == nullptr) return std::nullopt;
  auto seen = observe_all(db);
  qo_close(db);
  return seen;
}

// The handle and the files before and after a fault-free run of a case.
struct Expected {
  std::string handle_before, handle_after, files_before, files_after;
};

Expected fault_free(const std::string& tmpl, const StatementCase& c) {
  TempDir d;
  const std::string root = d.sub("ws");
  copy_workspace(tmpl, root);
  Expected e;
  QoDb* db = qo_open_dev(root.c_str());
  EXPECT_NE(db, nullptr);
  for (const auto& s : c.prefix) EXPECT_TRUE(run_sql(db, s)) << s;
  e.handle_before = observe_all(db).value_or("");
  e.files_before = observe_files(root).value_or("");
  std::string error;
  EXPECT_TRUE(run_statement(db, c.statement, &error)) << c.statement << ": " << error;
  e.handle_after = observe_all(db).value_or("");
  e.files_after = observe_files(root).value_or("");
  qo_close(db);
  return e;
}

// One case of the sweep: the statement under the injector, then the checks
// of the header. Returns the operations the injector saw.
std::uint64_t run_case(const std::string& root, Injector& inj, const StatementCase& c, const Expected& e) {
  const int fds = open_descriptors();
  QoDb* db = qo_open_dev(root.c_str());
  EXPECT_NE(db, nullptr);
  if (db == nullptr) return 0;
  for (const auto& s : c.prefix) EXPECT_TRUE(run_sql(db, s)) << s;
  std::string error;
  inj.install();
  const bool ok = run_statement(db, c.statement, &error);
  inj.remove();
  if (!ok) expect_reported();
  const bool committed = !ok && error.find("committed") != std::string::npos;
  std::string refusal;
  const std::optional<std::string> handle = observe_all(db, &refusal);
  // A statement that ran out of memory says so (and a commit that had
  // passed its commit point that it did); one that lost the handle says
  // that too, with its cause.
  if (!ok && inj.ran_out_of_memory() && !committed) {
    if (!handle) {
      EXPECT_TRUE(names_out_of_memory(error)) << error;
    } else if (c.statement == "export") {
      EXPECT_EQ(error, "query resource limit exceeded: out of memory while writing the image");
    } else {
      EXPECT_EQ(error, "query resource limit exceeded: out of memory while running the statement");
    }
  }
  if (!handle) {
    EXPECT_TRUE(is_lost_refusal(refusal)) << refusal;
    EXPECT_FALSE(ok) << "a statement that succeeded left a handle that refuses";
    EXPECT_TRUE(tells_loss(error)) << "the statement that lost the handle does not say so: " << error;
  } else if (ok || committed) {
    expect_same(*handle, e.handle_after, "the handle after a success: " + error);
  } else {
    expect_same(*handle, e.handle_before, "the handle after " + error);
  }
  if (const auto files = observe_files(root)) {
    // A one-row DELETE writes the manifest with its version first (a kill
    // then leaves no mark above the clock): when its pages cannot be put
    // back, the handle refuses, and its files keep that version taken, as a
    // DELETE that matched no row.
    const bool marks = c.statement == "DELETE FROM t WHERE id = 3";
    if (!handle && marks && *files == clock_advanced(e.files_before)) {
      SUCCEED();
    } else {
      expect_same(*files, ok || committed ? e.files_after : e.files_before,
                  std::string("the files after ") + (ok ? "a success" : error));
    }
  }
  // Once the fault is gone: a failed COMMIT can be retried; one more INSERT
  // works unless the handle refuses.
  if (!ok && !committed && c.statement == "COMMIT" && handle) {
    EXPECT_EQ(qo_in_transaction(db), 1) << error;
    EXPECT_TRUE(run_sql(db, "COMMIT")) << qo_last_error();
  }
  const bool inside = qo_in_transaction(db) == 1;
  const std::string more = query(db, "INSERT INTO t VALUES (99, 'more')");
  const bool written = !refused(more);
  if (written) {
    EXPECT_EQ(more, R"({"mutated":1})");
    expect_index_agrees(db, "on the handle");
  } else {
    EXPECT_FALSE(ok || committed) << "a handle that succeeded refuses: " << more;
  }
  qo_close(db);
  EXPECT_EQ(open_descriptors(), fds) << "descriptors leaked";
  QoDb* again = qo_open_dev(root.c_str());
  EXPECT_NE(again, nullptr) << "the fault-free reopen failed: " << qo_last_error();
  if (again != nullptr) {
    expect_index_agrees(again, "after a reopen");
    EXPECT_EQ(query(again, "SELECT id FROM t WHERE id = 99"),
              written && !inside ? R"({"columns":["id"],"rows":[[99]]})" : R"({"columns":["id"],"rows":[]})");
    qo_close(again);
  }
  EXPECT_TRUE(no_leftovers(root));
  return inj.seen();
}

// One test per manifest size and statement kind, so that they run side by
// side.
class StatementFaults : public ::testing::TestWithParam<std::tuple<bool, std::size_t>> {};

TEST_P(StatementFaults, EveryFileOperation) {
  const auto [large, which] = GetParam();
  const StatementCase& c = kCases[which];
  TempDir dir;
  const std::string tmpl = dir.sub("fixture");
  {
    QoDb* db = qo_open_dev(tmpl.c_str());
    ASSERT_NE(db, nullptr);
    for (const auto& s : fixture(large)) ASSERT_TRUE(run_sql(db, s)) << s << ": " << qo_last_error();
    qo_close(db);
  }
  const auto manifest_size = std::filesystem::file_size(tmpl + "/qo_manifest.json");
  ASSERT_EQ(manifest_size > 4096, large) << manifest_size;
  SCOPED_TRACE(c.name);
  const Expected e = fault_free(tmpl, c);
  // Every case but these shows its change to a reader (the UNIQUE mark of
  // an index that replaces one does not).
  if (c.statement != "ROLLBACK" && c.statement != "export" && c.statement != "CREATE UNIQUE INDEX ON t (v)") {
    ASSERT_NE(e.handle_before, e.handle_after);
  }
  const std::uint64_t cases =
      sweep(tmpl, [&](const std::string& root, Injector& inj) { return run_case(root, inj, c, e); }, kKinds);
  std::printf("%s, manifest %s a page: %llu fault cases\n", c.name, large ? "over" : "within",
              static_cast<unsigned long long>(cases));
}

std::string case_name(const ::testing::TestParamInfo<std::tuple<bool, std::size_t>>& info) {
  std::string name = std::get<0>(info.param) ? "OverAPage_" : "WithinAPage_";
  for (const char ch : std::string(kCases[std::get<1>(info.param)].name)) {
    if (std::isalnum(static_cast<unsigned char>(ch)) != 0) name += ch;
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Statements, StatementFaults,
                         ::testing::Combine(::testing::Bool(), ::testing::Range<std::size_t>(0, kCases.size())),
                         case_name);

}  // namespace
}  // namespace qo::reliability

namespace qo::reliability {
namespace {

// Past the commit point (the marker removed), a failure of the directory
// fsync that makes the removal durable does not say the change failed: the
// error says it is committed, the transaction has ended (no leftovers, the
// lock free), the handle shows the change and so does a reopen. The same
// for an explicit COMMIT and for the implicit one of a statement of several
// rows, which is then not rolled back.
TEST(CommitPoint, AFailureAfterItSaysTheChangeIsCommitted) {
  const std::string committed =
      "i/o error: the change is committed but the directory sync failed: Input/output error (os error 5)";
  struct Case {
    const char* name;
    std::vector<std::string> prefix;
    std::string statement;  // "qo_commit_transaction" stands for that call
  };
  const Case cases[] = {
      {"COMMIT", kInTransaction, "COMMIT"},
      {"qo_commit_transaction", kInTransaction, "qo_commit_transaction"},
      {"INSERT of several rows", {}, "INSERT INTO t VALUES (12, 'twelve'), (13, '" + kLong3 + "')"},
      {"UPDATE", {}, "UPDATE t SET v = 'updated' WHERE id = 1"},
      {"DELETE of several rows", {}, "DELETE FROM t WHERE id <= 2"},
  };
  TempDir dir;
  const std::string tmpl = dir.sub("fixture");
  ASSERT_TRUE(build_fixture(tmpl));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = dir.sub("ws");
    copy_workspace(tmpl, root);
    // The state a clean run leaves.
    std::string after;
    {
      QoDb* db = qo_open_dev(root.c_str());
      ASSERT_NE(db, nullptr);
      for (const auto& s : c.prefix) ASSERT_TRUE(run_sql(db, s));
      ASSERT_TRUE(c.statement == "qo_commit_transaction" ? qo_commit_transaction(db) == 1 : run_sql(db, c.statement));
      after = observe_all(db).value_or("");
      qo_close(db);
    }
    copy_workspace(tmpl, root);
    QoDb* db = qo_open_dev(root.c_str());
    ASSERT_NE(db, nullptr);
    for (const auto& s : c.prefix) ASSERT_TRUE(run_sql(db, s));
    bool removed = false;
    fs::set_fault_hook([&](fs::Op op, std::string_view path) {
      if (op == fs::Op::Unlink && path == root + "/.qo_transaction_active") removed = true;
      return removed && op == fs::Op::SyncDir && path == root ? EIO : 0;
    });
    const bool ok = c.statement == "qo_commit_transaction" ? qo_commit_transaction(db) == 1 : run_sql(db, c.statement);
    fs::clear_fault_hook();
    ASSERT_TRUE(removed);
    EXPECT_FALSE(ok);
    EXPECT_EQ(std::string(qo_last_error()), committed);
    EXPECT_EQ(observe_all(db).value_or("refused"), after);
    EXPECT_TRUE(no_leftovers(root));
    // The lock is free: another handle begins and ends a transaction.
    QoDb* other = qo_open_dev(root.c_str());
    ASSERT_NE(other, nullptr) << qo_last_error();
    EXPECT_TRUE(run_sql(other, "BEGIN")) << qo_last_error();
    EXPECT_TRUE(run_sql(other, "ROLLBACK")) << qo_last_error();
    qo_close(other);
    EXPECT_EQ(observe_files(root).value_or(""), after);
    qo_close(db);
  }
}

}  // namespace
}  // namespace qo::reliability
