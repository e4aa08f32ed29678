// Image export and import: exact layout of small images, byte-identical
// export -> import -> export, and every refusal of a damaged image in the
// order the import checks them. Also the read-only open of an image file.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "core/types.h"
#include "db/catalog.h"
#include "db/database.h"
#include "db/export_import.h"
#include "db/manifest.h"
#include "storage/vle/monolith.h"
#include "db/crash/temp_dir.h"
#include "db/crash/test_rows.h"

namespace qo::db {
namespace {

using qo::testing::add_table;
using qo::testing::all_rows;
using qo::testing::insert_row;
using qo::testing::TempDir;

// Both texts are over sixteen bytes, 32 and 41, so they go to the blob store; with the 40-byte
// blob of table b the pool is 41 + 32 + 40 = 113 bytes.
const std::string kLong1 = "a text longer than sixteen bytes";
const std::string kLong2 = "another long text value, also in the pool";

// Two tables with rows, long texts in the blob store, indexes on both and an
// index on a table without rows.
Database sample() {
  Database db = Database::open_memory();
  Table& a = add_table(db, "a", {"id", "name"});
  // Indexing a column through operator[] creates its entry before any row is inserted; a gets two
  // indexes, the empty table one.
  a.indexes["name"];
  a.indexes["id"];
  // Odd i takes kLong1 and even i kLong2, so 300 rows share only two pooled texts; i = 0 stores
  // kLong2 first, which is why the pool starts with the 41-byte entry and row 1 reads back as
  // kLong1.
  for (int i = 0; i < 300; ++i) {
    EXPECT_TRUE(insert_row(db, "a", {Value::integer(i), Value::text(i % 2 ? kLong1 : kLong2)}).ok());
  }
  Table& b = add_table(db, "b", {"x"});
  b.indexes["x"];
  EXPECT_TRUE(insert_row(db, "b", {Value::blob(Bytes(40, 7))}).ok());
  Table& e = add_table(db, "empty", {"q"});
  e.indexes["q"];
  // A unique column on a table without rows, checked to survive the round trip.
  e.unique_columns = {"q"};
  return db;
}

// The 24-byte image header: magic "QODB" at bytes 0 to 3, u16 format version at 4, u64 manifest
// offset at 8 and u64 end of pages at 16.
struct Header {
  std::uint16_t version;
  std::uint64_t manifest_offset;
  std::uint64_t pages_end;
};
Header header(const Bytes& image) {
  return {le::get_u16(image, 4), le::get_u64(image, 8), le::get_u64(image, 16)};
}
Manifest manifest_of(const Bytes& image) {
  Header h = header(image);
  // The manifest is the JSON text from its offset to the last byte of the image.
  auto m = parse_manifest(std::string(image.begin() + static_cast<std::ptrdiff_t>(h.manifest_offset), image.end()));
  EXPECT_TRUE(m.ok());
  return *m;
}
// The image with its manifest replaced (offsets unchanged).
Bytes with_manifest(const Bytes& image, const Manifest& m) {
  // All bytes before the manifest are kept, so the header offsets still hold; the new manifest may
  // differ in length since it simply runs to the end.
  Header h = header(image);
  Bytes out(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(h.manifest_offset));
  std::string text = manifest_to_json(m, ManifestStyle::Compact);
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

TEST(Export, EmptyMemoryDatabase) {
  Database db = Database::open_memory();
  auto image = db.bake_to_bytes();
  ASSERT_TRUE(image.ok());
  const std::string manifest =
      "{\"format_version\":1,\"clock\":0,\"page_count\":0,\"tables\":[],\"cas_hashes\":[],\"cas_dir\":[]}";
  // Version 1, and manifest offset and pages end both 24: with no pages, pool or index region the
  // manifest follows the header directly.
  Bytes want = {'Q', 'O', 'D', 'B', 1, 0, 0, 0, 24, 0, 0, 0, 0, 0, 0, 0, 24, 0, 0, 0, 0, 0, 0, 0};
  want.insert(want.end(), manifest.begin(), manifest.end());
  EXPECT_EQ(*image, want);
  auto back = Database::import_bytes(*image);
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ(back->clock, 0u);
  EXPECT_TRUE(back->tables.empty());
  // An imported database has no workspace root and does not flush on its own.
  EXPECT_FALSE(back->workspace_root.has_value());
  EXPECT_FALSE(back->auto_flush);
}

TEST(Export, IndexRegionDescriptorsPerTable) {
  Database db = sample();
  auto image = db.bake_to_bytes();
  ASSERT_TRUE(image.ok());
  Manifest m = manifest_of(*image);
  ASSERT_TRUE(m.index_region.has_value());
  Header h = header(*image);
  // Version 3 here against 1 for the empty database: indexes raise the format version, and header
  // and manifest must agree.
  EXPECT_EQ(m.format_version, 3);
  EXPECT_EQ(h.version, 3);
  const auto [region_offset, region_len] = *m.index_region;
  // The index region starts after the pages plus the 113-byte pool and ends exactly where the
  // manifest begins.
  EXPECT_EQ(region_offset, h.pages_end + 113);  // the pool: texts of 41 and 32 bytes, a blob of 40
  EXPECT_EQ(region_offset + region_len, h.manifest_offset);
  ASSERT_EQ(m.tables.size(), 3u);
  // Catalog order a, b, empty; within a table ascending column order.
  const auto& da = m.tables[0].binary_indexes;
  ASSERT_EQ(da.size(), 2u);
  EXPECT_EQ(da[0].column, "id");
  EXPECT_EQ(da[0].offset, 0u);
  EXPECT_EQ(da[1].column, "name");
  // Descriptors are offsets within the region, packed with no gap: name starts where id ends, and
  // b's single index where name ends.
  EXPECT_EQ(da[1].offset, da[0].len);
  ASSERT_EQ(m.tables[1].binary_indexes.size(), 1u);
  EXPECT_EQ(m.tables[1].binary_indexes[0].offset, da[1].offset + da[1].len);
  // The index of a table without rows is written too: zero keys.
  ASSERT_EQ(m.tables[2].binary_indexes.size(), 1u);
  // The empty table's index is 4 bytes and is the last descriptor, ending exactly at the region's
  // length.
  EXPECT_EQ(m.tables[2].binary_indexes[0].len, 4u);
  EXPECT_EQ(m.tables[2].binary_indexes[0].offset + 4, region_len);
  // In an image the per-table index lists stay empty; indexes travel only as binary descriptors.
  for (const auto& t : m.tables) EXPECT_TRUE(t.indexes.empty());
  // Pool directory as offset and length pairs: 0 + 41 = 41, 41 + 32 = 73, and 73 + 40 = 113, the
  // pool size.
  EXPECT_EQ(m.cas_dir, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 41}, {41, 32}, {73, 40}}));
}

TEST(Export, ImportThenExportIsByteIdentical) {
  Database db = sample();
  auto first = db.bake_to_bytes();
  ASSERT_TRUE(first.ok());
  auto imported = Database::import_bytes(*first);
  ASSERT_TRUE(imported.ok()) << imported.error().display();
  EXPECT_EQ(imported->clock, db.clock);
  for (const auto& [name, t] : db.tables) {
    SCOPED_TRACE(name);
    const Table& u = imported->tables.at(name);
    EXPECT_EQ(u.columns, t.columns);
    EXPECT_EQ(u.unique_columns, t.unique_columns);
    EXPECT_EQ(u.row_versions, t.row_versions);
    EXPECT_EQ(u.indexes, t.indexes);
    // Only the presence of a tail page is compared, not its contents; the rows are compared
    // through all_rows instead.
    EXPECT_EQ(u.tail_page.has_value(), t.tail_page.has_value());
    auto rows_a = all_rows(db, name);
    auto rows_b = all_rows(*imported, name);
    ASSERT_TRUE(rows_a.ok() && rows_b.ok());
    EXPECT_EQ(*rows_a, *rows_b);
  }
  auto second = imported->bake_to_bytes();
  ASSERT_TRUE(second.ok());
  // Export of the imported database must reproduce the first image byte for byte.
  EXPECT_EQ(*first, *second);
  // And the imported database keeps working: a new row, a new export.
  ASSERT_TRUE(insert_row(*imported, "b", {Value::integer(1)}).ok());
  auto third = imported->bake_to_bytes();
  ASSERT_TRUE(third.ok());
  auto again = Database::import_bytes(*third);
  ASSERT_TRUE(again.ok());
  auto rows = all_rows(*again, "b");
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->size(), 2u);
}

// The image assembled section by section from its parts: every page read
// from the store, the packed pool, the encoded indexes and the manifest built
// with its string lists. The export writes the same bytes in one pass.
Bytes assembled_from_parts(Database& db) {
  // Flushing first puts every page, the tail pages included, in the backend that read_all_pages
  // reads.
  EXPECT_TRUE(db.flush().ok());
  auto pages = db.page_cache.backend().read_all_pages();
  EXPECT_TRUE(pages.ok());
  storage::PackedPool pool = db.cas.pack();
  Database::IndexRegion region = db.build_index_region();
  IndexPlan plan;
  plan.table_descs = region.table_descs;
  // The region follows the 24-byte header, one 4096-byte block per page and the packed pool.
  plan.region_offset = 24 + 4096 * pages->size() + pool.pool.size();
  plan.region_len = region.bytes.size();
  auto m = db.build_manifest(ManifestForm::Image, &plan);
  EXPECT_TRUE(m.ok());
  // The manifest built from the plan must list the same pool directory the packing produced.
  EXPECT_EQ(m->cas_dir, pool.directory);
  const std::string text = manifest_to_json(*m, ManifestStyle::Compact);
  auto image = vle::bake_monolith_bytes_with_index(
      *pages, pool.pool, region.bytes,
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
      m->format_version);
  EXPECT_TRUE(image.ok());
  return *image;
}

TEST(Export, OnePassImageEqualsTheImageAssembledFromItsParts) {
  {
    SCOPED_TRACE("in memory, with blobs and indexes on three tables");
    Database db = sample();
    auto image = db.bake_to_bytes();
    ASSERT_TRUE(image.ok());
    EXPECT_EQ(*image, assembled_from_parts(db));
    // The same bytes into a buffer of the caller's, asked for at the exact
    // length.
    std::size_t asked = 0;
    std::size_t len = 0;
    // The allocator is asked once for exactly the image length; the buffer is the caller's and is
    // released with std::free to match malloc.
    auto buf = bake_to_buffer(db, len, [&asked](std::size_t n) {
      asked = n;
      return static_cast<std::uint8_t*>(std::malloc(n));
    });
    ASSERT_TRUE(buf.ok());
    EXPECT_EQ(asked, image->size());
    EXPECT_EQ(Bytes(*buf, *buf + len), *image);
    std::free(*buf);
  }
  {
    SCOPED_TRACE("workspace, pages read from chunk files");
    TempDir dir;
    auto db = Database::open_dev(dir.path());
    ASSERT_TRUE(db.ok());
    add_table(*db, "w", {"v", "n"}).indexes["v"];
    db->tables.at("w").indexes["n"];
    add_table(*db, "plain", {"p"});
    ASSERT_TRUE(insert_row(*db, "plain", {Value::integer(1)}).ok());
    // 150 rows, 100 distinct texts (some keys hold two locators), and
    // integer, NULL and decimal keys in the second index.
    for (int i = 0; i < 150; ++i) {
      // i % 3 picks the second column: 0 gives NULL, 1 gives -i (i = 4 gives -4), 2 gives
      // decimal(i * 1000) (i = 5 gives 5000).
      const Value n = i % 3 == 0 ? Value::null() : i % 3 == 1 ? Value::integer(-i) : Value::decimal(i * 1000);
      // The suffix i % 100 makes rows i and i + 100 share a text for i under 50: 100 distinct
      // keys, 50 of them with two locators.
      ASSERT_TRUE(insert_row(*db, "w", {Value::text(kLong1 + std::to_string(i % 100)), n}).ok());
    }
    auto image = db->bake_to_bytes();
    ASSERT_TRUE(image.ok());
    EXPECT_EQ(*image, assembled_from_parts(*db));
    // The workspace manifest written by that flush lists the same digests
    // as the manifest built with its string lists.
    auto text = fs::read_file(fs::join(dir.path(), "qo_manifest.json"));
    ASSERT_TRUE(text.ok());
    auto m = db->build_manifest(ManifestForm::Workspace, nullptr);
    ASSERT_TRUE(m.ok());
    // One digest per distinct long text, 100 in all; the integer in table plain adds none.
    EXPECT_EQ(m->cas_hashes.size(), 100u);
    // The export's flush wrote the workspace manifest in pretty form, which must equal the
    // manifest built now.
    EXPECT_EQ(std::string(text->begin(), text->end()), manifest_to_json(*m, ManifestStyle::Pretty));
  }
  {
    SCOPED_TRACE("image database, pages read from the mapping");
    TempDir dir;
    Database src = sample();
    auto bytes = src.bake_to_bytes();
    ASSERT_TRUE(bytes.ok());
    const std::string path = fs::join(dir.path(), "x.qodb");
    ASSERT_TRUE(fs::write_file(path, *bytes).ok());
    auto img = Database::open_prod(path);
    ASSERT_TRUE(img.ok()) << img.error().display();
    auto again = img->bake_to_bytes();
    ASSERT_TRUE(again.ok());
    // An image opened read-only re-exports to its own bytes, with pages taken from the mapped
    // file.
    EXPECT_EQ(*again, *bytes);
  }
}

TEST(Import, RefusesDamagedImagesInCheckOrder) {
  Database db = sample();
  auto good_r = db.bake_to_bytes();
  ASSERT_TRUE(good_r.ok());
  const Bytes good = *good_r;
  const Header h = header(good);
  const Manifest gm = manifest_of(good);
  struct Case {
    const char* name;
    Bytes image;
    std::string display;
  };
  // Copies the good image and edits its raw bytes, for damage to the header, pool or pages.
  auto patched = [&](auto f) {
    Bytes b = good;
    f(b);
    return b;
  };
  // Edits the parsed manifest and writes it back in place of the old one, leaving the header
  // untouched.
  auto remanifest = [&](auto f) {
    Manifest m = gm;
    f(m);
    return with_manifest(good, m);
  };
  // Each case breaks only what its check looks at, so the expected message shows which check runs
  // first; an empty display means the message is not compared.
  const std::vector<Case> cases = {
      {"23 bytes", Bytes(good.begin(), good.begin() + 23), "buffer too small: needed 24 bytes, got 23"},
      {"magic", patched([](Bytes& b) { b[0] = 'X'; }), ""},
      {"version 5, garbage manifest",
       patched([&](Bytes& b) {
         // Both the version and the manifest's first byte are broken, yet the version error is
         // expected, so the version is checked before the manifest is parsed.
         b[4] = 5;
         b[static_cast<std::size_t>(h.manifest_offset)] = '!';
       }),
       "data corruption: unsupported .qodb format version 5; this build reads up to 4"},
      {"version 0", patched([](Bytes& b) { b[4] = 0; }),
       "data corruption: unsupported .qodb format version 0; this build reads up to 4"},
      {"pages_end 25", patched([](Bytes& b) { le::store_u64(b.data() + 16, 25); }),
       "data corruption: import: inconsistent offsets"},
      {"manifest offset past end", patched([&](Bytes& b) { le::store_u64(b.data() + 8, b.size() + 1); }),
       "data corruption: import: inconsistent offsets"},
      {"pages_end past manifest", patched([&](Bytes& b) { le::store_u64(b.data() + 16, h.manifest_offset + 4096); }),
       "data corruption: import: inconsistent offsets"},
      {"manifest syntax", patched([&](Bytes& b) { b.back() = ','; }), ""},
      {"header version differs", remanifest([](Manifest& m) { m.format_version = 4; }),
       "data corruption: file header format version 3 does not match manifest version 4"},
      {"manifest version understated", remanifest([](Manifest& m) { m.format_version = 2; }),
       "data corruption: workspace format version 2 understates schema/index features that require version 3"},
      {"dir/hash lengths", remanifest([](Manifest& m) { m.cas_dir.pop_back(); }),
       "data corruption: import: CAS dir/hash length mismatch"},
      {"region below pages_end", remanifest([&](Manifest& m) { m.index_region->first = h.pages_end - 1; }),
       "data corruption: CAS pool / index region bounds are inconsistent"},
      {"blob past pool", remanifest([](Manifest& m) { m.cas_dir[2].second += 1; }),
       "data corruption: import: CAS blob out of bounds"},
      {"blob extent overflow", remanifest([](Manifest& m) { m.cas_dir[0] = {1, UINT64_MAX}; }),
       "data corruption: import: CAS blob out of bounds"},
      {"blob altered",
       patched([&](Bytes& b) { b[static_cast<std::size_t>(h.pages_end) + 3] ^= 1; }),
       "data corruption: CAS blob " + gm.cas_hashes[0] + " failed integrity check"},
      {"bad digest text", remanifest([](Manifest& m) { m.cas_hashes[1].pop_back(); }),
       "data corruption: bad CAS hash length: 63"},
      {"digest listed twice",
       remanifest([](Manifest& m) {
         // Hash and directory entry are duplicated together, so list lengths and bounds still pass
         // and the duplicate check is the one that fails.
         m.cas_hashes[1] = m.cas_hashes[0];
         m.cas_dir[1] = m.cas_dir[0];
       }),
       "data corruption: blob store lists digest " + gm.cas_hashes[0] + " twice"},
      {"region past manifest", remanifest([](Manifest& m) { m.index_region->second += 1; }),
       "data corruption: index region out of bounds"},
      {"descriptor past region", remanifest([](Manifest& m) { m.tables[2].binary_indexes[0].len += 1; }),
       "data corruption: index region descriptor out of bounds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Database::import_bytes(c.image);
    ASSERT_FALSE(r.ok());
    // Cases with an empty display only have to fail; the magic and manifest-syntax cases are
    // checked by error kind below.
    if (!c.display.empty()) {
      EXPECT_EQ(r.error().display(), c.display);
    }
  }
  EXPECT_EQ(Database::import_bytes(patched([](Bytes& b) { b[0] = 'X'; })).error().kind(),
            QoError::Kind::SignatureMismatch);
  EXPECT_EQ(Database::import_bytes(patched([&](Bytes& b) { b.back() = ','; })).error().kind(),
            QoError::Kind::Manifest);
  // A damaged tail page is found at import (other pages when first read).
  auto tail_damaged = Database::import_bytes(patched([&](Bytes& b) {
    // Page n starts at 24 + 4096 * n, so byte 4000 of b's tail page lies inside that page.
    const std::uint64_t tail = *db.tables.at("b").tail_id;
    b[static_cast<std::size_t>(24 + 4096 * tail + 4000)] ^= 1;
  }));
  ASSERT_FALSE(tail_damaged.ok());
  EXPECT_NE(tail_damaged.error().text().find("checksum mismatch"), std::string::npos);
  // A gap between the index region's end and the manifest is accepted.
  Manifest gap = gm;
  gap.index_region->second -= 4;
  gap.tables[2].binary_indexes.clear();
  gap.tables[2].indexed_columns.clear();
  EXPECT_TRUE(Database::import_bytes(with_manifest(good, gap)).ok());
}

Bytes sample_image() {
  Database db = sample();
  auto image = db.bake_to_bytes();
  EXPECT_TRUE(image.ok());
  return *image;
}

TEST(OpenProd, ReadsAnImageFileReadOnly) {
  TempDir d;
  const Bytes image = sample_image();
  const std::string path = d.sub("db.qodb");
  ASSERT_TRUE(fs::write_file(path, image).ok());
  auto db = Database::open_prod(path);
  ASSERT_TRUE(db.ok()) << db.error().display();
  // Opening the file yields a read-only database: writes are refused, while flush still succeeds,
  // and export works.
  EXPECT_TRUE(db->is_read_only());
  // Each tail page is read and verified at opening, as an import does.
  EXPECT_TRUE(db->tables.at("a").tail_page.has_value());
  auto rows = all_rows(*db, "a");
  ASSERT_TRUE(rows.ok()) << rows.error().display();
  EXPECT_EQ(rows->size(), 300u);
  EXPECT_EQ((*rows)[1][1], Value::text(kLong1));
  // The id index of table a holds one key per row, 300.
  EXPECT_EQ(db->tables.at("a").indexes.at("id").key_count(), 300u);
  EXPECT_EQ(db->begin_transaction().error().display(),
            "database is read-only (production mode); mutations are not permitted");
  EXPECT_TRUE(db->flush().ok());
  // An export of the opened image is the same image.
  auto again = db->bake_to_bytes();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, image);
}

TEST(OpenProd, RefusesInconsistentImages) {
  TempDir d;
  const Bytes good = sample_image();
  const Header h = header(good);
  const Manifest gm = manifest_of(good);
  struct Case {
    const char* name;
    Bytes image;
    const char* display;
  };
  auto remanifest = [&](auto f) {
    Manifest m = gm;
    f(m);
    return with_manifest(good, m);
  };
  Bytes header_v4 = remanifest([](Manifest& m) { m.format_version = 4; });
  const std::vector<Case> cases = {
      {"header and manifest versions", header_v4,
       "data corruption: file header format version 3 does not match manifest version 4"},
      {"region below pages_end", remanifest([&](Manifest& m) { m.index_region->first = h.pages_end - 1; }),
       "data corruption: CAS pool / index region bounds are inconsistent"},
      {"region above manifest", remanifest([&](Manifest& m) { m.index_region->first = h.manifest_offset + 1; }),
       "data corruption: CAS pool / index region bounds are inconsistent"},
      {"region past manifest", remanifest([](Manifest& m) { m.index_region->second += 1; }),
       "data corruption: index region out of bounds"},
      {"digest listed twice",
       remanifest([](Manifest& m) {
         m.cas_hashes[1] = m.cas_hashes[0];
         m.cas_dir[1] = m.cas_dir[0];
       }),
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = d.sub(std::string(c.name) + ".qodb");
    ASSERT_TRUE(fs::write_file(path, c.image).ok());
    auto r = Database::open_prod(path);
    ASSERT_FALSE(r.ok());
    if (c.display != nullptr) {
      EXPECT_EQ(r.error().display(), c.display);
    } else {
      EXPECT_EQ(r.error().display(), "data corruption: blob store lists digest " + gm.cas_hashes[0] + " twice");
    }
  }
}

// Both readers of an image load each table's tail page when they open it:
// a damaged tail page is refused by the open of the file exactly as by the
// import of the same bytes, before any query runs.
TEST(OpenProd, RefusesADamagedTailPageAsImportDoes) {
  TempDir d;
  Database db = sample();
  const Bytes good = sample_image();
  auto page_at = [&](const char* table) {
    // Byte offset of the table's tail page in the image, after the 24-byte header.
    return static_cast<std::size_t>(24 + 4096 * *db.tables.at(table).tail_id);
  };
  auto patched = [&](const char* table, auto f) {
    Bytes b = good;
    f(b.data() + page_at(table));
    return b;
  };
  // Zeroes page bytes 24 to 27; the cases that call it after their edit expect a link or type
  // error, not a checksum mismatch.
  auto unchecked = [](std::uint8_t* page) { std::fill(page + 24, page + 28, std::uint8_t{0}); };
  const std::string link_text =
      fmt::format("data corruption: table `a` tail page {} links to another page", *db.tables.at("a").tail_id);
  struct Case {
    const char* name;
    Bytes image;
    std::string display;  // empty: any checksum mismatch
  };
  const std::vector<Case> cases = {
      {"record byte of b's tail", patched("b", [](std::uint8_t* p) { p[4000] ^= 1; }), ""},
      {"a's tail links to page 0", patched("a", [&](std::uint8_t* p) {
         // Writes 0 into the u64 at page byte 13, the link the tail page must not have, expecting
         // the link error.
         le::store_u64(p + 13, 0);
         unchecked(p);
       }),
       link_text},
      {"a's tail of another type", patched("a", [&](std::uint8_t* p) {
         // Sets page byte 8 to 2, expecting the refusal of that page type discriminant.
         p[8] = 2;
         unchecked(p);
       }),
       "invalid page type discriminant: 0x02"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto imported = Database::import_bytes(c.image);
    ASSERT_FALSE(imported.ok());
    // Every case rewrites the same file, which write_file overwrites.
    const std::string path = d.sub("damaged.qodb");
    ASSERT_TRUE(fs::write_file(path, c.image).ok());
    auto opened = Database::open_prod(path);
    ASSERT_FALSE(opened.ok());
    // Import and open must refuse with the same message, and both before any query runs.
    EXPECT_EQ(opened.error().display(), imported.error().display());
    if (c.display.empty()) {
      EXPECT_NE(opened.error().display().find("checksum mismatch"), std::string::npos);
    } else {
      EXPECT_EQ(opened.error().display(), c.display);
    }
  }
}

}  // namespace
}  // namespace qo::db
