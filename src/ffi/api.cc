// The exported C functions. Each guarded function is one frame: inside
// run_guarded it clears the thread's last error (all but qo_close), checks
// its arguments in argument order with their fixed texts, then hands the
// checked arguments to its body (bodies.cc). qo_version lives in
// version.cc; qo_last_error and the two free functions are here and need
// no guard because nothing in them can fail.
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

#include "ffi/bodies.h"
#include "ffi/c_strings.h"
#include "ffi/guard.h"
#include "ffi/handles.h"
#include "ffi/last_error.h"
#include "qorantis.h"

using qo::ffi::clear_last_error;
using qo::ffi::fail;
using qo::ffi::guard_test_point;
using qo::ffi::run_guarded;
using qo::ffi::text_arg;
namespace body = qo::ffi::body;

// ---- opening and closing ----

extern "C" QoDb* qo_open_dev(const char* path) noexcept {
  return run_guarded([&]() -> QoDb* {
    clear_last_error();
    auto p = text_arg(path);
    if (!p) return fail<QoDb*>("qo_open_dev: path is NULL or not valid UTF-8");
    guard_test_point("qo_open_dev");
    return body::open_dev(*p);
  });
}

extern "C" QoDb* qo_open_prod(const char* path) noexcept {
  return run_guarded([&]() -> QoDb* {
    clear_last_error();
    auto p = text_arg(path);
    if (!p) return fail<QoDb*>("qo_open_prod: path is NULL or not valid UTF-8");
    guard_test_point("qo_open_prod");
    return body::open_prod(*p);
  });
}

extern "C" QoDb* qo_open_memory(void) noexcept {
  return run_guarded([&]() -> QoDb* {
    clear_last_error();
    guard_test_point("qo_open_memory");
    return body::open_memory();
  });
}

extern "C" QoDb* qo_import(const uint8_t* bytes, size_t len) noexcept {
  return run_guarded([&]() -> QoDb* {
    clear_last_error();
    if (bytes == nullptr) return fail<QoDb*>("qo_import: bytes is NULL");
    guard_test_point("qo_import");
    return body::import_image({bytes, len});
  });
}

// Does not clear the last error. The handle is owned here from the first
// step, so it is freed even when the roll-back faults.
extern "C" void qo_close(QoDb* db) noexcept {
  if (db == nullptr) return;
  run_guarded([&] {
    std::unique_ptr<QoDb> owner(db);
    guard_test_point("qo_close");
    body::close(*owner);
  });
}

// ---- statements ----

extern "C" char* qo_query(QoDb* db, const char* sql) noexcept {
  return run_guarded([&]() -> char* {
    clear_last_error();
    if (db == nullptr) return fail<char*>("qo_query: db handle is NULL");
    auto s = text_arg(sql);
    if (!s) return fail<char*>("qo_query: sql is NULL or not valid UTF-8");
    guard_test_point("qo_query");
    return body::query(*db, *s);
  });
}

extern "C" char* qo_query_params(QoDb* db, const char* sql, const char* params_json) noexcept {
  return run_guarded([&]() -> char* {
    clear_last_error();
    if (db == nullptr) return fail<char*>("qo_query_params: db handle is NULL");
    auto s = text_arg(sql);
    if (!s) return fail<char*>("qo_query_params: sql is NULL or not valid UTF-8");
    auto p = text_arg(params_json);
    if (!p) return fail<char*>("qo_query_params: params is NULL or not valid UTF-8");
    guard_test_point("qo_query_params");
    return body::query_params(*db, *s, *p);
  });
}

extern "C" QoStmt* qo_prepare(QoDb* db, const char* sql) noexcept {
  return run_guarded([&]() -> QoStmt* {
    clear_last_error();
    if (db == nullptr) return fail<QoStmt*>("qo_prepare: db handle is NULL");
    auto s = text_arg(sql);
    if (!s) return fail<QoStmt*>("qo_prepare: sql is NULL or not valid UTF-8");
    guard_test_point("qo_prepare");
    return body::prepare(*db, *s);  // the database is only checked, never consulted
  });
}

extern "C" size_t qo_stmt_parameter_count(const QoStmt* stmt) noexcept {
  return run_guarded([&]() -> size_t {
    clear_last_error();
    if (stmt == nullptr) return fail<size_t>("qo_stmt_parameter_count: statement handle is NULL");
    guard_test_point("qo_stmt_parameter_count");
    return body::stmt_parameter_count(*stmt);
  });
}

extern "C" char* qo_stmt_execute(QoStmt* stmt, QoDb* db, const char* params_json) noexcept {
  return run_guarded([&]() -> char* {
    clear_last_error();
    if (stmt == nullptr) return fail<char*>("qo_stmt_execute: statement handle is NULL");
    if (db == nullptr) return fail<char*>("qo_stmt_execute: db handle is NULL");
    auto p = text_arg(params_json);
    if (!p) return fail<char*>("qo_stmt_execute: params is NULL or not valid UTF-8");
    guard_test_point("qo_stmt_execute");
    return body::stmt_execute(*stmt, *db, *p);
  });
}

// Unguarded: deleting a QoStmt (a string and a count) cannot fail.
extern "C" void qo_stmt_close(QoStmt* stmt) noexcept { delete stmt; }

// ---- transactions and state ----

extern "C" int qo_begin_transaction(QoDb* db) noexcept {
  return run_guarded([&]() -> int {
    clear_last_error();
    if (db == nullptr) return fail<int>("qo_begin_transaction: db handle is NULL");
    guard_test_point("qo_begin_transaction");
    return body::begin_transaction(*db);
  });
}

extern "C" int qo_commit_transaction(QoDb* db) noexcept {
  return run_guarded([&]() -> int {
    clear_last_error();
    if (db == nullptr) return fail<int>("qo_commit_transaction: db handle is NULL");
    guard_test_point("qo_commit_transaction");
    return body::commit_transaction(*db);
  });
}

extern "C" int qo_rollback_transaction(QoDb* db) noexcept {
  return run_guarded([&]() -> int {
    clear_last_error();
    if (db == nullptr) return fail<int>("qo_rollback_transaction: db handle is NULL");
    guard_test_point("qo_rollback_transaction");
    return body::rollback_transaction(*db);
  });
}

extern "C" int qo_in_transaction(QoDb* db) noexcept {
  return run_guarded([&]() -> int {
    clear_last_error();
    if (db == nullptr) return fail<int>("qo_in_transaction: db handle is NULL");
    guard_test_point("qo_in_transaction");
    return body::in_transaction(*db);
  });
}

extern "C" uint64_t qo_current_tx(QoDb* db) noexcept {
  return run_guarded([&]() -> uint64_t {
    clear_last_error();
    if (db == nullptr) return fail<uint64_t>("qo_current_tx: db handle is NULL");
    guard_test_point("qo_current_tx");
    return body::current_tx(*db);
  });
}

// ---- images and dumps ----

// out_len is checked first. Once it has passed, every failure writes 0 to
// it; a caught fault writes nothing (the guard returns before the write).
extern "C" uint8_t* qo_export(QoDb* db, size_t* out_len) noexcept {
  return run_guarded([&]() -> uint8_t* {
    clear_last_error();
    if (out_len == nullptr) return fail<uint8_t*>("qo_export: out_len is NULL");
    if (db == nullptr) {
      *out_len = 0;
      return fail<uint8_t*>("qo_export: db handle is NULL");
    }
    guard_test_point("qo_export");
    size_t len = 0;
    uint8_t* image = body::export_image(*db, len);
    *out_len = image != nullptr ? len : 0;
    return image;
  });
}

extern "C" char* qo_import_sql(QoDb* db, const char* dump) noexcept {
  return run_guarded([&]() -> char* {
    clear_last_error();
    if (db == nullptr) return fail<char*>("qo_import_sql: db handle is NULL");
    auto d = text_arg(dump);
    if (!d) return fail<char*>("qo_import_sql: dump is NULL or not valid UTF-8");
    guard_test_point("qo_import_sql");
    return body::import_sql(*db, *d);
  });
}

// ---- errors and memory (unguarded: nothing here can fail) ----

extern "C" const char* qo_last_error(void) noexcept { return qo::ffi::last_error(); }

extern "C" void qo_string_free(char* s) noexcept { std::free(s); }

extern "C" void qo_bytes_free(uint8_t* bytes, size_t len) noexcept {
  if (bytes == nullptr || len == 0) return;
  std::free(bytes);
}
