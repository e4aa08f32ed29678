// Ordering and duplicate removal of result rows: ORDER BY key resolution,
// the stable full sort, the top-N selection and DISTINCT.
//
// Invariants:
//  1. Rows are ordered by the structural order of Value (variant first, so
//     every Int sorts before every Decimal), key by key, a descending key
//     reversing its own outcome.
//  2. The full sort is stable; the top-N selection returns exactly the k
//     rows a stable sort would put first, in that order.
//  3. DISTINCT keeps the first occurrence of each structurally equal row and
//     the order of the rows it keeps.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "db/exec/query_result.h"
#include "engine/query/ast.h"

namespace qo::db {

// An ORDER BY key resolved against the input columns.
struct SortKey {
  std::size_t pos = 0;
  bool desc = false;
  friend bool operator==(const SortKey&, const SortKey&) = default;
};

// Resolves every key's column against `names`, in key order; the first
// resolution error is returned.
Result<std::vector<SortKey>> order_keys(std::span<const query::OrderBy> order_by,
                                        std::span<const std::string> names);

// Compares two rows key by key.
std::strong_ordering cmp_by_keys(std::span<const Value> a, std::span<const Value> b,
                                 std::span<const SortKey> keys);

// Stable sort of `rows` by resolved keys.
void sort_rows_by_keys(std::vector<Row>& rows, std::span<const SortKey> keys);

// Resolves `order_by` against `names` and sorts `rows` stably; nothing is
// resolved or moved when there are no keys.
Status sort_rows(std::vector<Row>& rows, std::span<const std::string> names,
                 std::span<const query::OrderBy> order_by);

// The first k rows in key order (k may exceed the row count), chosen over
// row positions without sorting the rest: for k below a sixteenth of the
// rows one pass with a bounded max-heap of k entries, otherwise quickselect
// (expected linear time); then a sort of the k survivors only. The input is
// consumed: survivors are moved out, the other rows released.
std::vector<Row> take_top_n(std::vector<Row>&& rows, std::span<const SortKey> keys, std::uint64_t k);

// Removes every row structurally equal to an earlier one, keeping order.
void dedup_rows(std::vector<Row>& rows);

}  // namespace qo::db
