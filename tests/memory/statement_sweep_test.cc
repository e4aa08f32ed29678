// Every kind of statement and call, with its n-th allocation refused for
// every n until it runs whole, in memory and on a workspace: nothing
// crashes, the call fails with an out-of-memory text (or the handle refuses
// every statement from then on with a "lost" text), a failed call leaves the
// database as it was, and running the call again gives what a clean run
// gives.
#include <gtest/gtest.h>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "memory/counting_allocator.h"
#include "memory/sweep.h"
#include "qorantis.h"

namespace qo::testing {
namespace {

// The call under test on a handle; it makes its one armed call through
// `armed` and reads the outcome afterwards.
using Run = std::function<Outcome(QoDb*, const Armed&)>;

const Armed kUnarmed = [](const std::function<void()>& call) { call(); };

Run sql(std::string text) {
  return [text = std::move(text)](QoDb* db, const Armed& armed) {
    char* r = nullptr;
    armed([&] { r = qo_query(db, text.c_str()); });
    return Outcome::of_text(r);
  };
}

Run sql_params(std::string text, std::string params) {
  return [text = std::move(text), params = std::move(params)](QoDb* db, const Armed& armed) {
    char* r = nullptr;
    armed([&] { r = qo_query_params(db, text.c_str(), params.c_str()); });
    return Outcome::of_text(r);
  };
}

// qo_prepare and qo_stmt_execute in one call.
Run prepared(std::string text, std::string params) {
  return [text = std::move(text), params = std::move(params)](QoDb* db, const Armed& armed) {
    char* r = nullptr;
    bool prepared_ok = true;
    armed([&] {
      QoStmt* st = qo_prepare(db, text.c_str());
      if (st == nullptr) {
        prepared_ok = false;
        return;
      }
      r = qo_stmt_execute(st, db, params.c_str());
      qo_stmt_close(st);
    });
    if (!prepared_ok) return Outcome::failure();
    return Outcome::of_text(r);
  };
}

// A statement prepared and run twice before the armed run, so that the
// armed run takes its parsed form from the statement's cache.
Run prepared_kept(std::string text, std::string params) {
  return [text = std::move(text), params = std::move(params)](QoDb* db, const Armed& armed) {
    QoStmt* st = qo_prepare(db, text.c_str());
    if (st == nullptr) return Outcome::failure();
    for (int warm = 0; warm < 2; ++warm) {
      Outcome w = Outcome::of_text(qo_stmt_execute(st, db, params.c_str()));
      if (w.failed) {
        qo_stmt_close(st);
        return w;
      }
    }
    char* r = nullptr;
    armed([&] { r = qo_stmt_execute(st, db, params.c_str()); });
    Outcome o = Outcome::of_text(r);
    qo_stmt_close(st);
    return o;
  };
}

Run status(int (*fn)(QoDb*)) {
  return [fn](QoDb* db, const Armed& armed) {
    int ok = 0;
    armed([&] { ok = fn(db); });
    return Outcome::of_status(ok);
  };
}

Outcome export_image(QoDb* db, const Armed& armed) {
  std::uint8_t* bytes = nullptr;
  std::size_t len = 0;
  armed([&] { bytes = qo_export(db, &len); });
  return Outcome::of_bytes(bytes, len);
}

// A row of t; every eighth name is long enough for the blob store (a
// workspace keeps each such text in a file of its own, which every run
// copies).
std::string t_row(int id) {
  const std::string name = id % 8 == 0 ? "name " + std::to_string(id) + " with a tail for the blob store"
                                       : "name " + std::to_string(id);
  return "(" + std::to_string(id) + ", '" + name + "', " + std::to_string(id % 7) + ", 'note " +
         std::to_string(id % 11) + "')";
}

// t: 80 rows with an index on grp and a unique id; u: 20 rows.
std::vector<std::string> base_setup() {
  std::string rows_t;
  for (int i = 0; i < 80; ++i) rows_t += (i == 0 ? "" : ", ") + t_row(i);
  std::string rows_u;
  for (int i = 0; i < 20; ++i) {
    rows_u += (i == 0 ? "(" : ", (") + std::to_string(i % 9) + ", 'label " + std::to_string(i) + "')";
  }
  return {
      "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL, grp INTEGER, note TEXT DEFAULT 'none')",
      "INSERT INTO t VALUES " + rows_t,
      "CREATE INDEX ON t (grp)",
      "CREATE TABLE u (id INTEGER, label TEXT)",
      "INSERT INTO u VALUES " + rows_u,
  };
}

// What a failed run must leave besides the state before the call.
enum class Expect : std::uint8_t {
  Unchanged,
  // A statement of several rows that fails inside a transaction once it has
  // begun to store rolls the whole transaction back: the state before its
  // BEGIN remains, and the retry runs outside a transaction. (One that
  // fails before, reading or checking its rows, leaves the transaction
  // open.)
  TransactionRolledBack,
  // A one-row DELETE whose handle is lost may leave the version counter one
  // step on in the files, as a DELETE that matched no row does.
  ClockMayStep,
};

struct Case {
  const char* name;
  std::vector<std::string> prelude;  // run on each fresh handle before the call
  Run run;
  Expect expect = Expect::Unchanged;
};

bool in_transaction(const std::string& state) { return state.find(" tx 1\n") != std::string::npos; }

std::vector<Case> cases() {
  return {
      {"SELECT with a large result", {}, sql("SELECT * FROM t")},
      {"ORDER BY", {}, sql("SELECT id, name FROM t ORDER BY name DESC")},
      {"ORDER BY with LIMIT", {}, sql("SELECT * FROM t ORDER BY note, id LIMIT 7 OFFSET 2")},
      {"ORDER BY an indexed column", {}, sql("SELECT * FROM t ORDER BY grp LIMIT 30")},
      {"GROUP BY", {}, sql("SELECT grp, COUNT(*), MIN(name), MAX(note), SUM(id), AVG(id) FROM t GROUP BY grp")},
      {"GROUP BY with HAVING", {}, sql("SELECT note, COUNT(*) AS n FROM t GROUP BY note HAVING COUNT(*) > 7")},
      {"DISTINCT", {}, sql("SELECT DISTINCT note, grp FROM t ORDER BY note")},
      {"a join", {}, sql("SELECT a.id, a.name, b.label FROM t a LEFT JOIN u b ON a.grp = b.id WHERE a.id < 40")},
      {"WHERE through an index", {}, sql("SELECT * FROM t WHERE grp = 3 AND name <> 'x'")},
      {"EXPLAIN", {}, sql("EXPLAIN SELECT * FROM t WHERE grp = 3 ORDER BY id")},
      {"IN lists in WHERE and CASE", {},
       sql("SELECT id, CASE WHEN grp IN (1, 2, 3, 4) THEN 'low' ELSE 'high' END FROM t "
           "WHERE id IN (1, 3, 5, 7, 9, 11) OR name IN ('a', 'b', 'c', 'd')")},
      {"CREATE INDEX", {}, sql("CREATE INDEX ON t (note)")},
      {"CREATE UNIQUE INDEX", {}, sql("CREATE UNIQUE INDEX ON t (name)")},
      {"INSERT of one row", {}, sql("INSERT INTO t VALUES " + t_row(1000))},
      {"INSERT of several rows", {}, sql("INSERT INTO t VALUES " + t_row(1001) + ", " + t_row(1002) + ", " + t_row(1003))},
      {"INSERT with a column list", {}, sql("INSERT INTO t (name, id) VALUES ('a name long enough for a blob', 2000)")},
      {"UPDATE", {}, sql("UPDATE t SET note = 'changed to a text long enough for the blob store' WHERE grp = 2")},
      {"DELETE of one row", {}, sql("DELETE FROM t WHERE id = 5"), Expect::ClockMayStep},
      {"DELETE of several rows", {}, sql("DELETE FROM t WHERE grp = 3")},
      {"UPDATE by an IN list", {},
       sql("UPDATE t SET note = 'changed to a text long enough for the blob store' WHERE id IN (2, 4, 6, 8, 10)")},
      {"CREATE TABLE", {}, sql("CREATE TABLE w (a INTEGER PRIMARY KEY, b TEXT DEFAULT 'x', CHECK (a > 0))")},
      {"DROP TABLE", {}, sql("DROP TABLE u")},
      {"BEGIN", {}, status(qo_begin_transaction)},
      {"COMMIT", {"BEGIN", "INSERT INTO u VALUES (100, 'inside the transaction')"}, sql("COMMIT")},
      {"ROLLBACK", {"BEGIN", "DELETE FROM u WHERE id = 1"}, status(qo_rollback_transaction)},
      {"INSERT inside a transaction", {"BEGIN"}, sql("INSERT INTO t VALUES " + t_row(1004) + ", " + t_row(1005)),
       Expect::TransactionRolledBack},
      {"export", {}, export_image},
      {"parameters", {}, sql_params("SELECT * FROM t WHERE grp = ? AND name <> ?", "[2, \"a text parameter\"]")},
      {"parameters of an INSERT", {}, sql_params("INSERT INTO u VALUES (?, ?)", "[500, \"a long parameter text value\"]")},
      {"a prepared statement", {}, prepared("UPDATE u SET label = ? WHERE id = ?", "[\"a prepared label text\", 4]")},
      {"a prepared statement's kept parse", {}, prepared_kept("SELECT * FROM t WHERE grp = ?", "[4]")},
  };
}

// One sweep of one case, run in a child process: see the file comment for
// what each failed run must show. Gives the findings, empty when none.
std::string sweep_case(const Case& c, const Origin& origin, FailMode mode) {
  Findings findings;
  auto open = [&] {
    QoDb* db = origin.open();
    for (const std::string& s : c.prelude) {
      const Outcome o = query(db, s);
      if (o.failed) findings.add("the prelude failed", 0, s + ": " + o.text);
    }
    return db;
  };
  // The origin as it is, and a clean run of the call on it alone.
  QoDb* db = origin.open();
  const std::string origin_state = observe(db);
  const Outcome clean_alone = c.run(db, kUnarmed);
  const std::string clean_alone_after = observe(db);
  db = origin.reopen(db);
  const std::string clean_alone_reopened = observe(db);
  qo_close(db);
  // A clean run after the prelude.
  db = open();
  const Outcome clean_run = c.run(db, kUnarmed);
  const std::string clean_run_after = observe(db);
  db = origin.reopen(db);
  const std::string clean_run_reopened = observe(db);
  qo_close(db);

  const std::optional<std::uint64_t> failed_runs = sweep(mode, [&](std::uint64_t n, const Armed& armed) {
    QoDb* h = open();
    const std::string before = observe(h);
    const Outcome got = c.run(h, armed);
    // Until the call is known to have failed, a clean run is the one after
    // the prelude.
    const Outcome* clean = &clean_run;
    const std::string* clean_after = &clean_run_after;
    const std::string* clean_reopened = &clean_run_reopened;
    if (!allocation_refused()) {
      if (got != *clean) findings.add("a run that refused nothing differs from the clean run", n, got.show());
      qo_close(h);
      return;
    }
    if (!got.failed) {
      // An allocation refused inside and recovered from: the call must still
      // have done what a clean run does.
      if (got != *clean) findings.add("a call that succeeded gave another result", n, got.show());
      if (const std::string after = observe(h); after != *clean_after) {
        findings.add("a call that succeeded left another state", n, first_difference(*clean_after, after));
      }
      qo_close(h);
      return;
    }
    // A handle whose failed call could not be taken back refuses from then
    // on; the call's own text says so, and that memory ran out.
    const Outcome probe = query(h, "SELECT COUNT(*) FROM u");
    if (reliability::tells_loss(got.text) || (probe.failed && is_lost_text(probe.text))) {
      if (!tells_loss_to_memory(got.text, mode)) {
        findings.add("the call that lost the handle does not say so, or not that memory ran out", n, got.text);
      }
      if (!probe.failed || !is_lost_text(probe.text)) findings.add("a handle that lost its database answers", n, probe.show());
      h = origin.reopen(h);
      if (origin.kind() == Origin::Kind::Workspace) {
        // The open finishes the rollback of a transaction left open.
        const std::string want = in_transaction(before) ? origin_state : before;
        const std::string reopened = observe(h);
        if (reopened != want && !(c.expect == Expect::ClockMayStep && reopened == clock_stepped(want))) {
          findings.add("a reopen after a lost handle shows another state", n, first_difference(want, reopened));
        }
      }
      qo_close(h);
      return;
    }
    if (!is_out_of_memory_text(got.text)) findings.add("failed with a text other than out of memory", n, got.text);
    const std::string after = observe(h);
    const bool rolled_back =
        c.expect == Expect::TransactionRolledBack && after != before && after == origin_state;
    if (after != before && !rolled_back) {
      findings.add("a failed call changed the database", n, first_difference(before, after));
    }
    if (rolled_back) {
      clean = &clean_alone;
      clean_after = &clean_alone_after;
      clean_reopened = &clean_alone_reopened;
    }
    const Outcome retry = c.run(h, kUnarmed);
    if (retry != *clean) {
      findings.add("the retry gives another result than a clean run", n, retry.show());
    }
    if (const std::string after = observe(h); after != *clean_after) {
      findings.add("the retry leaves another state than a clean run", n, first_difference(*clean_after, after));
    }
    h = origin.reopen(h);
    if (const std::string reopened = observe(h); reopened != *clean_reopened) {
      findings.add("after the retry, a reopen shows another state than a clean run", n,
                   first_difference(*clean_reopened, reopened));
    }
    qo_close(h);
  });
  if (!failed_runs) return "the call never ran whole\n";
  if (*failed_runs == 0) return "the call allocated nothing\n";
  if (findings.empty()) return "";
  return std::to_string(*failed_runs) + " failed runs:\n" + findings.summary();
}

// A test name made of the words of a text.
std::string test_name(std::string_view text) {
  std::string out;
  bool upper = true;
  for (char ch : text) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) {
      out += upper && ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch;
      upper = false;
    } else {
      upper = true;
    }
  }
  return out;
}

class StatementSweep : public ::testing::TestWithParam<std::tuple<Origin::Kind, std::size_t>> {};

TEST_P(StatementSweep, FailsCleanlyAtEveryAllocation) {
  const auto [kind, index] = GetParam();
  const Case c = cases()[index];
  const Origin origin(kind, base_setup());
  for (FailMode mode : {FailMode::Once, FailMode::FromThenOn}) {
    const std::optional<std::string> findings = in_child([&] { return sweep_case(c, origin, mode); });
    ASSERT_TRUE(findings) << c.name << ": the sweep did not end in time";
    EXPECT_EQ(*findings, "") << c.name << " (" << kind_name(kind) << ", refused " << mode_name(mode) << ")";
  }
}

INSTANTIATE_TEST_SUITE_P(Statements, StatementSweep,
                         ::testing::Combine(::testing::Values(Origin::Kind::Memory, Origin::Kind::Workspace),
                                            ::testing::Range<std::size_t>(0, cases().size())),
                         [](const auto& info) {
                           const bool memory = std::get<0>(info.param) == Origin::Kind::Memory;
                           return std::string(memory ? "Memory_" : "Workspace_") +
                                  test_name(cases()[std::get<1>(info.param)].name);
                         });

}  // namespace
}  // namespace qo::testing
