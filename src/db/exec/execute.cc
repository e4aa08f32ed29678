// The statement dispatcher and the one end of every statement; prepare and
// query_with.
#include "db/exec/execute.h"

#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "db/exec/ddl.h"
#include "db/exec/insert.h"
#include "db/exec/outcome.h"
#include "db/exec/select.h"
#include "db/exec/update_delete.h"
#include "db/exec/versions.h"
#include "db/explain/explain.h"
#include "db/manifest_build.h"
#include "db/statement_undo.h"
#include "engine/query/parser.h"
#include "engine/query/placeholders.h"

namespace qo::db {

namespace {

using query::Statement;

Result<Outcome> rows_outcome(Result<QueryResult> r) {
  if (!r.ok()) return std::move(r).error();
  return Outcome{std::move(*r), Effect::None};
}

// Runs the statement's own handler. Every form has one: a form without a
// handler does not compile.
Result<Outcome> dispatch(Database& db, Statement& statement) {
  return std::visit(
      query::Overloaded{
          [&](Statement::Explain& e) { return rows_outcome(explain_statement(db, *e.statement)); },
          [&](Statement::Begin&) { return done_outcome(db.begin_transaction(), Effect::None); },
          [&](Statement::Commit&) { return done_outcome(db.commit_transaction(), Effect::None); },
          [&](Statement::Rollback&) { return done_outcome(rollback_and_report(db), Effect::None); },
          [&](Statement::CreateTable& c) { return execute_create_table(db, std::move(c)); },
          [&](Statement::CreateTableIfNotExists& c) { return execute_create_table_if_not_exists(db, std::move(c)); },
          [&](Statement::CreateTableWithSchema& c) { return execute_create_table_with_schema(db, std::move(c)); },
          [&](Statement::Insert& i) { return execute_insert(db, std::move(i)); },
          [&](Statement::InsertMany& i) { return execute_insert_many(db, std::move(i)); },
          [&](Statement::InsertWithColumns& i) { return execute_insert_with_columns(db, std::move(i)); },
          [&](Statement::CreateIndex& c) { return execute_create_index(db, c); },
          [&](Statement::SelectSimple&) { return rows_outcome(execute_any_select(db, statement)); },
          [&](Statement::Select&) { return rows_outcome(execute_any_select(db, statement)); },
          [&](Statement::Update& u) { return execute_update(db, u); },
          [&](Statement::UpdateDefault& u) { return execute_update_default(db, u); },
          [&](Statement::Delete& d) { return execute_delete(db, d); },
          [&](Statement::DropTable& d) { return execute_drop_table(db, d); },
          [&](Statement::DropTableIfExists& d) { return execute_drop_table_if_exists(db, d); },
      },
      statement.node);
}

// Whether the statement may change the database: every form but the reads
// and the transaction statements.
bool may_write(const Statement& statement) {
  return std::visit(query::Overloaded{
                        [](const Statement::Explain&) { return false; },
                        [](const Statement::SelectSimple&) { return false; },
                        [](const Statement::Select&) { return false; },
                        [](const Statement::Begin&) { return false; },
                        [](const Statement::Commit&) { return false; },
                        [](const Statement::Rollback&) { return false; },
                        [](const auto&) { return true; },
                    },
                    statement.node);
}

// Brings the workspace's files back to the state before a failed statement
// whose end began to write them (memory is back there already), under the
// statement's own hold; false when that cannot be done or told.
//  - When its manifest reached the file, or it wrote a deletion mark (which
//    no manifest voids on a page other than a tail), everything is written
//    again as memory now holds it, every page run tried.
//  - Otherwise the file still holds the manifest before the statement, and
//    the pages written whole since hold only records and links beyond it,
//    which no reader takes (a tail page is read without records after the
//    manifest's clock or links beyond its page count). Only what may be
//    torn is written again: the page run whose write failed (a short write)
//    and those after it, and the manifest when a failed write left its
//    content unknown. Writing the pages written whole again could only tear
//    them on a disk that cuts every write short. The files are behind
//    memory until the next flush.
[[gnu::cold]] bool bring_files_back(Database& db, const StatementUndo& undo, std::optional<std::uint64_t> torn_from) {
  if (db.manifest_file.writes() != undo.manifest_writes() || undo.took_back_mark()) {
    return db.flush(/*every_run=*/true).ok();
  }
  db.files_behind = true;
  if (torn_from) {
    for (const auto& [name, t] : db.tables) {
      if (!t.chain().hand_over_tail(db.page_cache).ok()) return false;
    }
    storage::PageCache::FlushScope scope;
    scope.every_run = true;
    scope.from = *torn_from;
    if (!db.page_cache.flush(scope).ok()) return false;
  }
  if (db.manifest_file.known().state == KnownManifest::State::Unknown) {
    Result<std::string> text = workspace_manifest_text(db);
    if (!text.ok()) return false;
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
    return db.write_manifest_fast(*db.workspace_root, bytes).ok();
  }
  return true;
}

// A statement that may write failed (an error, or something thrown): its
// undo puts memory back as it was before it and, when the statement's end
// had begun to write the workspace's files, bring_files_back does the same
// for them. Where either cannot be done the handle is lost. A statement
// that handed over to the all-or-nothing frame has nothing left here: the
// frame took its change back.
[[gnu::cold, gnu::noinline]] void take_back(Database& db, StatementUndo& undo, bool files_were_current) noexcept {
  if (!undo.armed()) return;
  const bool wrote_files = undo.wrote_files();
  const std::optional<std::uint64_t> torn_from = db.page_cache.failed_from();
  if (!undo.undo(db)) {
    db.lose_after_failed_statement();
    return;
  }
  if (!wrote_files) {
    // The files were not touched (blob files the statement put are named by
    // no manifest): as current as before.
    db.files_behind = !files_were_current;
    return;
  }
  try {
    if (bring_files_back(db, undo, torn_from)) return;
  } catch (...) {  // as a failed write: the files are as the failure left them
  }
  db.lose_after_failed_statement();
}

// Runs a statement that may write: under the workspace hold, with its undo
// recording, ended by end_statement; a failure is taken back (take_back).
Result<QueryResult> run_writing(Database& db, Statement& statement) {
  // An exhausted version counter freezes a writable database: nothing that
  // changes it runs (an image answers ReadOnly as before).
  if (db.clock == kLastVersion && !db.is_read_only()) return versions_exhausted();
  QO_ASSIGN(const WorkspaceHold hold, WorkspaceHold::take(db));
  const bool files_were_current = !db.files_behind;
  StatementUndo undo(db);
  db.files_behind = true;
  try {
    Result<QueryResult> result = end_statement(db, dispatch(db, statement), files_were_current);
    if (result.ok()) {
      undo.finish();
      return result;
    }
    // A frame whose roll-back failed has lost the handle and said so.
    const bool lost_before = db.lost != LostReason::None;
    take_back(db, undo, files_were_current);
    if (!lost_before && db.lost != LostReason::None) return db.lost_error(result.error());
    return result;
  } catch (...) {
    take_back(db, undo, files_were_current);
    throw;
  }
}

}  // namespace

Result<QueryResult> end_statement(Database& db, Result<Outcome> outcome, bool files_were_current) {
  if (!outcome.ok()) return std::move(outcome).error();
  // A change made outside the all-or-nothing frame reaches a workspace
  // outside a transaction here (fast manifest writer, no fsync); a framed
  // change was written by its commit, and inside a transaction auto_flush is
  // off until COMMIT or ROLLBACK.
  if (db.auto_flush) {
    switch (outcome->effect) {
      case Effect::None:
        // Nothing changed: the files are as current as before.
        if (files_were_current) db.files_behind = false;
        break;
      case Effect::Marks:
        if (db.undo != nullptr) db.undo->files_written();
        if (files_were_current) {
          QO_TRY(db.flush_marks(db.undo != nullptr ? db.undo->marked_page() : std::nullopt));
          break;
        }
        [[fallthrough]];
      case Effect::Direct:
        if (db.undo != nullptr) db.undo->files_written();
        QO_TRY(db.flush());
        break;
      case Effect::Framed:
        break;
    }
  }
  return std::move(outcome->result);
}

namespace {

constexpr std::string_view kRunningStatement = "running the statement";

// The error of a call that ran out of memory on a handle that was usable
// when it began: the out-of-memory text, or, when the call lost the handle
// on the way, lost_error of it.
QoError exhausted(const Database& db) {
  QoError e = out_of_memory(kRunningStatement);
  if (db.lost == LostReason::None) return e;
  return db.lost_error(e);
}

}  // namespace

Result<QueryResult> execute_statement(Database& db, query::Statement&& statement) {
  QO_TRY(db.check_usable());
  try {
    if (!may_write(statement)) return end_statement(db, dispatch(db, statement));
    return run_writing(db, statement);
  } catch (const std::bad_alloc&) {
    // Whatever the statement changed was taken back (run_writing) or the
    // handle refuses from now on.
  }
  return exhausted(db);
}

Status rollback_and_report(Database& db) {
  QO_TRY(db.check_usable());
  std::optional<QoError> failure;
  if (attempt([&] { return db.rollback_transaction(); }, failure)) return ok_status();
  if (!failure) return exhausted(db);
  // "no transaction is active" loses nothing.
  if (db.lost == LostReason::None) return std::move(*failure);
  return db.lost_error(*failure);
}

Result<PreparedStatement> prepare(const Database& /*db*/, std::string_view sql) {
  PreparedStatement p{std::string(sql), query::parameter_count(sql)};
  const std::vector<Value> nulls(p.param_count);
  QO_ASSIGN(std::string bound, query::bind_params(sql, nulls));
  QO_TRY(query::parse(bound));
  return p;
}

Result<QueryResult> query_with(Database& db, std::string_view sql, std::span<const Value> params) {
  QO_ASSIGN(std::string bound, query::bind_params(sql, params));
  QO_ASSIGN(query::Statement statement, query::parse(bound));
  return execute_statement(db, std::move(statement));
}

Result<QueryResult> query_with(Database& db, std::string_view sql, const query::TokenTemplate* tmpl,
                               query::StatementCache* cache, std::span<const Value> params) {
  std::optional<query::Statement> statement;
  QO_TRY(query::bind_statement(sql, tmpl, cache, params, statement));
  return execute_statement(db, std::move(*statement));
}

}  // namespace qo::db
