// Grouping, aggregates and HAVING. Groups are found through a hash index on
// the key columns and visited in ascending structural key order. A group's
// rows stay where they are in the input: a group is a list of input
// positions (one flat array, bucketed by group), so rows are neither copied
// nor moved, and the input is released in its own order at the end.
#include "db/eval/grouping.h"

#include <algorithm>
#include <limits>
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

// The rows of one group: a contiguous run, or positions into the input.
class GroupRows {
 public:
  explicit GroupRows(std::span<const Row> rows) : base_(rows.data()), n_(rows.size()) {}
  GroupRows(const Row* base, const std::uint32_t* idx, std::size_t n) : base_(base), idx_(idx), n_(n) {}
  std::size_t size() const { return n_; }
  const Row& operator[](std::size_t i) const { return idx_ != nullptr ? base_[idx_[i]] : base_[i]; }
  // Rows are separate allocations reached in a scattered order: fetch ahead.
  void prefetch(std::size_t i, std::size_t pos) const {
    if (i < n_) __builtin_prefetch((*this)[i].data() + pos);
  }

 private:
  const Row* base_;
  const std::uint32_t* idx_ = nullptr;
  std::size_t n_;
};

constexpr std::size_t kAhead = 8;

Result<NumericSums> sum_column(const GroupRows& rows, std::size_t pos, std::string_view name) {
  NumericSums s;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows.prefetch(i + kAhead, pos);
    const Value& v = rows[i][pos];
    if (const std::int64_t* n = v.if_int()) {
      if (__builtin_add_overflow(s.int_sum, static_cast<i128>(*n), &s.int_sum)) {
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

// Sums already taken over one group, by column position. SUM and AVG of one
// column walk the same rows and meet the same values, so the second one
// reuses the first one's sums (a failing walk is never cached).
using SumCache = std::vector<std::pair<std::size_t, NumericSums>>;

Result<NumericSums> cached_sums(const GroupRows& rows, std::size_t pos, std::string_view name, SumCache* cache) {
  if (cache != nullptr) {
    for (const auto& [p, sums] : *cache) {
      if (p == pos) return sums;
    }
  }
  QO_ASSIGN(NumericSums s, sum_column(rows, pos, name));
  if (cache != nullptr) cache->emplace_back(pos, s);
  return s;
}

Value min_max(const GroupRows& rows, std::size_t pos, bool want_min) {
  const Value* best = nullptr;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows.prefetch(i + kAhead, pos);
    const Value& v = rows[i][pos];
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

Value avg_of(const NumericSums& s, i128 total) {
  // Round half away from zero on the magnitude, then restore the sign.
  const u128 mag = total < 0 ? static_cast<u128>(0) - static_cast<u128>(total) : static_cast<u128>(total);
  u128 q = mag / s.count;
  const u128 r = mag % s.count;
  if (r >= s.count - r) ++q;
  return Value::decimal(total < 0 ? static_cast<i128>(static_cast<u128>(0) - q) : static_cast<i128>(q));
}

Result<Value> aggregate(const query::Aggregate& agg, std::span<const std::string> columns, const GroupRows& rows,
                        SumCache* cache) {
  if (!agg.column) {
    if (agg.func != AggFunc::Count) throw Fault("aggregate other than COUNT without a column");
    return Value::integer(static_cast<std::int64_t>(rows.size()));
  }
  QO_ASSIGN(std::size_t pos, projection_col_pos(columns, *agg.column));
  switch (agg.func) {
    case AggFunc::Count: {
      std::int64_t n = 0;
      for (std::size_t i = 0; i < rows.size(); ++i) {
        rows.prefetch(i + kAhead, pos);
        n += rows[i][pos].is_null() ? 0 : 1;
      }
      return Value::integer(n);
    }
    case AggFunc::Sum: {
      QO_ASSIGN(NumericSums s, cached_sums(rows, pos, "SUM", cache));
      if (s.count == 0) return Value::null();
      if (s.saw_decimal) {
        QO_ASSIGN(i128 total, combine_mantissa(s));
        return Value::decimal(total);
      }
      if (s.int_sum < INT64_MIN || s.int_sum > INT64_MAX) return QoError::schema("SUM overflowed i64");
      return Value::integer(static_cast<std::int64_t>(s.int_sum));
    }
    case AggFunc::Avg: {
      QO_ASSIGN(NumericSums s, cached_sums(rows, pos, "AVG", cache));
      if (s.count == 0) return Value::null();
      QO_ASSIGN(i128 total, combine_mantissa(s));
      return avg_of(s, total);
    }
    case AggFunc::Min:
      return min_max(rows, pos, true);
    case AggFunc::Max:
      return min_max(rows, pos, false);
  }
  throw Fault("unknown aggregate function");
}

Result<bool> having(const query::HavingPred& pred, std::span<const std::string> labels,
                    std::span<const Value> out_row, std::span<const std::string> columns, const GroupRows& rows,
                    SumCache* cache) {
  using H = query::HavingPred;
  if (const auto* c = pred.get_if<H::Compare>()) {
    if (const auto* col = c->term.get_if<query::HavingTerm::Column>()) {
      QO_ASSIGN(std::size_t pos, projection_col_pos(labels, col->name));
      return eval_compare(out_row[pos], c->op, c->value);
    }
    const auto& agg = std::get<query::HavingTerm::Aggregate>(c->term.node);
    QO_ASSIGN(Value v, aggregate(agg, columns, rows, cache));
    return eval_compare(v, c->op, c->value);
  }
  if (const auto* a = pred.get_if<H::And>()) {
    QO_ASSIGN(bool p, having(*a->left, labels, out_row, columns, rows, cache));
    if (!p) return false;
    return having(*a->right, labels, out_row, columns, rows, cache);
  }
  const auto& o = std::get<H::Or>(pred.node);
  QO_ASSIGN(bool p, having(*o.left, labels, out_row, columns, rows, cache));
  if (p) return true;
  return having(*o.right, labels, out_row, columns, rows, cache);
}

// Positions 0 .. n-1 of the group keys in ascending key order.
std::vector<std::size_t> key_order(const std::vector<Row>& keys, std::size_t n) {
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return Value::compare(keys[a], keys[b]) < 0; });
  return order;
}

// The output column labels: alias, else the column's name, else the
// aggregate's label.
std::vector<std::string> output_labels(std::span<const query::SelectItem> items) {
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
  return labels;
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
  return sum_column(GroupRows(rows), pos, name);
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
  return aggregate(agg, columns, GroupRows(rows), nullptr);
}

Result<bool> eval_having(const query::HavingPred& pred, std::span<const std::string> labels,
                         std::span<const Value> out_row, std::span<const std::string> columns,
                         std::span<const Row> rows) {
  return having(pred, labels, out_row, columns, GroupRows(rows), nullptr);
}

Result<QueryResult> project_grouped(std::span<const std::string> columns, std::vector<Row> rows,
                                    std::span<const query::SelectItem> items,
                                    std::span<const std::string> group_by,
                                    const std::optional<query::HavingPred>& having_pred,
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

  // 3. Groups. Without GROUP BY: one group of all rows. With it: a group id
  // per row, then the positions bucketed by group (counting sort), so each
  // group lists its rows in input order.
  std::vector<Row> keys;
  std::vector<std::uint32_t> members;      // input positions, grouped
  std::vector<std::size_t> group_start;    // group g is members[start[g] .. start[g+1])
  if (group_pos.empty()) {
    keys.emplace_back();
  } else {
    QO_CHECK(rows.size() < std::numeric_limits<std::uint32_t>::max());
    std::vector<std::uint32_t> gid(rows.size());
    GroupIndex index(group_pos);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (i + 16 < rows.size()) __builtin_prefetch(rows[i + 16].data() + group_pos[0]);
      gid[i] = static_cast<std::uint32_t>(index.find_or_add(rows[i]));
    }
    keys = std::move(index.keys());
    group_start.assign(keys.size() + 1, 0);
    for (std::uint32_t g : gid) ++group_start[g + 1];
    std::partial_sum(group_start.begin(), group_start.end(), group_start.begin());
    members.resize(rows.size());
    std::vector<std::size_t> fill(group_start.begin(), group_start.end() - 1);
    for (std::size_t i = 0; i < rows.size(); ++i) members[fill[gid[i]]++] = static_cast<std::uint32_t>(i);
  }
  auto group_rows = [&](std::size_t g) {
    if (group_pos.empty()) return GroupRows(rows);
    return GroupRows(rows.data(), members.data() + group_start[g], group_start[g + 1] - group_start[g]);
  };
  const std::vector<std::size_t> order = key_order(keys, keys.size());

  // 4. Output labels.
  std::vector<std::string> labels = output_labels(items);

  // 5. One output row per group, in key order; HAVING drops groups.
  std::vector<Row> out_rows;
  out_rows.reserve(keys.size());
  SumCache cache;
  for (std::size_t g : order) {
    const GroupRows members_of_g = group_rows(g);
    cache.clear();
    Row out;
    out.reserve(items.size());
    for (std::size_t j = 0; j < items.size(); ++j) {
      if (const auto* agg = items[j].expr.get_if<SelectExpr::Aggregate>()) {
        QO_ASSIGN(Value v, aggregate(*agg, columns, members_of_g, &cache));
        out.push_back(std::move(v));
      } else {
        out.push_back(keys[g][key_slot[j]]);
      }
    }
    if (having_pred) {
      QO_ASSIGN(bool keep, having(*having_pred, labels, out, columns, members_of_g, &cache));
      if (!keep) continue;
    }
    out_rows.push_back(std::move(out));
  }
  rows.clear();  // the input, released in its own order

  // 6. ORDER BY output labels (stable), 7. DISTINCT, 8. OFFSET, 9. LIMIT.
  QO_TRY(sort_rows(out_rows, labels, order_by));
  if (distinct) dedup_rows(out_rows);
  apply_offset_limit(out_rows, limit, offset);
  return QueryResult(QueryResult::Rows{std::move(labels), std::move(out_rows)});
}

}  // namespace qo::db

namespace qo::db {

StreamingGroups::StreamingGroups(StreamingGroups&&) noexcept = default;
StreamingGroups& StreamingGroups::operator=(StreamingGroups&&) noexcept = default;
StreamingGroups::~StreamingGroups() = default;

std::optional<StreamingGroups> StreamingGroups::plan(std::span<const std::string> columns,
                                                     std::span<const query::SelectItem> items,
                                                     std::span<const std::string> group_by, bool has_having) {
  if (has_having) return std::nullopt;
  StreamingGroups g;
  for (const std::string& name : group_by) {
    Result<std::size_t> pos = projection_col_pos(columns, name);
    if (!pos.ok()) return std::nullopt;
    g.group_pos_.push_back(*pos);
  }
  g.key_slot_.assign(items.size(), 0);
  for (std::size_t j = 0; j < items.size(); ++j) {
    const query::SelectExpr& e = items[j].expr;
    if (const auto* c = e.get_if<query::SelectExpr::Column>()) {
      Result<std::size_t> pos = projection_col_pos(columns, c->name);
      if (!pos.ok()) return std::nullopt;
      auto it = std::find(g.group_pos_.begin(), g.group_pos_.end(), *pos);
      if (it == g.group_pos_.end()) return std::nullopt;
      g.key_slot_[j] = static_cast<std::size_t>(it - g.group_pos_.begin());
    } else if (const auto* a = e.get_if<query::SelectExpr::Aggregate>()) {
      std::size_t pos = 0;
      if (a->column) {
        Result<std::size_t> r = projection_col_pos(columns, *a->column);
        if (!r.ok()) return std::nullopt;
        pos = *r;
        g.positions_.push_back(pos);
      } else if (a->func != query::AggFunc::Count) {
        return std::nullopt;
      }
      g.agg_item_.push_back(j);
      g.agg_pos_.push_back(pos);
      g.agg_func_.push_back(a->func);
      g.agg_star_.push_back(!a->column);
    } else {
      return std::nullopt;
    }
  }
  g.positions_.insert(g.positions_.end(), g.group_pos_.begin(), g.group_pos_.end());
  std::sort(g.positions_.begin(), g.positions_.end());
  g.positions_.erase(std::unique(g.positions_.begin(), g.positions_.end()), g.positions_.end());
  if (g.group_pos_.empty()) {
    g.groups_.emplace_back();
    g.groups_.back().acc.resize(g.agg_item_.size());
  } else {
    g.index_ = std::make_unique<GroupIndex>(g.group_pos_);
  }
  return g;
}

void StreamingGroups::add(std::span<const Value> row) {
  std::size_t id = 0;
  if (index_) {
    id = index_->find_or_add(row);
    if (id == groups_.size()) {
      groups_.emplace_back();
      groups_.back().acc.resize(agg_item_.size());
    }
  }
  Group& group = groups_[id];
  ++group.rows;
  for (std::size_t a = 0; a < agg_item_.size(); ++a) {
    if (agg_star_[a]) continue;
    Acc& acc = group.acc[a];
    const Value& v = row[agg_pos_[a]];
    switch (agg_func_[a]) {
      case AggFunc::Count:
        acc.count += v.is_null() ? 0 : 1;
        break;
      case AggFunc::Sum:
      case AggFunc::Avg:
        // The walk of sum_numeric_column, one value at a time; it stops at
        // the first error.
        if (acc.failed) break;
        if (const std::int64_t* n = v.if_int()) {
          if (__builtin_add_overflow(acc.sums.int_sum, static_cast<i128>(*n), &acc.sums.int_sum)) {
            acc.failed = true;
            acc.error = " overflowed";
            break;
          }
          ++acc.sums.count;
        } else if (const i128* d = v.if_decimal()) {
          if (__builtin_add_overflow(acc.sums.decimal_sum, *d, &acc.sums.decimal_sum)) {
            acc.failed = true;
            acc.error = " overflowed";
            break;
          }
          acc.sums.saw_decimal = true;
          ++acc.sums.count;
        } else if (!v.is_null()) {
          acc.failed = true;
          acc.error = " requires numeric values, found " + v.debug();
        }
        break;
      case AggFunc::Min:
      case AggFunc::Max: {
        if (v.is_null()) break;
        if (acc.best.is_null()) {
          acc.best = v;
          break;
        }
        const std::strong_ordering c = numeric_cmp(v, acc.best);
        if (agg_func_[a] == AggFunc::Min ? c < 0 : c > 0) acc.best = v;
        break;
      }
    }
  }
}

Result<QueryResult> StreamingGroups::finish(std::span<const query::SelectItem> items,
                                            std::span<const query::OrderBy> order_by, bool distinct,
                                            std::optional<std::uint64_t> limit, std::uint64_t offset) {
  static const std::vector<Row> kNoKeys = {Row()};
  const std::vector<Row>& keys = index_ ? index_->keys() : kNoKeys;
  const std::vector<std::size_t> order = key_order(keys, groups_.size());

  std::vector<std::string> labels = output_labels(items);

  std::vector<Row> out_rows;
  out_rows.reserve(groups_.size());
  for (std::size_t g : order) {
    Group& group = groups_[g];
    Row out;
    out.reserve(items.size());
    std::size_t a = 0;
    for (std::size_t j = 0; j < items.size(); ++j) {
      if (a < agg_item_.size() && agg_item_[a] == j) {
        Acc& acc = group.acc[a];
        const AggFunc f = agg_func_[a];
        if (agg_star_[a]) {
          out.push_back(Value::integer(group.rows));
        } else if (f == AggFunc::Count) {
          out.push_back(Value::integer(acc.count));
        } else if (f == AggFunc::Min || f == AggFunc::Max) {
          out.push_back(std::move(acc.best));
        } else {
          const char* name = f == AggFunc::Sum ? "SUM" : "AVG";
          if (acc.failed) return QoError::schema(name + acc.error);
          const NumericSums& s = acc.sums;
          if (s.count == 0) {
            out.emplace_back();
          } else if (f == AggFunc::Avg) {
            QO_ASSIGN(i128 total, combine_mantissa(s));
            out.push_back(avg_of(s, total));
          } else if (s.saw_decimal) {
            QO_ASSIGN(i128 total, combine_mantissa(s));
            out.push_back(Value::decimal(total));
          } else {
            if (s.int_sum < INT64_MIN || s.int_sum > INT64_MAX) return QoError::schema("SUM overflowed i64");
            out.push_back(Value::integer(static_cast<std::int64_t>(s.int_sum)));
          }
        }
        ++a;
      } else {
        out.push_back(keys[g][key_slot_[j]]);
      }
    }
    out_rows.push_back(std::move(out));
  }
  QO_TRY(sort_rows(out_rows, labels, order_by));
  if (distinct) dedup_rows(out_rows);
  apply_offset_limit(out_rows, limit, offset);
  return QueryResult(QueryResult::Rows{std::move(labels), std::move(out_rows)});
}

}  // namespace qo::db
