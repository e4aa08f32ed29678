// Grouping, aggregates and HAVING. Rows are moved into their groups (only
// the keys are copied); groups are found through a hash index on the key
// columns and then visited in ascending structural key order.
#include "db/eval/grouping.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include "db/eval/ordering.h"
#include "db/eval/predicate_eval.h"
#include "db/eval/projection.h"
#include "db/eval/row_hash.h"
#include "engine/query/parser.h"

namespace qo::db {

namespace {

using query::AggFunc;
using query::SelectExpr;

Value min_max(const Row* first, std::size_t n, std::size_t pos, bool want_min) {
  const Value* best = nullptr;
  for (std::size_t i = 0; i < n; ++i) {
    const Value& v = first[i][pos];
    if (v.is_null()) continue;
    if (best == nullptr) {
      best = &v;
      continue;
    }
    auto c = numeric_cmp(v, *best);
    if (want_min ? c < 0 : c > 0) best = &v;
  }
  return best == nullptr ? Value::null() : *best;
}

}  // namespace

Result<std::vector<query::SelectItem>> projection_to_items(const query::Projection& projection) {
  if (projection.is<query::Projection::All>()) {
    return QoError::query("SELECT * cannot be combined with GROUP BY or aggregates");
  }
  if (const auto* pc = projection.get_if<query::Projection::Columns>()) {
    std::vector<query::SelectItem> items;
    items.reserve(pc->columns.size());
    for (const std::string& name : pc->columns) {
      items.push_back(query::SelectItem{SelectExpr::Column{name}, std::nullopt});
    }
    return items;
  }
  return std::get<query::Projection::Items>(projection.node).items;
}

std::optional<CountStar> count_star_only(const query::Projection& projection) {
  const auto* pi = projection.get_if<query::Projection::Items>();
  if (pi == nullptr || pi->items.size() != 1) return std::nullopt;
  const query::SelectItem& item = pi->items.front();
  const auto* agg = item.expr.get_if<SelectExpr::Aggregate>();
  if (agg == nullptr || agg->func != AggFunc::Count || agg->column) return std::nullopt;
  return CountStar{item.alias};
}

Result<NumericSums> sum_numeric_column(std::span<const Row> rows, std::size_t pos, std::string_view name) {
  NumericSums s;
  for (const Row& row : rows) {
    const Value& v = row[pos];
    if (const std::int64_t* i = v.if_int()) {
      if (__builtin_add_overflow(s.int_sum, static_cast<i128>(*i), &s.int_sum)) {
        return QoError::schema(std::string(name) + " overflowed");
      }
      ++s.count;
    } else if (const i128* d = v.if_decimal()) {
      if (__builtin_add_overflow(s.decimal_sum, *d, &s.decimal_sum)) {
        return QoError::schema(std::string(name) + " overflowed");
      }
      s.saw_decimal = true;
      ++s.count;
    } else if (!v.is_null()) {
      return QoError::schema(std::string(name) + " requires numeric values, found " + v.debug());
    }
  }
  return s;
}

Result<i128> combine_mantissa(const NumericSums& sums) {
  i128 scaled = 0;
  i128 total = 0;
  if (__builtin_mul_overflow(sums.int_sum, static_cast<i128>(1000000), &scaled) ||
      __builtin_add_overflow(scaled, sums.decimal_sum, &total)) {
    return QoError::schema("numeric aggregate overflowed");
  }
  return total;
}

Result<Value> compute_one_aggregate(const query::Aggregate& agg, std::span<const std::string> columns,
                                    std::span<const Row> rows) {
  if (!agg.column) {
    if (agg.func != AggFunc::Count) throw Fault("aggregate other than COUNT without a column");
    return Value::integer(static_cast<std::int64_t>(rows.size()));
  }
  QO_ASSIGN(std::size_t pos, projection_col_pos(columns, *agg.column));
  switch (agg.func) {
    case AggFunc::Count: {
      std::int64_t n = 0;
      for (const Row& row : rows) n += row[pos].is_null() ? 0 : 1;
      return Value::integer(n);
    }
    case AggFunc::Sum: {
      QO_ASSIGN(NumericSums s, sum_numeric_column(rows, pos, "SUM"));
      if (s.count == 0) return Value::null();
      if (s.saw_decimal) {
        QO_ASSIGN(i128 total, combine_mantissa(s));
        return Value::decimal(total);
      }
      if (s.int_sum < INT64_MIN || s.int_sum > INT64_MAX) return QoError::schema("SUM overflowed i64");
      return Value::integer(static_cast<std::int64_t>(s.int_sum));
    }
    case AggFunc::Avg: {
      QO_ASSIGN(NumericSums s, sum_numeric_column(rows, pos, "AVG"));
      if (s.count == 0) return Value::null();
      QO_ASSIGN(i128 total, combine_mantissa(s));
      // Round half away from zero on the magnitude, then restore the sign.
      const u128 mag = total < 0 ? static_cast<u128>(0) - static_cast<u128>(total) : static_cast<u128>(total);
      u128 q = mag / s.count;
      const u128 r = mag % s.count;
      if (r >= s.count - r) ++q;
      return Value::decimal(total < 0 ? static_cast<i128>(static_cast<u128>(0) - q) : static_cast<i128>(q));
    }
    case AggFunc::Min:
      return min_max(rows.data(), rows.size(), pos, true);
    case AggFunc::Max:
      return min_max(rows.data(), rows.size(), pos, false);
  }
  throw Fault("unknown aggregate function");
}

Result<bool> eval_having(const query::HavingPred& pred, std::span<const std::string> labels,
                         std::span<const Value> out_row, std::span<const std::string> columns,
                         std::span<const Row> rows) {
  using H = query::HavingPred;
  if (const auto* c = pred.get_if<H::Compare>()) {
    if (const auto* col = c->term.get_if<query::HavingTerm::Column>()) {
      QO_ASSIGN(std::size_t pos, projection_col_pos(labels, col->name));
      return eval_compare(out_row[pos], c->op, c->value);
    }
    const auto& agg = std::get<query::HavingTerm::Aggregate>(c->term.node);
    QO_ASSIGN(Value v, compute_one_aggregate(agg, columns, rows));
    return eval_compare(v, c->op, c->value);
  }
  if (const auto* a = pred.get_if<H::And>()) {
    QO_ASSIGN(bool p, eval_having(*a->left, labels, out_row, columns, rows));
    if (!p) return false;
    return eval_having(*a->right, labels, out_row, columns, rows);
  }
  const auto& o = std::get<H::Or>(pred.node);
  QO_ASSIGN(bool p, eval_having(*o.left, labels, out_row, columns, rows));
  if (p) return true;
  return eval_having(*o.right, labels, out_row, columns, rows);
}

Result<QueryResult> project_grouped(std::span<const std::string> columns, std::vector<Row> rows,
                                    std::span<const query::SelectItem> items,
                                    std::span<const std::string> group_by,
                                    const std::optional<query::HavingPred>& having,
                                    std::span<const query::OrderBy> order_by, bool distinct,
                                    std::optional<std::uint64_t> limit, std::uint64_t offset) {
  // 1. GROUP BY positions, before any row is read.
  std::vector<std::size_t> group_pos;
  group_pos.reserve(group_by.size());
  for (const std::string& g : group_by) {
    QO_ASSIGN(std::size_t pos, projection_col_pos(columns, g));
    group_pos.push_back(pos);
  }

  // 2. Item checks; a column item reads the key slot of its GROUP BY column.
  std::vector<std::size_t> key_slot(items.size(), 0);
  for (std::size_t j = 0; j < items.size(); ++j) {
    const SelectExpr& e = items[j].expr;
    if (const auto* c = e.get_if<SelectExpr::Column>()) {
      QO_ASSIGN(std::size_t pos, projection_col_pos(columns, c->name));
      auto it = std::find(group_pos.begin(), group_pos.end(), pos);
      if (it == group_pos.end()) {
        return QoError::schema("column `" + c->name + "` must appear in GROUP BY or inside an aggregate");
      }
      key_slot[j] = static_cast<std::size_t>(it - group_pos.begin());
    } else if (e.is<SelectExpr::Scalar>()) {
      return QoError::query("scalar expressions cannot yet be mixed with GROUP BY or aggregates");
    }
  }

  // 3. Groups, each holding its rows in input order.
  std::vector<Row> keys;
  std::vector<std::vector<Row>> groups;
  if (group_pos.empty()) {
    keys.emplace_back();
    groups.push_back(std::move(rows));
  } else {
    GroupIndex index(group_pos);
    for (Row& row : rows) {
      std::size_t id = index.find_or_add(row);
      if (id == groups.size()) groups.emplace_back();
      groups[id].push_back(std::move(row));
    }
    keys = std::move(index.keys());
  }
  std::vector<std::size_t> order(groups.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return Value::compare(keys[a], keys[b]) < 0; });

  // 4. Output labels.
  std::vector<std::string> labels;
  labels.reserve(items.size());
  for (const query::SelectItem& item : items) {
    if (item.alias) {
      labels.push_back(*item.alias);
    } else if (const auto* c = item.expr.get_if<SelectExpr::Column>()) {
      labels.push_back(c->name);
    } else {
      labels.push_back(query::agg_label(std::get<SelectExpr::Aggregate>(item.expr.node)));
    }
  }

  // 5. One output row per group, in key order; HAVING drops groups.
  std::vector<Row> out_rows;
  out_rows.reserve(groups.size());
  for (std::size_t g : order) {
    Row out;
    out.reserve(items.size());
    for (std::size_t j = 0; j < items.size(); ++j) {
      if (const auto* agg = items[j].expr.get_if<SelectExpr::Aggregate>()) {
        QO_ASSIGN(Value v, compute_one_aggregate(*agg, columns, groups[g]));
        out.push_back(std::move(v));
      } else {
        out.push_back(keys[g][key_slot[j]]);
      }
    }
    if (having) {
      QO_ASSIGN(bool keep, eval_having(*having, labels, out, columns, groups[g]));
      if (!keep) continue;
    }
    out_rows.push_back(std::move(out));
  }

  // 6. ORDER BY output labels (stable), 7. DISTINCT, 8. OFFSET, 9. LIMIT.
  QO_TRY(sort_rows(out_rows, labels, order_by));
  if (distinct) dedup_rows(out_rows);
  apply_offset_limit(out_rows, limit, offset);
  return QueryResult(QueryResult::Rows{std::move(labels), std::move(out_rows)});
}

}  // namespace qo::db
