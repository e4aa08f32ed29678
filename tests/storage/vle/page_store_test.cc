// Page stores: chunk layout and writer handling of the workspace store,
// sync order and failures, the memory store, dispatch by store form.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "core/fs.h"
#include "storage/vle/backend.h"
#include "storage/vle/dev_store.h"
#include "storage/vle/mem_store.h"
#include "storage/vle/scratch_dir.h"

namespace qo::vle {
namespace {

using testing::FsRecorder;
using testing::open_fd_count;
using testing::pattern_page;
using testing::ScratchDir;

// The size check comes first, so compare is never given a start position past the end of s.
bool ends_with(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

Bytes file_bytes(const std::string& path) {
  auto b = fs::read_file(path);
  EXPECT_TRUE(b.ok()) << (b.ok() ? "" : b.error().display());
  // A failed read records a non-fatal failure and returns empty bytes, so the test goes on and its
  // later size checks fail visibly.
  return b.ok() ? *b : Bytes{};
}

// One page of a file, read without loading the whole file.
Page page_in_file(const std::string& path, std::uint64_t offset) {
  // Zero-initialised, so a failed open returns an all-zero page rather than garbage.
  Page out{};
  auto f = fs::open(path, fs::Mode::Read);
  EXPECT_TRUE(f.ok());
  if (f.ok()) {
    EXPECT_TRUE(f->read_exact_at(offset, out).ok());
  }
  return out;
}

bool page_at(const Bytes& file, std::uint64_t offset, const Page& want) {
  // The bounds check keeps std::equal from reading past the end of a file that is shorter than
  // offset + kPageSize.
  return file.size() >= offset + kPageSize &&
         std::equal(want.begin(), want.end(), file.begin() + static_cast<std::ptrdiff_t>(offset));
}

// ---- chunk layout ----

TEST(DevStoreLayout, ChunkPathsAndOffsets) {
  // Each chunk holds 16 384 pages of 4096 bytes (67 108 864 bytes). Worked: page 40 000 − 2 × 16
  // 384 = 7232 is in chunk 2 at 7232 × 4096, and 16 383 × 4096 = 67 104 768 is the last page slot
  // of chunk 0.
  struct Case {
    std::uint64_t id;
    std::uint64_t chunk;
    std::uint64_t offset;
  } cases[] = {
      {0, 0, 0},
      {5, 0, 20'480},
      {16'383, 0, 67'104'768},
      {16'384, 1, 0},
      {40'000, 2, 7'232 * 4096},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DevStore::chunk_of(c.id), c.chunk) << c.id;
    EXPECT_EQ(DevStore::offset_in_chunk(c.id), c.offset) << c.id;
  }
  EXPECT_EQ(DevStore::chunk_path("/w", 0), "/w/chunks/chunk_00000.qod");
  // A trailing slash on the root gives the same path; the number is padded to five digits and a
  // sixth digit is kept, not cut off.
  EXPECT_EQ(DevStore::chunk_path("/w/", 1), "/w/chunks/chunk_00001.qod");
  EXPECT_EQ(DevStore::chunk_path("/w", 99'999), "/w/chunks/chunk_99999.qod");
  EXPECT_EQ(DevStore::chunk_path("/w", 123'456), "/w/chunks/chunk_123456.qod");
}

TEST(DevStore, PagesAtChunkEdgesLandInTheirFiles) {
  ScratchDir dir;
  auto store = DevStore::create(dir.dir());
  ASSERT_TRUE(store.ok());
  Page a = pattern_page(1), b = pattern_page(2);
  ASSERT_TRUE(store->write_page(16'383, a).ok());
  ASSERT_TRUE(store->write_page(16'384, b).ok());
  std::string c0 = DevStore::chunk_path(dir.path(), 0);
  // Writing the last page of chunk 0 extends that file to the full 67 108 864 bytes; chunk 1 holds
  // only its first page, 4096 bytes.
  EXPECT_EQ(fs::lstat(c0)->size, 67'108'864u);
  EXPECT_EQ(page_in_file(c0, 67'104'768), a);
  Bytes c1 = file_bytes(DevStore::chunk_path(dir.path(), 1));
  EXPECT_EQ(c1.size(), 4096u);
  EXPECT_TRUE(page_at(c1, 0, b));
  // Writing does not change the page count.
  EXPECT_EQ(store->page_count(), 0u);
}

TEST(DevStore, WriteIntoEmptyChunkLeavesZeroGap) {
  ScratchDir dir;
  auto store = DevStore::create(dir.dir());
  ASSERT_TRUE(store.ok());
  Page p = pattern_page(5);
  ASSERT_TRUE(store->write_page(5, p).ok());
  Bytes c0 = file_bytes(DevStore::chunk_path(dir.path(), 0));
  // Page 5 ends at 6 × 4096 = 24 576, and the 20 480 bytes before it read as zeros because nothing
  // was written there.
  ASSERT_EQ(c0.size(), 24'576u);
  EXPECT_TRUE(std::all_of(c0.begin(), c0.begin() + 20'480, [](std::uint8_t x) { return x == 0; }));
  EXPECT_TRUE(page_at(c0, 20'480, p));
}

TEST(DevStore, CreateAndOpenMakeChunksDirectory) {
  ScratchDir dir;
  ASSERT_TRUE(DevStore::create(dir.dir()).ok());
  auto st = fs::lstat(dir / "chunks");
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->kind, fs::Kind::Dir);
  // An existing directory is fine; open keeps the given page count.
  auto again = DevStore::open(dir.dir(), 77);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->page_count(), 77u);
}

// "chunks" must be a folder of the workspace's own: a link there (to a
// folder, dangling, or to itself) or anything else is refused by its path,
// and nothing is made through it.
TEST(DevStore, ChunksThatIsNoDirectoryIsRefused) {
  const std::vector<std::pair<const char*, std::function<void(const std::string&, const std::string&)>>> cases = {
      {"a link to a folder",
       [](const std::string& at, const std::string& outside) {
         ASSERT_TRUE(fs::mkdir(outside).ok());
         ASSERT_EQ(::symlink(outside.c_str(), at.c_str()), 0);
       }},
      {"a dangling link", [](const std::string& at, const std::string& outside) {
         ASSERT_EQ(::symlink(outside.c_str(), at.c_str()), 0);
       }},
      {"a looping link", [](const std::string& at, const std::string&) {
         ASSERT_EQ(::symlink(at.c_str(), at.c_str()), 0);
       }},
      {"a file", [](const std::string& at, const std::string&) {
         ASSERT_TRUE(fs::write_file(at, std::vector<std::uint8_t>{1}).ok());
       }},
  };
  for (const auto& [what, make] : cases) {
    SCOPED_TRACE(what);
    ScratchDir dir;
    ASSERT_TRUE(fs::mkdir(dir / "ws").ok());
    const std::string chunks = dir / "ws/chunks";
    // Each case puts a different non-directory at ws/chunks; outside is a separate folder the link
    // may point to.
    make(chunks, dir / "outside");
    const fs::Dir root = fs::open_dir(dir / "ws").value();
    for (const std::uint64_t count : {std::uint64_t{0}, std::uint64_t{3}}) {
      // Refused both for an empty store and for one with pages; the error names the chunks path
      // itself, not a link target.
      auto opened = DevStore::open(root, count);
      ASSERT_FALSE(opened.ok());
      EXPECT_EQ(opened.error().display(), "i/o error: not a directory: " + chunks);
    }
    // Nothing may be created through the link, so no chunk file appears in the target folder.
    EXPECT_TRUE(fs::lstat(dir / "outside/chunk_00000.qod")->kind == fs::Kind::Missing);
  }
}

TEST(DevStore, AlternatingChunksReopenAndKeepOneHandle) {
  ScratchDir dir;
  auto store = DevStore::create(dir.dir());
  ASSERT_TRUE(store.ok());
  ASSERT_TRUE(store->write_page(0, pattern_page(0)).ok());
  std::size_t fds = open_fd_count();
  {
    FsRecorder rec;
    for (int i = 0; i < 4; ++i) {
      // Ids alternate between chunk 1 (16 384, 16 386) and chunk 0 (1, 3), forcing a chunk switch
      // on every write.
      std::uint64_t id = (i % 2 == 0) ? 16'384 + static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i);
      ASSERT_TRUE(store->write_page(id, pattern_page(id)).ok());
      // The descriptor count stays level across each switch, so the previous chunk's writer is
      // closed and only one handle is ever held.
      EXPECT_EQ(open_fd_count(), fds);
    }
    std::vector<std::string> opens = rec.paths(fs::Op::Open);
    ASSERT_EQ(opens.size(), 4u);
    EXPECT_TRUE(ends_with(opens[0], "chunk_00001.qod"));
    EXPECT_TRUE(ends_with(opens[1], "chunk_00000.qod"));
    EXPECT_TRUE(ends_with(opens[2], "chunk_00001.qod"));
    EXPECT_TRUE(ends_with(opens[3], "chunk_00000.qod"));
    // Staying in one chunk reuses the writer.
    ASSERT_TRUE(store->write_page(9, pattern_page(9)).ok());
    EXPECT_EQ(rec.count(fs::Op::Open), 4u);
  }
  // After the last switch and the write to page 9, the writer is still the chunk 0 handle.
  EXPECT_EQ(store->writer_chunk(), std::optional<std::uint64_t>(0));
}

TEST(DevStore, FailedOpenKeepsPreviousWriter) {
  ScratchDir dir;
  auto store = DevStore::create(dir.dir());
  ASSERT_TRUE(store.ok());
  ASSERT_TRUE(store->write_page(3, pattern_page(3)).ok());
  {
    // Only opens fail, so the switch to chunk 1 fails while chunk 0's handle, which is already
    // open, is unaffected.
    FsRecorder rec([](fs::Op op, std::string_view, std::size_t) { return op == fs::Op::Open ? EACCES : 0; });
    auto st = store->write_page(16'384, pattern_page(1));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind(), QoError::Kind::Io);
  }
  EXPECT_EQ(store->writer_chunk(), std::optional<std::uint64_t>(0));
  // The chunk was marked dirty before the write was tried.
  EXPECT_TRUE(store->dirty_chunks().contains(1));
  // The writer kept for chunk 0 still works after the failed switch.
  ASSERT_TRUE(store->write_page(4, pattern_page(4)).ok());
}

// Pages 16 380–16 383 (four) fall in chunk 0 and 16 384–16 389 (six) in chunk 1 at slots 0–5, so
// the run is split into exactly two writes.
TEST(DevStore, RunIsSplitAtChunkBoundariesWithOneWritePerPiece) {
  ScratchDir dir;
  auto store = DevStore::create(dir.dir());
  ASSERT_TRUE(store.ok());
  std::vector<Page> run;
  for (std::uint64_t i = 0; i < 10; ++i) run.push_back(pattern_page(100 + i));
  {
    FsRecorder rec;
    ASSERT_TRUE(store->write_pages_from(16'380, run).ok());
    std::vector<std::string> writes = rec.paths(fs::Op::Write);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_TRUE(ends_with(writes[0], "chunk_00000.qod"));
    EXPECT_TRUE(ends_with(writes[1], "chunk_00001.qod"));
  }
  std::string c0 = DevStore::chunk_path(dir.path(), 0);
  Bytes c1 = file_bytes(DevStore::chunk_path(dir.path(), 1));
  for (std::uint64_t i = 0; i < 4; ++i) EXPECT_EQ(page_in_file(c0, (16'380 + i) * 4096), run[i]) << i;
  EXPECT_EQ(c1.size(), 6u * 4096);
  for (std::uint64_t i = 4; i < 10; ++i) EXPECT_TRUE(page_at(c1, (i - 4) * 4096, run[i])) << i;
  EXPECT_EQ(store->dirty_chunks(), (vle::DevStore::ChunkSet{0, 1}));
}

TEST(DevStore, FailedPieceKeepsEarlierPiecesWritten) {
  ScratchDir dir;
  auto store = DevStore::create(dir.dir());
  ASSERT_TRUE(store.ok());
  std::vector<Page> run = {pattern_page(1), pattern_page(2)};
  {
    // Only writes to chunk 1 fail, so the first piece of the run, page 16 383 in chunk 0, is
    // written before the failure.
    FsRecorder rec([](fs::Op op, std::string_view path, std::size_t) {
      return op == fs::Op::Write && ends_with(std::string(path), "chunk_00001.qod") ? ENOSPC : 0;
    });
    auto st = store->write_pages_from(16'383, run);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().display(), "i/o error: No space left on device (os error 28)");
  }
  // No rollback: page 16 383 stays in chunk 0 even though the run as a whole failed.
  EXPECT_EQ(page_in_file(DevStore::chunk_path(dir.path(), 0), 16'383 * 4096), run[0]);
}

TEST(DevStore, ReadsRespectPageCount) {
  ScratchDir dir;
  // Open with a page count of 2 but no chunk file, so ids 0 and 1 are in range without ever having
  // been written.
  auto store = DevStore::open(dir.dir(), 2);
  ASSERT_TRUE(store.ok());
  ASSERT_TRUE(store->write_page(0, pattern_page(0)).ok());
  auto beyond = store->read_page(2);
  ASSERT_FALSE(beyond.ok());
  EXPECT_EQ(beyond.error().display(), "page fault: page 2 is not resident");
  // Page 1 was allocated but never written: the chunk file is too short.
  auto unwritten = store->read_page(1);
  ASSERT_FALSE(unwritten.ok());
  // Page 1 is in range but chunk 0 holds only page 0's 4096 bytes, so reading it runs past the end
  // of the file.
  EXPECT_EQ(unwritten.error().display(), "i/o error: failed to fill whole buffer");
  auto whole = store->read_all_pages();
  ASSERT_FALSE(whole.ok());
  EXPECT_EQ(whole.error().kind(), QoError::Kind::Io);
  auto p0 = store->read_page(0);
  ASSERT_TRUE(p0.ok());
  EXPECT_EQ(*p0, pattern_page(0));
}

TEST(DevStore, ReadAllPagesOpensEachChunkOnce) {
  ScratchDir dir;
  auto store = DevStore::create(dir.dir());
  ASSERT_TRUE(store.ok());
  const std::uint64_t n = 16'384 + 3;
  // alloc_page hands out ids in order from 0, and 16 387 allocations reach three pages into chunk
  // 1.
  for (std::uint64_t i = 0; i < n; ++i) ASSERT_EQ(store->alloc_page(), i);
  // Chunk 0 is written sparsely (pages never written read as zeros).
  ASSERT_TRUE(store->write_page(7, pattern_page(7)).ok());
  // Writing page 16 383 makes chunk 0 full length, so pages never written inside it read as zeros
  // rather than as a short read.
  ASSERT_TRUE(store->write_page(16'383, pattern_page(16'383)).ok());
  std::vector<Page> tail = {pattern_page(16'384), pattern_page(16'385), pattern_page(16'386)};
  ASSERT_TRUE(store->write_pages_from(16'384, tail).ok());
  FsRecorder rec;
  auto all = store->read_all_pages();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), n);
  for (std::uint64_t i : {std::uint64_t{7}, std::uint64_t{16'383}, std::uint64_t{16'384}, std::uint64_t{16'386}}) {
    EXPECT_EQ((*all)[i], pattern_page(i)) << i;
  }
  EXPECT_EQ((*all)[0], Page{});
  // Recording starts after the writes; reading all pages opens chunk 0 and chunk 1 once each.
  EXPECT_EQ(rec.count(fs::Op::Open), 2u);
}

TEST(DevStore, SyncDataInAscendingChunkOrder) {
  ScratchDir dir;
  auto store = DevStore::create(dir.dir());
  ASSERT_TRUE(store.ok());
  // Chunk 3 is dirtied first and chunk 0 second, yet the syncs come out 0 then 3, so the order
  // follows the chunk number, not the write order.
  ASSERT_TRUE(store->write_page(3 * 16'384, pattern_page(3)).ok());
  ASSERT_TRUE(store->write_page(0, pattern_page(0)).ok());  // the writer now holds chunk 0
  {
    FsRecorder rec;
    ASSERT_TRUE(store->sync_data().ok());
    std::vector<std::string> syncs = rec.paths(fs::Op::Sync);
    ASSERT_EQ(syncs.size(), 2u);
    EXPECT_TRUE(ends_with(syncs[0], "chunk_00000.qod"));
    EXPECT_TRUE(ends_with(syncs[1], "chunk_00003.qod"));
    // Then the directory, so that chunk files created since the last sync
    // keep their names after a crash.
    EXPECT_EQ(rec.paths(fs::Op::SyncDir), std::vector<std::string>{dir / "chunks"});
  }
  // A successful sync clears the whole dirty set.
  EXPECT_TRUE(store->dirty_chunks().empty());
  // Nothing dirty: nothing synced.
  {
    FsRecorder rec;
    ASSERT_TRUE(store->sync_data().ok());
    EXPECT_EQ(rec.count(fs::Op::Sync), 0u);
    EXPECT_EQ(rec.count(fs::Op::SyncDir), 0u);
  }
  // Chunks whose entries that sync made durable: the files again, the
  // directory not.
  ASSERT_TRUE(store->write_page(1, pattern_page(1)).ok());
  // Both writes go into chunks whose files already exist and whose directory entries are already
  // durable, so their files are synced and the directory is not.
  ASSERT_TRUE(store->write_page(3 * 16'384 + 1, pattern_page(4)).ok());
  {
    FsRecorder rec;
    ASSERT_TRUE(store->sync_data().ok());
    EXPECT_EQ(rec.count(fs::Op::Sync), 2u);
    EXPECT_EQ(rec.count(fs::Op::SyncDir), 0u);
  }
  // A new chunk next to an old one: the directory again. A failing
  // directory sync keeps both dirty, and the next sync tries it again.
  ASSERT_TRUE(store->write_page(2, pattern_page(2)).ok());
  // Chunk 5 is new, so its file needs a directory sync, while chunk 0 already exists.
  ASSERT_TRUE(store->write_page(5 * 16'384, pattern_page(5)).ok());
  {
    FsRecorder rec([](fs::Op op, std::string_view, std::size_t) { return op == fs::Op::SyncDir ? EIO : 0; });
    EXPECT_FALSE(store->sync_data().ok());
  }
  // Both chunks stay dirty after the failed directory sync, even though their file syncs ran
  // first.
  EXPECT_EQ(store->dirty_chunks(), (vle::DevStore::ChunkSet{0, 5}));
  {
    FsRecorder rec;
    ASSERT_TRUE(store->sync_data().ok());
    EXPECT_EQ(rec.count(fs::Op::Sync), 2u);
    // The retry syncs both files again and the directory once more.
    EXPECT_EQ(rec.paths(fs::Op::SyncDir), std::vector<std::string>{dir / "chunks"});
  }
}

TEST(DevStore, SyncDataFailureKeepsChunksDirty) {
  ScratchDir dir;
  auto store = DevStore::create(dir.dir());
  ASSERT_TRUE(store.ok());
  ASSERT_TRUE(store->write_page(3 * 16'384, pattern_page(3)).ok());
  ASSERT_TRUE(store->write_page(0, pattern_page(0)).ok());
  // The file of chunk 3 is removed while it is dirty and not held by the writer, which holds chunk
  // 0.
  ASSERT_TRUE(fs::unlink(DevStore::chunk_path(dir.path(), 3)).ok());
  auto st = store->sync_data();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().display(), "i/o error: No such file or directory (os error 2)");
  // The failure keeps every dirty chunk, including chunk 0, which sorts ahead of the missing chunk
  // 3.
  EXPECT_EQ(store->dirty_chunks(), (vle::DevStore::ChunkSet{0, 3}));
}

// ---- memory store ----

TEST(MemStore, AllocWriteReadAndFaults) {
  // Ids are handed out from 0 in order, and a freshly allocated page reads as zeros.
  MemStore m;
  EXPECT_EQ(m.alloc_page(), 0u);
  EXPECT_EQ(m.alloc_page(), 1u);
  auto z = m.read_page(1);
  ASSERT_TRUE(z.ok());
  EXPECT_EQ(*z, Page{});
  ASSERT_TRUE(m.write_page(1, pattern_page(1)).ok());
  EXPECT_EQ(*m.read_page(1), pattern_page(1));
  // Writing or reading id 2 when only 0 and 1 exist is a page fault, not an I/O error.
  EXPECT_EQ(m.write_page(2, pattern_page(2)).error().display(), "page fault: page 2 is not resident");
  EXPECT_EQ(m.read_page(2).error().display(), "page fault: page 2 is not resident");
  // A run that leaves the store writes the pages before the first bad id.
  std::vector<Page> run = {pattern_page(7), pattern_page(8), pattern_page(9)};
  // The run covers ids 1–3: id 1 takes pattern 7, then id 2 faults, so patterns 8 and 9 are never
  // stored.
  auto st = m.write_pages_from(1, run);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), QoError::page_fault(2));
  EXPECT_EQ(*m.read_page(1), pattern_page(7));
  // Here read_all_pages returns the vector directly, and its length is the number of allocated
  // pages.
  std::vector<Page> all = m.read_all_pages();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], Page{});
  EXPECT_EQ(all[1], pattern_page(7));
}

// ---- dispatch ----

TEST(Backend, DispatchesByForm) {
  ScratchDir dir;
  Backend mem{MemStore{}};
  EXPECT_FALSE(mem.is_read_only());
  // Through Backend, alloc_page returns a result that must be unwrapped, even for the memory
  // store.
  ASSERT_EQ(*mem.alloc_page(), 0u);
  EXPECT_EQ(mem.page_count(), 1u);
  ASSERT_TRUE(mem.write_pages_from(0, std::vector<Page>{pattern_page(4)}).ok());
  EXPECT_EQ(*mem.read_page(0), pattern_page(4));

  auto ds = DevStore::create(dir.dir());
  ASSERT_TRUE(ds.ok());
  Backend dev{std::move(*ds)};
  ASSERT_EQ(*dev.alloc_page(), 0u);
  ASSERT_EQ(*dev.alloc_page(), 1u);
  EXPECT_EQ(dev.page_count(), 2u);
  // Allocation writes nothing.
  EXPECT_FALSE(*fs::exists(DevStore::chunk_path(dir.path(), 0)));
  ASSERT_TRUE(dev.write_page(1, pattern_page(1)).ok());
  // Page 1 is written before page 0, yet read_all_pages returns them in id order.
  ASSERT_TRUE(dev.write_page(0, pattern_page(0)).ok());
  auto all = dev.read_all_pages();
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, (std::vector<Page>{pattern_page(0), pattern_page(1)}));
  // Only the accessor for the form the backend was built from returns non-null.
  ASSERT_NE(dev.dev(), nullptr);
  EXPECT_EQ(dev.mem(), nullptr);
  EXPECT_EQ(dev.monolith(), nullptr);
}

}  // namespace
}  // namespace qo::vle
