// Bodies of the guarded qo_ functions: each hands its checked arguments to
// the engine and turns the outcome into the C result, storing the reason of
// a failure as the last error.
//
// Memory exhaustion is an error like any other. Each step that allocates
// turns a std::bad_alloc thrown inside it into the ResourceLimit error
// out_of_memory(doing), naming the step:
//   "opening the database"   qo_open_dev, qo_open_prod, qo_open_memory
//   "importing the image"    qo_import
//   "reading the parameters" the parameter JSON of qo_query_params and
//                            qo_stmt_execute
//   "reading the statement"  lexing, binding and parsing (qo_query,
//                            qo_query_params, qo_prepare, qo_stmt_execute)
//   "running the statement"  qo_begin_transaction, qo_commit_transaction and
//                            qo_rollback_transaction, as for the statements
//                            run through qo_query (the executor names its own)
//   "writing the result"     the JSON text handed back (results, the dump
//                            import's report)
//   "writing the image"      qo_export
//   "importing the dump"     qo_import_sql, when even its report cannot be
//                            built
// What escapes every step (nothing should) is caught by the frame's guard.
#include "core/ignore.h"
#include "ffi/bodies.h"

#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/exec/execute.h"
#include "db/export_import.h"
#include "engine/query/parser.h"
#include "engine/query/placeholders.h"
#include "engine/query/statement_cache.h"
#include "ffi/c_strings.h"
#include "ffi/guard.h"
#include "ffi/json_params.h"
#include "ffi/result_json.h"
#include "migrate/import_sql.h"

namespace qo::ffi::body {

namespace {

constexpr std::string_view kOpening = "opening the database";
constexpr std::string_view kReadingStatement = "reading the statement";
constexpr std::string_view kRunningStatement = "running the statement";
constexpr std::string_view kWritingResult = "writing the result";

QoDb* adopt(std::string_view doing, const std::function<Result<db::Database>()>& open) {
  Result<QoDb*> handle = catch_out_of_memory(doing, [&]() -> Result<QoDb*> {
    QO_ASSIGN(db::Database opened, open());
    return new QoDb{std::move(opened)};
  });
  if (!handle.ok()) return fail<QoDb*>(handle.error());
  return handle.value();
}

// Room for the text of a change's result ({"mutated":N} or {"done":true}),
// taken before the statement runs: a change that is kept is then always
// reported as made, never as a failure to write its result.
constexpr std::size_t kChangeResultRoom = 40;

// Runs the statement and gives its result as the caller's JSON text.
char* execute_and_render(QoDb& db, query::Statement&& statement) {
  CText out;
  try {
    out.reserve(kChangeResultRoom);
  } catch (const std::bad_alloc&) {
    return fail<char*>(out_of_memory(kWritingResult));
  }
  const Result<db::QueryResult> result = db::execute_statement(db.database, std::move(statement));
  if (!result.ok()) return fail<char*>(result.error());
  Result<char*> text = catch_out_of_memory(kWritingResult, [&]() -> Result<char*> {
    json::write_result(out, result.value());
    return out.release();
  });
  if (!text.ok()) return fail<char*>(text.error());
  return text.value();
}

// The parameter JSON as values; false, with the reason stored, on failure.
bool read_params(std::string_view function, std::string_view params, std::vector<Value>& out) {
  try {
    auto values = json_params_to_values(function, params);
    if (!values.ok()) return fail<bool>(values.error());
    out = std::move(values).value();
    return true;
  } catch (const std::bad_alloc&) {
  }
  return fail<bool>(out_of_memory("reading the parameters"));
}

// Binds and parses, then runs the statement and renders its result.
char* run(QoDb& db, std::string_view sql, const query::TokenTemplate* tmpl, query::StatementCache* cache,
          std::span<const Value> params) {
  std::optional<query::Statement> statement;
  const Status bound = catch_out_of_memory(
      kReadingStatement, [&] { return query::bind_statement(sql, tmpl, cache, params, statement); });
  if (!bound.ok()) return fail<char*>(bound.error());
  return execute_and_render(db, std::move(*statement));
}

template <class Step>
int transaction_step(QoDb& db, Step step) {
  const Status s = catch_out_of_memory(kRunningStatement, [&] { return std::invoke(step, db.database); });
  if (!s.ok()) return fail<int>(s.error());
  return 1;
}

}  // namespace

QoDb* open_dev(std::string_view path) {
  return adopt(kOpening, [&] { return db::Database::open_dev(std::string(path)); });
}
QoDb* open_prod(std::string_view path) {
  return adopt(kOpening, [&] { return db::Database::open_prod(std::string(path)); });
}
QoDb* open_memory() {
  return adopt(kOpening, [] { return Result<db::Database>(db::Database::open_memory()); });
}
QoDb* import_image(std::span<const std::uint8_t> bytes) {
  return adopt("importing the image", [&] { return db::Database::import_bytes(bytes); });
}

void close(QoDb& db) {
  try {
    ignore_error(db.database.roll_back_for_close(), "qo_close never reports its roll-back");
  } catch (const std::bad_alloc&) {
    // Not reported either: the handle goes whatever its roll-back did.
  }
}

char* query(QoDb& db, std::string_view sql) {
  auto statement = catch_out_of_memory(kReadingStatement, [&] { return query::parse(sql); });
  if (!statement.ok()) return fail<char*>(statement.error());
  return execute_and_render(db, std::move(statement).value());
}

char* query_params(QoDb& db, std::string_view sql, std::string_view params) {
  std::vector<Value> values;
  if (!read_params("qo_query_params", params, values)) return nullptr;
  return run(db, sql, nullptr, nullptr, values);
}

QoStmt* prepare(QoDb& db, std::string_view sql) {
  Result<QoStmt*> stmt = catch_out_of_memory(kReadingStatement, [&]() -> Result<QoStmt*> {
    QO_ASSIGN(db::PreparedStatement p, db::prepare(db.database, sql));
    auto tokens = query::make_token_template(p.sql);
    auto parsed = tokens ? std::make_unique<query::StatementCache>() : nullptr;
    return new QoStmt{std::move(p.sql), p.param_count, std::move(tokens), std::move(parsed)};
  });
  if (!stmt.ok()) return fail<QoStmt*>(stmt.error());
  return stmt.value();
}

std::size_t stmt_parameter_count(const QoStmt& stmt) { return stmt.param_count; }

char* stmt_execute(const QoStmt& stmt, QoDb& db, std::string_view params) {
  std::vector<Value> values;
  if (!read_params("qo_stmt_execute", params, values)) return nullptr;
  if (values.size() != stmt.param_count) {
    return fail<char*>(QoError::schema("prepared statement expects " + std::to_string(stmt.param_count) +
                                       " parameters, got " + std::to_string(values.size())));
  }
  const query::TokenTemplate* tokens = stmt.tokens ? &*stmt.tokens : nullptr;
  return run(db, stmt.sql, tokens, stmt.parsed.get(), values);
}

int begin_transaction(QoDb& db) { return transaction_step(db, &db::Database::begin_transaction); }
int commit_transaction(QoDb& db) { return transaction_step(db, &db::Database::commit_transaction); }
int rollback_transaction(QoDb& db) { return transaction_step(db, &db::rollback_and_report); }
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
  auto image = catch_out_of_memory("writing the image", [&] { return db::bake_to_buffer(db.database, len, c_buffer); });
  if (!image.ok()) return fail<std::uint8_t*>(image.error());
  return image.value();
}

char* import_sql(QoDb& db, std::string_view dump) {
  if (Status usable = db.database.check_usable(); !usable.ok()) return fail<char*>(usable.error());
  Result<migrate::ImportReport> report = catch_out_of_memory(
      "importing the dump", [&]() -> Result<migrate::ImportReport> { return migrate::import_sql(db.database, dump); });
  if (!report.ok()) return fail<char*>(report.error());
  Result<char*> text = catch_out_of_memory(kWritingResult, [&]() -> Result<char*> {
    CText out;
    json::write_import_report(out, report.value());
    return out.release();
  });
  if (!text.ok()) return fail<char*>(text.error());
  return text.value();
}

}  // namespace qo::ffi::body
