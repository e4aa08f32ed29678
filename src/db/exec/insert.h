// INSERT execution: the checks every new row passes and the store operation
// that appends it to its table.
//
//   validate_record_shape     count and size of a row, before any blob is written
//   validate_row_constraints  arity, shape, NOT NULL (by name), CHECK (in order)
//   validate_insert_values    the above plus UNIQUE against the table and the
//                             statement's earlier rows
//   insert_validated          takes the next version, encodes, appends to the
//                             tail page (linking a new page when full), indexes
//
// Invariants:
//  1. The validations change nothing.
//  2. A stored record is at most 4064 bytes, so it always fits an empty page;
//     the size estimate equals the encoded size, so it is tested before any
//     blob reaches the blob store.
//  3. Pages are only appended: a full tail page is handed to the page cache
//     once, with its next-page link set, and never touched again by inserts.
//     If the cache refuses it, the page stays the table's tail with an empty
//     link, so the chain stays walkable and no stored row is lost.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/result.h"
#include "core/value.h"
#include "db/database.h"
#include "db/eval/query_result.h"

namespace qo::db {

// The size in bytes of the stored record of `values` (envelope included),
// saturating at the largest u64.
std::uint64_t record_size_estimate(std::span<const Value> values);

// Schema "too many columns (max 65535)" for 65536 values or more, else
// Schema "record of {} bytes exceeds page capacity (4064)" when the estimate
// is larger than a record may be.
Status validate_record_shape(std::span<const Value> values);

// The first violated rule of `table` for one full row: TableNotFound, arity,
// shape, NOT NULL in ascending name order, CHECK in declaration order
// (numbered from 1; only a false result fails).
Status validate_row_constraints(Database& db, const std::string& table, std::span<const Value> values);

// validate_row_constraints, then every UNIQUE column (ascending name order,
// NULL exempt) against the statement's earlier rows and the rows visible at
// the current clock; Int 1 and Decimal 1.000000 are duplicates.
Status validate_insert_values(Database& db, const std::string& table, std::span<const Value> values,
                              std::span<const Row> earlier_rows);

// Stores a row that passed validate_row_constraints for the same table. The
// version is taken before encoding and stays taken when a later step fails.
// Flushes when auto_flush is set (a flush error leaves the row stored in
// memory).
Status insert_validated(Database& db, const std::string& table, Row row);

}  // namespace qo::db
