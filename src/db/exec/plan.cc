// The SELECT plan choice. See plan.h for the plans and their order.
#include "db/exec/plan.h"

#include <limits>
#include <utility>

#include "core/fault.h"

namespace qo::db {
namespace {

// Largest OFFSET + LIMIT kept row by row during a scan; beyond it the rows
// are collected and the shaping selects them.
constexpr std::uint64_t kStreamedTopMax = 65536;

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

// A plain column list (or *) cannot fail on a row.
bool plain_columns(const query::Projection& projection) {
  return projection.is<query::Projection::All>() || projection.is<query::Projection::Columns>();
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The parts every plan shares: snapshot, grouped or not, sort form.
SelectPlan frame(const Database& db, const query::SelectFields& f) {
  SelectPlan plan;
  plan.snapshot = f.before.value_or(db.clock);
  plan.grouped = is_grouped(f);
  if (!f.order_by.empty()) {
    plan.sort = !plan.grouped && !f.distinct && f.limit ? SortForm::TopN : SortForm::Full;
  }
  return plan;
}

}  // namespace

std::optional<IndexAccess> index_access(const Table& table, const query::Predicate& where) {
  using P = query::Predicate;
  if (const auto* a = where.get_if<P::And>()) {
    if (std::optional<IndexAccess> left = index_access(table, *a->left)) return left;
    return index_access(table, *a->right);
  }
  const auto* c = where.get_if<P::Compare>();
  if (c == nullptr) return std::nullopt;
  const auto index = table.indexes.find(c->column);
  if (index == table.indexes.end()) return std::nullopt;
  switch (c->op) {
    case query::CompareOp::Eq:
      return IndexAccess{IndexAccess::Kind::Lookup, c, &index->second};
    case query::CompareOp::Lt:
    case query::CompareOp::Le:
    case query::CompareOp::Gt:
    case query::CompareOp::Ge:
      if (c->value.is_int() || c->value.is_decimal()) return std::nullopt;
      return IndexAccess{IndexAccess::Kind::Range, c, &index->second};
    case query::CompareOp::Ne:
    case query::CompareOp::Like:
    case query::CompareOp::NotLike:
      return std::nullopt;
  }
  return std::nullopt;
}

std::vector<std::string> qualified(std::span<const std::string> columns, const query::TableRef& ref) {
  const std::string& q = ref.alias ? *ref.alias : ref.name;
  std::vector<std::string> out;
  out.reserve(columns.size());
  for (const std::string& c : columns) {
    std::string n;
    n.reserve(q.size() + 1 + c.size());
    n.append(q).append(".").append(c);
    out.push_back(std::move(n));
  }
  return out;
}

Result<SelectPlan> plan_select(const Database& db, const query::Statement::SelectSimple& sel) {
  QO_ASSIGN(const Table* table, find_table(db, sel.table));
  SelectPlan plan = frame(db, sel);
  plan.table = table;
  const query::Predicate* where = sel.where_clause ? &*sel.where_clause : nullptr;
  auto access = [&] { return where != nullptr ? index_access(*table, *where) : std::nullopt; };

  // 1. COUNT(*) over envelopes.
  if (where == nullptr && sel.group_by.empty() && !sel.having && sel.order_by.empty() && !sel.limit &&
      sel.offset == 0 && !sel.distinct) {
    if (std::optional<CountStar> cs = count_star_only(sel.projection)) {
      plan.node = SelectPlan::CountEnvelopes{cs->alias ? *cs->alias : std::string("count")};
      return plan;
    }
  }
  // 2. Grouped. The fold applies when every reference resolves and no HAVING
  // needs the rows; otherwise the rows are collected so that every error
  // comes in its order.
  if (plan.grouped) {
    SelectPlan::Grouped grouped{access(), std::nullopt};
    if (Result<std::vector<query::SelectItem>> items = projection_to_items(sel.projection); items.ok()) {
      grouped.fold = GroupFold::plan(table->columns, *items, sel.group_by, sel.having.has_value());
    }
    plan.node = std::move(grouped);
    return plan;
  }
  // 3. Ordered index walk. The OFFSET rows of a plain column list need not
  // be kept: they are read and checked, then dropped at the source.
  if (where == nullptr && !sel.distinct && sel.order_by.size() == 1 &&
      table->indexes.contains(sel.order_by[0].column)) {
    SelectPlan::OrderedIndexWalk walk;
    if (sel.limit) walk.stop = saturating_add(*sel.limit, sel.offset);
    walk.skip = plain_columns(sel.projection) ? sel.offset : 0;
    plan.node = walk;
    return plan;
  }
  // 4. Top-k. A LIMIT without ORDER BY is the same read with no keys: every
  // row ties, so the first OFFSET + LIMIT rows in scan order are kept and no
  // later row is decoded whole; only for plain column lists, which cannot
  // fail on a row that the shaping would drop. When the keys do not resolve
  // the filtered scan runs, so that its errors come first, as they would.
  if (!sel.distinct && sel.limit && (!sel.order_by.empty() || plain_columns(sel.projection))) {
    const std::uint64_t k = saturating_add(*sel.limit, sel.offset);
    if (k <= kStreamedTopMax) {
      if (Result<std::vector<SortKey>> keys = order_keys(sel.order_by, table->columns); keys.ok()) {
        plan.node = SelectPlan::TopK{access(), std::move(*keys), k};
        return plan;
      }
    }
  }
  // 5. Filtered scan.
  plan.node = SelectPlan::FilteredScan{access()};
  return plan;
}

SelectPlan plan_select(const Database& db, const query::Statement::Select& sel) {
  SelectPlan plan = frame(db, sel);
  plan.node = SelectPlan::Join{};
  return plan;
}

Result<SelectPlan> plan_select(const Database& db, const query::Statement& statement) {
  if (const auto* s = statement.get_if<query::Statement::SelectSimple>()) return plan_select(db, *s);
  if (const auto* s = statement.get_if<query::Statement::Select>()) return plan_select(db, *s);
  throw Fault("plan_select: not a SELECT statement");
}

}  // namespace qo::db
