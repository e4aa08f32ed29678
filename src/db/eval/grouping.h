// The grouped SELECT path: GROUP BY, the aggregates COUNT / SUM / MIN / MAX /
// AVG, HAVING, then ordering by output labels, DISTINCT, OFFSET and LIMIT.
//
// Invariants:
//  1. Groups are keyed by structural equality of their key values (NULLs form
//     one group; Int 1 and Decimal 1.000000 form two) and are emitted in
//     ascending structural key order, the NULL group first.
//  2. Sums are exact signed 128-bit integer arithmetic; AVG rounds the final
//     quotient to the nearest millionth, halves away from zero.
//  3. HAVING is two-valued and short-circuits; a skipped operand raises no
//     error.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "db/eval/query_result.h"
#include "engine/query/ast.h"

namespace qo::db {

// SELECT * fails; a plain column list becomes column items; items pass.
Result<std::vector<query::SelectItem>> projection_to_items(const query::Projection& projection);

// Present exactly when the projection is a lone COUNT(*) item.
struct CountStar {
  std::optional<std::string> alias;
  friend bool operator==(const CountStar&, const CountStar&) = default;
};
std::optional<CountStar> count_star_only(const query::Projection& projection);

// Consumes `rows` (one value per name of `columns`); gives QueryResult::Rows.
Result<QueryResult> project_grouped(std::span<const std::string> columns, std::vector<Row> rows,
                                    std::span<const query::SelectItem> items,
                                    std::span<const std::string> group_by,
                                    const std::optional<query::HavingPred>& having,
                                    std::span<const query::OrderBy> order_by, bool distinct,
                                    std::optional<std::uint64_t> limit, std::uint64_t offset);

// One aggregate over one group's rows.
Result<Value> compute_one_aggregate(const query::Aggregate& agg, std::span<const std::string> columns,
                                    std::span<const Row> rows);

// Running sums of one column of a group.
struct NumericSums {
  i128 int_sum = 0;       // sum of the Int values
  i128 decimal_sum = 0;   // sum of the Decimal millionth counts
  bool saw_decimal = false;
  u128 count = 0;         // non-NULL values
};

class GroupIndex;

// The grouped path evaluated while the rows are read, without keeping them:
// per group, running counts, sums and MIN / MAX candidates, folded in
// reading order exactly as the aggregates walk a group's rows. finish()
// gives what project_grouped gives for the same rows, errors included (the
// first error of the first group in key order, item by item).
class StreamingGroups {
 public:
  // Absent when the statement needs its rows after grouping (HAVING) or
  // when a GROUP BY, item or aggregate reference does not resolve or an item
  // is refused: the caller then collects the rows for project_grouped, which
  // reports those errors after the row source's own.
  static std::optional<StreamingGroups> plan(std::span<const std::string> columns,
                                             std::span<const query::SelectItem> items,
                                             std::span<const std::string> group_by, bool has_having);
  StreamingGroups(StreamingGroups&&) noexcept;
  StreamingGroups& operator=(StreamingGroups&&) noexcept;
  ~StreamingGroups();

  // The input positions add() reads.
  const std::vector<std::size_t>& positions() const { return positions_; }
  // Folds one input row into its group (only positions() are read).
  void add(std::span<const Value> row);
  Result<QueryResult> finish(std::span<const query::SelectItem> items, std::span<const query::OrderBy> order_by,
                             bool distinct, std::optional<std::uint64_t> limit, std::uint64_t offset);

 private:
  // One aggregate item's running state in one group.
  struct Acc {
    NumericSums sums;       // SUM, AVG
    std::int64_t count = 0;  // COUNT(column)
    Value best;              // MIN, MAX (Null: none yet)
    bool failed = false;     // SUM / AVG met an error; `error` holds its text after the name
    std::string error;
  };
  struct Group {
    std::int64_t rows = 0;
    std::vector<Acc> acc;  // one per aggregate item, in item order
  };
  StreamingGroups() = default;

  std::vector<std::size_t> group_pos_;
  std::vector<std::size_t> key_slot_;   // per item: the GROUP BY slot of a column item
  std::vector<std::size_t> agg_item_;   // item index of each aggregate, in item order
  std::vector<std::size_t> agg_pos_;    // its input position (unused for COUNT(*))
  std::vector<query::AggFunc> agg_func_;
  std::vector<bool> agg_star_;
  std::vector<std::size_t> positions_;
  std::unique_ptr<GroupIndex> index_;   // absent without GROUP BY: one group
  std::vector<Group> groups_;
};


// `name` is "SUM" or "AVG" and appears in the error texts.
Result<NumericSums> sum_numeric_column(std::span<const Row> rows, std::size_t pos, std::string_view name);

// int_sum * 1,000,000 + decimal_sum; Schema "numeric aggregate overflowed".
Result<i128> combine_mantissa(const NumericSums& sums);

// HAVING on one group: column terms resolve against the output labels and
// read the output row; aggregate terms are recomputed over the group's rows.
Result<bool> eval_having(const query::HavingPred& pred, std::span<const std::string> labels,
                         std::span<const Value> out_row, std::span<const std::string> columns,
                         std::span<const Row> rows);

}  // namespace qo::db
