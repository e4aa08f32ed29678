// The image reader: bytes in memory and an opened image file give the same
// description; an image with two faults is refused for the one its reader
// meets first (import and open differ only where their steps differ); the
// pool and index-region rules at their bounds.
#include "db/image_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/types.h"
#include "db/crash/temp_dir.h"
#include "db/crash/test_rows.h"
#include "db/manifest.h"
#include "storage/vle/monolith.h"

namespace qo::db {
namespace {

using qo::testing::add_table;
using qo::testing::insert_row;
using qo::testing::TempDir;

// Rows over several pages, long texts in the blob pool, two indexes in the
// index region, and a UNIQUE column (manifest level 3).
Bytes sample_image() {
  Database db = Database::open_memory();
  Table& t = add_table(db, "t", {"id", "name"});
  t.indexes["id"];
  t.indexes["name"];
  t.unique_columns = {"id"};
  for (int i = 0; i < 400; ++i) {
    const std::string name = "a text longer than sixteen bytes, number " + std::to_string(i % 5);
    EXPECT_TRUE(insert_row(db, "t", {Value::integer(i), Value::text(name)}).ok());
  }
  auto image = db.bake_to_bytes();
  EXPECT_TRUE(image.ok());
  return *image;
}

Manifest manifest_of(const Bytes& image) {
  auto d = read_image(image);
  EXPECT_TRUE(d.ok());
  return d->manifest;
}

// The image with its manifest replaced (offsets unchanged).
Bytes with_manifest(const Bytes& image, const Manifest& m) {
  // Bytes 8 to 15 of the header hold the manifest offset as a little-endian u64. Everything before
  // it is kept and the new compact text is appended, so pages, pool and index region keep their
  // offsets, because the manifest is the image's tail.
  Bytes out(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(le::get_u64(image, 8)));
  const std::string text = manifest_to_json(m, ManifestStyle::Compact);
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

// The same image is read twice, once from memory and once through an opened file. Every field
// checked below must agree between the two readings.
TEST(ImageReader, BytesAndOpenedFileGiveOneDescription) {
  TempDir dir;
  const Bytes image = sample_image();
  const std::string path = dir.sub("x.qodb");
  ASSERT_TRUE(fs::write_file(path, image).ok());
  auto mono = vle::Monolith::open(path);
  ASSERT_TRUE(mono.ok());
  auto in_memory = read_image(image);
  auto mapped = read_image(*mono);
  ASSERT_TRUE(in_memory.ok()) << in_memory.error().display();
  ASSERT_TRUE(mapped.ok()) << mapped.error().display();

  for (const ImageDescription* d : {&*in_memory, &*mapped}) {
    SCOPED_TRACE(d == &*mapped ? "mapped" : "in memory");
    EXPECT_EQ(d->header.version, 3);
    EXPECT_EQ(d->header.pages_end, le::get_u64(image, 16));
    EXPECT_EQ(d->header.manifest_offset, le::get_u64(image, 8));
    ASSERT_GT(d->page_count(), 1u);
    // The header takes 24 bytes and each page 4096. With three pages, for example, pages_end is 24
    // + 12288 = 12312.
    EXPECT_EQ(d->header.pages_end, 24 + 4096 * d->page_count());
    const auto last = d->page(d->page_count() - 1);
    // The last page must be the 4096 bytes that end at pages_end, so page slicing starts right
    // after the header.
    EXPECT_TRUE(std::equal(last.begin(), last.end(),
                           image.begin() + static_cast<std::ptrdiff_t>(d->header.pages_end) - 4096));
    // Five distinct long texts in the pool, which ends where the index
    // region begins; the region holds both indexes, as the manifest lists.
    ASSERT_TRUE(d->manifest.index_region.has_value());
    auto pool_end = d->pool_end();
    ASSERT_TRUE(pool_end.ok());
    EXPECT_EQ(*pool_end, d->manifest.index_region->first);
    EXPECT_EQ(d->manifest.cas_dir.size(), 5u);
    // Each cas_dir entry is an (offset, length) pair counted from pages_end. The last blob's end
    // therefore equals the pool's length, pool_end - pages_end.
    EXPECT_EQ(d->manifest.cas_dir.back().first + d->manifest.cas_dir.back().second, *pool_end - d->header.pages_end);
    auto region = d->index_region();
    ASSERT_TRUE(region.ok());
    EXPECT_EQ(region->size(), d->manifest.index_region->second);
    EXPECT_EQ(region->data(), d->bytes.data() + *pool_end);
    EXPECT_EQ(d->manifest.tables.at(0).binary_indexes.size(), 2u);
    // The clock equals the 400 inserts made by sample_image.
    EXPECT_EQ(d->manifest.clock, 400u);
  }
  // The mapped description reads the mapping itself, not a copy.
  EXPECT_EQ(mapped->bytes.data(), mono->bytes().data());
}

// Each image carries two faults. Import and open must each report the fault their own steps meet
// first, which pins down the order of checks in both paths.
TEST(ImageReader, OfTwoFaultsTheEarlierStepIsReported) {
  const Bytes good = sample_image();
  const Manifest gm = manifest_of(good);
  const std::uint64_t pages_end = le::get_u64(good, 16);
  const std::uint64_t manifest_offset = le::get_u64(good, 8);
  // The altered-blob case flips the first byte after pages_end. That is the start of the pool, so
  // the first hash is the one that fails.
  const std::string integrity = "data corruption: CAS blob " + gm.cas_hashes[0] + " failed integrity check";
  // Each call copies the good manifest, lets f change it, and rebuilds the image around the new
  // text.
  auto remanifest = [&](auto f) {
    Manifest m = gm;
    f(m);
    return with_manifest(good, m);
  };
  struct Case {
    const char* name;
    Bytes image;
    std::string import_error;
    std::string open_error;
  };
  const std::vector<Case> cases = {
      {"pages_end misaligned, manifest unreadable",
       [&] {
         Bytes b = good;
         // pages_end + 1 is no longer 24 plus a multiple of 4096. The ',' in the manifest's last
         // byte leaves the text unparseable, so both paths must check offsets before they parse.
         le::store_u64(b.data() + 16, pages_end + 1);
         b.back() = ',';
         return b;
       }(),
       "data corruption: import: inconsistent offsets", "data corruption: monolith offsets are inconsistent"},
      {"manifest understated and header version differing", remanifest([](Manifest& m) { m.format_version = 2; }),
       "data corruption: workspace format version 2 understates schema/index features that require version 3",
       "data corruption: workspace format version 2 understates schema/index features that require version 3"},
      {"header version differing and region below pages_end",
       remanifest([&](Manifest& m) {
         // The header says version 3, so the version mismatch must be reported ahead of the region
         // that starts one byte below pages_end.
         m.format_version = 4;
         m.index_region->first = pages_end - 1;
       }),
       "data corruption: file header format version 3 does not match manifest version 4",
       "data corruption: file header format version 3 does not match manifest version 4"},
      // Import compares the two blob lists before it bounds the pool; open
      // bounds the pool first and the blob store compares the lists.
      {"blob lists of different lengths and region below pages_end",
       remanifest([&](Manifest& m) {
         // cas_hashes keeps all five entries, so the two blob lists now differ in length by one.
         m.cas_dir.pop_back();
         m.index_region->first = pages_end - 1;
       }),
       "data corruption: import: CAS dir/hash length mismatch",
       "data corruption: CAS pool / index region bounds are inconsistent"},
      {"region above the manifest and a blob past the pool",
       remanifest([&](Manifest& m) {
         // A region start past the manifest offset is refused by the pool bound. That happens
         // before any blob length is checked against the pool.
         m.index_region->first = manifest_offset + 1;
         m.cas_dir[0].second = UINT64_MAX;
       }),
       "data corruption: CAS pool / index region bounds are inconsistent",
       "data corruption: CAS pool / index region bounds are inconsistent"},
      {"blob altered and region past the manifest",
       [&] {
         Manifest m = gm;
         // One extra byte makes the region reach into the manifest. The blob fault is still
         // reported first, so blob hashes are checked before the region is sliced.
         m.index_region->second += 1;
         Bytes b = with_manifest(good, m);
         b[static_cast<std::size_t>(pages_end)] ^= 1;
         return b;
       }(),
       integrity, integrity},
      {"region length overflowing and its descriptor past it",
       remanifest([](Manifest& m) {
         // start + UINT64_MAX wraps around. The region check must catch this before the first
         // descriptor, whose length is also UINT64_MAX, is examined.
         m.index_region->second = UINT64_MAX;
         m.tables.at(0).binary_indexes.at(0).len = UINT64_MAX;
       }),
       "data corruption: index region out of bounds", "data corruption: index region out of bounds"},
  };
  // One path is reused, and each case overwrites the file before opening it.
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto imported = Database::import_bytes(c.image);
    ASSERT_FALSE(imported.ok());
    EXPECT_EQ(imported.error().display(), c.import_error);
    const std::string path = dir.sub("mutant.qodb");
    ASSERT_TRUE(fs::write_file(path, c.image).ok());
    auto opened = Database::open_prod(path);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().display(), c.open_error);
  }
}

TEST(ImageReader, PoolAndIndexRegionBounds) {
  using Region = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
  // One page gives pages_end = 4120. The 6000-byte image leaves room past the manifest at 5000, so
  // a slice that overruns the manifest is still inside the image.
  const std::uint64_t pages_end = 24 + 4096, manifest_offset = 5000;
  const Bytes image(6000, 0);
  // Region 4500+500 ends exactly at the manifest and is accepted, while 4500+501 is refused. In
  // the overflow row, 4500 + (UINT64_MAX - 4499) wraps to 0, and it must still be refused.
  struct Case {
    const char* name;
    Region region;
    // Zero works as the refusal marker because every accepted pool end is at least pages_end.
    std::uint64_t pool_end;     // 0: refused
    std::uint64_t region_size;  // UINT64_MAX: refused
  } cases[] = {
      {"no region: the pool runs to the manifest", std::nullopt, manifest_offset, 0},
      {"empty pool, region at pages_end", Region{{pages_end, 10}}, pages_end, 10},
      {"empty region at the manifest", Region{{manifest_offset, 0}}, manifest_offset, 0},
      {"region ending at the manifest", Region{{4500, 500}}, 4500, 500},
      {"gap before the manifest", Region{{4500, 100}}, 4500, 100},
      {"region one byte into the manifest", Region{{4500, 501}}, 4500, UINT64_MAX},
      {"region length overflowing", Region{{4500, UINT64_MAX - 4499}}, 4500, UINT64_MAX},
      {"region below pages_end", Region{{pages_end - 1, 0}}, 0, 0},
      {"region above the manifest", Region{{manifest_offset + 1, 0}}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The pool ends where the region starts. With no region it runs to the manifest offset. A
    // region start outside [pages_end, manifest_offset] is refused.
    auto end = cas_pool_end(c.region, pages_end, manifest_offset);
    // A refused pool bound ends the case, so slicing is tested only for layouts the pool check
    // accepts.
    if (c.pool_end == 0) {
      ASSERT_FALSE(end.ok());
      EXPECT_EQ(end.error().display(), "data corruption: CAS pool / index region bounds are inconsistent");
      continue;
    }
    ASSERT_TRUE(end.ok());
    EXPECT_EQ(*end, c.pool_end);
    auto slice = slice_index_region(image, c.region, pages_end, manifest_offset);
    if (c.region_size == UINT64_MAX) {
      ASSERT_FALSE(slice.ok());
      EXPECT_EQ(slice.error().display(), "data corruption: index region out of bounds");
    } else {
      ASSERT_TRUE(slice.ok());
      EXPECT_EQ(slice->size(), c.region_size);
      // With no region the slice is empty, and there is no start to compare its address with.
      if (c.region) {
        EXPECT_EQ(slice->data(), image.data() + c.region->first);
      }
    }
  }
}

}  // namespace
}  // namespace qo::db
