// project_select: ordering, projection, DISTINCT, OFFSET, LIMIT.
// Output rows reuse the input rows' storage where the projection allows.
#include "db/eval/projection.h"

#include <limits>
#include <utility>

#include "db/eval/ordering.h"
#include "db/eval/predicate_eval.h"
#include "db/eval/row_hash.h"
#include "db/eval/scalar_eval.h"

namespace qo::db {

namespace {

// Rewrites each row as the values at `positions`, moving a value at its last
// use and copying it at earlier ones, and with `distinct` removes duplicate
// rows in the same pass (projecting a plain column list cannot fail on a
// row, so nothing depends on the two steps being separate). The scratch row
// avoids a fresh allocation per row whenever the output is not wider than
// the input.
void project_positions(std::vector<Row>& rows, std::size_t width, const std::vector<std::size_t>& positions,
                       bool distinct) {
  if (rows.empty()) return;
  const std::size_t n = positions.size();
  // One pass from the right: an item is the last use of its input position
  // when no later item names the same position.
  std::vector<bool> last_use(n, false);
  std::vector<bool> used(width, false);
  for (std::size_t j = n; j-- > 0;) {
    QO_CHECK(positions[j] < width);
    last_use[j] = !used[positions[j]];
    used[positions[j]] = true;
  }
  bool identity = !rows.empty() && rows.front().size() == n;
  for (std::size_t j = 0; identity && j < n; ++j) identity = positions[j] == j;
  if (identity) {
    if (distinct) dedup_rows(rows);
    return;
  }
  std::optional<RowCompactor> compactor;
  if (distinct) compactor.emplace(rows);
  Row scratch(n);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    Row& row = rows[i];
    for (std::size_t j = 0; j < n; ++j) {
      if (last_use[j]) {
        scratch[j] = std::move(row[positions[j]]);
      } else {
        scratch[j] = row[positions[j]];
      }
    }
    row.resize(n);
    for (std::size_t j = 0; j < n; ++j) row[j] = std::move(scratch[j]);
    if (compactor) compactor->offer(i);
  }
  if (compactor) compactor->finish();
}

}  // namespace

void apply_offset_limit(std::vector<Row>& rows, std::optional<std::uint64_t> limit, std::uint64_t offset) {
  if (offset >= rows.size()) {
    rows.clear();
  } else if (offset > 0) {
    rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(offset));
  }
  if (limit && *limit < rows.size()) rows.resize(static_cast<std::size_t>(*limit));
}

Result<QueryResult> project_select(std::span<const std::string> columns, std::vector<Row> rows,
                                   const query::Projection& projection,
                                   std::span<const query::OrderBy> order_by, bool distinct,
                                   std::optional<std::uint64_t> limit, std::uint64_t offset) {
  // 1. Ordering.
  std::uint64_t k = std::numeric_limits<std::uint64_t>::max();
  if (limit && offset <= k - *limit) k = offset + *limit;
  if (!distinct && !order_by.empty() && limit && k < rows.size()) {
    QO_ASSIGN(auto keys, order_keys(order_by, columns));
    rows = take_top_n(std::move(rows), keys, k);
  } else {
    QO_TRY(sort_rows(rows, columns, order_by));
  }

  // 2. Projection.
  QueryResult::Rows out;
  if (projection.is<query::Projection::All>()) {
    out.columns.assign(columns.begin(), columns.end());
  } else if (const auto* pc = projection.get_if<query::Projection::Columns>()) {
    std::vector<std::size_t> positions;
    positions.reserve(pc->columns.size());
    for (const std::string& name : pc->columns) {
      QO_ASSIGN(std::size_t pos, projection_col_pos(columns, name));
      positions.push_back(pos);
    }
    out.columns = pc->columns;
    project_positions(rows, columns.size(), positions, distinct);
    distinct = false;  // done above
  } else {
    const auto& items = std::get<query::Projection::Items>(projection.node).items;
    for (const query::SelectItem& item : items) {
      if (item.expr.is<query::SelectExpr::Aggregate>()) {
        return QoError::query("aggregate projection requires the grouped execution path");
      }
    }
    out.columns.reserve(items.size());
    for (const query::SelectItem& item : items) {
      if (item.alias) {
        out.columns.push_back(*item.alias);
      } else if (const auto* c = item.expr.get_if<query::SelectExpr::Column>()) {
        out.columns.push_back(c->name);
      } else {
        out.columns.push_back(scalar_label(std::get<query::SelectExpr::Scalar>(item.expr.node)));
      }
    }
    // Column items resolve to the same position on every row; the position
    // is looked up on the first row (an empty input resolves nothing).
    constexpr std::size_t kUnresolved = std::numeric_limits<std::size_t>::max();
    std::vector<std::size_t> col_pos(items.size(), kUnresolved);
    Row scratch(items.size());
    InLists in_lists;  // the CASE conditions' long IN lists, hashed once for all rows
    for (Row& row : rows) {
      for (std::size_t j = 0; j < items.size(); ++j) {
        const query::SelectExpr& e = items[j].expr;
        if (const auto* c = e.get_if<query::SelectExpr::Column>()) {
          if (col_pos[j] == kUnresolved) {
            QO_ASSIGN(col_pos[j], projection_col_pos(columns, c->name));
          }
          QO_CHECK(col_pos[j] < row.size());
          scratch[j] = row[col_pos[j]];
        } else {
          QO_ASSIGN(scratch[j], eval_scalar(std::get<query::SelectExpr::Scalar>(e.node), columns, row, &in_lists));
        }
      }
      row.resize(items.size());
      for (std::size_t j = 0; j < items.size(); ++j) row[j] = std::move(scratch[j]);
    }
  }

  // 3. DISTINCT, 4. OFFSET, 5. LIMIT.
  if (distinct) dedup_rows(rows);
  apply_offset_limit(rows, limit, offset);
  out.rows = std::move(rows);
  return QueryResult(std::move(out));
}

}  // namespace qo::db
