// INSERT execution: the three statement forms, the checks every new row
// passes and the store operation that appends it to its table.
//
//   execute_insert*           the statement forms: completes the rows (target
//                             lists, DEFAULT cells, DEFAULT VALUES), validates
//                             every row, then stores them
//   validate_record_shape     count and size of a row, before any blob is written
//   validate_row_constraints  arity, shape, NOT NULL (by name), CHECK (in order)
//   validate_insert_values    the above plus UNIQUE against the table and the
//                             statement's earlier rows (EarlierRows)
//   insert_validated          takes the next version, encodes, appends to the
//                             table's RowChain, indexes, counts its UNIQUE
//                             values (db/unique_keys.h)
//
// Invariants:
//  1. The validations change nothing; every row of a statement is validated
//     before the first is stored, and two or more rows are stored
//     all-or-nothing (db/exec/atomic.h).
//  2. A stored record is at most 4064 bytes, so it always fits an empty page;
//     the size estimate equals the encoded size, so it is tested before any
//     blob reaches the blob store.
//  3. An INSERT of any form on an image fails with ReadOnly before anything
//     else is looked at.
//  4. insert_validated is the one place where a row version is appended (a
//     multi-row INSERT in append_atomically, db/exec/atomic.h, runs its two
//     halves apart: the append of every row, then the indexing of every
//     row); it writes nothing to the workspace (the statement's end does).
//  5. A UNIQUE check costs expected constant time: the table's counts
//     (db/unique_keys.h) or its index, and a hash set of the statement's
//     earlier rows; every check finds what a scan of the table and a
//     comparison with each earlier row would, in the same order.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/value.h"
#include "db/database.h"
#include "db/exec/outcome.h"
#include "db/exec/query_result.h"
#include "db/unique_keys.h"
#include "engine/query/ast.h"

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

// The UNIQUE values of the rows of one statement validated so far.
class EarlierRows {
 public:
  // For the UNIQUE columns of `table` (none when it does not exist).
  EarlierRows(const Database& db, const std::string& table);
  // Whether an earlier row holds a value equal to v (values_equal) at the
  // position.
  bool holds(std::size_t position, const Value& v) const;
  // A row that passed validate_insert_values.
  void add(std::span<const Value> row);

 private:
  UniqueKeys keys_;
  // Under UniqueKeysScanReference: the rows themselves, compared one by one
  // (the reference the hash set is tested against).
  std::vector<Row> rows_;
};

// validate_row_constraints, then every UNIQUE column (ascending name order,
// NULL exempt) against the statement's earlier rows (none when `earlier` is
// nullptr) and then the rows visible at the current clock; Int 1 and Decimal
// 1.000000 are duplicates.
Status validate_insert_values(Database& db, const std::string& table, std::span<const Value> values,
                              const EarlierRows* earlier);

// Stores a row that passed validate_row_constraints for the same table. The
// version is taken before encoding and stays taken when a later step fails;
// a statement outside the all-or-nothing frame records the row for its undo
// (db/statement_undo.h), which takes back the version, the blobs, the
// pages, the record and its index entries.
Status insert_validated(Database& db, const std::string& table, Row row);

// The statement forms: Mutated with the number of rows. One row is stored
// directly (Effect::Direct), two or more inside the all-or-nothing frame.
Result<Outcome> execute_insert(Database& db, query::Statement::Insert st);
Result<Outcome> execute_insert_many(Database& db, query::Statement::InsertMany st);
Result<Outcome> execute_insert_with_columns(Database& db, query::Statement::InsertWithColumns st);

}  // namespace qo::db
