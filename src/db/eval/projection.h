// The ungrouped SELECT shaping: ordering (full stable sort, or top-N when
// LIMIT keeps fewer rows than there are), projection onto the SELECT list,
// DISTINCT, OFFSET and LIMIT, in that order.
//
// Invariants: ORDER BY names input columns (not output labels) and is
// resolved before any row is touched; Projection::Columns is resolved before
// any row is touched; items are resolved and evaluated per row, so an empty
// input checks none; projection runs over every row that ordering kept,
// before OFFSET and LIMIT.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "db/exec/query_result.h"
#include "engine/query/ast.h"

namespace qo::db {

// Consumes `rows` (one value per name of `columns`); gives QueryResult::Rows.
Result<QueryResult> project_select(std::span<const std::string> columns, std::vector<Row> rows,
                                   const query::Projection& projection,
                                   std::span<const query::OrderBy> order_by, bool distinct,
                                   std::optional<std::uint64_t> limit, std::uint64_t offset);

// Drops the first `offset` rows, then keeps at most `limit`.
void apply_offset_limit(std::vector<Row>& rows, std::optional<std::uint64_t> limit, std::uint64_t offset);

}  // namespace qo::db
