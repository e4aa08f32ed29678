// EXPLAIN: builds the plan lines of a SELECT from the catalog alone, running
// the same checks as the SELECT in the same order. Each branch below mirrors
// one plan choice of db/exec/select.cc.
#include "db/explain/explain.h"

#include <limits>
#include <string_view>
#include <variant>

#include "db/eval/grouping.h"
#include "db/eval/predicate_eval.h"
#include "db/eval/projection.h"
#include "db/exec/row_sources.h"
#include "db/exec/select.h"

namespace qo::explain {

namespace {

using query::Statement;

std::string_view direction(bool desc) { return desc ? "DESC" : "ASC"; }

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

bool has_aggregate_item(const query::Projection& projection) {
  const auto* items = projection.get_if<query::Projection::Items>();
  if (items == nullptr) return false;
  for (const query::SelectItem& item : items->items) {
    if (item.expr.is<query::SelectExpr::Aggregate>()) return true;
  }
  return false;
}

bool is_grouped(const query::SelectFields& f) {
  return !f.group_by.empty() || has_aggregate_item(f.projection) || f.having.has_value();
}

Status resolve(std::span<const std::string> names, std::string_view column) {
  QO_TRY(db::projection_col_pos(names, column));
  return ok_status();
}

Result<const db::Table*> find_table(const db::Database& database, const std::string& name) {
  auto it = database.tables.find(name);
  if (it == database.tables.end()) return QoError::table_not_found(name);
  return &it->second;
}

std::vector<std::string> qualified(const db::Table& table, const query::TableRef& ref) {
  const std::string& q = ref.alias ? *ref.alias : ref.name;
  std::vector<std::string> out;
  out.reserve(table.columns.size());
  for (const std::string& c : table.columns) out.push_back(q + "." + c);
  return out;
}

std::string scan_as(const query::TableRef& ref) {
  return ref.name + " AS " + (ref.alias ? *ref.alias : ref.name);
}

// The steps after the row source: filter, grouping or ordering, projection,
// DISTINCT, OFFSET and LIMIT.
Result<db::QueryResult> tail(std::vector<PlanLine>& lines, std::span<const std::string> names,
                             const query::SelectFields& f) {
  if (f.where_clause) lines.push_back({"filter", "evaluate WHERE with SQL NULL semantics"});
  QO_TRY(check_projection(names, f.projection));
  if (is_grouped(f)) {
    QO_ASSIGN(std::vector<query::SelectItem> items, db::projection_to_items(f.projection));
    QO_TRY(db::project_grouped(names, {}, items, f.group_by, f.having, f.order_by, f.distinct, f.limit, f.offset));
    std::string groups;
    for (std::size_t i = 0; i < f.group_by.size(); ++i) {
      if (i > 0) groups += ", ";
      groups += f.group_by[i];
    }
    lines.push_back({"aggregate", f.group_by.empty() ? std::string("whole input") : "group by " + groups});
    lines.push_back({"project", "select group output columns"});
    if (f.having) lines.push_back({"having", "filter groups"});
    if (!f.order_by.empty()) lines.push_back({"sort", key_list(f.order_by)});
    if (f.distinct) lines.push_back({"distinct", "deduplicate output rows"});
  } else {
    QO_TRY(db::project_select(names, {}, f.projection, f.order_by, f.distinct, f.limit, f.offset));
    if (!f.order_by.empty()) {
      lines.push_back({!f.distinct && f.limit ? "top-N sort" : "sort", key_list(f.order_by)});
    }
    lines.push_back({"project", "select output columns"});
    if (f.distinct) lines.push_back({"distinct", "deduplicate output rows"});
  }
  append_limit(lines, f.limit, f.offset);
  return plan_result(lines);
}

PlanLine snapshot_line(const db::Database& database, const query::SelectFields& f) {
  return {"snapshot", "transaction " + std::to_string(f.before.value_or(database.clock))};
}

Result<db::QueryResult> explain_simple(const db::Database& database, const Statement::SelectSimple& sel) {
  QO_ASSIGN(const db::Table* table, find_table(database, sel.table));
  const std::vector<std::string>& names = table->columns;
  QO_TRY(check_projection(names, sel.projection));
  if (sel.where_clause) QO_TRY(db::check_predicate_columns(names, *sel.where_clause));
  std::vector<PlanLine> lines;
  lines.push_back(snapshot_line(database, sel));
  if (!sel.where_clause && sel.group_by.empty() && !sel.having && sel.order_by.empty() && !sel.limit &&
      sel.offset == 0 && !sel.distinct && db::count_star_only(sel.projection)) {
    lines.push_back({"count envelopes", sel.table + ": MVCC visibility only; row bodies are not decoded"});
    return plan_result(lines);
  }
  const PlanLine scan{"table scan", sel.table + ": scan row versions and check MVCC visibility"};
  if (is_grouped(sel) || sel.where_clause || sel.distinct) {
    std::optional<std::pair<std::string, std::string>> access;
    if (sel.where_clause) access = index_access(*table, *sel.where_clause);
    if (access) {
      lines.push_back({access->second, sel.table + "." + access->first + "; recheck full predicate and MVCC visibility"});
    } else {
      lines.push_back(scan);
    }
    return tail(lines, names, sel);
  }
  if (sel.order_by.size() == 1 && table->indexes.contains(sel.order_by[0].column)) {
    const query::OrderBy& key = sel.order_by[0];
    QO_TRY(db::project_select(names, {}, sel.projection, {}, false, sel.limit, sel.offset));
    std::string stop = "none";
    if (sel.limit) {
      const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
      stop = std::to_string(*sel.limit > max - sel.offset ? max : *sel.limit + sel.offset);
    }
    lines.push_back({"ordered index scan",
                     sel.table + "." + key.column + " " + std::string(direction(key.desc)) + "; early stop " + stop});
    lines.push_back({"project", "select output columns"});
    append_limit(lines, sel.limit, sel.offset);
    return plan_result(lines);
  }
  lines.push_back(scan);
  return tail(lines, names, sel);
}

Result<db::QueryResult> explain_join(const db::Database& database, const Statement::Select& sel) {
  QO_ASSIGN(const db::Table* from, find_table(database, sel.from.name));
  std::vector<std::string> names = qualified(*from, sel.from);
  std::vector<PlanLine> lines;
  lines.push_back(snapshot_line(database, sel));
  lines.push_back({"table scan", scan_as(sel.from)});
  for (const query::JoinClause& join : sel.joins) {
    QO_ASSIGN(const db::Table* right, find_table(database, join.table.name));
    std::vector<std::string> right_names = qualified(*right, join.table);
    QO_TRY(db::resolve_join_keys(names, right_names, join.on_left, join.on_right));
    lines.push_back({"table scan", scan_as(join.table)});
    lines.push_back({join.kind == query::JoinKind::Left ? "left equality join" : "inner equality join",
                     join.on_left + " = " + join.on_right + "; build ordered map of right input"});
    names.insert(names.end(), right_names.begin(), right_names.end());
  }
  if (sel.where_clause) QO_TRY(db::check_predicate_columns(names, *sel.where_clause));
  return tail(lines, names, sel);
}

}  // namespace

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

std::optional<std::pair<std::string, std::string>> index_access(const db::Table& table, const query::Predicate& where) {
  using P = query::Predicate;
  if (const auto* a = where.get_if<P::And>()) {
    if (auto left = index_access(table, *a->left)) return left;
    return index_access(table, *a->right);
  }
  const auto* c = where.get_if<P::Compare>();
  if (c == nullptr || !table.indexes.contains(c->column)) return std::nullopt;
  switch (c->op) {
    case query::CompareOp::Eq:
      return std::pair{c->column, std::string("index lookup")};
    case query::CompareOp::Lt:
    case query::CompareOp::Le:
    case query::CompareOp::Gt:
    case query::CompareOp::Ge:
      if (c->value.is_int() || c->value.is_decimal()) return std::nullopt;
      return std::pair{c->column, std::string("index range scan")};
    default:
      return std::nullopt;
  }
}

void append_limit(std::vector<PlanLine>& lines, std::optional<std::uint64_t> limit, std::uint64_t offset) {
  if (offset > 0) lines.push_back({"offset", std::to_string(offset)});
  if (limit) lines.push_back({"limit", std::to_string(*limit)});
}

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

}  // namespace qo::explain

namespace qo::db {

Result<QueryResult> explain_statement(const Database& db, const query::Statement& inner) {
  if (const auto* s = inner.get_if<query::Statement::SelectSimple>()) return explain::explain_simple(db, *s);
  if (const auto* s = inner.get_if<query::Statement::Select>()) return explain::explain_join(db, *s);
  return QoError::query("EXPLAIN requires a SELECT statement");
}

}  // namespace qo::db
