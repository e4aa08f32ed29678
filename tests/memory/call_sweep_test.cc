// The calls that are not one statement, with their n-th allocation refused
// for every n: a SQL dump (which stops at the statement that ran out of
// memory, leaving the database as the statements before it left it), an
// image import and an open. And the texts: each step of a call names what
// ran out of memory.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/errors.h"
#include "ffi/guard.h"
#include "ffi/last_error.h"
#include "json/json.h"
#include "memory/counting_allocator.h"
#include "memory/sweep.h"
#include "qorantis.h"

namespace qo::testing {
namespace {

const std::vector<std::string> kSetup = {
    "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, grp INTEGER)",
    "INSERT INTO t VALUES (1, 'one', 1), (2, 'a name long enough for the blob store', 2), (3, 'three', 1)",
    "CREATE INDEX ON t (grp)",
};

// Each statement runs (none is skipped), so the import's `executed` count
// says how many of them ran.
const std::vector<std::string> kDump = {
    "CREATE TABLE d (id INTEGER PRIMARY KEY, label TEXT)",
    "INSERT INTO d VALUES (1, 'first')",
    "INSERT INTO d VALUES (2, 'a label long enough for the blob store'), (3, 'third')",
    "UPDATE d SET label = 'changed' WHERE id = 1",
    "DELETE FROM d WHERE id = 3",
    "INSERT INTO t VALUES (4, 'four', 2)",
};

std::string dump_of(std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) out += kDump[i] + ";\n";
  return out;
}

// The report's executed count and error lines; nullopt when it is no report.
struct Report {
  std::uint64_t executed = 0;
  std::vector<std::string> errors;
};
std::optional<Report> read_report(const std::string& text) {
  auto v = json::parse(text);
  if (!v.ok()) return std::nullopt;
  const json::Value* executed = v->find("executed");
  const json::Value* errors = v->find("errors");
  if (executed == nullptr || errors == nullptr || errors->if_array() == nullptr) return std::nullopt;
  Report r;
  r.executed = executed->if_number()->u;
  for (const json::Value& e : *errors->if_array()) r.errors.push_back(*e.if_string());
  return r;
}

std::string dump_sweep(const Origin& origin, FailMode mode) {
  // The state after the first k statements, for each k.
  std::vector<std::string> after;
  for (std::size_t k = 0; k <= kDump.size(); ++k) {
    QoDb* db = origin.open();
    const Outcome o = Outcome::of_text(qo_import_sql(db, dump_of(0, k).c_str()));
    if (o.failed) return "a clean import of " + std::to_string(k) + " statements failed: " + o.text;
    after.push_back(observe(db));
    qo_close(db);
  }
  const std::string dump = dump_of(0, kDump.size());
  Findings findings;
  const auto failed_runs = sweep(mode, [&](std::uint64_t n, const Armed& armed) {
    QoDb* db = origin.open();
    char* raw = nullptr;
    armed([&] { raw = qo_import_sql(db, dump.c_str()); });
    const Outcome got = Outcome::of_text(raw);
    std::string state = observe(db);
    // A handle whose failed statement could not be taken back refuses from
    // then on: the import stopped at that statement, whose line says so and
    // that memory ran out (unless not even the report could be made); a
    // workspace opened again holds what some prefix of the dump gives (its
    // version counter one step on after a one-row DELETE).
    constexpr std::string_view kRefuses = "refuses: ";
    if (state.starts_with(kRefuses) && is_lost_text(std::string_view(state).substr(kRefuses.size()))) {
      if (got.failed) {
        if (!is_out_of_memory_text(got.text)) findings.add("failed with a text other than out of memory", n, got.text);
      } else {
        const std::optional<Report> report = read_report(got.text);
        if (!report || report->errors.size() != 1 || !tells_loss_to_memory(report->errors.back(), mode)) {
          findings.add("an import that lost its handle does not stop at that statement, saying so", n, got.text);
        }
      }
      if (origin.kind() == Origin::Kind::Workspace) {
        db = origin.reopen(db);
        state = observe(db);
        const auto prefix = [&](const std::string& a) { return a == state || clock_stepped(a) == state; };
        if (std::none_of(after.begin(), after.end(), prefix)) {
          findings.add("a workspace reopened after a lost handle holds no prefix of the dump", n, state);
        }
      }
      qo_close(db);
      return;
    }
    std::size_t ran = kDump.size();
    if (got.failed) {
      // Not even the report could be made: some statements ran, in order.
      if (!is_out_of_memory_text(got.text)) findings.add("failed with a text other than out of memory", n, got.text);
      ran = after.size();
      for (std::size_t k = 0; k < after.size(); ++k) {
        if (after[k] == state) ran = k;
      }
      if (ran == after.size()) findings.add("a failed import left a state no prefix of the dump gives", n, state);
    } else {
      const std::optional<Report> report = read_report(got.text);
      if (!report) {
        findings.add("not a report", n, got.text);
      } else if (report->errors.empty()) {
        if (report->executed != kDump.size()) findings.add("a report without errors that ran less", n, got.text);
      } else {
        ran = static_cast<std::size_t>(report->executed);
        const std::string& line = report->errors.back();
        if (report->errors.size() != 1) findings.add("the import went on after running out of memory", n, got.text);
        if (!is_out_of_memory_text(line)) {
          findings.add("a statement failed with a text other than out of memory", n, line);
        }
        if (ran < after.size() && state != after[ran]) {
          findings.add("the database is not as the statements that ran left it", n,
                       first_difference(after[ran], state));
        }
      }
    }
    // Resuming from the statement that failed gives the clean import's state.
    if (ran < kDump.size() && !is_lost_text(got.text)) {
      const Outcome rest = Outcome::of_text(qo_import_sql(db, dump_of(ran, kDump.size()).c_str()));
      const std::optional<Report> report = rest.failed ? std::nullopt : read_report(rest.text);
      if (!report || !report->errors.empty()) findings.add("resuming the import fails", n, rest.show());
      if (const std::string resumed = observe(db); resumed != after.back()) {
        findings.add("resuming the import gives another state than a clean import", n,
                     first_difference(after.back(), resumed));
      }
    }
    qo_close(db);
  });
  if (!failed_runs) return "the import never ran whole\n";
  if (findings.empty()) return "";
  return std::to_string(*failed_runs) + " failed runs:\n" + findings.summary();
}

// A call that makes a handle (qo_import, qo_open_dev): when it fails it
// makes none and says it ran out of memory; run again it gives the handle a
// clean run gives.
std::string open_sweep(FailMode mode, const Origin& origin) {
  QoDb* clean_db = origin.open();
  const std::string clean = observe(clean_db);
  qo_close(clean_db);
  Findings findings;
  const auto failed_runs = sweep(mode, [&](std::uint64_t n, const Armed& armed) {
    origin.prepare();
    QoDb* db = nullptr;
    armed([&] { db = origin.open_prepared(); });
    if (db == nullptr) {
      const Outcome why = Outcome::failure();
      if (!is_out_of_memory_text(why.text)) findings.add("failed with a text other than out of memory", n, why.text);
      db = origin.open_prepared();
    }
    if (const std::string got = observe(db); got != clean) findings.add("another database than a clean run", n, got);
    qo_close(db);
  });
  if (!failed_runs) return "the call never ran whole\n";
  if (findings.empty()) return "";
  return std::to_string(*failed_runs) + " failed runs:\n" + findings.summary();
}

class CallSweep : public ::testing::TestWithParam<Origin::Kind> {};

TEST_P(CallSweep, DumpImportStopsAtTheStatementThatRanOutOfMemory) {
  const Origin origin(GetParam(), kSetup);
  for (FailMode mode : {FailMode::Once, FailMode::FromThenOn}) {
    const auto findings = in_child([&] { return dump_sweep(origin, mode); });
    ASSERT_TRUE(findings);
    EXPECT_EQ(*findings, "") << kind_name(GetParam()) << ", refused " << mode_name(mode);
  }
}

TEST_P(CallSweep, OpeningFailsCleanly) {
  const Origin origin(GetParam(), kSetup);
  for (FailMode mode : {FailMode::Once, FailMode::FromThenOn}) {
    const auto findings = in_child([&] { return open_sweep(mode, origin); });
    ASSERT_TRUE(findings);
    EXPECT_EQ(*findings, "") << kind_name(GetParam()) << ", refused " << mode_name(mode);
  }
}

INSTANTIATE_TEST_SUITE_P(Storage, CallSweep, ::testing::Values(Origin::Kind::Memory, Origin::Kind::Workspace),
                         [](const auto& info) { return info.param == Origin::Kind::Memory ? "Memory" : "Workspace"; });

// The out-of-memory texts each call gives over a sweep that refuses one
// allocation at a time: each step named in `must` shows up, and nothing but
// the call's own steps (and the executor's "running the statement"). The
// result text is allocated with malloc, which this allocator does not see:
// "writing the result" is tested under an address-space limit.
TEST(OutOfMemoryTexts, EachStepNamesWhatRanOutOfMemory) {
  const Origin origin(Origin::Kind::Memory, kSetup);
  struct Case {
    const char* call;
    std::function<bool(QoDb*)> run;  // true when the call failed
    std::set<std::string> must;      // steps that must show up
  };
  QoDb* preparing = origin.open();
  QoStmt* stmt = qo_prepare(preparing, "SELECT * FROM t WHERE grp = ?");
  qo_close(preparing);
  ASSERT_NE(stmt, nullptr);
  // Each call frees what it was given.
  auto failed = [](char* text) {
    qo_string_free(text);
    return text == nullptr;
  };
  const Case cases[] = {
      {"qo_query", [&](QoDb* db) { return failed(qo_query(db, "SELECT * FROM t ORDER BY name")); },
       {"reading the statement"}},
      {"qo_query_params",
       [&](QoDb* db) {
         return failed(qo_query_params(db, "SELECT * FROM t WHERE name <> ?", "[\"a long text parameter\"]"));
       },
       {"reading the parameters", "reading the statement"}},
      {"qo_prepare",
       [](QoDb* db) {
         QoStmt* st = qo_prepare(db, "SELECT * FROM t WHERE grp = ?");
         qo_stmt_close(st);
         return st == nullptr;
       },
       {"reading the statement"}},
      {"qo_stmt_execute", [&](QoDb* db) { return failed(qo_stmt_execute(stmt, db, "[1]")); },
       {"reading the parameters", "reading the statement"}},
      {"qo_begin_transaction", [](QoDb* db) { return qo_begin_transaction(db) == 0; }, {"running the statement"}},
      {"qo_export",
       [](QoDb* db) {
         std::size_t len = 0;
         std::uint8_t* b = qo_export(db, &len);
         qo_bytes_free(b, len);
         return b == nullptr;
       },
       {"writing the image"}},
      {"qo_import_sql",
       [&](QoDb* db) { return failed(qo_import_sql(db, "SELECT * FROM t; INSERT INTO t VALUES (9, 'nine', 3);")); },
       {"importing the dump"}},
  };
  for (const Case& c : cases) {
    const auto texts = in_child([&] {
      std::set<std::string> seen;
      std::string bad;
      sweep(FailMode::Once, [&](std::uint64_t, const Armed& armed) {
        QoDb* db = origin.open();
        bool failed = false;
        armed([&] { failed = c.run(db); });
        if (failed) {
          const std::string text = Outcome::failure().text;
          constexpr std::string_view kPrefix = "query resource limit exceeded: out of memory while ";
          if (text.starts_with(kPrefix)) seen.insert(text.substr(kPrefix.size()));
          else bad += text + "\n";
        }
        qo_close(db);
      });
      std::string out;
      for (const std::string& s : seen) out += s + "\n";
      return bad.empty() ? out : "texts other than out of memory:\n" + bad;
    });
    ASSERT_TRUE(texts) << c.call;
    std::set<std::string> seen;
    for (std::size_t at = 0, end; (end = texts->find('\n', at)) != std::string::npos; at = end + 1) {
      seen.insert(texts->substr(at, end - at));
    }
    for (const std::string& step : c.must) EXPECT_TRUE(seen.count(step)) << c.call << " never said: " << step << "\n" << *texts;
    std::set<std::string> allowed = c.must;
    allowed.insert("writing the result");
    allowed.insert("running the statement");
    allowed.insert("running the call");
    for (const std::string& s : seen) EXPECT_TRUE(allowed.count(s)) << c.call << " said: " << s;
  }
  qo_stmt_close(stmt);
}

// Storing the last error needs no memory when none is left: a text that
// cannot be copied leaves the static out-of-memory text.
TEST(OutOfMemoryTexts, TheLastErrorIsStoredWithoutMemory) {
  const std::string long_text(200, 'e');
  struct Case {
    const char* name;
    std::function<void()> store;
    std::string text;  // what is stored when memory allows
  };
  const QoError schema = QoError::schema(long_text);
  const QoError exhausted = out_of_memory("writing the result");
  const Case cases[] = {
      {"a borrowed text", [&] { ffi::set_last_error(std::string_view(long_text)); }, long_text},
      {"an engine error", [&] { ffi::fail<int>(schema); }, "schema error: " + long_text},
      {"an out-of-memory error", [&] { ffi::fail<int>(exhausted); },
       "query resource limit exceeded: out of memory while writing the result"},
  };
  for (const Case& c : cases) {
    {
      FailingAllocations fail(1, FailMode::FromThenOn);
      c.store();
    }
    ASSERT_NE(qo_last_error(), nullptr) << c.name;
    EXPECT_STREQ(qo_last_error(), "query resource limit exceeded: out of memory while running the call") << c.name;
    c.store();
    EXPECT_EQ(qo_last_error(), c.text) << c.name;
  }
  EXPECT_EQ(out_of_memory("running the call").display(), ffi::kOutOfMemoryText);
  EXPECT_TRUE(is_out_of_memory(out_of_memory("reading the statement")));
  EXPECT_FALSE(is_out_of_memory(QoError::resource_limit("row count overflow")));
  ffi::clear_last_error();
}

}  // namespace
}  // namespace qo::testing
