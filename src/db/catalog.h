// Catalog loading and validation: a parsed manifest is only a claim about the
// stored data. Here it is checked (format level, table definitions, page
// chains against the page store and each other, the tail page of each
// chain) and turned into
// the catalog, with every secondary index restored from the image's index
// region, from the manifest's pairs, or rebuilt by walking the table.
//
// A table definition obeys one rule set wherever it comes from: a violation
// read from a manifest is Corruption, the same violation in CREATE TABLE is a
// Schema error; both read "invalid schema for table `{}`: {}".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/types.h"
#include "core/value.h"
#include "db/manifest.h"
#include "db/table.h"
#include "engine/query/ast.h"
#include "storage/cas_store.h"
#include "storage/page_cache.h"

namespace qo::db {

using qo::kMaxFormatVersion;  // core/types.h: shared with the image header
inline constexpr std::size_t kMaxColumns = 65535;
inline constexpr std::size_t kMaxCheckDepth = 32;
inline constexpr std::uint64_t kMaxCheckNodes = 256;

// "format_version" within 1..4 and not below the level the content requires.
Status check_manifest_version(const Manifest& m);
// An image header's version must equal the manifest's.
Status check_header_manifest_version(std::uint16_t header_version, const Manifest& m);

// One table definition as CREATE TABLE or a manifest gives it.
struct SchemaDefinition {
  std::string_view table;
  std::span<const std::string> columns;
  std::span<const std::string> unique_columns;
  std::span<const std::string> not_null_columns;
  const std::map<std::string, Value>* defaults = nullptr;  // may be null: none
  std::span<const query::Predicate> checks;
};
// Where a table definition comes from, which decides the kind of its error.
enum class SchemaSource : std::uint8_t {
  Statement,  // CREATE TABLE: a violation is Schema
  Manifest,   // a stored manifest: a violation is Corruption
};
Status validate_schema_metadata(const SchemaDefinition& def, SchemaSource source);
// Checks one CHECK tree (pre-order, left before right) against the depth and
// the table-wide node counter; returns the violation's message, if any.
std::optional<std::string> validate_check_shape(const query::Predicate& p, std::span<const std::string> columns,
                                                std::size_t depth, std::uint64_t& counter);

// What a catalog load does with each chain's tail page.
enum class TailPages : std::uint8_t {
  Load,  // read straight from the store, verified and kept as the table's
         // tail_page (every database loaded from a store)
  Skip,  // left in the store, read through the cache like any other page
};

// When a load holds each table's page chain to what chains this engine
// writes are (storage/chain_pages.h); every load refuses chains that share
// an end.
enum class ChainWalk : std::uint8_t {
  AtLoad,     // every chain walked over its pages' heads now (an image, whose
              // pages the load reads or maps anyway)
  FirstRead,  // each chain by the first walk of its table's records (a
              // workspace, whose open reads no page but the tails)
};

// What a read through an index restored from the manifest's pairs owes.
enum class PairTrust : std::uint8_t {
  TakenAsStored,   // a workspace's manifest: each record read is checked for its key
  AwaitRowCheck,   // an image's: compared with the rows before the first read
};

// Builds the catalog from a manifest whose version has been checked.
Result<Catalog> build_tables(storage::PageCache& cache, const storage::CasStore& cas, const Manifest& m,
                             TailPages tails, ChainWalk chains, std::span<const std::uint8_t> index_region,
                             PairTrust pairs);
// The same from a manifest the caller gives up: index pairs are moved into
// the indexes, not copied (an open or import has no further use for them).
Result<Catalog> build_tables(storage::PageCache& cache, const storage::CasStore& cas, Manifest&& m,
                             TailPages tails, ChainWalk chains, std::span<const std::uint8_t> index_region,
                             PairTrust pairs);

// Builds the index of one column by walking the table's chain: every record,
// live or deleted, under page id x 65536 + slot. The last page is read from
// the table's tail_page when it holds one.
Result<storage::SecondaryIndex> rebuild_index_by_scan(storage::PageCache& cache, const storage::CasStore& cas,
                                                      const Table& table, const std::string& column);

}  // namespace qo::db
