// Catalog loading: version checks, schema rules, chain and tail-page checks,
// and index restoration. Every refusal drops the partly built catalog.
#include "db/catalog.h"

#include <fmt/format.h>

#include <limits>
#include <memory>

#include "storage/chain_pages.h"
#include "storage/record.h"

namespace qo::db {

// A manifest is accepted only when its version lies in 1..kMaxFormatVersion and is not below the
// version that required_format_version derives from its schema and index features. Both refusals
// are corruption. Example: with kMaxFormatVersion 4, a manifest stating 0 or 5 is refused.
Status check_manifest_version(const Manifest& m) {
  const std::uint16_t v = m.format_version;
  if (v < 1 || v > kMaxFormatVersion) {
    return QoError::corruption(
        fmt::format("unsupported workspace format version {}; this build reads up to {}", v, kMaxFormatVersion));
  }
  const std::uint16_t required = required_format_version(m);
  if (v < required) {
    return QoError::corruption(fmt::format(
        "workspace format version {} understates schema/index features that require version {}", v, required));
  }
  return ok_status();
}

// The two versions must match exactly; a header that is lower is refused just like one that is
// higher.
Status check_header_manifest_version(std::uint16_t header_version, const Manifest& m) {
  if (header_version != m.format_version) {
    return QoError::corruption(fmt::format("file header format version {} does not match manifest version {}",
                                           header_version, m.format_version));
  }
  return ok_status();
}

namespace {

bool has_column(std::span<const std::string> columns, const std::string& name) {
  for (const auto& c : columns) {
    if (c == name) return true;
  }
  return false;
}

// Caps at the uint64 maximum instead of wrapping, so a counter fed huge IN lists stays above the
// node limit rather than wrapping back under it.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Returns the first broken rule as text, or nullopt; the caller adds the table name and picks the
// error kind. The checks run in this order: columns present and within kMaxColumns, no duplicates,
// constraint and DEFAULT names resolvable, then each CHECK shape.
std::optional<std::string> schema_violation(const SchemaDefinition& def) {
  if (def.columns.empty()) return "at least one column is required";
  if (def.columns.size() > kMaxColumns) return fmt::format("too many columns (max {})", kMaxColumns);
  {
    // Duplicates: the first name equal to an earlier one.
    std::set<std::string_view> seen;
    for (const auto& c : def.columns) {
      // The set holds views into def.columns, which outlive the loop.
      if (!seen.insert(c).second) return fmt::format("duplicate column `{}`", c);
    }
  }
  for (const auto& u : def.unique_columns) {
    if (!has_column(def.columns, u)) return fmt::format("{} references unknown column `{}`", "UNIQUE/PRIMARY KEY", u);
  }
  for (const auto& n : def.not_null_columns) {
    if (!has_column(def.columns, n)) return fmt::format("{} references unknown column `{}`", "NOT NULL/PRIMARY KEY", n);
  }
  if (def.defaults != nullptr) {
    for (const auto& [name, v] : *def.defaults) {
      if (!has_column(def.columns, name)) return fmt::format("DEFAULT references unknown column `{}`", name);
    }
  }
  std::uint64_t counter = 0;
  for (const auto& check : def.checks) {
    // One counter is shared by every CHECK of the table, so the node limit applies to their total;
    // each expression starts at depth 1.
    if (auto msg = validate_check_shape(check, def.columns, 1, counter)) return msg;
  }
  return std::nullopt;
}

}  // namespace

Status validate_schema_metadata(const SchemaDefinition& def, SchemaSource source) {
  auto violation = schema_violation(def);
  if (!violation) return ok_status();
  std::string text = fmt::format("invalid schema for table `{}`: {}", def.table, *violation);
  // A manifest that breaks these rules is corruption of stored data; any other source gets a
  // schema error.
  return source == SchemaSource::Manifest ? QoError::corruption(std::move(text)) : QoError::schema(std::move(text));
}

std::optional<std::string> validate_check_shape(const query::Predicate& p, std::span<const std::string> columns,
                                                std::size_t depth, std::uint64_t& counter) {
  // Each node counts one, and an IN node adds one more per listed value, so an IN with 3 values
  // adds 4.
  counter = saturating_add(counter, 1);
  if (const auto* in = p.get_if<query::Predicate::In>()) counter = saturating_add(counter, in->values.size());
  // The limits are tested before descending, so an overdeep or oversized tree stops at the first
  // node past a limit.
  if (depth > kMaxCheckDepth || counter > kMaxCheckNodes) {
    return fmt::format("CHECK expression exceeds the {}-level/{}-node limit", kMaxCheckDepth, kMaxCheckNodes);
  }
  auto leaf = [&](const std::string& column) -> std::optional<std::string> {
    if (has_column(columns, column)) return std::nullopt;
    return fmt::format("CHECK references unknown column `{}`", column);
  };
  return std::visit(
      query::Overloaded{
          [&](const query::Predicate::Compare& c) { return leaf(c.column); },
          [&](const query::Predicate::In& c) { return leaf(c.column); },
          [&](const query::Predicate::Between& c) { return leaf(c.column); },
          [&](const query::Predicate::IsNull& c) { return leaf(c.column); },
          [&](const query::Predicate::And& a) -> std::optional<std::string> {
            // The left subtree goes first; its first error wins, and the right side is then not
            // visited.
            if (auto m = validate_check_shape(*a.left, columns, depth + 1, counter)) return m;
            return validate_check_shape(*a.right, columns, depth + 1, counter);
          },
          [&](const query::Predicate::Or& o) -> std::optional<std::string> {
            if (auto m = validate_check_shape(*o.left, columns, depth + 1, counter)) return m;
            return validate_check_shape(*o.right, columns, depth + 1, counter);
          },
      },
      p.node);
}

namespace {

Status check_chain_fields(const TableMeta& t, std::uint64_t page_count) {
  // first_page and tail_id come as a pair. Without them the table must have no row versions; with
  // them it needs some, and both ids must lie within the file's pages with the tail not before the
  // head. Example: with 10 pages, (3, 2) and (3, 10) are both refused.
  if (t.first_page.has_value() != t.tail_id.has_value()) {
    return QoError::corruption(fmt::format("table `{}` must define both first_page and tail_id, or neither", t.name));
  }
  if (!t.first_page) {
    if (t.row_versions != 0) {
      return QoError::corruption(fmt::format("table `{}` has row versions but no page chain", t.name));
    }
    return ok_status();
  }
  if (t.row_versions == 0) {
    return QoError::corruption(fmt::format("table `{}` has a page chain but no row versions", t.name));
  }
  const std::uint64_t first = *t.first_page;
  const std::uint64_t tail = *t.tail_id;
  if (first >= page_count || tail >= page_count || tail < first) {
    return QoError::corruption(fmt::format("table `{}` has invalid head/tail page ids ({}, {}) for {} pages", t.name,
                                           first, tail, page_count));
  }
  return ok_status();
}

}  // namespace

// Rebuilds one index by walking every record on the table's chain, decoding the row after its
// envelope and keying the record's locator by that column's value. Every record on the chain is
// indexed; envelope versions are not consulted.
Result<storage::SecondaryIndex> rebuild_index_by_scan(storage::PageCache& cache, const storage::CasStore& cas,
                                                      const Table& table, const std::string& column) {
  // An unknown column is a schema error, raised before any page is read.
  auto pos = table.column_index(column);
  if (!pos) return QoError::schema(fmt::format("no column `{}`", column));
  const std::size_t column_pos = *pos;
  storage::SecondaryIndex index;
  std::vector<Value> row;
  QO_TRY(table.chain().walk(cache, [&](std::uint64_t page, std::uint16_t slot,
                                       std::span<const std::uint8_t> rec) -> Status {
    // Each record must hold at least its envelope; a shorter one is refused with both sizes.
    if (rec.size() < kEnvelopeSize) return QoError::buffer_too_small(kEnvelopeSize, rec.size());
    QO_TRY(record::decode_row_into(rec.subspan(kEnvelopeSize), cas, row));
    // A field count other than the table's is corruption; this check also guarantees that
    // column_pos names a present field.
    if (row.size() != table.columns.size()) {
      return QoError::corruption("record field count does not match table columns");
    }
    // The column value is moved into the index rather than copied.
    index.insert(std::move(row[column_pos]), make_locator(page, slot));
    return ok_status();
  }));
  return index;
}

namespace {

// `spent` is m itself when the caller gave it up: the index pairs are then
// moved into the indexes instead of copied.
Result<Catalog> build_tables_from(storage::PageCache& cache, const storage::CasStore& cas, const Manifest& m,
                                  TailPages tails, ChainWalk chains, std::span<const std::uint8_t> index_region,
                                  PairTrust pairs, Manifest* spent) {
  // page_count bounds the head and tail ids checked in the first pass.
  const std::uint64_t page_count = cache.backend().page_count();
  Catalog catalog;
  // An empty manifest yields an empty catalog without reading pages.
  if (m.tables.empty()) return catalog;

  // First pass: definitions, chains, tail pages.
  for (const TableMeta& t : m.tables) {
    if (t.name.empty()) return QoError::corruption("manifest contains a table with an empty name");
    // Names must be unique; the catalog built so far detects a repeat.
    if (catalog.contains(t.name)) {
      return QoError::corruption(fmt::format("manifest contains duplicate table `{}`", t.name));
    }
    // The definition points at t.defaults, which lives in m for the whole call.
    SchemaDefinition def{t.name, t.columns, t.unique_columns, t.not_null_columns, &t.defaults, t.checks};
    QO_TRY(validate_schema_metadata(def, SchemaSource::Manifest));
    QO_TRY(check_chain_fields(t, page_count));
    Table table;
    table.first_page = t.first_page;
    table.tail_id = t.tail_id;
    table.row_versions = t.row_versions;
    // Tail pages are loaded only on request; a loaded tail's slot count then feeds the chain ends
    // below.
    if (tails == TailPages::Load) QO_TRY(table.chain().load_tail(cache.backend(), t.name, m.clock));
    table.columns = t.columns;
    table.unique_columns.insert(t.unique_columns.begin(), t.unique_columns.end());
    table.not_null_columns.insert(t.not_null_columns.begin(), t.not_null_columns.end());
    table.defaults = t.defaults;
    table.checks = t.checks;
    catalog.emplace(t.name, std::move(table));
  }

  // The chains, held to what chains this engine writes are
  // (storage/chain_pages.h): their ends now, and the rest now or by the
  // first walk of each table's records.
  std::vector<storage::ChainEnds> ends;
  ends.reserve(m.tables.size());
  for (const TableMeta& t : m.tables) {
    Table& table = catalog.at(t.name);
    table.chain().note_loaded_pages();
    if (!table.first_page) continue;
    const std::optional<std::uint16_t> tail_records =
        table.tail_page ? std::optional<std::uint16_t>(table.tail_page->slot_count()) : std::nullopt;
    ends.push_back(storage::ChainEnds{t.name, *table.first_page, *table.tail_id, table.row_versions, tail_records});
  }
  const auto loaded = std::make_shared<const storage::LoadedChains>(std::move(ends));
  // AtLoad walks every chain now. Otherwise only the chain ends are checked here, and each table's
  // chain keeps the shared LoadedChains with its own index for the later check.
  if (chains == ChainWalk::AtLoad) {
    QO_TRY(storage::walk_chains(cache.backend(), *loaded));
  } else {
    QO_TRY(loaded->check_ends());
    for (std::size_t i = 0; i < loaded->chains().size(); ++i) {
      catalog.at(loaded->chains()[i].table).chain().await_check(loaded, i);
    }
  }

  // Second pass: indexes from the first non-empty source.
  for (std::size_t ti = 0; ti < m.tables.size(); ++ti) {
    const TableMeta& t = m.tables[ti];
    Table& table = catalog.at(t.name);
    storage::StoredRecords stored;
    // stored describes what the chain holds (its head-to-tail page range, if any, and the count of
    // row versions), and stored indexes are checked against it.
    if (table.first_page) stored.pages.emplace(*table.first_page, *table.tail_id);
    stored.count = table.row_versions;
    if (!t.binary_indexes.empty()) {
      for (const BinIndexDesc& d : t.binary_indexes) {
        // The bounds test is overflow-proof: len is compared with the room above offset before
        // offset + len is formed. Example: offset 8 with len 16 needs a region of at least 24
        // bytes.
        if (d.len > std::numeric_limits<std::uint64_t>::max() - d.offset || d.offset + d.len > index_region.size()) {
          return QoError::corruption("index region descriptor out of bounds");
        }
        QO_ASSIGN(storage::SecondaryIndex ix,
                  storage::SecondaryIndex::decode_stored(index_region.subspan(static_cast<std::size_t>(d.offset),
                                                                              static_cast<std::size_t>(d.len)),
                                                         stored));
        // A later descriptor for the same column replaces an earlier one.
        table.indexes.insert_or_assign(d.column, std::move(ix));
      }
    } else if (!t.indexes.empty()) {
      for (std::size_t xi = 0; xi < t.indexes.size(); ++xi) {
        // The reader has restored the index from its pairs (from_pairs),
        // noting their layout. An image's are held to the layout of its
        // index region and compared with the rows before the first read. A
        // workspace's are taken as they lie, rows left out included, but
        // never list a record twice or out of order, nor one off the chain's
        // page range; each record read through them is checked for its key
        // and for lying on the table's chain (row sources).
        const PersistedIndex& p = t.indexes[xi];
        // An image's pairs must match the stored layout exactly; a workspace's need only be a
        // subset of it.
        const bool image = pairs == PairTrust::AwaitRowCheck;
        QO_TRY(p.pairs.check_stored(stored, image ? storage::StoredLayout::Exact : storage::StoredLayout::Subset));
        // When the caller gave the manifest up, its pairs are moved rather than copied; only
        // p.column is read after this.
        storage::SecondaryIndex ix = spent != nullptr ? std::move(spent->tables[ti].indexes[xi].pairs) : p.pairs;
        ix.set_row_trust(image ? storage::SecondaryIndex::RowTrust::AwaitsRowCheck
                               : storage::SecondaryIndex::RowTrust::KeysPerRecord);
        table.indexes.insert_or_assign(p.column, std::move(ix));
      }
    } else {
      for (const std::string& c : t.indexed_columns) {
        // This is the fallback when nothing was persisted for the table: each indexed column is
        // rebuilt by scanning the chain.
        QO_ASSIGN(storage::SecondaryIndex ix, rebuild_index_by_scan(cache, cas, table, c));
        table.indexes.insert_or_assign(c, std::move(ix));
      }
    }
  }
  return catalog;
}

}  // namespace

// Leaves the caller's manifest intact, so every persisted index pair is copied.
Result<Catalog> build_tables(storage::PageCache& cache, const storage::CasStore& cas, const Manifest& m, TailPages tails,
                             ChainWalk chains, std::span<const std::uint8_t> index_region, PairTrust pairs) {
  return build_tables_from(cache, cas, m, tails, chains, index_region, pairs, nullptr);
}

// Passes the manifest as spent, so its persisted index pairs are moved into the catalog, and m
// keeps only moved-from pairs.
Result<Catalog> build_tables(storage::PageCache& cache, const storage::CasStore& cas, Manifest&& m, TailPages tails,
                             ChainWalk chains, std::span<const std::uint8_t> index_region, PairTrust pairs) {
  return build_tables_from(cache, cas, m, tails, chains, index_region, pairs, &m);
}

}  // namespace qo::db
