// Page heads read for a walk over many pages: the same bytes as a read of
// the whole page, in each store form, in any order across chunk files;
// zeros where a chunk file ends before or inside a page; each chunk file
// opened once while a walk stays in it; failures as the store's errors.
#include "storage/vle/head_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/fs.h"
#include "storage/vle/backend.h"
#include "storage/vle/dev_store.h"
#include "storage/vle/mem_store.h"
#include "storage/vle/monolith.h"
#include "storage/vle/scratch_dir.h"

namespace qo::vle {
namespace {

using testing::FsRecorder;
using testing::pattern_page;
using testing::ScratchDir;

constexpr std::size_t kHead = HeadReader::kHeadBytes;

// Every page's head, asked in ascending, then descending order, against
// the first bytes of the page as read whole; "" when all agree.
std::string heads_disagree(const Backend& store, const std::vector<std::uint64_t>& ids) {
  HeadReader reader(store);
  std::vector<std::uint64_t> order = ids;
  order.insert(order.end(), ids.rbegin(), ids.rend());
  std::string out;
  for (const std::uint64_t id : order) {
    auto head = reader.head(id);
    if (!head.ok()) return "page " + std::to_string(id) + ": " + head.error().display();
    auto page = store.read_page(id);
    if (!page.ok()) return "page " + std::to_string(id) + " read: " + page.error().display();
    if (!std::equal(head->begin(), head->end(), page->begin())) out += std::to_string(id) + " ";
    if (reader.cut()) out += "cut:" + std::to_string(id) + " ";
  }
  return out;
}

TEST(HeadReader, GivesEachPagesFirstBytesInEveryStoreForm) {
  const std::uint64_t count = 300;
  std::vector<std::uint64_t> ids;
  for (std::uint64_t id = 0; id < count; ++id) ids.push_back(id);

  MemStore mem;
  for (const std::uint64_t id : ids) mem.append_page(pattern_page(id));
  EXPECT_EQ(heads_disagree(Backend(std::move(mem)), ids), "");

  ScratchDir dir;
  std::vector<Page> pages;
  for (const std::uint64_t id : ids) pages.push_back(pattern_page(id));
  const Bytes tail = {'{', '}'};
  auto bytes = bake_monolith_bytes_with_index(pages, {}, {}, tail, 1);
  ASSERT_TRUE(bytes.ok()) << bytes.error().display();
  ASSERT_TRUE(fs::write_file(dir / "image.qodb", *bytes).ok());
  auto image = Monolith::open(dir / "image.qodb");
  ASSERT_TRUE(image.ok()) << image.error().display();
  const Backend opened(std::move(*image));
  EXPECT_EQ(heads_disagree(opened, ids), "");
  HeadReader reader(opened);
  auto past = reader.head(count);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().display(), "page fault: page " + std::to_string(count) + " is not resident");
}

// A workspace store whose pages lie in two chunk files, with holes (pages
// never written read as zeros) and pages past the end of the second file.
TEST(HeadReader, ReadsChunkFilesKeptOpenWhileAWalkStaysInThem) {
  ScratchDir dir;
  auto store = DevStore::create(dir.dir());
  ASSERT_TRUE(store.ok());
  const std::vector<std::uint64_t> written = {0, 1, 5, 255, 256, 257, 600, 16383, 16384, 16385, 16390};
  for (const std::uint64_t id : written) ASSERT_TRUE(store->write_page(id, pattern_page(id)).ok());
  // Ten bytes of a page 16391 at the end of the second file.
  {
    auto f = fs::open(DevStore::chunk_path(dir.path(), 1), fs::Mode::ReadWrite);
    ASSERT_TRUE(f.ok());
    const Page partial = pattern_page(16391);
    ASSERT_TRUE(f->write_all_at(7 * kPageSize, std::span<const std::uint8_t>(partial).first(10)).ok());
  }
  while (store->page_count() < 16400) store->alloc_page();
  const Backend backend(std::move(*store));

  // Written pages and holes alike: the bytes a whole read gives.
  std::vector<std::uint64_t> whole = {0, 1, 2, 5, 100, 255, 256, 257, 400, 600, 16000, 16383, 16384, 16385, 16390};
  EXPECT_EQ(heads_disagree(backend, whole), "");

  HeadReader reader(backend);
  {
    // One open of each chunk file while the walk stays in it, one read a
    // head.
    FsRecorder recorder;
    for (std::uint64_t id = 0; id < 256; ++id) ASSERT_TRUE(reader.head(id).ok());
    EXPECT_EQ(recorder.count(fs::Op::Open), 1u);
    ASSERT_TRUE(reader.head(16384).ok());
    ASSERT_TRUE(reader.head(16385).ok());
    EXPECT_EQ(recorder.count(fs::Op::Open), 2u);
    EXPECT_EQ(recorder.count(fs::Op::Read), 258u);
  }
  // Past the end of the file, or cut by it: zeros where it holds nothing.
  const Page partial = pattern_page(16391);
  auto cut = reader.head(16391);
  ASSERT_TRUE(cut.ok());
  EXPECT_TRUE(reader.cut());
  EXPECT_TRUE(std::equal(partial.begin(), partial.begin() + 10, cut->begin()));
  EXPECT_TRUE(std::all_of(cut->begin() + 10, cut->end(), [](std::uint8_t b) { return b == 0; }));
  for (const std::uint64_t id : {16392u, 16399u}) {
    auto zeros = reader.head(id);
    ASSERT_TRUE(zeros.ok());
    EXPECT_TRUE(reader.cut());
    EXPECT_TRUE(std::all_of(zeros->begin(), zeros->end(), [](std::uint8_t b) { return b == 0; })) << id;
  }
  ASSERT_TRUE(reader.head(16390).ok());
  EXPECT_FALSE(reader.cut());
  EXPECT_EQ(reader.head(16400).error().display(), "page fault: page 16400 is not resident");

  // A read that fails is the store's Io error.
  HeadReader refused(backend);
  FsRecorder failing([](fs::Op op, std::string_view, std::size_t) { return op == fs::Op::Read ? EIO : 0; });
  auto head = refused.head(3);
  ASSERT_FALSE(head.ok());
  EXPECT_EQ(head.error().kind(), QoError::Kind::Io);
}

}  // namespace
}  // namespace qo::vle
