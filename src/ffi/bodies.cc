// Bodies of the guarded qo_ functions. The database engine is not linked
// into this build yet: every body that needs it fails with
// "<function>: not available in this build". Each such body is replaced by
// its engine call when the engine lands; the frames in api.cc stay as they
// are.
#include "ffi/bodies.h"

#include <string>

#include "ffi/guard.h"

namespace qo::ffi::body {

namespace {

// TEMPORARY: the failure of a body whose engine call is still missing.
template <class R>
R unavailable(const char* function) {
  return fail<R>(std::string(function) + ": not available in this build");
}

}  // namespace

QoDb* open_dev(std::string_view) { return unavailable<QoDb*>("qo_open_dev"); }
QoDb* open_prod(std::string_view) { return unavailable<QoDb*>("qo_open_prod"); }
QoDb* open_memory() { return unavailable<QoDb*>("qo_open_memory"); }
QoDb* import_image(std::span<const std::uint8_t>) { return unavailable<QoDb*>("qo_import"); }

void close(QoDb&) {
  // With the engine: when db.database has an open transaction,
  //   ignore_error(db.database.rollback_transaction(), "qo_close never reports its roll-back");
  // The placeholder database never has one.
}

char* query(QoDb&, std::string_view) { return unavailable<char*>("qo_query"); }
char* query_params(QoDb&, std::string_view, std::string_view) {
  return unavailable<char*>("qo_query_params");
}

QoStmt* prepare(std::string_view) { return unavailable<QoStmt*>("qo_prepare"); }
std::size_t stmt_parameter_count(const QoStmt& stmt) { return stmt.param_count; }
char* stmt_execute(const QoStmt&, QoDb&, std::string_view) {
  return unavailable<char*>("qo_stmt_execute");
}

int begin_transaction(QoDb&) { return unavailable<int>("qo_begin_transaction"); }
int commit_transaction(QoDb&) { return unavailable<int>("qo_commit_transaction"); }
int rollback_transaction(QoDb&) { return unavailable<int>("qo_rollback_transaction"); }
int in_transaction(QoDb&) { return unavailable<int>("qo_in_transaction"); }
std::uint64_t current_tx(QoDb&) { return unavailable<std::uint64_t>("qo_current_tx"); }

std::uint8_t* export_image(QoDb&, std::size_t&) { return unavailable<std::uint8_t*>("qo_export"); }
char* import_sql(QoDb&, std::string_view) { return unavailable<char*>("qo_import_sql"); }

}  // namespace qo::ffi::body
