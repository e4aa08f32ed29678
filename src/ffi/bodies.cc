// Bodies of the guarded qo_ functions: each hands its checked arguments to
// the engine and turns the outcome into the C result, storing the reason of
// a failure as the last error.
#include "core/ignore.h"
#include "ffi/bodies.h"

#include <string>
#include <utility>
#include <vector>

#include "db/exec/execute.h"
#include "db/export_import.h"
#include "engine/query/parser.h"
#include "engine/query/placeholders.h"
#include "ffi/c_strings.h"
#include "ffi/guard.h"
#include "ffi/json_params.h"
#include "ffi/result_json.h"
#include "migrate/import_sql.h"

namespace qo::ffi::body {

namespace {

QoDb* adopt(Result<db::Database>&& opened) {
  if (!opened.ok()) return fail<QoDb*>(opened.error());
  return new QoDb{std::move(opened).value()};
}

char* render(const Result<db::QueryResult>& result) {
  if (!result.ok()) return fail<char*>(result.error());
  std::string out;
  json::write_result(out, result.value());
  return string_to_c(out);
}

int status_to_int(const Status& s) {
  if (!s.ok()) return fail<int>(s.error());
  return 1;
}

}  // namespace

QoDb* open_dev(std::string_view path) { return adopt(db::Database::open_dev(std::string(path))); }
QoDb* open_prod(std::string_view path) { return adopt(db::Database::open_prod(std::string(path))); }
QoDb* open_memory() { return new QoDb{db::Database::open_memory()}; }
QoDb* import_image(std::span<const std::uint8_t> bytes) { return adopt(db::Database::import_bytes(bytes)); }

void close(QoDb& db) {
  ignore_error(db.database.roll_back_for_close(), "qo_close never reports its roll-back");
}

char* query(QoDb& db, std::string_view sql) {
  auto statement = query::parse(sql);
  if (!statement.ok()) return fail<char*>(statement.error());
  return render(db::execute_statement(db.database, std::move(statement).value()));
}

char* query_params(QoDb& db, std::string_view sql, std::string_view params) {
  auto values = json_params_to_values("qo_query_params", params);
  if (!values.ok()) return fail<char*>(values.error());
  return render(db::query_with(db.database, sql, values.value()));
}

QoStmt* prepare(QoDb& db, std::string_view sql) {
  auto prepared = db::prepare(db.database, sql);
  if (!prepared.ok()) return fail<QoStmt*>(prepared.error());
  db::PreparedStatement p = std::move(prepared).value();
  auto tokens = query::make_token_template(p.sql);
  auto parsed = tokens ? std::make_unique<query::StatementCache>() : nullptr;
  return new QoStmt{std::move(p.sql), p.param_count, std::move(tokens), std::move(parsed)};
}

std::size_t stmt_parameter_count(const QoStmt& stmt) { return stmt.param_count; }

char* stmt_execute(const QoStmt& stmt, QoDb& db, std::string_view params) {
  auto values = json_params_to_values("qo_stmt_execute", params);
  if (!values.ok()) return fail<char*>(values.error());
  if (values.value().size() != stmt.param_count) {
    return fail<char*>(QoError::schema("prepared statement expects " + std::to_string(stmt.param_count) +
                                       " parameters, got " + std::to_string(values.value().size())));
  }
  const query::TokenTemplate* tokens = stmt.tokens ? &*stmt.tokens : nullptr;
  return render(db::query_with(db.database, stmt.sql, tokens, stmt.parsed.get(), values.value()));
}

int begin_transaction(QoDb& db) { return status_to_int(db.database.begin_transaction()); }
int commit_transaction(QoDb& db) { return status_to_int(db.database.commit_transaction()); }
int rollback_transaction(QoDb& db) { return status_to_int(db.database.rollback_transaction()); }
int in_transaction(QoDb& db) {
  if (Status usable = db.database.check_usable(); !usable.ok()) return fail<int>(usable.error());
  return db.database.in_transaction() ? 1 : 0;
}

std::uint64_t current_tx(QoDb& db) {
  if (Status usable = db.database.check_usable(); !usable.ok()) return fail<std::uint64_t>(usable.error());
  return db.database.clock;
}

std::uint8_t* export_image(QoDb& db, std::size_t& len) {
  // The image is written once, straight into the malloc'd buffer handed out
  // (exactly its length, no spare capacity).
  auto image = db::bake_to_buffer(db.database, len, c_buffer);
  if (!image.ok()) return fail<std::uint8_t*>(image.error());
  return image.value();
}

char* import_sql(QoDb& db, std::string_view dump) {
  if (Status usable = db.database.check_usable(); !usable.ok()) return fail<char*>(usable.error());
  const migrate::ImportReport report = migrate::import_sql(db.database, dump);
  return string_to_c(json::import_report_to_json(report));
}

}  // namespace qo::ffi::body
