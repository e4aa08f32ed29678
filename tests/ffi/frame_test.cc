// The frames of the exported functions: which functions clear the last
// error, the argument checks and their order, the fault guard, and the
// NULL-tolerant release functions. Handles are built directly here, so the
// checks behind a first non-NULL handle can be reached.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "core/fault.h"
#include "ffi/guard.h"
#include "ffi/handles.h"
#include "ffi/last_error.h"
#include "qorantis.h"

namespace {

std::string last() {
  const char* e = qo_last_error();
  return e == nullptr ? "<none>" : e;
}

// A call and whether its result is the failure value.
struct Call {
  // The name the guard passes to its test hook; the throw tests arm the hook on this exact string.
  const char* function;
  // True when the call returned its failure value, NULL or 0 depending on the function's return
  // type.
  std::function<bool()> failed;
};

class Frames : public ::testing::Test {
 protected:
  // The handles are built from their structs instead of through qo_open_memory and qo_prepare, so
  // that the tests hold a usable db and statement without calling the functions under test; the
  // statement is given two parameters, which qo_stmt_parameter_count later reports.
  void SetUp() override {
    db_ = new QoDb{qo::db::Database::open_memory()};
    stmt_ = new QoStmt{"SELECT * FROM t WHERE a = ? AND b = ?", 2, std::nullopt, nullptr};
  }
  void TearDown() override {
    // The hook is global, so it is removed before the handles are closed; a hook armed for
    // qo_close would otherwise throw while TearDown closes db_, and it would carry over into later
    // tests.
    qo::ffi::set_guard_test_hook(nullptr);
    qo_stmt_close(stmt_);
    qo_close(db_);
    // Leaves no message behind for the next test to see.
    qo::ffi::clear_last_error();
  }

  // Every guarded function except qo_close, called with arguments that pass
  // all checks, so that the body runs.
  std::vector<Call> guarded_calls_with_valid_arguments() {
    // Static, so the pointer stays valid after the lambdas are returned; one byte gets qo_import
    // past its NULL check.
    static const std::uint8_t bytes[1] = {0};
    // Copied into locals so that each lambda captures the pointer by value and not this.
    QoDb* db = db_;
    QoStmt* st = stmt_;
    // Some of these calls can succeed when no hook is armed; the list is only run with a throwing
    // hook armed, and under it every call must fail.
    return {
        {"qo_open_dev", [] { return qo_open_dev("/nonexistent/ws") == nullptr; }},
        {"qo_open_prod", [] { return qo_open_prod("/nonexistent/x.qodb") == nullptr; }},
        {"qo_open_memory", [] { return qo_open_memory() == nullptr; }},
        {"qo_import", [] { return qo_import(bytes, 1) == nullptr; }},
        {"qo_query", [db] { return qo_query(db, "SELECT 1") == nullptr; }},
        {"qo_query_params", [db] { return qo_query_params(db, "SELECT ?", "[1]") == nullptr; }},
        {"qo_prepare", [db] { return qo_prepare(db, "SELECT 1") == nullptr; }},
        {"qo_stmt_parameter_count", [st] { return qo_stmt_parameter_count(st) == 0; }},
        {"qo_stmt_execute", [st, db] { return qo_stmt_execute(st, db, "[1, 2]") == nullptr; }},
        {"qo_begin_transaction", [db] { return qo_begin_transaction(db) == 0; }},
        {"qo_commit_transaction", [db] { return qo_commit_transaction(db) == 0; }},
        {"qo_rollback_transaction", [db] { return qo_rollback_transaction(db) == 0; }},
        {"qo_in_transaction", [db] { return qo_in_transaction(db) == 0; }},
        {"qo_current_tx", [db] { return qo_current_tx(db) == 0; }},
        {"qo_export",
         [db] {
           // qo_export needs a non-NULL out_len to pass its checks.
           size_t len = 0;
           return qo_export(db, &len) == nullptr;
         }},
        {"qo_import_sql", [db] { return qo_import_sql(db, "SELECT 1;") == nullptr; }},
    };
  }

  QoDb* db_ = nullptr;
  QoStmt* stmt_ = nullptr;
};

// Each function reports only the first argument that fails, checked in order, so qo_query(NULL,
// NULL) names the handle; qo_export checks out_len before the handle, so qo_export(NULL, NULL)
// names out_len.
TEST_F(Frames, ArgumentChecksInArgumentOrder) {
  QoDb* db = db_;
  QoStmt* st = stmt_;
  const char* bad = "SELECT \xC3";  // truncated UTF-8 sequence
  size_t len = 0;
  struct Case {
    std::function<bool()> failed;
    const char* text;
  };
  const Case cases[] = {
      {[] { return qo_open_dev(nullptr) == nullptr; }, "qo_open_dev: path is NULL or not valid UTF-8"},
      {[&] { return qo_open_dev(bad) == nullptr; }, "qo_open_dev: path is NULL or not valid UTF-8"},
      {[] { return qo_open_prod(nullptr) == nullptr; }, "qo_open_prod: path is NULL or not valid UTF-8"},
      {[&] { return qo_open_prod(bad) == nullptr; }, "qo_open_prod: path is NULL or not valid UTF-8"},
      {[] { return qo_import(nullptr, 10) == nullptr; }, "qo_import: bytes is NULL"},
      {[] { return qo_query(nullptr, nullptr) == nullptr; }, "qo_query: db handle is NULL"},
      {[&] { return qo_query(db, nullptr) == nullptr; }, "qo_query: sql is NULL or not valid UTF-8"},
      {[&] { return qo_query(db, bad) == nullptr; }, "qo_query: sql is NULL or not valid UTF-8"},
      {[] { return qo_query_params(nullptr, nullptr, nullptr) == nullptr; },
       "qo_query_params: db handle is NULL"},
      {[&] { return qo_query_params(db, bad, nullptr) == nullptr; },
       "qo_query_params: sql is NULL or not valid UTF-8"},
      {[&] { return qo_query_params(db, "SELECT 1", nullptr) == nullptr; },
       "qo_query_params: params is NULL or not valid UTF-8"},
      {[&] { return qo_query_params(db, "SELECT 1", "[\"\xFF\"]") == nullptr; },
       "qo_query_params: params is NULL or not valid UTF-8"},
      {[] { return qo_prepare(nullptr, nullptr) == nullptr; }, "qo_prepare: db handle is NULL"},
      {[&] { return qo_prepare(db, bad) == nullptr; }, "qo_prepare: sql is NULL or not valid UTF-8"},
      {[] { return qo_stmt_parameter_count(nullptr) == 0; },
       "qo_stmt_parameter_count: statement handle is NULL"},
      {[] { return qo_stmt_execute(nullptr, nullptr, nullptr) == nullptr; },
       "qo_stmt_execute: statement handle is NULL"},
      {[&] { return qo_stmt_execute(st, nullptr, nullptr) == nullptr; },
       "qo_stmt_execute: db handle is NULL"},
      {[&] { return qo_stmt_execute(st, db, nullptr) == nullptr; },
       "qo_stmt_execute: params is NULL or not valid UTF-8"},
      {[] { return qo_begin_transaction(nullptr) == 0; }, "qo_begin_transaction: db handle is NULL"},
      {[] { return qo_commit_transaction(nullptr) == 0; }, "qo_commit_transaction: db handle is NULL"},
      {[] { return qo_rollback_transaction(nullptr) == 0; },
       "qo_rollback_transaction: db handle is NULL"},
      {[] { return qo_in_transaction(nullptr) == 0; }, "qo_in_transaction: db handle is NULL"},
      {[] { return qo_current_tx(nullptr) == 0; }, "qo_current_tx: db handle is NULL"},
      {[] { return qo_export(nullptr, nullptr) == nullptr; }, "qo_export: out_len is NULL"},
      {[&] { return qo_export(nullptr, &len) == nullptr; }, "qo_export: db handle is NULL"},
      {[] { return qo_import_sql(nullptr, nullptr) == nullptr; }, "qo_import_sql: db handle is NULL"},
      {[&] { return qo_import_sql(db, bad) == nullptr; },
       "qo_import_sql: dump is NULL or not valid UTF-8"},
  };
  for (const auto& c : cases) {
    // A stale message is planted before each call; the exact match below shows that the failing
    // check replaced it.
    qo::ffi::set_last_error(std::string_view("stale"));
    EXPECT_TRUE(c.failed()) << c.text;
    EXPECT_EQ(last(), c.text);
  }
}

// The hook runs inside the guard, so the counter shows whether a call got past its argument checks
// into the body.
TEST_F(Frames, ArgumentFailureDoesNotReachTheBody) {
  int reached = 0;
  qo::ffi::set_guard_test_hook([&](std::string_view) { ++reached; });
  EXPECT_EQ(qo_query(db_, nullptr), nullptr);
  EXPECT_EQ(qo_stmt_execute(stmt_, nullptr, "[]"), nullptr);
  size_t len = 0;
  EXPECT_EQ(qo_export(nullptr, &len), nullptr);
  EXPECT_EQ(reached, 0);
  // A call whose arguments pass reaches the hook exactly once, taking the count from 0 to 1.
  EXPECT_EQ(qo_stmt_parameter_count(stmt_), 2u);
  EXPECT_EQ(reached, 1);
}

// A successful call clears an earlier failure; qo_last_error then returns NULL, not an empty text.
TEST_F(Frames, SuccessfulCallLeavesTheLastErrorEmpty) {
  qo::ffi::set_last_error(std::string_view("earlier failure"));
  EXPECT_EQ(qo_stmt_parameter_count(stmt_), 2u);
  EXPECT_EQ(qo_last_error(), nullptr);
}

// The release functions, qo_version and qo_close leave the last error as it was, so a caller may
// free results before reading the message.
TEST_F(Frames, NonClearingFunctionsKeepTheLastError) {
  qo::ffi::set_last_error(std::string_view("kept"));
  const char* before = qo_last_error();
  qo_close(nullptr);
  qo_stmt_close(nullptr);
  qo_string_free(nullptr);
  qo_bytes_free(nullptr, 10);
  qo_bytes_free(reinterpret_cast<std::uint8_t*>(1), 0);  // length 0: never touched
  EXPECT_STREQ(qo_version(), "1.8.1");
  qo_stmt_close(new QoStmt{"SELECT 1", 0, std::nullopt, nullptr});
  QoDb* other = new QoDb{qo::db::Database::open_memory()};
  qo_close(other);  // closing a real handle does not clear either
  // The same pointer as before: the stored message was not even rebuilt.
  EXPECT_EQ(qo_last_error(), before);
  EXPECT_EQ(last(), "kept");
}

// On a NULL handle qo_export still sets *out_len to 0 before failing, so 77 becomes 0 and the
// caller never reads a leftover length.
TEST_F(Frames, ExportWritesZeroWhenTheDbCheckFails) {
  size_t len = 77;
  EXPECT_EQ(qo_export(nullptr, &len), nullptr);
  EXPECT_EQ(len, 0u);
}

// Each kind of throw the guard must stop, and the last error it leaves: an
// exhausted allocator is an error like any other, everything else a panic.
struct Thrower {
  const char* kind;
  std::function<void()> thrower;
  const char* text;
};
// Built once and shared by the two tests that iterate over every kind of throw.
const std::vector<Thrower>& throwers() {
  static const std::vector<Thrower> t = {
      {"qo::Fault", [] { QO_CHECK(1 + 1 == 3); }, "panic in a Qorantis FFI call"},
      {"std::bad_alloc", [] { throw std::bad_alloc(); },
       "query resource limit exceeded: out of memory while running the call"},
      {"anything else", [] { throw 42; }, "panic in a Qorantis FFI call"},
  };
  return t;
}

TEST_F(Frames, GuardTurnsEveryThrowIntoTheFailureValueAndItsText) {
  for (const auto& [kind, thrower, text] : throwers()) {
    std::string armed;
    // armed is captured by reference and set before each call, so one hook serves the whole list
    // and throws only in the function under test; the init-capture copies the thrower because a
    // structured binding cannot be captured by name before C++20.
    qo::ffi::set_guard_test_hook([&armed, t = thrower](std::string_view fn) {
      if (fn == armed) t();
    });
    for (const auto& call : guarded_calls_with_valid_arguments()) {
      armed = call.function;
      // Three throwers over sixteen calls give 48 checks, and each must end in the failure value
      // with the thrower's text.
      EXPECT_TRUE(call.failed()) << call.function << " / " << kind;
      EXPECT_EQ(last(), text) << call.function << " / " << kind;
    }
  }
}

// Unlike a failed handle check, a fault in the body leaves *out_len as the caller set it, so 77
// stays 77.
TEST_F(Frames, ExportWritesNothingAfterAFault) {
  qo::ffi::set_guard_test_hook([](std::string_view fn) {
    if (fn == "qo_export") throw qo::Fault("injected");
  });
  size_t len = 77;
  EXPECT_EQ(qo_export(db_, &len), nullptr);
  EXPECT_EQ(len, 77u);
  EXPECT_EQ(last(), "panic in a Qorantis FFI call");
}

// The hook throws inside qo_close, yet the handle must still be freed and the guard's text set;
// closes staying at 1 shows that the hook ran once per close.
TEST_F(Frames, CloseFreesTheHandleEvenWhenItFaults) {
  // A leak here is reported by the sanitizer build's leak checker.
  for (const auto& [kind, thrower, text] : throwers()) {
    int closes = 0;
    qo::ffi::set_guard_test_hook([&, t = thrower](std::string_view fn) {
      if (fn == "qo_close") {
        ++closes;
        t();
      }
    });
    // The planted text shows that a fault during qo_close replaces the message, although a normal
    // close leaves it alone.
    qo::ffi::set_last_error(std::string_view("before close"));
    // A fresh handle each round, because qo_close takes it over whatever the outcome.
    qo_close(new QoDb{qo::db::Database::open_memory()});
    EXPECT_EQ(closes, 1) << kind;
    EXPECT_EQ(last(), text) << kind;
  }
}

}  // namespace
