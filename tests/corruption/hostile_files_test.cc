// Files that are not what a workspace or an image holds: a FIFO, an endless
// device, a sparse file of absurd size, a page count no file can hold. Each
// open must end at once with an "i/o error: " or "data corruption: " text,
// never wait, exhaust memory or end in the internal-fault text. Every open
// that could wait runs in a child process with a time limit.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/bounded_child.h"
#include "core/fs.h"
#include "corruption/corruption_probe.h"
#include "db/crash/temp_dir.h"
#include "qorantis.h"
#include "storage/cas_store.h"
#include "storage/vle/dev_store.h"
#include "storage/vle/monolith.h"

namespace qo::corruption {
namespace {

namespace stdfs = std::filesystem;
using qo::testing::run_bounded;
using qo::testing::TempDir;

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

std::string last_error() {
  const char* e = qo_last_error();
  return e != nullptr ? e : "<no last error>";
}

// "opened", or the last error of the failed open.
std::string open_dev_outcome(const std::string& root) {
  QoDb* db = qo_open_dev(root.c_str());
  if (db == nullptr) return last_error();
  qo_close(db);
  return "opened";
}

std::string open_prod_outcome(const std::string& path) {
  QoDb* db = qo_open_prod(path.c_str());
  if (db == nullptr) return last_error();
  qo_close(db);
  return "opened";
}

void make_sparse(const std::string& path, std::uint64_t size) {
  auto f = fs::open(path, fs::Mode::ReadWriteCreate);
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(f->truncate(size).ok()) << "no sparse file of " << size << " bytes here";
}

// A workspace with one table over one page and one blob-stored text.
class HostileFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.sub("ws");
    QoDb* db = qo_open_dev(root_.c_str());
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(run_sql(db, "CREATE TABLE a (id INT, v TEXT)"));
    ASSERT_TRUE(run_sql(db, "INSERT INTO a VALUES (1, '" + long_text(1) + "')"));
    qo_close(db);
    for (const auto& e : stdfs::recursive_directory_iterator(root_ + "/blobs")) {
      if (e.is_regular_file()) blob_ = e.path().string();
    }
    ASSERT_FALSE(blob_.empty());
  }

  std::string manifest() const { return root_ + "/qo_manifest.json"; }
  std::string chunk() const { return root_ + "/chunks/chunk_00000.qod"; }

  // Moves `path` aside, lets `replace` put something else there, opens the
  // workspace in a bounded child, and puts the file back.
  std::optional<std::string> open_with(const std::string& path, const std::function<void(const std::string&)>& replace) {
    const std::string saved = path + ".saved";
    stdfs::rename(path, saved);
    replace(path);
    auto got = run_bounded([&] { return open_dev_outcome(root_); });
    stdfs::remove(path);
    stdfs::rename(saved, path);
    return got;
  }

  TempDir dir_;
  std::string root_;
  std::string blob_;
};

TEST_F(HostileFiles, SpecialFilesInAWorkspaceAreRefusedAtOnce) {
  const auto fifo = [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); };
  const auto dev_zero = [](const std::string& p) { stdfs::create_symlink("/dev/zero", p); };
  struct Case {
    const char* what;
    std::string path;
    std::function<void(const std::string&)> replace;
    std::string refusal;  // empty: "not a regular file" of `path`
  };
  // A manifest that is a symbolic link beside data is refused before it is
  // opened at all.
  const std::string link_beside_data =
      "manifest error: workspace manifest qo_manifest.json is missing beside data files in chunks or blobs "
      "(it is a symbolic link)";
  const Case cases[] = {
      {"FIFO as the manifest", manifest(), fifo, ""},
      {"FIFO as the chunk file", chunk(), fifo, ""},
      {"FIFO as a blob file", blob_, fifo, ""},
      {"/dev/zero as the manifest", manifest(), dev_zero, link_beside_data},
      {"/dev/zero as a blob file", blob_, dev_zero, ""},
  };
  for (const Case& c : cases) {
    const auto got = open_with(c.path, c.replace);
    const std::string refusal = c.refusal.empty() ? "i/o error: not a regular file: " + c.path : c.refusal;
    EXPECT_EQ(got.value_or("<the open did not end>"), refusal) << c.what;
    // The refused open left the workspace lock free and the files as they were.
    EXPECT_EQ(open_dev_outcome(root_), "opened") << c.what;
  }
}

// Without data beside it, a manifest that is a symbolic link is not followed
// either: one to a device is refused as not a regular file at once, and
// nothing is read from it.
TEST(HostileManifest, ALinkToADeviceInAWorkspaceWithoutDataIsRefusedAtOnce) {
  TempDir dir;
  const std::string root = dir.sub("ws");
  stdfs::create_directories(root);
  const std::string path = root + "/qo_manifest.json";
  stdfs::create_symlink("/dev/zero", path);
  const auto got = run_bounded([&] { return open_dev_outcome(root); });
  EXPECT_EQ(got.value_or("<the open did not end>"), "i/o error: not a regular file: " + path);
}

TEST_F(HostileFiles, ASparseHugeBlobFileIsRefusedBeforeAnythingIsAllocated) {
  const std::uint64_t size = std::max<std::uint64_t>(100 * kGiB, fs::memory_limit() + 1);
  const auto got = open_with(blob_, [&](const std::string& p) { make_sparse(p, size); });
  ASSERT_TRUE(got.has_value()) << "the open did not end";
  const std::string head = "i/o error: file of " + std::to_string(size) + " bytes does not fit in the ";
  EXPECT_EQ(got->substr(0, head.size()), head) << *got;
  EXPECT_TRUE(got->ends_with(" bytes of memory left for it: " + blob_)) << *got;
}

// A blob of 64 MiB or more is hashed before its bytes are kept: a good one
// loads whole, a changed one fails its check, and a file that is longer than
// the blob is not the blob.
TEST(LargeBlobFiles, AreVerifiedBeforeTheyAreKept) {
  TempDir dir;
  Bytes big(static_cast<std::size_t>(storage::CasStore::kHashFirstFrom) + 12345);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);
  auto store = storage::CasStore::new_dev(fs::open_dir(dir.path()).value());
  ASSERT_TRUE(store.put(big).ok());
  const std::vector<std::string> list = store.digest_texts();
  const std::string path = cas::blob_path(dir.path(), list[0]);

  auto loaded = storage::CasStore::load_dev(fs::open_dir(dir.path()).value(), list);
  ASSERT_TRUE(loaded.ok()) << loaded.error().display();
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_TRUE(std::ranges::equal(*loaded->get(0), big));

  const std::string integrity = "data corruption: CAS blob " + list[0] + " failed integrity check";
  Bytes changed = big;
  changed.back() ^= 1;
  ASSERT_TRUE(fs::write_file(path, changed).ok());
  auto bad = storage::CasStore::load_dev(fs::open_dir(dir.path()).value(), list);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), integrity);

  Bytes longer = big;
  longer.push_back(0);
  ASSERT_TRUE(fs::write_file(path, longer).ok());
  bad = storage::CasStore::load_dev(fs::open_dir(dir.path()).value(), list);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), integrity);
}

// The manifest's page count must be one that the chunk files can hold (a few
// ids handed out but never written aside): a count of 2^40 used to open and
// make an export ask for 4 PiB.
TEST_F(HostileFiles, APageCountTheChunkFilesCannotHoldIsRefusedAtOpen) {
  const std::string original = qo::testing::read_text(manifest());
  const std::string key = "\"page_count\": ";
  const std::size_t at = original.find(key);
  ASSERT_NE(at, std::string::npos);
  const std::size_t end = original.find_first_of(",\n", at);
  const std::uint64_t pages = std::stoull(original.substr(at + key.size(), end - at - key.size()));
  ASSERT_EQ(pages, 1u);
  struct Case {
    std::uint64_t page_count;
    std::string open;
    std::string exported;  // the export's outcome when the open succeeds
  };
  const std::uint64_t spare = vle::DevStore::kSparePages;
  const Case cases[] = {
      {pages + 1, "opened", "i/o error: failed to fill whole buffer"},
      {pages + spare, "opened", "i/o error: failed to fill whole buffer"},
      {pages + spare + 1,
       "data corruption: page count " + std::to_string(pages + spare + 1) + " is more than the chunk files hold (1 pages)",
       ""},
      {std::uint64_t{1} << 40, "data corruption: page count 1099511627776 is more than the chunk files hold (1 pages)",
       ""},
  };
  for (const Case& c : cases) {
    std::string text = original;
    text.replace(at + key.size(), end - at - key.size(), std::to_string(c.page_count));
    qo::testing::write_text(manifest(), text);
    QoDb* db = qo_open_dev(root_.c_str());
    EXPECT_EQ(db != nullptr ? "opened" : last_error(), c.open) << c.page_count;
    if (db != nullptr) {
      std::size_t len = 0;
      std::uint8_t* image = qo_export(db, &len);
      EXPECT_EQ(image != nullptr ? "exported" : last_error(), c.exported) << c.page_count;
      qo_bytes_free(image, len);
      qo_close(db);
    }
  }
  qo::testing::write_text(manifest(), original);
  EXPECT_EQ(open_dev_outcome(root_), "opened");
}

TEST(HostileImageFiles, AFifoOrAnImpossibleHeaderIsRefusedBeforeAnythingIsCopied) {
  TempDir dir;
  const std::string fifo = dir.sub("fifo.qodb");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  auto got = run_bounded([&] { return open_prod_outcome(fifo); });
  EXPECT_EQ(got.value_or("<the open did not end>"), "i/o error: not a regular file: " + fifo);
  // A directory is refused with the same text.
  const std::string folder = dir.sub("folder.qodb");
  ASSERT_TRUE(fs::mkdir(folder).ok());
  EXPECT_EQ(open_prod_outcome(folder), "i/o error: not a regular file: " + folder);

  // A sparse terabyte whose header places the manifest beyond the file's end,
  // and one without an image header at all: both are known from their first
  // 24 bytes, so neither is copied first. (The copy goes to a directory of
  // this test's own.)
  const std::string tmp = dir.sub("tmp");
  ASSERT_TRUE(fs::mkdir(tmp).ok());
  const std::uint64_t size = 1024 * kGiB;
  struct Case {
    const char* what;
    std::uint64_t manifest_offset;  // 0: no header written
    std::string outcome;
  };
  const Case cases[] = {
      {"counts beyond the end", size + 1, "data corruption: monolith offsets are inconsistent"},
      {"no header", 0, "invalid signature: expected magic [51, 4F, 44, 42], found [00, 00, 00, 00]"},
  };
  for (const Case& c : cases) {
    const std::string image = dir.sub("sparse.qodb");
    make_sparse(image, size);
    if (c.manifest_offset != 0) {
      vle::FileHeader h;
      h.version = 1;
      h.pages_end = vle::kHeaderSize;
      h.manifest_offset = c.manifest_offset;
      std::uint8_t head[vle::kHeaderSize];
      h.encode(head);
      auto f = fs::open(image, fs::Mode::ReadWrite);
      ASSERT_TRUE(f.ok());
      ASSERT_TRUE(f->write_all_at(0, head).ok());
    }
    got = run_bounded([&] {
      ::setenv("TMPDIR", tmp.c_str(), 1);
      return open_prod_outcome(image);
    });
    EXPECT_EQ(got.value_or("<the open did not end>"), c.outcome) << c.what;
    stdfs::remove(image);
  }
}

}  // namespace
}  // namespace qo::corruption
