// The all-or-nothing frame of a multi-row INSERT in memory (an append mark
// in place of the implicit transaction): storing made to fail at each of its
// steps in turn, the result, the clock and the exported image compared with
// the image before the statement and with what the implicit transaction
// gives, outside and inside an explicit transaction, and the database used
// again afterwards.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "db/exec/atomic.h"
#include "db/exec/write_fixture.h"
#include "db/unique_keys.h"
#include "storage/store_faults.h"

namespace qo::db::write_testing {
namespace {

using storage::StoreStep;

// Counts the storing steps met on this thread and fails the k-th (from 1)
// once; k = 0 fails none.
class StepFault {
 public:
  explicit StepFault(int k) : state_(std::make_shared<State>()) {
    state_->fail_at = k;
    storage::set_store_fault_hook([s = state_](StoreStep step) -> std::optional<QoError> {
      ++s->seen;
      ++s->kinds[step];
      if (s->seen != s->fail_at) return std::nullopt;
      return QoError::io("injected failure of step " + std::to_string(s->seen), 5);
    });
  }
  ~StepFault() { storage::set_store_fault_hook({}); }
  StepFault(const StepFault&) = delete;
  StepFault& operator=(const StepFault&) = delete;

  int seen() const { return state_->seen; }
  const std::map<StoreStep, int>& kinds() const { return state_->kinds; }

 private:
  struct State {
    int fail_at = 0;
    int seen = 0;
    std::map<StoreStep, int> kinds;
  };
  std::shared_ptr<State> state_;
};

const std::vector<std::string> kSetup = {
    "CREATE TABLE t (id INT PRIMARY KEY, body TEXT UNIQUE, n INT)",
    "CREATE TABLE other (a INT)",
    "CREATE INDEX ON t (n)",
    "INSERT INTO t VALUES (1, 'one', 1), (2, 'a body long enough for the blob store, two', 2)",
    "INSERT INTO other VALUES (7)",
};

// About three pages of rows, a third of them with long bodies (new blobs, and
// one already stored), into a table whose tail already holds rows.
std::string big_insert(int first) {
  std::string sql = "INSERT INTO t VALUES ";
  for (int i = 0; i < 200; ++i) {
    const int id = first + i;
    std::string body = "b" + std::to_string(id);
    if (i % 3 == 0) body = "a body long enough for the blob store, number " + std::to_string(id);
    if (i == 100) body = "a body long enough for the blob store, two, again";
    sql += (i == 0 ? "(" : ", (") + std::to_string(id) + ", '" + body + "', " + std::to_string(i % 5) + ")";
  }
  return sql;
}

struct Outcome {
  std::string result;
  std::uint64_t clock = 0;
  bool in_transaction = false;
  int steps = 0;
  std::map<StoreStep, int> kinds;
};

// Runs `sql` on `w` with step k failing; the mark switched off when asked.
Outcome run_failing(WriteDb& w, const std::string& sql, int k, bool mark_off) {
  Outcome o;
  {
    StepFault fault(k);
    std::optional<AppendMarkOff> off;
    if (mark_off) off.emplace();
    o.result = w.q(sql);
    o.steps = fault.seen();
    o.kinds = fault.kinds();
  }
  o.clock = w.db().clock;
  o.in_transaction = w.db().in_transaction();
  return o;
}

void fail_each_step(bool inside_transaction) {
  SCOPED_TRACE(inside_transaction ? "inside BEGIN" : "outside a transaction");
  const std::string sql = big_insert(100);
  int failures = 0;
  std::map<StoreStep, int> kinds;
  for (int k = 1;; ++k) {
    SCOPED_TRACE("failing step " + std::to_string(k));
    WriteDb ours(Form::Memory, kSetup);
    WriteDb snapshot(Form::Memory, kSetup);
    // What a failure must leave: the database before the statement, or
    // before the transaction's BEGIN.
    const Bytes before = ours.db().bake_to_bytes().value();
    ASSERT_EQ(snapshot.db().bake_to_bytes().value(), before);
    if (inside_transaction) {
      for (WriteDb* w : {&ours, &snapshot}) {
        ASSERT_EQ(w->q("BEGIN"), "done");
        ASSERT_EQ(w->q("INSERT INTO t VALUES (50, 'inside', 0)"), "mutated 1");
      }
    }
    const Outcome a = run_failing(ours, sql, k, false);
    const Outcome b = run_failing(snapshot, sql, k, true);
    ASSERT_EQ(a.result, b.result);
    ASSERT_EQ(a.steps, b.steps);
    EXPECT_EQ(a.clock, b.clock);
    EXPECT_EQ(a.in_transaction, b.in_transaction);
    const bool failed = a.result != "mutated 200";
    if (failed) {
      ++failures;
      EXPECT_EQ(a.result, "ERR i/o error: injected failure of step " + std::to_string(k));
      EXPECT_FALSE(a.in_transaction);
    }
    // Both go on alike. After odd steps the table is dropped at once, so
    // that its pages keep whatever the page store last received. After even
    // ones the image is compared with the one before the statement, and the
    // same rows are inserted again, one by one and together, and read back
    // through the index and the UNIQUE check.
    std::vector<std::string> next = {"DROP TABLE t", "SELECT * FROM other"};
    if (k % 2 == 0) {
      const Bytes image = ours.db().bake_to_bytes().value();
      EXPECT_EQ(image, snapshot.db().bake_to_bytes().value());
      if (failed) {
        EXPECT_EQ(image, before);
      }
      next = {"INSERT INTO t VALUES (100, 'again', 3)", big_insert(101), "INSERT INTO t VALUES (1, 'x', 0)",
              "SELECT COUNT(*), SUM(n) FROM t", "SELECT id, body FROM t WHERE n = 3",
              "SELECT id FROM t WHERE body = 'a body long enough for the blob store, two, again'"};
    }
    for (const std::string& statement : next) ASSERT_EQ(ours.q(statement), snapshot.q(statement)) << statement;
    EXPECT_EQ(ours.db().bake_to_bytes().value(), snapshot.db().bake_to_bytes().value());
    if (!failed) {
      EXPECT_EQ(k, a.steps + 1);
      kinds = a.kinds;
      break;
    }
  }
  // Every step of the statement was made to fail once: new pages, full tail
  // pages handed over, new blobs.
  EXPECT_GE(failures, 10);
  EXPECT_GE(kinds[StoreStep::PageAlloc], 2);
  EXPECT_GE(kinds[StoreStep::TailHandOver], 2);
  EXPECT_GE(kinds[StoreStep::BlobPut], 5);
}

TEST(AppendMark, FailingEachStoringStepOutsideATransaction) { fail_each_step(false); }

TEST(AppendMark, FailingEachStoringStepInsideBegin) { fail_each_step(true); }

TEST(AppendMark, FirstRowsOfANewTableAreCut) {
  // The table had no page at all: a failure leaves it without one again.
  const std::vector<std::string> setup = {"CREATE TABLE t (id INT PRIMARY KEY, body TEXT)"};
  for (int k = 1; k <= 3; ++k) {
    WriteDb ours(Form::Memory, setup);
    WriteDb snapshot(Form::Memory, setup);
    const Bytes before = ours.db().bake_to_bytes().value();
    const std::string sql = "INSERT INTO t VALUES (1, 'a body long enough for the blob store'), (2, 'b')";
    const Outcome a = run_failing(ours, sql, k, false);
    const Outcome b = run_failing(snapshot, sql, k, true);
    EXPECT_EQ(a.result, b.result) << k;
    const Bytes image = ours.db().bake_to_bytes().value();
    EXPECT_EQ(image, snapshot.db().bake_to_bytes().value()) << k;
    if (a.result == "mutated 2") {
      EXPECT_EQ(k, 3);  // a blob, then the table's first page
      break;
    }
    EXPECT_EQ(image, before) << k;
    EXPECT_FALSE(ours.db().tables.at("t").first_page.has_value());
    EXPECT_EQ(ours.q(sql), "mutated 2");
    EXPECT_EQ(snapshot.q(sql), "mutated 2");
    EXPECT_EQ(ours.db().bake_to_bytes().value(), snapshot.db().bake_to_bytes().value());
  }
}

}  // namespace
}  // namespace qo::db::write_testing
