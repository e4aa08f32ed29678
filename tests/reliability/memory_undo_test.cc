// In memory, a statement that fails part way changes nothing: every storing
// step of a statement (a new blob, a new page id, the hand-over of a full
// tail page) is made to fail in turn, with an error, with std::bad_alloc and
// with another exception, outside and inside an explicit transaction. The
// statement must fail with the step's error, with "query resource limit
// exceeded: out of memory while running the statement", or with the panic
// text of the C interface; the database must export the very image it
// exported before the statement (before BEGIN, when a statement of several
// rows rolled the transaction back); and the statement run again must give
// the image of a clean run.
//
// A snapshot ROLLBACK whose image cannot be read back leaves a handle that
// refuses every call until it is closed, never the transaction's changes
// kept as if committed.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/errors.h"
#include "ffi/handles.h"
#include "qorantis.h"
#include "reliability/handle_calls.h"
#include "reliability/lost_texts.h"
#include "reliability/workspace_probe.h"
#include "storage/store_faults.h"

namespace qo::reliability {
namespace {

using storage::StoreStep;

const std::string kOutOfMemory = "query resource limit exceeded: out of memory while running the statement";
const std::string kPanic = "panic in a Qorantis FFI call";

enum class Fail { Error, OutOfMemory, Other };

// Fails the k-th storing step (from 1) the calling thread meets, as `how`
// says; counts the steps met. k = 0 fails none.
class StepFault {
 public:
  StepFault(int k, Fail how) : state_(std::make_shared<State>()) {
    state_->fail_at = k;
    storage::set_store_fault_hook([s = state_, how](StoreStep) -> std::optional<QoError> {
      if (++s->seen != s->fail_at) return std::nullopt;
      switch (how) {
        case Fail::Error: return QoError::io("the step was refused");
        case Fail::OutOfMemory: throw std::bad_alloc();
        case Fail::Other: throw std::runtime_error("the step threw");
      }
      return std::nullopt;
    });
  }
  ~StepFault() { storage::set_store_fault_hook({}); }
  StepFault(const StepFault&) = delete;
  StepFault& operator=(const StepFault&) = delete;
  int seen() const { return state_->seen; }

 private:
  struct State {
    int fail_at = 0;
    int seen = 0;
  };
  std::shared_ptr<State> state_;
};

std::string wide_row(int first) {
  std::string sql = "INSERT INTO wide VALUES (";
  for (int c = 0; c < 100; ++c) sql += (c == 0 ? "'" : ", '") + std::string(16, 'a') + std::to_string(first + c) + "'";
  return sql + ")";
}

std::vector<std::string> fixture() {
  std::vector<std::string> out = kSetup;
  std::string wide = "CREATE TABLE wide (";
  for (int c = 0; c < 100; ++c) wide += (c == 0 ? "c" : ", c") + std::to_string(c);
  out.push_back(wide + " UNIQUE)");
  out.push_back("CREATE INDEX ON wide (c0)");
  out.push_back("CREATE TABLE empty (a INT, b TEXT)");
  return out;
}

struct Case {
  const char* name;
  std::string statement;
  bool several_rows;  // runs in the all-or-nothing frame
};

const std::vector<Case> kCases = {
    {"one row with a long text", "INSERT INTO t VALUES (10, '" + kLong2 + "')", false},
    {"one row into a new page, long texts", wide_row(2000), false},
    {"the first row of a table", "INSERT INTO empty VALUES (1, '" + kLong2 + "')", false},
    {"several rows", "INSERT INTO t VALUES (11, 'eleven'), (12, '" + kLong2 + "'), (13, 'a text long enough to "
                     "live in the blob store, three')", true},
    {"several rows into a new page", wide_row(3000).replace(0, 24, "INSERT INTO wide VALUES ") + ", " +
                                         wide_row(4000).substr(24), true},
    {"UPDATE", "UPDATE t SET v = '" + kLong2 + "' WHERE id <= 2", true},
};

std::vector<std::uint8_t> image_of(QoDb* db) {
  std::size_t len = 0;
  std::uint8_t* bytes = qo_export(db, &len);
  EXPECT_NE(bytes, nullptr) << qo_last_error();
  std::vector<std::uint8_t> out(bytes, bytes + len);
  qo_bytes_free(bytes, len);
  return out;
}

// A database holding the fixture (and, in a transaction, BEGIN and one row).
QoDb* prepared(bool in_transaction) {
  QoDb* db = qo_open_memory();
  for (const auto& s : fixture()) EXPECT_TRUE(run_sql(db, s)) << s;
  EXPECT_TRUE(run_sql(db, wide_row(0)));
  EXPECT_TRUE(run_sql(db, wide_row(1000)));
  if (in_transaction) {
    EXPECT_TRUE(run_sql(db, "BEGIN"));
    EXPECT_TRUE(run_sql(db, "INSERT INTO t VALUES (20, 'in a transaction')"));
  }
  return db;
}

class MemoryUndo : public ::testing::TestWithParam<bool> {};

TEST_P(MemoryUndo, EveryStoringStepOfAStatementFails) {
  const bool in_transaction = GetParam();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The images: before BEGIN, before the statement, after a clean run
    // (also of the statement run alone after the rollback of its
    // transaction).
    QoDb* clean = prepared(false);
    const auto before_begin = image_of(clean);
    ASSERT_EQ(query(clean, c.statement).rfind("{\"mutated\":", 0), 0u) << c.statement;
    const auto alone = image_of(clean);
    qo_close(clean);
    clean = prepared(in_transaction);
    const auto before = image_of(clean);
    int steps = 0;
    {
      StepFault count(0, Fail::Error);
      ASSERT_EQ(query(clean, c.statement).rfind("{\"mutated\":", 0), 0u);
      steps = count.seen();
    }
    const auto after = image_of(clean);
    qo_close(clean);
    ASSERT_GT(steps, 0) << "no storing step to fail";

    for (const Fail how : {Fail::Error, Fail::OutOfMemory, Fail::Other}) {
      for (int k = 1; k <= steps; ++k) {
        SCOPED_TRACE("step " + std::to_string(k) + " of " + std::to_string(steps) + ", failure " +
                     std::to_string(static_cast<int>(how)));
        QoDb* db = prepared(in_transaction);
        std::string outcome;
        {
          StepFault fault(k, how);
          outcome = query(db, c.statement);
        }
        switch (how) {
          case Fail::Error: EXPECT_EQ(outcome, "error: i/o error: the step was refused"); break;
          case Fail::OutOfMemory: EXPECT_EQ(outcome, "error: " + kOutOfMemory); break;
          case Fail::Other: EXPECT_EQ(outcome, "error: " + kPanic); break;
        }
        // A statement of several rows inside a transaction rolls it back;
        // any other failure leaves the transaction as it was.
        const bool rolled_back = in_transaction && c.several_rows;
        EXPECT_EQ(qo_in_transaction(db), in_transaction && !rolled_back ? 1 : 0);
        EXPECT_TRUE(image_of(db) == (rolled_back ? before_begin : before)) << "the failed statement left a change";
        ASSERT_EQ(query(db, c.statement).rfind("{\"mutated\":", 0), 0u) << "the statement run again";
        EXPECT_TRUE(image_of(db) == (rolled_back ? alone : after)) << "run again, it gives another database";
        qo_close(db);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Transactions, MemoryUndo, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& i) {
  return i.param ? "InsideBegin" : "OutsideATransaction";
});

// A snapshot rollback whose image no longer reads back (its import fails):
// the failing call says that the handle is lost, and the handle refuses
// every call with one text until it is closed, whether the rollback was
// asked for or was the frame's own after a failed statement of several
// rows.
TEST(MemoryUndo, AFailedSnapshotRollbackLeavesAHandleThatRefusesEverything) {
  const std::string lost = "transaction error: handle lost its database in a failed rollback; close it";
  struct Rollback {
    const char* name;
    std::string failing;
    std::string error_prefix;
  };
  const Rollback cases[] = {
      {"ROLLBACK", "ROLLBACK", "transaction error: handle lost its database in a failed rollback ("},
      {"the frame of a failed statement", "INSERT INTO t VALUES (30, 'x'), (31, '" + kLong2 + "')",
       "transaction error: statement failed (i/o error: the step was refused); transaction rollback also failed ("},
  };
  for (const Rollback& c : cases) {
    SCOPED_TRACE(c.name);
    QoDb* db = prepared(true);
    // Damage the snapshot BEGIN kept: its last bytes (its manifest) no
    // longer read.
    auto& snapshot = std::get<db::SnapshotBackup>(db->database.transaction->backup);
    snapshot.image[snapshot.image.size() - 100] ^= 0x5A;
    {
      StepFault fault(1, Fail::Error);
      const std::string outcome = query(db, c.failing);
      EXPECT_EQ(outcome.rfind("error: " + c.error_prefix, 0), 0u) << outcome;
      EXPECT_TRUE(tells_loss(outcome.substr(7))) << outcome;
    }
    for (const Call& call : kCalls) EXPECT_EQ(call.run(db), lost) << call.name;
    qo_close(db);
  }
}

}  // namespace
}  // namespace qo::reliability
