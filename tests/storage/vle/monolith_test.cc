// Image file: header decoding, image assembly and its size limits, opening
// damaged images, the private copy in TMPDIR, and the shared mapping.
#include "storage/vle/monolith.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/fs.h"
#include "storage/vle/backend.h"
#include "storage/vle/scratch_dir.h"

namespace qo::vle {
namespace {

using testing::FsRecorder;
using testing::open_fd_count;
using testing::pattern_page;
using testing::ScratchDir;

// Writes v into the eight bytes starting at b[at], least significant byte first; the caller must
// leave at least eight bytes of room after at.
void put_u64(Bytes& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A raw header with the given fields, followed by `tail` zero bytes.
Bytes header(std::uint16_t version, std::uint64_t manifest_offset, std::uint64_t pages_end, std::size_t tail = 0,
             std::array<std::uint8_t, 4> magic = kMagic) {
  // The 24-byte header holds the magic in bytes 0–3, the version little-endian in bytes 4–5, two
  // bytes left at zero, then manifest_offset at 8 and pages_end at 16; any tail bytes follow.
  Bytes b(24 + tail, 0);
  std::copy(magic.begin(), magic.end(), b.begin());
  b[4] = static_cast<std::uint8_t>(version);
  b[5] = static_cast<std::uint8_t>(version >> 8);
  put_u64(b, 8, manifest_offset);
  put_u64(b, 16, pages_end);
  return b;
}

// Sets TMPDIR for one scope and restores it afterwards.
class TmpDirEnv {
 public:
  explicit TmpDirEnv(const char* value) {
    // The previous value is saved before it is overwritten, so the destructor can put it back; a
    // variable that was not set at all is unset again on exit.
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    if (value) ::setenv("TMPDIR", value, 1);
    else ::unsetenv("TMPDIR");
  }
  ~TmpDirEnv() {
    if (old_) ::setenv("TMPDIR", old_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }

 private:
  std::optional<std::string> old_;
};

// Each case isolates one check, and the cases in which two fields are wrong show which check runs
// first.
TEST(FileHeader, DecodeChecksInOrder) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* error;  // nullptr: decodes
  } cases[] = {
      {"short", Bytes(23, 0), "buffer too small: needed 24 bytes, got 23"},
      {"magic", header(1, 24, 24, 0, {1, 2, 3, 4}),
       "invalid signature: expected magic [51, 4F, 44, 42], found [01, 02, 03, 04]"},
      {"magic before version", header(0, 24, 24, 0, {'Q', 'O', 'D', 'C'}),
       "invalid signature: expected magic [51, 4F, 44, 42], found [51, 4F, 44, 43]"},
      {"version 0", header(0, 24, 24), "data corruption: unsupported .qodb format version 0; this build reads up to 4"},
      {"version 5", header(5, 24, 24), "data corruption: unsupported .qodb format version 5; this build reads up to 4"},
      {"version 0x0104", header(0x0104, 24, 24),
       "data corruption: unsupported .qodb format version 260; this build reads up to 4"},
      {"version 1", header(1, 24, 24), nullptr},
      {"version 4", header(4, 24, 24), nullptr},
  };
  // The magic case whose version is 0 reports the signature error, so the magic is checked before
  // the version; 0x0104 has low byte 4 yet is refused as 260, so both version bytes are read.
  for (const auto& c : cases) {
    auto h = FileHeader::decode(c.bytes);
    if (c.error) {
      ASSERT_FALSE(h.ok()) << c.name;
      EXPECT_EQ(h.error().display(), c.error) << c.name;
    } else {
      EXPECT_TRUE(h.ok()) << c.name;
    }
  }
  // Both offsets use eight distinct bytes, so a swapped or misordered byte would show in the
  // decoded values.
  Bytes b = header(3, 0x0102030405060708, 0x1112131415161718);
  b[6] = 0xEE;  // reserved bytes are ignored
  b[7] = 0xFF;
  auto h = FileHeader::decode(b);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->version, 3);
  EXPECT_EQ(h->manifest_offset, 0x0102030405060708u);
  EXPECT_EQ(h->pages_end, 0x1112131415161718u);
}

TEST(Bake, ZeroPagesGivesHeaderThenManifest) {
  std::string manifest = "{\"m\":1}";
  auto img = bake_monolith_bytes_with_index({}, {}, {}, std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(manifest.data()), manifest.size()), 2);
  ASSERT_TRUE(img.ok());
  // With no pages, pool or index, pages_end and manifest_offset are both 24, and the manifest
  // follows the header directly.
  Bytes want = header(2, 24, 24);
  want.insert(want.end(), manifest.begin(), manifest.end());
  EXPECT_EQ(*img, want);
}

TEST(Bake, LayoutOfPagesPoolIndexAndManifest) {
  std::vector<Page> pages = {pattern_page(1), pattern_page(2)};
  Bytes pool = {1, 2, 3}, index = {9, 9}, manifest = {'{', '}'};
  auto img = bake_monolith_bytes_with_index(pages, pool, index, manifest, 4);
  ASSERT_TRUE(img.ok());
  // Two pages give pages_end = 24 + 8192 = 8216; after that come pool (3), index (2) and manifest
  // (2), so the total is 8223 and the manifest starts at 8216 + 5 = 8221.
  const std::uint64_t pages_end = 24 + 2 * 4096;
  ASSERT_EQ(img->size(), pages_end + 3 + 2 + 2);
  auto h = FileHeader::decode(*img);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->version, 4);
  EXPECT_EQ(h->pages_end, pages_end);
  EXPECT_EQ(h->manifest_offset, pages_end + 5);
  EXPECT_EQ((*img)[6], 0);
  EXPECT_EQ((*img)[7], 0);
  // Only the second page is checked at its offset, 24 + 4096, which confirms that pages are packed
  // back to back right after the header.
  EXPECT_TRUE(std::equal(pages[1].begin(), pages[1].end(), img->begin() + 24 + 4096));
  EXPECT_EQ(Bytes(img->begin() + pages_end, img->end()), (Bytes{1, 2, 3, 9, 9, '{', '}'}));
}

TEST(Bake, SizeOverflowIsRefused) {
  const std::uint64_t max = UINT64_MAX;
  // Worked bounds: 2^52 pages × 4096 is exactly 2^64 and overflows, while 2^52 − 1 pages end at
  // 2^64 − 4096 + 24. A total equal to UINT64_MAX is accepted and one byte more is refused,
  // whichever section carries the excess.
  const std::uint64_t big_pages = (std::uint64_t{1} << 52) - 1;
  const std::uint64_t big_end = 24 + 4096 * big_pages;  // 2^64 - 4072
  struct Case {
    std::uint64_t pages, pool, index, manifest;
    bool ok;
  } cases[] = {
      {std::uint64_t{1} << 52, 0, 0, 0, false},
      {big_pages, 0, 0, 0, true},
      {big_pages, max - big_end, 0, 0, true},
      {big_pages, max - big_end + 1, 0, 0, false},
      {0, max - 24, 1, 0, false},
      {0, max - 25, 1, 0, true},
      {0, 0, max - 24, 1, false},
      {0, 0, 0, max - 24, true},
      {0, 0, 0, max - 23, false},
  };
  for (const auto& c : cases) {
    auto l = monolith_layout(c.pages, c.pool, c.index, c.manifest);
    EXPECT_EQ(l.ok(), c.ok) << c.pages << " " << c.pool << " " << c.index << " " << c.manifest;
    if (!l.ok()) {
      EXPECT_EQ(l.error().display(), "data corruption: monolith size overflows address space");
    }
  }
  // For 3 pages, pages_end = 24 + 12288 = 12312; pool 10 plus index 20 put the manifest at 12342,
  // and a 30-byte manifest makes the total 12372.
  auto l = monolith_layout(3, 10, 20, 30);
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(l->pages_end, 24u + 3 * 4096);
  EXPECT_EQ(l->manifest_offset, l->pages_end + 30);
  EXPECT_EQ(l->total, l->manifest_offset + 30);
}

TEST(Monolith, OpenRefusesDamagedImages) {
  ScratchDir dir;
  struct Case {
    const char* name;
    Bytes bytes;
    const char* error;
  } cases[] = {
      {"23 bytes", Bytes(23, 'Q'), "data corruption: monolith smaller than file header"},
      {"empty", Bytes(), "data corruption: monolith smaller than file header"},
      {"magic", header(1, 24, 24, 0, {'q', 'o', 'd', 'b'}),
       "invalid signature: expected magic [51, 4F, 44, 42], found [71, 6F, 64, 62]"},
      {"version 5", header(5, 24, 24), "data corruption: unsupported .qodb format version 5; this build reads up to 4"},
      {"version 0", header(0, 24, 24), "data corruption: unsupported .qodb format version 0; this build reads up to 4"},
      {"manifest before pages end", header(1, 4119, 4120, 4096), "data corruption: monolith offsets are inconsistent"},
      {"pages end not on a page", header(1, 4200, 4121, 4200), "data corruption: monolith offsets are inconsistent"},
      {"pages end below header", header(1, 24, 0), "data corruption: monolith offsets are inconsistent"},
      {"manifest past end", header(1, 4121, 4120, 4096), "data corruption: monolith offsets are inconsistent"},
      {"pages past end", header(1, 8216, 8216, 4096), "data corruption: monolith offsets are inconsistent"},
  };
  // Taken once before the loop, so a descriptor left open by any failed open makes every later
  // case fail as well.
  std::size_t fds = open_fd_count();
  for (const auto& c : cases) {
    // Each case overwrites the same file, so the file holds only that case's bytes.
    std::string path = dir / "bad.qodb";
    ASSERT_TRUE(fs::write_file(path, c.bytes).ok());
    auto m = Monolith::open(path);
    ASSERT_FALSE(m.ok()) << c.name;
    EXPECT_EQ(m.error().display(), c.error) << c.name;
    EXPECT_EQ(open_fd_count(), fds) << c.name;
  }
  auto missing = Monolith::open(dir / "missing.qodb");
  ASSERT_FALSE(missing.ok());
  // A missing file surfaces as a plain I/O error carrying the OS error number.
  EXPECT_EQ(missing.error().display(), "i/o error: No such file or directory (os error 2)");
}

TEST(Monolith, SmallestImageOpens) {
  ScratchDir dir;
  // A bare 24-byte header with both offsets at 24 is the smallest valid image: no pages, an empty
  // manifest.
  ASSERT_TRUE(fs::write_file(dir / "e.qodb", header(1, 24, 24)).ok());
  auto m = Monolith::open(dir / "e.qodb");
  ASSERT_TRUE(m.ok()) << m.error().display();
  EXPECT_EQ(m->page_count(), 0u);
  EXPECT_EQ(m->manifest_offset(), 24u);
  EXPECT_EQ(m->bytes().size(), 24u);
  // With zero pages, even page 0 is outside the image and faults.
  EXPECT_EQ(m->read_page(0).error().display(), "page fault: page 0 is not resident");
}

TEST(Monolith, ServesPagesFromAPrivateCopy) {
  ScratchDir dir;
  std::vector<Page> pages = {pattern_page(10), pattern_page(11), pattern_page(12)};
  Bytes manifest = {'{', '}'};
  auto img = bake_monolith_bytes_with_index(pages, Bytes{5, 6}, {}, manifest, 3);
  ASSERT_TRUE(img.ok());
  std::string path = dir / "db.qodb";
  ASSERT_TRUE(fs::write_file(path, *img).ok());
  auto m = Monolith::open(path);
  ASSERT_TRUE(m.ok()) << m.error().display();
  EXPECT_EQ(m->version(), 3);
  EXPECT_EQ(m->pages_end(), 24u + 3 * 4096);
  EXPECT_EQ(m->manifest_offset(), m->pages_end() + 2);
  // Later changes to the image file are not seen.
  ASSERT_TRUE(fs::write_file(path, Bytes(10, 0)).ok());
  for (std::uint64_t i = 0; i < 3; ++i) EXPECT_EQ(*m->read_page(i), pages[i]) << i;
  EXPECT_EQ(m->read_page(3).error().display(), "page fault: page 3 is not resident");
  EXPECT_TRUE(std::equal(img->begin(), img->end(), m->bytes().begin(), m->bytes().end()));

  // The mapping outlives the store for as long as another holder keeps it.
  fs::SharedMapping map = m->map();
  Backend backend{std::move(*m)};
  EXPECT_TRUE(backend.is_read_only());
  EXPECT_EQ(backend.page_count(), 3u);
  auto all = backend.read_all_pages();
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, pages);
  const char* ro = "database is read-only (production mode); mutations are not permitted";
  // A backend built from a monolith refuses every mutation with the same read-only error, while
  // page_count and read_all_pages still work.
  EXPECT_EQ(backend.write_page(0, pages[0]).error().display(), ro);
  EXPECT_EQ(backend.write_pages_from(0, pages).error().display(), ro);
  EXPECT_EQ(backend.alloc_page().error().display(), ro);
  { Backend gone = std::move(backend); }
  EXPECT_EQ(map.use_count(), 1);
  EXPECT_TRUE(std::equal(img->begin(), img->end(), map->bytes().begin(), map->bytes().end()));
}

TEST(Monolith, ShrinkWhileCopyingIsDetected) {
  ScratchDir dir;
  std::string path = dir / "db.qodb";
  auto img = bake_monolith_bytes_with_index(std::vector<Page>{pattern_page(1)}, {}, {}, Bytes{'{', '}'}, 1);
  ASSERT_TRUE(img.ok());
  ASSERT_TRUE(fs::write_file(path, *img).ok());
  std::size_t fds = open_fd_count();
  {
    // The file shrinks after its size was taken, right before the copy.
    FsRecorder rec([&](fs::Op op, std::string_view p, std::size_t) {
      if (op == fs::Op::Copy && p == path) {
        EXPECT_EQ(::truncate(path.c_str(), 100), 0);
      }
      return 0;
    });
    auto m = Monolith::open(path);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().display(), "data corruption: monolith changed length while it was being opened");
  }
  // Checked after the failed open, so the truncation path releases every descriptor it opened.
  EXPECT_EQ(open_fd_count(), fds);
  // A file that grows is cut at the size first seen.
  ASSERT_TRUE(fs::write_file(path, *img).ok());
  {
    FsRecorder rec([&](fs::Op op, std::string_view p, std::size_t) {
      if (op == fs::Op::Copy && p == path) {
        auto f = fs::open(path, fs::Mode::ReadWrite);
        EXPECT_TRUE(f.ok());
        if (f.ok()) {
          // Fifty bytes are appended during the copy; the open still succeeds and keeps only the
          // length first seen, so growth is not an error.
          EXPECT_TRUE(f->write_all_at(img->size(), Bytes(50, 'x')).ok());
        }
      }
      return 0;
    });
    auto m = Monolith::open(path);
    ASSERT_TRUE(m.ok()) << m.error().display();
    EXPECT_EQ(m->bytes().size(), img->size());
  }
}

TEST(Monolith, CopyGoesToTmpdirWithoutAName) {
  ScratchDir dir;
  std::string path = dir / "db.qodb";
  ASSERT_TRUE(fs::write_file(path, header(1, 24, 24)).ok());
  std::string tmp = dir / "tmp";
  ASSERT_TRUE(fs::mkdir(tmp).ok());
  {
    TmpDirEnv env(tmp.c_str());
    // temp_dir reads TMPDIR at call time, so each TmpDirEnv scope changes its answer.
    EXPECT_EQ(Monolith::temp_dir(), tmp);
    FsRecorder rec;
    auto m = Monolith::open(path);
    ASSERT_TRUE(m.ok()) << m.error().display();
    // The temporary file is created in the TMPDIR directory itself, yet the listing below finds
    // that directory empty while the store is open, so the copy never has a name there.
    EXPECT_EQ(rec.paths(fs::Op::TmpFile), std::vector<std::string>{tmp});
    // Nothing is left in the directory, while open or after.
    EXPECT_TRUE(fs::list_dir(tmp)->empty());
  }
  EXPECT_TRUE(fs::list_dir(tmp)->empty());
  {
    TmpDirEnv env((dir / "no_such_dir").c_str());
    std::size_t fds = open_fd_count();
    // A TMPDIR that does not exist makes open fail with an I/O error and still release the image's
    // descriptor.
    auto m = Monolith::open(path);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().kind(), QoError::Kind::Io);
    EXPECT_EQ(open_fd_count(), fds);
  }
  {
    TmpDirEnv env(nullptr);
    EXPECT_EQ(Monolith::temp_dir(), "/tmp");
  }
  {
    TmpDirEnv env("");
    // An empty TMPDIR counts the same as an unset one and falls back to /tmp.
    EXPECT_EQ(Monolith::temp_dir(), "/tmp");
  }
}

TEST(Monolith, PlatformFailuresAreIoAndReleaseEverything) {
  ScratchDir dir;
  std::string path = dir / "db.qodb";
  auto img = bake_monolith_bytes_with_index(std::vector<Page>{pattern_page(1)}, {}, {}, Bytes{'{', '}'}, 1);
  ASSERT_TRUE(img.ok());
  ASSERT_TRUE(fs::write_file(path, *img).ok());
  std::size_t fds = open_fd_count();
  // Every platform step of open is failed in turn with EIO, one step per pass.
  for (fs::Op op : {fs::Op::Open, fs::Op::Stat, fs::Op::TmpFile, fs::Op::Copy, fs::Op::Map}) {
    // A nonzero return from the hook makes the matched operation fail with that errno; all other
    // operations run normally.
    FsRecorder rec([op](fs::Op o, std::string_view, std::size_t) { return o == op ? EIO : 0; });
    auto m = Monolith::open(path);
    ASSERT_FALSE(m.ok()) << fs::op_name(op);
    EXPECT_EQ(m.error().display(), "i/o error: Input/output error (os error 5)") << fs::op_name(op);
    // Whichever step fails, the error is the same plain I/O error and no descriptor is left open.
    EXPECT_EQ(open_fd_count(), fds) << fs::op_name(op);
  }
}

}  // namespace
}  // namespace qo::vle
