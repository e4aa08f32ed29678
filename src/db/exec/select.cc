// SELECT execution: runs the plan of plan.h, and the equality joins of the
// general form.
#include "db/exec/select.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "core/fault.h"
#include "db/eval/grouping.h"
#include "db/eval/ordering.h"
#include "db/eval/predicate_eval.h"
#include "db/eval/projection.h"
#include "db/eval/row_hash.h"
#include "db/exec/plan.h"
#include "db/exec/row_sources.h"
#include "storage/flat_hash.h"

namespace qo::db {
namespace {

// The shaping of collected rows: project_grouped or project_select, as the
// plan says.
Result<QueryResult> shape(std::vector<std::string>& names, std::vector<Row> rows, const query::SelectFields& f,
                          const SelectPlan& plan) {
  // A grouped plan turns the projection into select items so that project_grouped can apply GROUP
  // BY and HAVING; an ungrouped one is projected directly with the same ORDER BY, DISTINCT, LIMIT
  // and OFFSET.
  if (plan.grouped) {
    QO_ASSIGN(std::vector<query::SelectItem> items, projection_to_items(f.projection));
    return project_grouped(names, std::move(rows), items, f.group_by, f.having, f.order_by, f.distinct, f.limit,
                           f.offset);
  }
  return project_select(names, std::move(rows), f.projection, f.order_by, f.distinct, f.limit, f.offset);
}

// Join keys: numeric_key, so that integer and decimal keys of equal value
// meet; NULL is never a key.
const Value* join_key(const Value& v, Value& scratch) {
  // A NULL key gives nullptr, so it never matches; in a LEFT join such a row comes out unmatched
  // and padded.
  if (v.is_null()) return nullptr;
  // The returned pointer may refer to scratch, so it must be used before scratch is passed to
  // join_key again.
  return &numeric_key(v, scratch);
}

// Hashes the already normalised key, so keys that numeric_key made equal land in the same bucket.
struct KeyHash {
  std::size_t operator()(const Value& v) const { return static_cast<std::size_t>(hash_value(v)); }
};

// The join map: normalised key -> the right rows holding it, in reading
// order (a chain through `next`). Keys compare by structural equality, which
// after normalisation is the equality of the value order.
class JoinMap {
 public:
  // next_ starts all kEnd, and each right row with a non-NULL key is appended to its key's chain.
  // Example: keys [5, 7, 5, 5] give 5 -> {first 0, last 3} with next_[0] = 2 and next_[2] = 3, and
  // 7 -> {1, 1}.
  explicit JoinMap(const std::vector<Row>& right, std::size_t pos) : next_(right.size(), kEnd) {
    map_.reserve(right.size());
    Value scratch;
    for (std::size_t r = 0; r < right.size(); ++r) {
      const Value* k = join_key(right[r][pos], scratch);
      if (k == nullptr) continue;
      // The first row of a key opens its chain with first = last = r; an existing key instead
      // links r after its current tail, which keeps reading order.
      auto [it, inserted] = map_.try_emplace(*k, Chain{r, r});
      if (!inserted) {
        next_[it->second.last] = r;
        it->second.last = r;
      }
    }
  }
  // First right row of the key, or kEnd.
  std::size_t first(const Value& key) const {
    // The key must already be normalised by join_key, or equal numbers of different types will not
    // meet.
    auto it = map_.find(key);
    return it == map_.end() ? kEnd : it->second.first;
  }
  // r must come from first or from an earlier next; kEnd ends the chain.
  std::size_t next(std::size_t r) const { return next_[r]; }
  // The largest size_t can never be a row index, so it marks both "no row" and "end of chain".
  static constexpr std::size_t kEnd = std::numeric_limits<std::size_t>::max();

 private:
  struct Chain {
    std::size_t first;
    std::size_t last;
  };
  storage::FlatHashMap<Value, Chain, KeyHash> map_;
  std::vector<std::size_t> next_;
};

}  // namespace

// Tries on_left as the earlier column with on_right as the joined one, then the swapped pair.
// Example: left ["a.id"], right ["b.aid"], ON b.aid = a.id fails the first pair, then resolves to
// (0, 0) by the second. Ambiguity is reported only when neither pair resolves uniquely, and
// on_left is checked first.
Result<std::pair<std::size_t, std::size_t>> resolve_join_keys(std::span<const std::string> left_names,
                                                              std::span<const std::string> right_names,
                                                              std::string_view on_left, std::string_view on_right) {
  const std::vector<std::size_t> l1 = column_matches(left_names, on_left);
  const std::vector<std::size_t> r1 = column_matches(right_names, on_left);
  const std::vector<std::size_t> l2 = column_matches(left_names, on_right);
  const std::vector<std::size_t> r2 = column_matches(right_names, on_right);
  if (l1.size() == 1 && r2.size() == 1) return std::pair{l1[0], r2[0]};
  if (l2.size() == 1 && r1.size() == 1) return std::pair{l2[0], r1[0]};
  if (l1.size() > 1 || r1.size() > 1) return QoError::schema("ambiguous join column `" + std::string(on_left) + "`");
  if (l2.size() > 1 || r2.size() > 1) return QoError::schema("ambiguous join column `" + std::string(on_right) + "`");
  return QoError::schema(
      "JOIN ON must compare one column from the joined relation with one earlier column; could not resolve `" +
      std::string(on_left) + " = " + std::string(on_right) + "`");
}

// Dispatches on plan.node. Some branches move out of the plan (the label, the fold), which is why
// it is taken by non-const reference.
Result<QueryResult> run_select_plan(Database& db, const query::Statement::SelectSimple& sel, SelectPlan& plan) {
  using Plan = SelectPlan;
  // A missing table is an internal fault and is thrown, not returned as an error.
  if (plan.table == nullptr) throw Fault("run_select_plan: a plan without its table");
  const Table& table = *plan.table;
  const query::Predicate* where = sel.where_clause ? &*sel.where_clause : nullptr;
  const std::uint64_t snapshot = plan.snapshot;
  return std::visit(
      query::Overloaded{
          [&](Plan::CountEnvelopes& p) -> Result<QueryResult> {
            // Yields one row with one integer column named by the plan's label.
            QO_ASSIGN(const std::uint64_t n, count_visible(db, table, snapshot));
            QueryResult::Rows rows;
            rows.columns.push_back(std::move(p.label));
            rows.rows.push_back(Row{Value::integer(static_cast<std::int64_t>(n))});
            return QueryResult(std::move(rows));
          },
          [&](Plan::Grouped& p) -> Result<QueryResult> {
            // With a fold, groups are aggregated while rows are visited, reading only the grouped
            // positions. Without one, all filtered rows are collected and shaped.
            if (p.fold) {
              StreamingGroups groups(std::move(*p.fold));
              QO_TRY(visit_filtered(db, table, where, p.access, snapshot, groups.positions(),
                                    [&](std::span<const Value> row) { groups.add(row); }));
              QO_ASSIGN(std::vector<query::SelectItem> items, projection_to_items(sel.projection));
              return groups.finish(items, sel.order_by, sel.distinct, sel.limit, sel.offset);
            }
            QO_ASSIGN(Selection s, select_filtered_bounded(db, table, where, p.access, snapshot));
            return shape(s.columns, std::move(s.rows), sel, plan);
          },
          [&](Plan::OrderedIndexWalk& p) -> Result<QueryResult> {
            // The index walk already returns rows in the order of the first ORDER BY key and has
            // skipped p.skip rows. The projection therefore gets no ordering and only the rest of
            // the offset, e.g. offset 10 with skip 10 leaves 0.
            QO_ASSIGN(Selection s, select_ordered_by_index(db, table, sel.order_by[0], snapshot, p.stop, p.skip));
            return project_select(s.columns, std::move(s.rows), sel.projection, {}, false, sel.limit,
                                  sel.offset - p.skip);
          },
          [&](Plan::TopK& p) -> Result<QueryResult> {
            // Only the top k rows by the plan's keys are selected; project_select then applies
            // ORDER BY, LIMIT and OFFSET to them.
            QO_ASSIGN(Selection s, select_top_by_keys(db, table, where, p.access, snapshot, p.keys, p.k));
            return project_select(s.columns, std::move(s.rows), sel.projection, sel.order_by, false, sel.limit,
                                  sel.offset);
          },
          [&](Plan::FilteredScan& p) -> Result<QueryResult> {
            QO_ASSIGN(Selection s, select_filtered_bounded(db, table, where, p.access, snapshot));
            return shape(s.columns, std::move(s.rows), sel, plan);
          },
          [&](Plan::Join&) -> Result<QueryResult> { throw Fault("run_select_plan: a join plan for a one-table SELECT"); },
      },
      plan.node);
}

Result<QueryResult> execute_select_simple(Database& db, const query::Statement::SelectSimple& sel) {
  QO_ASSIGN(SelectPlan plan, plan_select(db, sel));
  return run_select_plan(db, sel, plan);
}

Result<QueryResult> execute_select(Database& db, const query::Statement::Select& sel) {
  // For the join form, the plan supplies the snapshot every table is read at and the grouped flag
  // for shape.
  const SelectPlan plan = plan_select(db, sel);
  // Tables are read whole and unfiltered; WHERE is applied only after all joins.
  QO_ASSIGN(Selection left, select_filtered_bounded(db, sel.from.name, nullptr, plan.snapshot));
  std::vector<std::string> names = qualified(left.columns, sel.from);
  std::vector<Row> rows = std::move(left.rows);
  for (const query::JoinClause& join : sel.joins) {
    QO_ASSIGN(Selection right, select_filtered_bounded(db, join.table.name, nullptr, plan.snapshot));
    std::vector<std::string> right_names = qualified(right.columns, join.table);
    // names covers every column joined so far, so a join can key on any earlier table.
    QO_ASSIGN(const auto keys, resolve_join_keys(names, right_names, join.on_left, join.on_right));
    const auto [lpos, rpos] = keys;
    const JoinMap map(right.rows, rpos);
    // Unmatched rows of a LEFT join are resized to this width, so every output row has the same
    // column count.
    const std::size_t width = names.size() + right_names.size();
    std::vector<Row> joined;
    joined.reserve(rows.size());
    Value scratch;
    for (Row& lrow : rows) {
      const Value* k = join_key(lrow[lpos], scratch);
      std::size_t r = k == nullptr ? JoinMap::kEnd : map.first(*k);
      if (r == JoinMap::kEnd) {
        // An inner join drops a left row without a match.
        if (join.kind == query::JoinKind::Left) {
          Row out = std::move(lrow);
          out.resize(width);
          joined.push_back(std::move(out));
        }
        continue;
      }
      while (r != JoinMap::kEnd) {
        const std::size_t following = map.next(r);
        const Row& rrow = right.rows[r];
        Row out;
        // The last match moves the left row and earlier matches copy it, so n matches cost n - 1
        // copies.
        if (following == JoinMap::kEnd) {
          out = std::move(lrow);  // the last match may take the left values
          out.reserve(width);
        } else {
          out.reserve(width);
          out.insert(out.end(), lrow.begin(), lrow.end());
        }
        out.insert(out.end(), rrow.begin(), rrow.end());
        joined.push_back(std::move(out));
        r = following;
      }
    }
    // names grows only after the rows are joined, so the next join's positions index the combined
    // layout.
    rows = std::move(joined);
    names.insert(names.end(), std::make_move_iterator(right_names.begin()),
                 std::make_move_iterator(right_names.end()));
  }
  if (sel.where_clause) {
    QO_TRY(check_predicate_columns(names, *sel.where_clause));
    QO_ASSIGN(const BoundPredicate pred, BoundPredicate::bind(*sel.where_clause, names));
    std::size_t kept = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // Only rows whose predicate is true are kept; the compaction moves them down in place and
      // preserves their order.
      if (pred.eval(rows[i]) == Truth(true)) {
        if (kept != i) rows[kept] = std::move(rows[i]);
        ++kept;
      }
    }
    rows.resize(kept);
  }
  // shape chooses grouped or plain projection from the plan.
  return shape(names, std::move(rows), sel, plan);
}

// Any statement that is neither SELECT form is an internal fault and throws.
Result<QueryResult> execute_any_select(Database& db, const query::Statement& statement) {
  if (const auto* s = statement.get_if<query::Statement::SelectSimple>()) return execute_select_simple(db, *s);
  if (const auto* s = statement.get_if<query::Statement::Select>()) return execute_select(db, *s);
  throw Fault("execute_any_select: not a SELECT statement");
}

}  // namespace qo::db
