// The image reader: the one parse of an image (".qodb") that both ways of
// reading one share. Importing (Database::import_bytes) reads bytes the
// caller holds and copies them into a new in-memory database; opening
// (Database::open_prod) reads the private mapping that Monolith::open made
// and serves pages and blobs from it in place. Both get the same
// ImageDescription from here and consume it in the same order:
//   1. header: decoded by FileHeader::decode, its offsets tested against the
//      image's length (FileHeader::offsets_fit); for a file, inside
//      Monolith::open, after the file is copied and mapped;
//   2. manifest: parsed from manifest_offset to the end, its version checked
//      against its content and then against the header's version;
//   3. pages and blobs, each form its own way: import copies the pages,
//      compares the blob directory's length with the digest list's, takes
//      the pool [pages_end, pool_end()) and copies and verifies every blob;
//      opening serves pages from the mapping, takes the pool the same way
//      and hands it to CasStore::from_mapped (its checks, every digest
//      verified). pool_end() applies cas_pool_end;
//   4. index region: index_region() applies slice_index_region;
//   5. catalog: load_image_database builds the tables over the page store,
//      each table's tail page read and verified now, for both forms alike.
//      An image is exported from the pages as they lie in the store, so it
//      may carry what a statement stopped between its pages and its manifest
//      left in a tail page (records created after the manifest's clock, a
//      link past the page count); loading the tail takes them back out
//      (RowChain::load_tail), and no query of either form ever decodes or
//      follows them.
// The region rules are evaluated where the consumer asks for them, so each
// error is reported at its own step, after the errors of every earlier one.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "core/result.h"
#include "db/catalog.h"
#include "db/database.h"
#include "db/manifest.h"
#include "storage/cas_store.h"
#include "storage/vle/backend.h"
#include "storage/vle/monolith.h"

namespace qo::db {

// What an image holds, once its header and manifest passed their checks.
// Invariants: header.offsets_fit(bytes.size()); the manifest's version lies
// within 1..kMaxFormatVersion, covers its content and equals the header's.
struct ImageDescription {
  vle::FileHeader header;
  std::span<const std::uint8_t> bytes;  // the whole image; lives as long as its holder
  Manifest manifest;

  std::uint64_t page_count() const { return header.page_count(); }
  // Page id's stored bytes (id < page_count()).
  std::span<const std::uint8_t, vle::kPageSize> page(std::uint64_t id) const {
    return bytes.subspan(static_cast<std::size_t>(vle::kHeaderSize + vle::kPageSize * id)).first<vle::kPageSize>();
  }
  // The blob pool's end (cas_pool_end); the pool starts at pages_end.
  Result<std::uint64_t> pool_end() const;
  // The index region's bytes (slice_index_region).
  Result<std::span<const std::uint8_t>> index_region() const;
};

// Steps 1 and 2 for bytes held in memory; offsets that do not fit are
// Corruption "import: inconsistent offsets".
Result<ImageDescription> read_image(std::span<const std::uint8_t> bytes);
// Step 2 for an opened image, whose header Monolith::open decoded and tested
// against the mapping. The description reads the mapping, which lives as
// long as the Monolith or whoever shares it.
Result<ImageDescription> read_image(const vle::Monolith& image);

// Steps 4 and 5: the catalog over the image's page store and blob store
// (both set up from this description) and the database that holds them;
// every tail page is read and verified now and kept as the table's tail copy.
Result<Database> load_image_database(const ImageDescription& image, vle::Backend store, storage::CasStore cas);

// The end of an image's blob pool: the index region's offset when there is
// one, else manifest_offset; pages_end <= pool end <= manifest_offset, else
// Corruption "CAS pool / index region bounds are inconsistent".
Result<std::uint64_t> cas_pool_end(const std::optional<std::pair<std::uint64_t, std::uint64_t>>& index_region,
                                   std::uint64_t pages_end, std::uint64_t manifest_offset);
// The index region's bytes (empty when there is none), for values that
// cas_pool_end accepted; a region that ends past manifest_offset or the image
// is Corruption "index region out of bounds".
Result<std::span<const std::uint8_t>> slice_index_region(
    std::span<const std::uint8_t> image, const std::optional<std::pair<std::uint64_t, std::uint64_t>>& index_region,
    std::uint64_t pages_end, std::uint64_t manifest_offset);

}  // namespace qo::db
