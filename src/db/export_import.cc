// Image export (bake_to_bytes, build_index_region) and import (import_bytes).
// Import trusts nothing: every offset, length and digest is tested, in a
// fixed order, before it is used; no partial database is ever returned.
#include <fmt/format.h>

#include <limits>

#include "core/types.h"
#include "db/catalog.h"
#include "db/database.h"
#include "storage/vle/monolith.h"

namespace qo::db {

namespace {

std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

Database::IndexRegion Database::build_index_region() const {
  IndexRegion out;
  for (const auto& [name, t] : tables) {
    std::vector<BinIndexDesc> descs;
    for (const auto& [column, index] : t.indexes) {
      const std::uint64_t offset = out.bytes.size();
      index.encode_binary_into(out.bytes);
      descs.push_back(BinIndexDesc{column, offset, out.bytes.size() - offset});
    }
    if (!descs.empty()) out.table_descs.emplace_back(name, std::move(descs));
  }
  return out;
}

Result<Bytes> Database::bake_to_bytes() {
  // 1. Everything in memory reaches the page store.
  QO_TRY(flush());
  // 2. Every page, from the store.
  QO_ASSIGN(std::vector<vle::Page> pages, page_cache.backend().read_all_pages());
  // 3. The blob pool.
  storage::PackedPool pool = cas.pack();
  // 4-5. The index region and its plan.
  IndexRegion region = build_index_region();
  IndexPlan plan;
  plan.table_descs = std::move(region.table_descs);
  plan.region_offset = vle::kHeaderSize + vle::kPageSize * pages.size() + pool.pool.size();
  plan.region_len = region.bytes.size();
  // 6. The compact manifest.
  QO_ASSIGN(Manifest m, build_manifest(true, &plan));
  const std::string text = manifest_to_json(m, ManifestStyle::Compact);
  // 7. Assembly.
  return vle::bake_monolith_bytes_with_index(pages, pool.pool, region.bytes, as_bytes(text), m.format_version);
}

Result<Database> Database::import_bytes(std::span<const std::uint8_t> bytes) {
  // 1-3. Header: length, magic, version.
  if (bytes.size() < vle::kHeaderSize) return QoError::buffer_too_small(vle::kHeaderSize, bytes.size());
  QoError::Magic found{bytes[0], bytes[1], bytes[2], bytes[3]};
  if (found != vle::kMagic) return QoError::signature_mismatch(vle::kMagic, found);
  const std::uint16_t version = le::get_u16(bytes, 4);
  if (version < 1 || version > kMaxFormatVersion) {
    return QoError::corruption(fmt::format("unsupported .qodb format version {}; this build reads up to {}", version,
                                           kMaxFormatVersion));
  }
  // 4. Offsets.
  const std::uint64_t manifest_offset = le::get_u64(bytes, 8);
  const std::uint64_t pages_end = le::get_u64(bytes, 16);
  if (manifest_offset > bytes.size() || pages_end < vle::kHeaderSize || pages_end > manifest_offset ||
      (pages_end - vle::kHeaderSize) % vle::kPageSize != 0) {
    return QoError::corruption("import: inconsistent offsets");
  }
  // 5-6. Manifest and versions.
  auto tail = bytes.subspan(static_cast<std::size_t>(manifest_offset));
  QO_ASSIGN(Manifest m, parse_manifest(std::string_view(reinterpret_cast<const char*>(tail.data()), tail.size())));
  QO_TRY(check_manifest_version(m));
  QO_TRY(check_header_manifest_version(version, m));
  // 7. Pages, unverified (the cache verifies each page when it loads it).
  vle::MemStore store;
  const std::uint64_t page_count = (pages_end - vle::kHeaderSize) / vle::kPageSize;
  for (std::uint64_t i = 0; i < page_count; ++i) {
    const std::uint64_t id = store.alloc_page();
    vle::Page page;
    const std::size_t at = static_cast<std::size_t>(vle::kHeaderSize + vle::kPageSize * i);
    std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(at),
              bytes.begin() + static_cast<std::ptrdiff_t>(at + vle::kPageSize), page.begin());
    QO_TRY(store.write_page(id, page));
  }
  // 8-10. Blob pool, entry by entry, each verified.
  if (m.cas_dir.size() != m.cas_hashes.size()) return QoError::corruption("import: CAS dir/hash length mismatch");
  QO_ASSIGN(std::uint64_t pool_end, cas_pool_end(m.index_region, pages_end, manifest_offset));
  std::span<const std::uint8_t> pool =
      bytes.subspan(static_cast<std::size_t>(pages_end), static_cast<std::size_t>(pool_end - pages_end));
  storage::CasStore cas = storage::CasStore::new_memory();
  for (std::size_t i = 0; i < m.cas_dir.size(); ++i) {
    const auto [offset, length] = m.cas_dir[i];
    if (length > std::numeric_limits<std::uint64_t>::max() - offset || offset + length > pool.size()) {
      return QoError::corruption("import: CAS blob out of bounds");
    }
    auto blob = pool.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
    QO_TRY(cas::verify_blob_hash_hex(blob, m.cas_hashes[i]));
    QO_ASSIGN(std::uint64_t index, cas.put(blob));
    // A digest listed twice would shift every later entry number away from
    // the numbers stored in rows.
    if (index != i) {
      return QoError::corruption(fmt::format("blob store lists digest {} twice", m.cas_hashes[i]));
    }
  }
  // 11. Index region.
  QO_ASSIGN(std::span<const std::uint8_t> region, slice_index_region(bytes, m.index_region, pages_end, manifest_offset));
  // 12. Catalog, with every tail page verified.
  storage::PageCache cache(vle::Backend(std::move(store)), storage::PageCache::kDatabaseCapacity);
  QO_ASSIGN(Catalog catalog, build_tables(cache, cas, m, true, region));
  // 13.
  Database db(std::move(cache), std::move(cas));
  db.tables = std::move(catalog);
  db.clock = m.clock;
  return db;
}

}  // namespace qo::db
