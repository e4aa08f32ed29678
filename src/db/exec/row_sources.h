// Row sources: the only code that reads a table's stored rows for statements.
// Each source works on one table at one snapshot version s (the caller's
// BEFORE version, else the database's clock at the time of the call):
//   select_filtered_bounded  visible rows for which the WHERE is true
//   count_visible            number of visible records, from envelopes only
//   collect_matching         like the filtered scan, each row with its locator
//   select_ordered_by_index  visible rows in the order of a secondary index
//   read_record_at           one record by locator, without a visibility test
//   visit_records            every record's envelope, and a few values of the
//                            visible ones (the build of db/unique_keys.h)
//
// Invariants:
//  1. Pages are read only through the table's RowChain (storage/row_chain.h):
//     the last page from the table's in-memory copy, every other page through
//     the page cache, at most page_count + 1 pages per walk.
//  2. Index candidates are read by locator (RowChain::with_record_at). Which
//     index serves a WHERE is the plan's IndexAccess (plan.h); the sources
//     that take a table name ask index_access for it, never choose.
//  3. Per record of a decoding source: the 24-byte minimum, the row decoding
//     and the field-count check come before the visibility test, so a damaged
//     record fails the read even when it is no longer visible.
//  4. Index candidates may name dead or replaced records (indexes are never
//     pruned): every index path re-reads the record and re-tests visibility
//     and the whole WHERE.
//  5. Any error ends the source at once and discards what it had collected;
//     nothing is ever written.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/result.h"
#include "core/types.h"
#include "core/value.h"
#include "db/database.h"
#include "db/eval/ordering.h"
#include "db/exec/plan.h"
#include "db/exec/query_result.h"
#include "db/table.h"
#include "engine/query/ast.h"
#include "storage/cas_store.h"
#include "storage/page_cache.h"
#include "storage/secondary_index.h"

namespace qo::db {

// Column names (a copy of the table's columns, or qualified names in a join)
// and rows holding one value per name.
struct Selection {
  std::vector<std::string> columns;
  std::vector<Row> rows;
  friend bool operator==(const Selection&, const Selection&) = default;
};

// One row found by collect_matching, with its address.
struct Match {
  RowLocator locator = 0;
  Row row;
  friend bool operator==(const Match&, const Match&) = default;
};

// One record read by locator.
struct LocatedRecord {
  RecordEnvelope envelope;
  Row row;
};

// Rows of `table` visible at `snapshot` for which `where` (nullptr: no
// WHERE) is true. With a WHERE, its columns are checked first, then `access`
// (the plan's choice, plan.h; absent: walk the chain) narrows the read to its
// index candidates. Rows come in chain order from a walk, in candidate order
// from an index.
Result<Selection> select_filtered_bounded(Database& db, const Table& table, const query::Predicate* where,
                                          const std::optional<IndexAccess>& access, std::uint64_t snapshot);
// The same by table name, at the snapshot (clock when absent), through the
// index that index_access chooses for the WHERE; TableNotFound for a missing
// table.
Result<Selection> select_filtered_bounded(Database& db, const std::string& table,
                                          const query::Predicate* where,
                                          std::optional<std::uint64_t> snapshot);

// The first k rows, in the order of `keys` (resolved against the table's
// columns), of the rows select_filtered_bounded would return, ties in that
// order: the same checks and errors, but only k rows are held while the
// table is read, and a row is decoded whole only when it enters them.
Result<Selection> select_top_by_keys(Database& db, const Table& table, const query::Predicate* where,
                                     const std::optional<IndexAccess>& access, std::uint64_t snapshot,
                                     std::span<const SortKey> keys, std::uint64_t k);
// The same by table name, as select_filtered_bounded by name.
Result<Selection> select_top_by_keys(Database& db, const std::string& table, const query::Predicate* where,
                                     std::optional<std::uint64_t> snapshot, std::span<const SortKey> keys,
                                     std::uint64_t k);

// Hands visit(row) every row select_filtered_bounded would return, in the
// same order, after the same checks and with the same errors, without
// building it whole: only the values at `positions` are meaningful.
Status visit_filtered(Database& db, const Table& table, const query::Predicate* where,
                      const std::optional<IndexAccess>& access, std::uint64_t snapshot,
                      std::span<const std::size_t> positions,
                      const std::function<void(std::span<const Value>)>& visit);

// Hands visit(envelope, probe) every record of `table`'s chain, in chain
// order, after the checks of a walk (invariant 3) and with a walk's errors:
// probe holds the values at `positions` (others are stale) when the record is
// visible at `snapshot`, and is nullptr otherwise.
Status visit_records(Database& db, const Table& table, std::span<const std::size_t> positions,
                     std::uint64_t snapshot, const std::function<void(const RecordEnvelope&, const Row*)>& visit);

// Number of records of `table` visible at the snapshot (clock when absent);
// reads the 24-byte envelopes only, never a row body.
Result<std::uint64_t> count_visible(Database& db, const std::string& table,
                                    std::optional<std::uint64_t> snapshot);
Result<std::uint64_t> count_visible(Database& db, const Table& table, std::uint64_t snapshot);

// Rows visible at `snapshot` for which `where` is true, each with its
// locator, in the order met (UPDATE and DELETE pass the current clock); the
// index is the one index_access chooses.
Result<std::vector<Match>> collect_matching(Database& db, const std::string& table,
                                            const query::Predicate& where, std::uint64_t snapshot);

// Visible rows in the order of the secondary index on key.column (ascending,
// or descending by key with each key's locators still in insertion order).
// With a stop count n, stops once n rows have been taken (n = 0 still takes
// the first). The caller ensures the index exists; without one the result is
// Schema "no index on `{}`". The first `skip` taken rows are read and checked
// like every other but not returned (for an OFFSET whose rows the caller
// would drop unseen); they count towards the stop count.
Result<Selection> select_ordered_by_index(Database& db, const std::string& table,
                                          const query::OrderBy& key,
                                          std::optional<std::uint64_t> snapshot,
                                          std::optional<std::uint64_t> stop_count,
                                          std::uint64_t skip = 0);
Result<Selection> select_ordered_by_index(Database& db, const Table& table, const query::OrderBy& key,
                                          std::uint64_t snapshot, std::optional<std::uint64_t> stop_count,
                                          std::uint64_t skip);

// The record at `locator` (page id = locator >> 16, slot = low 16 bits), read
// from the tail copy when the page is the table's tail, else through the
// cache; its field count must equal the table's column count. No visibility
// test. Test reference: the row sources read through read_record_into.
Result<LocatedRecord> read_record_at(storage::PageCache& cache, const Table& table,
                                     const storage::CasStore& store, RowLocator locator);
// As read_record_at, decoding the row into `out` (its capacity is reused).
Result<RecordEnvelope> read_record_into(storage::PageCache& cache, const Table& table,
                                        const storage::CasStore& store, RowLocator locator,
                                        Row& out);

// The candidate locators for `where`: absent when no index applies (the table
// is walked), present (possibly empty) when only these records can match. The
// first conjunct of an AND chain, left to right, that yields a list decides
// (index_access, plan.h). Test reference: the row sources walk the index's
// own lists without copying them.
Result<std::optional<std::vector<RowLocator>>> index_candidates(const Table& table,
                                                                const query::Predicate& where);

// The locators under `key`, then those under its other numeric form (Int i and
// Decimal i * 1,000,000); ResourceLimit "index candidate count overflowed".
// Test reference, like index_candidates.
Result<std::vector<RowLocator>> index_equality_candidates(const storage::SecondaryIndex& index,
                                                          const Value& key);

// Every column the predicate names resolves among `names` (left side of AND /
// OR before the right); else the first Schema "no column `{}`" /
// "ambiguous column `{}`".
Status check_predicate_columns(std::span<const std::string> names, const query::Predicate& where);

}  // namespace qo::db
