// Grouping and HAVING over the accumulators of aggregate.h. Groups are found
// through a hash index on the key columns and visited in ascending
// structural key order. A group's collected rows stay where they are in the
// input: a group is a list of input positions (one flat array, bucketed by
// group), so rows are neither copied nor moved, and the input is released in
// its own order at the end.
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

// Sums already taken over one group, by column position. SUM and AVG of one
// column walk the same rows and meet the same values, so the second one
// continues from the first one's sums (a refused walk is never kept).
using SumCache = std::vector<std::pair<std::size_t, NumericSums>>;

// One aggregate over a group's rows: an accumulator fed the rows in order,
// stopping at the first value SUM / AVG refuses.
Result<Value> aggregate(const query::Aggregate& agg, std::span<const std::string> columns, const GroupRows& rows,
                        SumCache* cache) {
  if (!agg.column) {
    Accumulator count(agg.func, true);
    count.step_rows(rows.size());
    return count.finish();
  }
  QO_ASSIGN(const std::size_t pos, projection_col_pos(columns, *agg.column));
  const bool sums = agg.func == AggFunc::Sum || agg.func == AggFunc::Avg;
  if (sums && cache != nullptr) {
    for (const auto& [p, kept] : *cache) {
      if (p == pos) return Accumulator::from_sums(agg.func, kept).finish();
    }
  }
  Accumulator acc(agg.func, false, Accumulator::Hold::Borrow);
  for (std::size_t i = 0; i < rows.size() && !acc.stopped(); ++i) {
    rows.prefetch(i + kAhead, pos);
    acc.step(rows[i][pos]);
  }
  if (sums && cache != nullptr && !acc.stopped()) cache->emplace_back(pos, acc.sums());
  return acc.finish();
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

// Steps 1 and 2 of the grouped path, before any row is read: the GROUP BY
// positions, then the item checks in item order, each column item mapped to
// the slot of its GROUP BY column; the first failure is returned.
struct GroupLayout {
  std::vector<std::size_t> group_pos;
  std::vector<std::size_t> key_slot;  // per item (0 for aggregate items)
};

Result<GroupLayout> resolve_grouping(std::span<const std::string> columns, std::span<const query::SelectItem> items,
                                     std::span<const std::string> group_by) {
  GroupLayout layout;
  layout.group_pos.reserve(group_by.size());
  for (const std::string& g : group_by) {
    QO_ASSIGN(const std::size_t pos, projection_col_pos(columns, g));
    layout.group_pos.push_back(pos);
  }
  layout.key_slot.assign(items.size(), 0);
  for (std::size_t j = 0; j < items.size(); ++j) {
    const SelectExpr& e = items[j].expr;
    if (const auto* c = e.get_if<SelectExpr::Column>()) {
      QO_ASSIGN(const std::size_t pos, projection_col_pos(columns, c->name));
      auto it = std::find(layout.group_pos.begin(), layout.group_pos.end(), pos);
      if (it == layout.group_pos.end()) {
        return QoError::schema("column `" + c->name + "` must appear in GROUP BY or inside an aggregate");
      }
      layout.key_slot[j] = static_cast<std::size_t>(it - layout.group_pos.begin());
    } else if (e.is<SelectExpr::Scalar>()) {
      return QoError::query("scalar expressions cannot yet be mixed with GROUP BY or aggregates");
    }
  }
  return layout;
}

// Steps 6 to 9: ORDER BY output labels (stable), DISTINCT, OFFSET, LIMIT.
Result<QueryResult> shape_group_rows(std::vector<std::string> labels, std::vector<Row> out_rows,
                                     std::span<const query::OrderBy> order_by, bool distinct,
                                     std::optional<std::uint64_t> limit, std::uint64_t offset) {
  QO_TRY(sort_rows(out_rows, labels, order_by));
  if (distinct) dedup_rows(out_rows);
  apply_offset_limit(out_rows, limit, offset);
  return QueryResult(QueryResult::Rows{std::move(labels), std::move(out_rows)});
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

Result<Value> compute_one_aggregate(const query::Aggregate& agg, std::span<const std::string> columns,
                                    std::span<const Row> rows) {
  return aggregate(agg, columns, GroupRows(rows), nullptr);
}

Result<QueryResult> project_grouped(std::span<const std::string> columns, std::vector<Row> rows,
                                    std::span<const query::SelectItem> items,
                                    std::span<const std::string> group_by,
                                    const std::optional<query::HavingPred>& having_pred,
                                    std::span<const query::OrderBy> order_by, bool distinct,
                                    std::optional<std::uint64_t> limit, std::uint64_t offset) {
  // 1. GROUP BY positions and 2. item checks, before any row is read.
  QO_ASSIGN(const GroupLayout layout, resolve_grouping(columns, items, group_by));
  const std::vector<std::size_t>& group_pos = layout.group_pos;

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
        out.push_back(keys[g][layout.key_slot[j]]);
      }
    }
    if (having_pred) {
      QO_ASSIGN(bool keep, having(*having_pred, labels, out, columns, members_of_g, &cache));
      if (!keep) continue;
    }
    out_rows.push_back(std::move(out));
  }
  rows.clear();  // the input, released in its own order

  return shape_group_rows(std::move(labels), std::move(out_rows), order_by, distinct, limit, offset);
}

std::optional<GroupFold> GroupFold::plan(std::span<const std::string> columns,
                                         std::span<const query::SelectItem> items,
                                         std::span<const std::string> group_by, bool has_having) {
  if (has_having) return std::nullopt;
  Result<GroupLayout> layout = resolve_grouping(columns, items, group_by);
  if (!layout.ok()) return std::nullopt;
  GroupFold fold;
  fold.group_pos = std::move(layout->group_pos);
  fold.key_slot = std::move(layout->key_slot);
  for (std::size_t j = 0; j < items.size(); ++j) {
    const auto* a = items[j].expr.get_if<SelectExpr::Aggregate>();
    if (a == nullptr) continue;
    Aggregate agg{j, 0, a->func, !a->column};
    if (a->column) {
      Result<std::size_t> pos = projection_col_pos(columns, *a->column);
      if (!pos.ok()) return std::nullopt;
      agg.pos = *pos;
      fold.positions.push_back(agg.pos);
    } else if (a->func != AggFunc::Count) {
      return std::nullopt;
    }
    fold.aggregates.push_back(agg);
  }
  fold.positions.insert(fold.positions.end(), fold.group_pos.begin(), fold.group_pos.end());
  std::sort(fold.positions.begin(), fold.positions.end());
  fold.positions.erase(std::unique(fold.positions.begin(), fold.positions.end()), fold.positions.end());
  return fold;
}

StreamingGroups::StreamingGroups(GroupFold fold) : fold_(std::move(fold)) {
  fresh_.reserve(fold_.aggregates.size());
  for (const GroupFold::Aggregate& a : fold_.aggregates) fresh_.emplace_back(a.func, a.star);
  if (fold_.group_pos.empty()) {
    acc_ = fresh_;  // the one group
  } else {
    index_ = std::make_unique<GroupIndex>(fold_.group_pos);
  }
}

StreamingGroups::StreamingGroups(StreamingGroups&&) noexcept = default;
StreamingGroups& StreamingGroups::operator=(StreamingGroups&&) noexcept = default;
StreamingGroups::~StreamingGroups() = default;

void StreamingGroups::add(std::span<const Value> row) {
  const std::size_t n = fold_.aggregates.size();
  std::size_t first = 0;
  if (index_) {
    first = index_->find_or_add(row) * n;
    if (first == acc_.size()) acc_.insert(acc_.end(), fresh_.begin(), fresh_.end());
  }
  Accumulator* acc = acc_.data() + first;
  for (std::size_t a = 0; a < n; ++a) {
    const GroupFold::Aggregate& agg = fold_.aggregates[a];
    if (agg.star) {
      acc[a].step_rows(1);
    } else {
      acc[a].step(row[agg.pos]);
    }
  }
}

Result<QueryResult> StreamingGroups::finish(std::span<const query::SelectItem> items,
                                            std::span<const query::OrderBy> order_by, bool distinct,
                                            std::optional<std::uint64_t> limit, std::uint64_t offset) {
  static const std::vector<Row> kNoKeys = {Row()};
  const std::vector<Row>& keys = index_ ? index_->keys() : kNoKeys;
  const std::vector<std::size_t> order = key_order(keys, keys.size());
  const std::size_t n = fold_.aggregates.size();

  std::vector<Row> out_rows;
  out_rows.reserve(keys.size());
  for (std::size_t g : order) {
    Accumulator* acc = acc_.data() + g * n;
    Row out;
    out.reserve(items.size());
    std::size_t a = 0;
    for (std::size_t j = 0; j < items.size(); ++j) {
      if (a < n && fold_.aggregates[a].item == j) {
        QO_ASSIGN(Value v, acc[a].finish());
        out.push_back(std::move(v));
        ++a;
      } else {
        out.push_back(keys[g][fold_.key_slot[j]]);
      }
    }
    out_rows.push_back(std::move(out));
  }
  return shape_group_rows(output_labels(items), std::move(out_rows), order_by, distinct, limit, offset);
}

}  // namespace qo::db
