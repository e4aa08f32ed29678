// EXPLAIN: prints the plan of db/exec/plan.h as lines, running the same
// checks as the SELECT in the same order. Every choice comes from the plan.
#include "db/explain/explain.h"

#include <string_view>
#include <variant>

#include "core/fault.h"
#include "db/eval/grouping.h"
#include "db/eval/predicate_eval.h"
#include "db/eval/projection.h"
#include "db/exec/plan.h"
#include "db/exec/row_sources.h"
#include "db/exec/select.h"

namespace qo::db::explain {

namespace {

using query::Statement;

// Gives the keyword printed after each ORDER BY key.
std::string_view direction(bool desc) { return desc ? "DESC" : "ASC"; }

// Joins the ORDER BY keys with their directions, e.g. keys (a, desc) and (b, asc) give "a DESC, b
// ASC"; no keys give an empty string.
std::string key_list(const std::vector<query::OrderBy>& order_by) {
  std::string out;
  for (std::size_t i = 0; i < order_by.size(); ++i) {
    if (i > 0) out += ", ";
    out += order_by[i].column;
    out += ' ';
    out += direction(order_by[i].desc);
  }
  return out;
}

// Only the error of projection_col_pos matters here: the position it finds is dropped.
Status resolve(std::span<const std::string> names, std::string_view column) {
  QO_TRY(db::projection_col_pos(names, column));
  return ok_status();
}

// Prints a table with its alias, or with its own name when it has none, e.g. "orders AS o" or
// "orders AS orders".
std::string scan_as(const query::TableRef& ref) {
  return ref.name + " AS " + (ref.alias ? *ref.alias : ref.name);
}

std::string access_operation(db::IndexAccess::Kind kind) {
  return kind == db::IndexAccess::Kind::Lookup ? "index lookup" : "index range scan";
}

// The detail states that rows found through the index are still tested against the whole WHERE and
// for visibility.
PlanLine access_line(const std::string& table, const db::IndexAccess& access) {
  return {access_operation(access.kind), table + "." + access.column() + "; recheck full predicate and MVCC visibility"};
}

// The steps after the row source: filter, grouping or ordering, projection,
// DISTINCT, OFFSET and LIMIT.
Result<db::QueryResult> tail(std::vector<PlanLine>& lines, std::span<const std::string> names,
                             const query::SelectFields& f, const db::SelectPlan& plan) {
  // The filter line appears only when a WHERE is present; its columns were checked by the caller
  // before tail runs.
  if (f.where_clause) lines.push_back({"filter", "evaluate WHERE with SQL NULL semantics"});
  QO_TRY(check_projection(names, f.projection));
  if (plan.grouped) {
    QO_ASSIGN(std::vector<query::SelectItem> items, db::projection_to_items(f.projection));
    // Called with an empty row set and its result dropped, so only its grouping, HAVING and
    // ordering errors have effect here.
    QO_TRY(db::project_grouped(names, {}, items, f.group_by, f.having, f.order_by, f.distinct, f.limit, f.offset));
    std::string groups;
    for (std::size_t i = 0; i < f.group_by.size(); ++i) {
      if (i > 0) groups += ", ";
      groups += f.group_by[i];
    }
    // With no GROUP BY the aggregate covers the whole input, as for a bare COUNT.
    lines.push_back({"aggregate", f.group_by.empty() ? std::string("whole input") : "group by " + groups});
    lines.push_back({"project", "select group output columns"});
    if (f.having) lines.push_back({"having", "filter groups"});
    // In the grouped path the sort comes after projection and HAVING, and any sort form other than
    // None prints as plain "sort".
    if (plan.sort != db::SortForm::None) lines.push_back({"sort", key_list(f.order_by)});
    if (f.distinct) lines.push_back({"distinct", "deduplicate output rows"});
  } else {
    QO_TRY(db::project_select(names, {}, f.projection, f.order_by, f.distinct, f.limit, f.offset));
    if (plan.sort != db::SortForm::None) {
      // Without grouping the sort comes before projection, and a TopN plan prints as "top-N sort".
      lines.push_back({plan.sort == db::SortForm::TopN ? "top-N sort" : "sort", key_list(f.order_by)});
    }
    lines.push_back({"project", "select output columns"});
    if (f.distinct) lines.push_back({"distinct", "deduplicate output rows"});
  }
  // OFFSET and LIMIT are always the last lines, after DISTINCT.
  append_limit(lines, f.limit, f.offset);
  return plan_result(lines);
}

// Shows the plan's snapshot transaction number, the first line of every plan.
PlanLine snapshot_line(const db::SelectPlan& plan) { return {"snapshot", "transaction " + std::to_string(plan.snapshot)}; }

// Planning comes first, so its errors (such as a missing table) are reported before any column
// check.
Result<db::QueryResult> explain_simple(const db::Database& database, const Statement::SelectSimple& sel) {
  QO_ASSIGN(db::SelectPlan plan, db::plan_select(database, sel));
  const std::vector<std::string>& names = plan.table->columns;
  QO_TRY(check_projection(names, sel.projection));
  if (sel.where_clause) QO_TRY(db::check_predicate_columns(names, *sel.where_clause));
  std::vector<PlanLine> lines;
  lines.push_back(snapshot_line(plan));
  // Used by every node without an index access.
  const PlanLine scan{"table scan", sel.table + ": scan row versions and check MVCC visibility"};
  auto source = [&](const std::optional<db::IndexAccess>& access) {
    lines.push_back(access ? access_line(sel.table, *access) : scan);
  };
  using Plan = db::SelectPlan;
  // Each plan node kind prints its own row source; the lines gathered so far (the snapshot) are
  // shared by all branches.
  return std::visit(
      query::Overloaded{
          [&](const Plan::CountEnvelopes&) -> Result<db::QueryResult> {
            // Returns without tail: no filter, projection or limit lines follow.
            lines.push_back({"count envelopes", sel.table + ": MVCC visibility only; row bodies are not decoded"});
            return plan_result(lines);
          },
          [&](const Plan::OrderedIndexWalk& p) -> Result<db::QueryResult> {
            // The walk follows the first ORDER BY key; the empty ordering and false DISTINCT
            // passed to project_select mean no sort is checked or printed for it.
            const query::OrderBy& key = sel.order_by[0];
            QO_TRY(db::project_select(names, {}, sel.projection, {}, false, sel.limit, sel.offset));
            // The early stop is printed as its number, or "none" when the plan gives none.
            lines.push_back({"ordered index scan", sel.table + "." + key.column + " " + std::string(direction(key.desc)) +
                                                       "; early stop " + (p.stop ? std::to_string(*p.stop) : "none")});
            lines.push_back({"project", "select output columns"});
            append_limit(lines, sel.limit, sel.offset);
            return plan_result(lines);
          },
          [&](const Plan::Join&) -> Result<db::QueryResult> { throw Fault("explain: a join plan for a one-table SELECT"); },
          // Grouped, TopK and FilteredScan: the row source, then the tail.
          [&](const auto& p) -> Result<db::QueryResult> {
            // Catches every remaining node kind; each must have an access member, which picks the
            // index line or the scan line.
            source(p.access);
            return tail(lines, names, sel, plan);
          },
      },
      plan.node);
}

// The column list starts with the qualified FROM columns and grows by each joined table's columns.
// Each join's keys are therefore resolved against the tables gathered so far and the joined table.
Result<db::QueryResult> explain_join(const db::Database& database, const Statement::Select& sel) {
  const db::SelectPlan plan = db::plan_select(database, sel);
  QO_ASSIGN(const db::Table* from, db::find_table(database, sel.from.name));
  std::vector<std::string> names = db::qualified(from->columns, sel.from);
  std::vector<PlanLine> lines;
  lines.push_back(snapshot_line(plan));
  // Every input of a join prints as a table scan; no index access is shown for joins.
  lines.push_back({"table scan", scan_as(sel.from)});
  for (const query::JoinClause& join : sel.joins) {
    QO_ASSIGN(const db::Table* right, db::find_table(database, join.table.name));
    std::vector<std::string> right_names = db::qualified(right->columns, join.table);
    QO_TRY(db::resolve_join_keys(names, right_names, join.on_left, join.on_right));
    lines.push_back({"table scan", scan_as(join.table)});
    lines.push_back({join.kind == query::JoinKind::Left ? "left equality join" : "inner equality join",
                     join.on_left + " = " + join.on_right + "; build ordered map of right input"});
    names.insert(names.end(), right_names.begin(), right_names.end());
  }
  // The WHERE is checked only after every join, against the full joined column list.
  if (sel.where_clause) QO_TRY(db::check_predicate_columns(names, *sel.where_clause));
  return tail(lines, names, sel, plan);
}

}  // namespace

// Walks the expression recursively: function arguments and each CASE branch's condition and
// result. Literals always pass, and the first unresolved column stops the walk.
Status check_scalar(std::span<const std::string> names, const query::ScalarExpr& expr) {
  using E = query::ScalarExpr;
  return std::visit(query::Overloaded{
                        [&](const E::Column& c) -> Status { return resolve(names, c.name); },
                        [&](const E::Literal&) -> Status { return ok_status(); },
                        [&](const E::Function& fn) -> Status {
                          for (const E& arg : fn.args) QO_TRY(check_scalar(names, arg));
                          return ok_status();
                        },
                        [&](const E::Case& c) -> Status {
                          for (const query::CaseBranch& b : c.branches) {
                            QO_TRY(db::check_predicate_columns(names, b.condition));
                            QO_TRY(check_scalar(names, b.result));
                          }
                          if (c.else_result) QO_TRY(check_scalar(names, **c.else_result));
                          return ok_status();
                        },
                    },
                    expr.node);
}

// Only column lists and item lists are checked; any other projection form passes. An aggregate
// without a column passes too.
Status check_projection(std::span<const std::string> names, const query::Projection& projection) {
  using P = query::Projection;
  if (const auto* cols = projection.get_if<P::Columns>()) {
    for (const std::string& c : cols->columns) QO_TRY(resolve(names, c));
    return ok_status();
  }
  if (const auto* items = projection.get_if<P::Items>()) {
    for (const query::SelectItem& item : items->items) {
      if (const auto* s = item.expr.get_if<query::SelectExpr::Scalar>()) {
        QO_TRY(check_scalar(names, *s));
      } else if (const auto* c = item.expr.get_if<query::SelectExpr::Column>()) {
        QO_TRY(resolve(names, c->name));
      } else if (const auto* a = item.expr.get_if<query::SelectExpr::Aggregate>()) {
        if (a->column) QO_TRY(resolve(names, *a->column));
      }
    }
  }
  return ok_status();
}

// Repeats the plan's own index choice and prints it as a (column, operation) pair, so this never
// chooses differently from the executor.
std::optional<std::pair<std::string, std::string>> index_access(const db::Table& table, const query::Predicate& where) {
  std::optional<db::IndexAccess> access = db::index_access(table, where);
  if (!access) return std::nullopt;
  return std::pair{access->column(), access_operation(access->kind)};
}

// E.g. LIMIT 5 OFFSET 10 adds "offset 10" then "limit 5"; an offset of 0 adds nothing.
void append_limit(std::vector<PlanLine>& lines, std::optional<std::uint64_t> limit, std::uint64_t offset) {
  if (offset > 0) lines.push_back({"offset", std::to_string(offset)});
  if (limit) lines.push_back({"limit", std::to_string(*limit)});
}

// Each step number is the line's position in the list, so lines must be pushed in execution order.
db::QueryResult plan_result(const std::vector<PlanLine>& lines) {
  db::QueryResult::Rows rows;
  rows.columns = {"step", "operation", "detail"};
  rows.rows.reserve(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    rows.rows.push_back(db::Row{Value::integer(static_cast<std::int64_t>(i)), Value::text(lines[i].operation),
                                Value::text(lines[i].detail)});
  }
  return db::QueryResult(std::move(rows));
}

}  // namespace qo::db::explain

namespace qo::db {

// SelectSimple goes to the one-table explainer and Select to the join explainer; a Select with no
// joins just skips the join loop.
Result<QueryResult> explain_statement(const Database& db, const query::Statement& inner) {
  if (const auto* s = inner.get_if<query::Statement::SelectSimple>()) return explain::explain_simple(db, *s);
  if (const auto* s = inner.get_if<query::Statement::Select>()) return explain::explain_join(db, *s);
  return QoError::query("EXPLAIN requires a SELECT statement");
}

}  // namespace qo::db
