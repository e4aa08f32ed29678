// Image export (bake_to_bytes, bake_to_buffer, build_index_region), written
// by the one image writer (vle::MonolithWriter), and import (import_bytes),
// read by the one image reader (db/image_reader.h) into a memory store. Import
// trusts nothing: every offset, length and digest is tested, in a fixed
// order, before it is used; no partial database is ever returned.
#include <fmt/format.h>

#include <cstdlib>
#include <limits>
#include <memory>

#include "db/catalog.h"
#include "db/database.h"
#include "db/export_import.h"
#include "db/image_reader.h"
#include "db/manifest_build.h"
#include "storage/vle/monolith.h"

namespace qo::db {

Database::IndexRegion Database::build_index_region() const {
  IndexRegion out;
  // Room for the usual case up front (an integer key with one locator takes
  // 21 bytes), so that a large region is not regrown and copied step by step.
  std::size_t expected = 0;
  for (const auto& [name, t] : tables) {
    for (const auto& [column, index] : t.indexes) expected += 4 + 21 * index.key_count();
  }
  out.bytes.reserve(expected);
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

namespace {

// Everything of an image but its bytes: the sizes, the index region and the
// manifest text, ready to be copied out in layout order.
struct ImagePlan {
  vle::MonolithLayout layout;
  std::uint16_t version = 0;
  std::uint64_t page_count = 0;
  Bytes region;
  std::string manifest;
};

// Steps 1 and 3 to 6 of the export: flush, then the pool's length, the index
// region and its plan, and the compact manifest, its blob lists written
// straight from the store.
Result<ImagePlan> plan_image(Database& db) {
  QO_TRY(db.check_usable());
  // 1. Everything in memory reaches the page store (a workspace whose files
  //    hold everything already is left alone).
  QO_TRY(db.flush_for_export());
  ImagePlan out;
  out.page_count = db.page_cache.backend().page_count();
  // 3. The blob pool's length (its bytes are copied into the image later).
  std::uint64_t pool_len = 0;
  for (const auto& e : db.cas.entries()) pool_len += e.bytes().size();
  // 4-5. The index region and its plan.
  if (out.page_count >= (std::uint64_t{1} << 52)) return QoError::corruption("monolith size overflows address space");
  Database::IndexRegion region = db.build_index_region();
  IndexPlan plan;
  plan.table_descs = std::move(region.table_descs);
  plan.region_offset = vle::kHeaderSize + vle::kPageSize * out.page_count + pool_len;
  plan.region_len = region.bytes.size();
  out.region = std::move(region.bytes);
  // 6. The compact manifest.
  QO_ASSIGN(const Manifest m, build_manifest_without_blob_lists(db, &plan, IndexPairs::Omit));
  out.manifest = manifest_to_json_from(m, ManifestStyle::Compact, {&db.cas, true, nullptr});
  out.version = m.format_version;
  QO_ASSIGN(out.layout, vle::monolith_layout(out.page_count, pool_len, plan.region_len, out.manifest.size()));
  return out;
}

// Steps 2 and 7: the image written by the one image writer into sink:
// header, every page from the store (the flush wrote every dirty page back),
// the pool, the index region, the manifest. Each byte is copied once.
template <typename Sink>
Status emit_image(const Database& db, const ImagePlan& plan, Sink sink) {
  vle::MonolithWriter w(plan.layout, plan.version, std::move(sink));
  const vle::Backend& store = db.page_cache.backend();
  if (const vle::MemStore* mem = store.mem()) {
    for (std::uint64_t id = 0; id < plan.page_count; ++id) w.page(mem->page_at(id));
  } else {
    vle::Page page;
    for (std::uint64_t id = 0; id < plan.page_count; ++id) {
      QO_TRY(store.read_page_into(id, page));
      w.page(page);
    }
  }
  for (const auto& e : db.cas.entries()) w.pool(e.bytes());
  w.index_region(plan.region);
  w.manifest(std::span(reinterpret_cast<const std::uint8_t*>(plan.manifest.data()), plan.manifest.size()));
  w.finish();
  return ok_status();
}

}  // namespace

Result<Bytes> Database::bake_to_bytes() {
  QO_ASSIGN(const ImagePlan plan, plan_image(*this));
  Bytes out;
  out.reserve(static_cast<std::size_t>(plan.layout.total));
  QO_TRY(emit_image(*this, plan, vle::AppendTo{out}));
  // 8. No other handle wrote a page while they were read.
  QO_TRY(confirm_export_read());
  return out;
}

Result<std::uint8_t*> bake_to_buffer(Database& db, std::size_t& len,
                                     const std::function<std::uint8_t*(std::size_t)>& allocate) {
  QO_ASSIGN(const ImagePlan plan, plan_image(db));
  const std::size_t total = static_cast<std::size_t>(plan.layout.total);
  // Owned here until it is handed out: freed on an error and when something
  // thrown (std::bad_alloc) unwinds.
  std::unique_ptr<std::uint8_t, decltype(&std::free)> buf(allocate(total), &std::free);
  QO_CHECK(buf != nullptr || total == 0);
  QO_TRY(emit_image(db, plan, vle::CopyTo{buf.get()}));
  QO_TRY(db.confirm_export_read());  // step 8, as above
  len = total;
  return buf.release();
}

Result<Database> Database::import_bytes(std::span<const std::uint8_t> bytes) {
  // 1-6. Header, offsets, manifest and versions.
  QO_ASSIGN(const ImageDescription image, read_image(bytes));
  // 7. Pages, unverified (the cache verifies each page when it loads it).
  vle::MemStore store;
  for (std::uint64_t i = 0; i < image.page_count(); ++i) store.append_page(image.page(i));
  // 8-10. Blob pool, entry by entry, each verified.
  const Manifest& m = image.manifest;
  if (m.cas_dir.size() != m.cas_hashes.size()) return QoError::corruption("import: CAS dir/hash length mismatch");
  QO_ASSIGN(const std::uint64_t pool_end, image.pool_end());
  const std::uint64_t pages_end = image.header.pages_end;
  std::span<const std::uint8_t> pool =
      image.bytes.subspan(static_cast<std::size_t>(pages_end), static_cast<std::size_t>(pool_end - pages_end));
  storage::CasStore cas = storage::CasStore::new_memory();
  cas.reserve(m.cas_dir.size());
  // The pool is copied once, whole; every entry then refers into the copy,
  // and each blob is verified in the copy it will be read from.
  pool = cas.own_pool(pool);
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
    QO_ASSIGN(std::uint64_t index, cas.put_pooled(blob, expected));
    // A digest listed twice would shift every later entry number away from
    // the numbers stored in rows.
    if (index != i) {
      return QoError::corruption(fmt::format("blob store lists digest {} twice", m.cas_hashes[i]));
    }
  }
  // 11-13. Index region, then the catalog with every tail page verified.
  return load_image_database(image, vle::Backend(std::move(store)), std::move(cas));
}

}  // namespace qo::db
