// The one parse of an image shared by import and open: header, manifest and
// versions here, the region rules as the description's two accessors, and
// the catalog that ends both.
#include "db/image_reader.h"

#include <limits>
#include <string_view>

#include "db/catalog.h"

namespace qo::db {

namespace {

// Step 2, for a header whose offsets fit the bytes: the manifest from
// manifest_offset to the end (kind Manifest), its version against its
// content, then the header's version against it.
Result<ImageDescription> describe(std::span<const std::uint8_t> bytes, const vle::FileHeader& header) {
  const auto text = bytes.subspan(static_cast<std::size_t>(header.manifest_offset));
  QO_ASSIGN(Manifest m, parse_manifest(std::string_view(reinterpret_cast<const char*>(text.data()), text.size())));
  QO_TRY(check_manifest_version(m));
  QO_TRY(check_header_manifest_version(header.version, m));
  return ImageDescription{header, bytes, std::move(m)};
}

}  // namespace

Result<ImageDescription> read_image(std::span<const std::uint8_t> bytes) {
  QO_ASSIGN(const vle::FileHeader header, vle::FileHeader::decode(bytes));
  if (!header.offsets_fit(bytes.size())) return QoError::corruption("import: inconsistent offsets");
  return describe(bytes, header);
}

Result<ImageDescription> read_image(const vle::Monolith& image) { return describe(image.bytes(), image.header()); }

Result<std::uint64_t> ImageDescription::pool_end() const {
  return cas_pool_end(manifest.index_region, header.pages_end, header.manifest_offset);
}

Result<std::span<const std::uint8_t>> ImageDescription::index_region() const {
  return slice_index_region(bytes, manifest.index_region, header.pages_end, header.manifest_offset);
}

Result<Database> load_image_database(const ImageDescription& image, vle::Backend store, storage::CasStore cas) {
  QO_ASSIGN(const std::span<const std::uint8_t> region, image.index_region());
  storage::PageCache cache(std::move(store), storage::PageCache::kDatabaseCapacity);
  QO_ASSIGN(Catalog catalog,
            build_tables(cache, cas, image.manifest, TailPages::Load, ChainWalk::AtLoad, region,
                         PairTrust::AwaitRowCheck));
  Database db(std::move(cache), std::move(cas));
  db.tables = std::move(catalog);
  db.clock = image.manifest.clock;
  return db;
}

Result<std::uint64_t> cas_pool_end(const std::optional<std::pair<std::uint64_t, std::uint64_t>>& index_region,
                                   std::uint64_t pages_end, std::uint64_t manifest_offset) {
  const std::uint64_t end = index_region ? index_region->first : manifest_offset;
  if (pages_end > end || end > manifest_offset) {
    return QoError::corruption("CAS pool / index region bounds are inconsistent");
  }
  return end;
}

Result<std::span<const std::uint8_t>> slice_index_region(
    std::span<const std::uint8_t> image, const std::optional<std::pair<std::uint64_t, std::uint64_t>>& index_region,
    std::uint64_t pages_end, std::uint64_t manifest_offset) {
  (void)pages_end;
  if (!index_region) return std::span<const std::uint8_t>();
  const auto [offset, length] = *index_region;
  if (length > std::numeric_limits<std::uint64_t>::max() - offset || offset + length > manifest_offset ||
      offset + length > image.size()) {
    return QoError::corruption("index region out of bounds");
  }
  return image.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
}

}  // namespace qo::db
