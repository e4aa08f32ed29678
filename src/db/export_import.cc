// Image export (bake_to_bytes, build_index_region) and import (import_bytes).
// Import trusts nothing: every offset, length and digest is tested, in a
// fixed order, before it is used; no partial database is ever returned.
#include <fmt/format.h>

#include <limits>

#include "core/types.h"
#include "db/catalog.h"
#include "db/database.h"
#include "db/manifest_build.h"
#include "storage/vle/monolith.h"

namespace qo::db {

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
  const vle::Backend& store = page_cache.backend();
  const std::uint64_t page_count = store.page_count();
  // 3. The blob pool's length (its bytes are copied into the image below).
  std::uint64_t pool_len = 0;
  for (const auto& e : cas.entries()) pool_len += e.bytes().size();
  // 4-5. The index region and its plan.
  if (page_count >= (std::uint64_t{1} << 52)) return QoError::corruption("monolith size overflows address space");
  IndexRegion region = build_index_region();
  IndexPlan plan;
  plan.table_descs = std::move(region.table_descs);
  plan.region_offset = vle::kHeaderSize + vle::kPageSize * page_count + pool_len;
  plan.region_len = region.bytes.size();
  // 6. The compact manifest, its blob lists written straight from the store.
  QO_ASSIGN(const Manifest m, build_manifest_without_blob_lists(*this, &plan, false));
  const std::string text = manifest_to_json_from(m, ManifestStyle::Compact, {&cas, true, nullptr});
  // 7. Assembly: one allocation of the exact size, each section copied once.
  QO_ASSIGN(const vle::MonolithLayout layout, vle::monolith_layout(page_count, pool_len, plan.region_len, text.size()));
  Bytes out;
  out.reserve(static_cast<std::size_t>(layout.total));
  std::uint8_t header[vle::kHeaderSize];
  vle::encode_header(header, m.format_version, layout.manifest_offset, layout.pages_end);
  out.insert(out.end(), header, header + vle::kHeaderSize);
  // 2. Every page, from the store (step 1 wrote every dirty page back).
  if (const vle::MemStore* mem = store.mem()) {
    for (std::uint64_t id = 0; id < page_count; ++id) {
      const vle::Page& page = mem->page_at(id);
      out.insert(out.end(), page.begin(), page.end());
    }
  } else {
    vle::Page page;
    for (std::uint64_t id = 0; id < page_count; ++id) {
      QO_TRY(store.read_page_into(id, page));
      out.insert(out.end(), page.begin(), page.end());
    }
  }
  for (const auto& e : cas.entries()) {
    const auto b = e.bytes();
    out.insert(out.end(), b.begin(), b.end());
  }
  out.insert(out.end(), region.bytes.begin(), region.bytes.end());
  out.insert(out.end(), text.begin(), text.end());
  QO_CHECK(out.size() == layout.total);
  return out;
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
    const std::size_t at = static_cast<std::size_t>(vle::kHeaderSize + vle::kPageSize * i);
    store.append_page(bytes.subspan(at).first<vle::kPageSize>());
  }
  // 8-10. Blob pool, entry by entry, each verified.
  if (m.cas_dir.size() != m.cas_hashes.size()) return QoError::corruption("import: CAS dir/hash length mismatch");
  QO_ASSIGN(std::uint64_t pool_end, cas_pool_end(m.index_region, pages_end, manifest_offset));
  std::span<const std::uint8_t> pool =
      bytes.subspan(static_cast<std::size_t>(pages_end), static_cast<std::size_t>(pool_end - pages_end));
  storage::CasStore cas = storage::CasStore::new_memory();
  cas.reserve(m.cas_dir.size());
  for (std::size_t i = 0; i < m.cas_dir.size(); ++i) {
    const auto [offset, length] = m.cas_dir[i];
    if (length > std::numeric_limits<std::uint64_t>::max() - offset || offset + length > pool.size()) {
      return QoError::corruption("import: CAS blob out of bounds");
    }
    auto blob = pool.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
    // The checks of cas::verify_blob_hash_hex, keeping the digest so that the
    // blob is hashed once.
    QO_ASSIGN(const Digest expected, cas::parse_hex32(m.cas_hashes[i]));
    if (blake3(blob) != expected) {
      return QoError::corruption(fmt::format("CAS blob {} failed integrity check", m.cas_hashes[i]));
    }
    QO_ASSIGN(std::uint64_t index, cas.put_hashed_by_caller(blob, expected));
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
