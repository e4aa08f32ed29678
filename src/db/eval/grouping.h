// The grouped SELECT path: GROUP BY, the aggregates COUNT / SUM / MIN / MAX /
// AVG, HAVING, then ordering by output labels, DISTINCT, OFFSET and LIMIT.
//
// Invariants:
//  1. Groups are keyed by structural equality of their key values (NULLs form
//     one group; Int 1 and Decimal 1.000000 form two) and are emitted in
//     ascending structural key order, the NULL group first.
//  2. Aggregates are the accumulators of aggregate.h, fed a group's values in
//     input order, on every path: a group's collected rows or each row as
//     the table is read.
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
#include "db/eval/aggregate.h"
#include "db/exec/query_result.h"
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

// One aggregate over one group's rows (an Accumulator fed the rows in order).
// Test reference: the grouped paths feed their accumulators themselves.
Result<Value> compute_one_aggregate(const query::Aggregate& agg, std::span<const std::string> columns,
                                    std::span<const Row> rows);

// How a grouped statement is folded while its rows are read, without keeping
// them: the GROUP BY positions, the key slot of each column item and the
// input position of each aggregate item.
struct GroupFold {
  struct Aggregate {
    std::size_t item = 0;  // index in the item list
    std::size_t pos = 0;   // input position (unused for COUNT(*))
    query::AggFunc func = query::AggFunc::Count;
    bool star = false;     // COUNT(*)
  };
  std::vector<std::size_t> group_pos;
  std::vector<std::size_t> key_slot;   // per item: the GROUP BY slot of a column item
  std::vector<Aggregate> aggregates;   // in item order
  std::vector<std::size_t> positions;  // every input position the fold reads, ascending, once

  // Absent when the statement needs its rows after grouping (HAVING), or
  // when a GROUP BY, item or aggregate reference does not resolve or an item
  // is refused: the rows are then collected for project_grouped, which
  // reports those errors after the row source's own.
  static std::optional<GroupFold> plan(std::span<const std::string> columns, std::span<const query::SelectItem> items,
                                       std::span<const std::string> group_by, bool has_having);
};

class GroupIndex;

// The grouped path of a GroupFold: one accumulator per aggregate item and
// group, fed each row as it is read. finish() gives what project_grouped
// gives for the same rows, errors included (the first error of the first
// group in key order, item by item).
class StreamingGroups {
 public:
  explicit StreamingGroups(GroupFold fold);
  StreamingGroups(StreamingGroups&&) noexcept;
  StreamingGroups& operator=(StreamingGroups&&) noexcept;
  ~StreamingGroups();

  // The input positions add() reads.
  const std::vector<std::size_t>& positions() const { return fold_.positions; }
  // Folds one input row into its group (only positions() are read).
  void add(std::span<const Value> row);
  Result<QueryResult> finish(std::span<const query::SelectItem> items, std::span<const query::OrderBy> order_by,
                             bool distinct, std::optional<std::uint64_t> limit, std::uint64_t offset);

 private:
  GroupFold fold_;
  std::unique_ptr<GroupIndex> index_;  // absent without GROUP BY: one group
  std::vector<Accumulator> fresh_;     // one group's accumulators before any row
  std::vector<Accumulator> acc_;       // group g's are [g * n, (g + 1) * n), n = aggregates
};

}  // namespace qo::db
