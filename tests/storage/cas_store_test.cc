// Blob store: digest texts, deduplicating put in memory and in a workspace,
// reloading a workspace (including damaged and repeated entries), the mapped
// image form with its extent checks, and pool packing.
#include "storage/cas_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "core/fs.h"

namespace qo::storage {
namespace {

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A fresh directory under gtest's temporary folder, made by mkdtemp and removed with its whole
// tree when the object goes out of scope, so each test works in a workspace of its own.
class TempDir {
 public:
  TempDir() {
    // mkdtemp rewrites the six trailing X's in place, which is why the template is a mutable
    // string handed over through data().
    std::string tmpl = ::testing::TempDir() + "qo_cas_XXXXXX";
    char* p = ::mkdtemp(tmpl.data());
    // EXPECT rather than ASSERT, since a constructor cannot return early; a failed mkdtemp is
    // recorded and the object is still built.
    EXPECT_NE(p, nullptr);
    path_ = tmpl;
  }
  // The status of the removal is discarded so that a destructor never fails or throws during
  // cleanup.
  ~TempDir() { (void)fs::remove_tree(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The directory opened, as a workspace's open opens it.
fs::Dir open_dir(const std::string& path) { return fs::open_dir(path).value(); }

// Used to build uppercase spellings of digest texts; each char goes through unsigned char because
// std::toupper on a negative char value is undefined.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Digest texts are written as 64 lowercase hex characters, while parsing accepts either case and
// yields the same digest.
TEST(CasDigestText, HexAndParse) {
  const Digest d = blake3(bytes_of("abc"));
  const std::string h = cas::hex(d);
  EXPECT_EQ(h, "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
  EXPECT_EQ(*cas::parse_hex32(h), d);
  EXPECT_EQ(*cas::parse_hex32(upper(h)), d);

  struct Case {
    std::string text;
    std::string message;
  };
  // The first three texts fail on their byte length (63, 65, 0); the rest are exactly 64 bytes
  // with one byte outside the hex range, so they pass the length check and fail as non-hex. The
  // "é" case is 63 characters but 64 bytes, which shows that length is counted in bytes.
  const std::vector<Case> cases = {
      {h.substr(0, 63), "data corruption: bad CAS hash length: 63"},
      {h + "0", "data corruption: bad CAS hash length: 65"},
      {"", "data corruption: bad CAS hash length: 0"},
      {std::string(62, 'a') + "é", "data corruption: non-hex CAS digest"},  // 64 bytes, 63 characters
      {std::string(63, 'a') + "g", "data corruption: non-hex CAS digest"},
      {"g" + std::string(63, 'a'), "data corruption: non-hex CAS digest"},
      {std::string(63, '0') + " ", "data corruption: non-hex CAS digest"},
  };
  for (const Case& c : cases) {
    auto r = cas::parse_hex32(c.text);
    // ASSERT stops the test at the first text that parses, because r.error() may not be read on a
    // success.
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().display(), c.message) << c.text;
  }

  // Blob files are placed under blobs/, in a folder named by the first two characters of the
  // digest text.
  EXPECT_EQ(cas::blob_path("/w", h), "/w/blobs/64/" + h);
  EXPECT_TRUE(cas::verify_blob_hash_hex(bytes_of("abc"), h).ok());
  // The integrity error repeats the digest text exactly as given, here uppercase, and does not
  // normalise it.
  EXPECT_EQ(cas::verify_blob_hash_hex(bytes_of("abd"), upper(h)).error().display(),
            "data corruption: CAS blob " + upper(h) + " failed integrity check");
  // A malformed digest text fails with the same length error that parse_hex32 gives.
  EXPECT_EQ(cas::verify_blob_hash_hex(bytes_of("abc"), "zz").error().display(),
            "data corruption: bad CAS hash length: 2");
}

// Entries are numbered from 0 in order of first put; putting bytes already held returns their
// existing number and does not grow the store. get past the last entry gives an empty optional.
TEST(CasMemory, PutDeduplicatesAcrossKinds) {
  CasStore s = CasStore::new_memory();
  const Bytes a = bytes_of("seventeen bytes!!");
  EXPECT_EQ(*s.put(a), 0u);
  EXPECT_EQ(*s.put(bytes_of("another long value")), 1u);
  EXPECT_EQ(*s.put(a), 0u);  // same bytes, whether they were a text or a blob
  EXPECT_EQ(s.size(), 2u);
  EXPECT_EQ(Bytes(s.get(0)->begin(), s.get(0)->end()), a);
  EXPECT_FALSE(s.get(2).has_value());
  EXPECT_EQ(s.digest(0), blake3(a));
  // digest_texts lists the lowercase digest texts in entry order, which is the list that load_dev
  // takes back.
  EXPECT_EQ(s.digest_texts(), (std::vector<std::string>{cas::hex(blake3(a)), cas::hex(blake3(bytes_of("another long value")))}));
}

// truncate(n) keeps only the first n entries and forgets the digests of the rest, so bytes that
// were cut get new numbers when put again.
TEST(CasMemory, TruncateForgetsTheLaterEntries) {
  CasStore s = CasStore::new_memory();
  const Bytes a = bytes_of("seventeen bytes!!");
  const Bytes b = bytes_of("another long value");
  const Bytes c = bytes_of("a third long value");
  ASSERT_EQ(*s.put(a), 0u);
  ASSERT_EQ(*s.put(b), 1u);
  ASSERT_EQ(*s.put(c), 2u);
  s.truncate(1);
  EXPECT_EQ(s.size(), 1u);
  EXPECT_FALSE(s.get(1).has_value());
  EXPECT_EQ(s.digest_texts(), std::vector<std::string>{cas::hex(blake3(a))});
  // Put again, the cut bytes are new entries; the kept one is still found.
  EXPECT_EQ(*s.put(c), 1u);
  // c was put back at 1, so b now comes after it at 2; a kept its place at 0 and is found rather
  // than added.
  EXPECT_EQ(*s.put(b), 2u);
  EXPECT_EQ(*s.put(a), 0u);
  // With 3 entries, truncate(5) is past the end and leaves the store unchanged.
  s.truncate(5);  // beyond the end: nothing
  EXPECT_EQ(s.size(), 3u);
}

// pack lays out the entries one after another in entry order, with a directory of {offset, length}
// pairs: 20 bytes at 0, 17 at 0+20=20, 30 at 20+17=37, for 37+30=67 bytes in all.
TEST(CasPack, DirectoryAndPool) {
  CasStore s = CasStore::new_memory();
  EXPECT_TRUE(s.pack().pool.empty());
  EXPECT_TRUE(s.pack().directory.empty());
  ASSERT_TRUE(s.put(Bytes(20, 1)).ok());
  ASSERT_TRUE(s.put(Bytes(17, 2)).ok());
  ASSERT_TRUE(s.put(Bytes(30, 3)).ok());
  const PackedPool p = s.pack();
  EXPECT_EQ(p.directory, (CasDirectory{{0, 20}, {20, 17}, {37, 30}}));
  ASSERT_EQ(p.pool.size(), 67u);
  // Byte 19 is the last of the first blob, 20 the first of the second and 66 the last of the
  // third, so there are no gaps or padding between extents.
  EXPECT_EQ(p.pool[19], 1);
  EXPECT_EQ(p.pool[20], 2);
  EXPECT_EQ(p.pool[66], 3);
}

TEST(CasWorkspace, PutWritesOneFilePerDigestAndReloads) {
  TempDir dir;
  CasStore s = CasStore::new_dev(open_dir(dir.path()));
  // A workspace store creates no folders until its first put needs one.
  EXPECT_FALSE(*fs::exists(fs::join(dir.path(), "blobs"))) << "new_dev creates nothing";
  const Bytes a = bytes_of("a text of more than sixteen bytes");
  const Bytes b = bytes_of("a second long text value");
  EXPECT_EQ(*s.put(a), 0u);
  EXPECT_EQ(*s.put(a), 0u);
  EXPECT_EQ(*s.put(b), 1u);
  const std::string ha = cas::hex(blake3(a));
  const std::string path_a = cas::blob_path(dir.path(), ha);
  EXPECT_EQ(*fs::read_file(path_a), a);
  // The blob's folder holds exactly one file, named by the full digest text, so the second put of
  // a wrote nothing new.
  EXPECT_EQ(*fs::list_dir(fs::join(fs::join(dir.path(), "blobs"), ha.substr(0, 2))),
            std::vector<std::string>{ha});

  // load_dev rebuilds the entries from the digest list alone; with an empty list the store is
  // empty even though blob files remain on disk.
  auto loaded = CasStore::load_dev(open_dir(dir.path()), s.digest_texts());
  ASSERT_TRUE(loaded.ok()) << loaded.error().display();
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ(Bytes(loaded->get(1)->begin(), loaded->get(1)->end()), b);
  auto empty = CasStore::load_dev(open_dir(dir.path()), {});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->size(), 0u);
}

// Every blob file that an open found counts as unsynced (a process stopped
// before a durable flush leaves no trace of it). The first sync after the
// open makes them durable: up to kSyncEachUpTo files one by one, each with
// its folder and "blobs", and more by one sync of the file system. Nothing
// is left for the next call, and a put after it is synced alone.
TEST(CasWorkspace, SyncAfterLoadCoversEveryBlobTheOpenFound) {
  // The counts cover one blob, exactly the threshold, one past it, and many, so both sides of
  // kSyncEachUpTo are checked.
  for (const std::size_t count : {std::size_t{1}, fs::kSyncEachUpTo, fs::kSyncEachUpTo + 1, std::size_t{300}}) {
    SCOPED_TRACE(count);
    TempDir dir;
    std::vector<std::string> texts;
    {
      // The writer lives in its own scope, so only what the load found on disk reaches the loaded
      // store.
      CasStore writer = CasStore::new_dev(open_dir(dir.path()));
      for (std::size_t i = 0; i < count; ++i) ASSERT_TRUE(writer.put(bytes_of("blob number " + std::to_string(i) + " of the store")).ok());
      texts = writer.digest_texts();
    }
    auto loaded = CasStore::load_dev(open_dir(dir.path()), texts);
    ASSERT_TRUE(loaded.ok()) << loaded.error().display();
    std::vector<fs::Event> events;
    // The recorder is installed after the load, so the only events counted are those of the sync
    // calls.
    fs::set_recorder([&](const fs::Event& e) { events.push_back(e); });
    auto count_of = [&](fs::Event::Kind kind) {
      return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](const fs::Event& e) { return e.kind == kind; }));
    };
    // Results are asserted only after clear_recorder, so that a failed ASSERT cannot leave the
    // recorder installed for later tests.
    const Status first = loaded->sync_written();
    const std::size_t syncs = count_of(fs::Event::Kind::Sync);
    const std::size_t whole = count_of(fs::Event::Kind::SyncFs);
    events.clear();
    const Status again = loaded->sync_written();
    const std::size_t again_events = events.size();
    ASSERT_TRUE(loaded->put(bytes_of("one more blob after the open")).ok());
    events.clear();
    const Status one_more = loaded->sync_written();
    fs::clear_recorder();
    ASSERT_TRUE(first.ok()) << first.error().display();
    ASSERT_TRUE(again.ok() && one_more.ok());
    // At or below the threshold each found file gets a Sync of its own and there is no SyncFs;
    // above it there is one SyncFs and no per-file Sync.
    if (count <= fs::kSyncEachUpTo) {
      EXPECT_EQ(syncs, count);
      EXPECT_EQ(whole, 0u);
    } else {
      EXPECT_EQ(syncs, 0u);
      EXPECT_EQ(whole, 1u);
    }
    EXPECT_EQ(again_events, 0u) << "synced files are not synced again";
    // After the first sync only the blob put after it is pending, so exactly one per-file Sync is
    // made.
    EXPECT_EQ(count_of(fs::Event::Kind::Sync), 1u);
    EXPECT_EQ(count_of(fs::Event::Kind::SyncFs), 0u);
  }
}

// A failed sync of the file system keeps every file listed for the next call.
TEST(CasWorkspace, FailedSyncOfTheFileSystemIsRetried) {
  TempDir dir;
  std::vector<std::string> texts;
  {
    CasStore writer = CasStore::new_dev(open_dir(dir.path()));
    // The loop runs from 0 to kSyncEachUpTo inclusive, one file over the threshold, so the first
    // sync takes the whole-file-system path.
    for (std::size_t i = 0; i <= fs::kSyncEachUpTo; ++i) ASSERT_TRUE(writer.put(bytes_of("blob number " + std::to_string(i) + " of the store")).ok());
    texts = writer.digest_texts();
  }
  auto loaded = CasStore::load_dev(open_dir(dir.path()), texts);
  ASSERT_TRUE(loaded.ok());
  // Only the file-system-wide sync fails (EIO); every other operation passes.
  fs::set_fault_hook([](fs::Op op, std::string_view) { return op == fs::Op::SyncFs ? EIO : 0; });
  const Status failed = loaded->sync_written();
  fs::clear_fault_hook();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().display(), "i/o error: Input/output error (os error 5)");
  std::size_t whole = 0;
  // Exactly one SyncFs on the retry shows the files were still listed after the failure; a cleared
  // list would have caused no sync at all.
  fs::set_recorder([&](const fs::Event& e) { whole += e.kind == fs::Event::Kind::SyncFs ? 1 : 0; });
  const Status retried = loaded->sync_written();
  fs::clear_recorder();
  EXPECT_TRUE(retried.ok());
  EXPECT_EQ(whole, 1u);
}

TEST(CasWorkspace, ExistingFileOfTheRightSizeIsNotRewritten) {
  TempDir dir;
  const Bytes a = bytes_of("content that is long enough");
  const std::string path = cas::blob_path(dir.path(), cas::hex(blake3(a)));
  // The blob's folder is made by cutting the path at its last slash, so that the dummy file can be
  // written where put will look for it.
  ASSERT_TRUE(fs::mkdir_all(path.substr(0, path.rfind('/'))).ok());
  Bytes same_size(a.size(), 'x');
  ASSERT_TRUE(fs::write_file(path, same_size).ok());
  CasStore s = CasStore::new_dev(open_dir(dir.path()));
  EXPECT_EQ(*s.put(a), 0u);
  // A file of the right size under the digest's name is accepted without being read: its 'x' bytes
  // stay.
  EXPECT_EQ(*fs::read_file(path), same_size) << "trusted by name, not compared";

  // A file of another size is the remains of a failed write: replaced.
  const Bytes b = bytes_of("another value of some length");
  const std::string path_b = cas::blob_path(dir.path(), cas::hex(blake3(b)));
  ASSERT_TRUE(fs::mkdir_all(path_b.substr(0, path_b.rfind('/'))).ok());
  // "another val" is shorter than b, so the size check fails and put writes b over it.
  ASSERT_TRUE(fs::write_file(path_b, bytes_of("another val")).ok());
  EXPECT_EQ(*s.put(b), 1u);
  EXPECT_EQ(*fs::read_file(path_b), b);
}

// A digest listed in uppercase is read from the uppercase path, and the load writes a copy under
// the lowercase path that later puts use.
TEST(CasWorkspace, UppercaseDigestIsReadThenCopiedUnderLowercase) {
  TempDir dir;
  const Bytes a = bytes_of("uppercase digest entry bytes");
  const std::string lower = cas::hex(blake3(a));
  const std::string up = upper(lower);
  const std::string up_path = cas::blob_path(dir.path(), up);
  ASSERT_TRUE(fs::mkdir_all(up_path.substr(0, up_path.rfind('/'))).ok());
  ASSERT_TRUE(fs::write_file(up_path, a).ok());
  auto s = CasStore::load_dev(open_dir(dir.path()), std::vector<std::string>{up});
  ASSERT_TRUE(s.ok()) << s.error().display();
  EXPECT_EQ(s->size(), 1u);
  EXPECT_EQ(*fs::read_file(cas::blob_path(dir.path(), lower)), a);
}

TEST(CasWorkspace, LoadFailures) {
  TempDir dir;
  CasStore s = CasStore::new_dev(open_dir(dir.path()));
  const Bytes a = bytes_of("first blob, long enough");
  const Bytes b = bytes_of("second blob, long enough");
  ASSERT_TRUE(s.put(a).ok());
  ASSERT_TRUE(s.put(b).ok());
  const std::string ha = cas::hex(blake3(a));
  const std::string hb = cas::hex(blake3(b));

  // A repeated digest would shift every later entry number: refused.
  auto rep = CasStore::load_dev(open_dir(dir.path()), std::vector<std::string>{ha, hb, ha});
  ASSERT_FALSE(rep.ok());
  EXPECT_EQ(rep.error().display(), "data corruption: blob store lists digest " + ha + " twice");
  // Duplicates are found regardless of case; the error names the later spelling as it was given.
  auto rep_case = CasStore::load_dev(open_dir(dir.path()), std::vector<std::string>{ha, upper(ha), hb});
  ASSERT_FALSE(rep_case.ok());
  EXPECT_EQ(rep_case.error().display(), "data corruption: blob store lists digest " + upper(ha) + " twice");

  // A malformed digest text.
  auto bad = CasStore::load_dev(open_dir(dir.path()), std::vector<std::string>{ha, "abc"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), "data corruption: bad CAS hash length: 3");

  // A file changed on disk.
  Bytes altered = b;
  // Flipping the low bit of one byte keeps the file's size, so it is the integrity check, not a
  // size check, that rejects it.
  altered[0] ^= 1;
  ASSERT_TRUE(fs::write_file(cas::blob_path(dir.path(), hb), altered).ok());
  auto damaged = CasStore::load_dev(open_dir(dir.path()), std::vector<std::string>{ha, hb});
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(damaged.error().display(), "data corruption: CAS blob " + hb + " failed integrity check");

  // A missing file.
  ASSERT_TRUE(fs::unlink(cas::blob_path(dir.path(), hb)).ok());
  auto missing = CasStore::load_dev(open_dir(dir.path()), std::vector<std::string>{ha, hb});
  ASSERT_FALSE(missing.ok());
  // A missing file is reported as an Io error, not as data corruption.
  EXPECT_EQ(missing.error().kind(), QoError::Kind::Io);
}

TEST(CasWorkspace, WriteFailureLeavesStoreUnchanged) {
  TempDir dir;
  // "blobs" is a plain file, so no directory can be made under it.
  ASSERT_TRUE(fs::write_file(fs::join(dir.path(), "blobs"), bytes_of("x")).ok());
  CasStore s = CasStore::new_dev(open_dir(dir.path()));
  auto r = s.put(bytes_of("a value that goes to a file"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "i/o error: not a directory: " + fs::join(dir.path(), "blobs"));
  // The failed put adds no entry, so the store's numbering is unaffected.
  EXPECT_EQ(s.size(), 0u);
}

// "blobs" and every blob folder must be directories of the workspace's own:
// a link there (to a folder holding the very files, dangling, or to itself)
// or a file is refused by its path when the store is loaded, whether or not
// the list names a blob in that folder, and when a put needs it; nothing is
// read or made through it.
TEST(CasWorkspace, BlobsAndBlobFoldersMustBeDirectoriesOfTheirOwn) {
  const Bytes a = bytes_of("a text of more than sixteen bytes");
  const std::string ha = cas::hex(blake3(a));
  // Picks a two-character folder name that differs from the blob's own, so the third place tested
  // is one the digest list never names.
  const std::string other_folder = ha.substr(0, 2) == "00" ? "01" : "00";
  enum class What { LinkToCopy, Dangling, Looping, File };
  // The places replaced are blobs itself, the blob's folder, and a folder that holds no listed
  // blob.
  for (const std::string& name : {std::string("blobs"), "blobs/" + ha.substr(0, 2), "blobs/" + other_folder}) {
    for (const What what : {What::LinkToCopy, What::Dangling, What::Looping, What::File}) {
      SCOPED_TRACE(name + " " + std::to_string(static_cast<int>(what)));
      TempDir dir;
      const std::string ws = fs::join(dir.path(), "ws");
      ASSERT_TRUE(fs::mkdir(ws).ok());
      std::vector<std::string> list;
      {
        CasStore writer = CasStore::new_dev(open_dir(ws));
        ASSERT_TRUE(writer.put(a).ok());
        list = writer.digest_texts();
      }
      const std::string at = fs::join(ws, name);
      const std::string outside = fs::join(dir.path(), "outside");
      // Where the place exists it is moved to outside, so LinkToCopy points at a folder holding
      // the very same files; otherwise outside is made empty.
      if (*fs::exists(at)) {
        std::filesystem::copy(at, outside, std::filesystem::copy_options::recursive);
        ASSERT_TRUE(fs::remove_tree(at).ok());
      } else {
        ASSERT_TRUE(fs::mkdir(outside).ok());
      }
      switch (what) {
        case What::LinkToCopy: ASSERT_EQ(::symlink(outside.c_str(), at.c_str()), 0); break;
        case What::Dangling: ASSERT_EQ(::symlink(fs::join(dir.path(), "absent").c_str(), at.c_str()), 0); break;
        // A link to itself, which cannot be resolved.
        case What::Looping: ASSERT_EQ(::symlink(at.c_str(), at.c_str()), 0); break;
        case What::File: ASSERT_TRUE(fs::write_file(at, bytes_of("x")).ok()); break;
      }
      // The expected error names the path of the replaced entry, not its target.
      const std::string refused = "i/o error: not a directory: " + at;
      // The refusal must occur both with the real list and with an empty one, so it does not
      // depend on a listed blob being in that folder.
      for (const auto& texts : {list, std::vector<std::string>{}}) {
        auto loaded = CasStore::load_dev(open_dir(ws), texts);
        ASSERT_FALSE(loaded.ok());
        EXPECT_EQ(loaded.error().display(), refused);
      }
      if (name == "blobs") {
        CasStore fresh = CasStore::new_dev(open_dir(ws));
        auto put = fresh.put(a);
        ASSERT_FALSE(put.ok());
        EXPECT_EQ(put.error().display(), refused);
      }
      // Nothing was created through the dangling link.
      EXPECT_FALSE(*fs::exists(fs::join(dir.path(), "absent")));
    }
  }
}

// "blobs" renamed away, and a link to another folder put in its place, after
// the store opened it: the store keeps writing into the folder it opened.
TEST(CasWorkspace, BlobsSwappedAfterTheLoadIsNotSeen) {
  TempDir dir;
  const std::string ws = fs::join(dir.path(), "ws");
  ASSERT_TRUE(fs::mkdir(ws).ok());
  const Bytes a = bytes_of("a text of more than sixteen bytes");
  const Bytes b = bytes_of("a second long text value");
  {
    CasStore writer = CasStore::new_dev(open_dir(ws));
    ASSERT_TRUE(writer.put(a).ok());
  }
  auto s = CasStore::load_dev(open_dir(ws), std::vector<std::string>{cas::hex(blake3(a))});
  ASSERT_TRUE(s.ok()) << s.error().display();
  const std::string moved = fs::join(dir.path(), "moved");
  const std::string outside = fs::join(dir.path(), "outside");
  // The swap happens after the load, so the store already holds its opened blobs folder.
  ASSERT_TRUE(fs::rename(fs::join(ws, "blobs"), moved).ok());
  ASSERT_TRUE(fs::mkdir(outside).ok());
  ASSERT_EQ(::symlink(outside.c_str(), fs::join(ws, "blobs").c_str()), 0);
  ASSERT_EQ(*s->put(b), 1u);
  ASSERT_TRUE(s->sync_written().ok());
  // The new blob lands in the renamed folder that the store opened, and nothing is written through
  // the link.
  EXPECT_TRUE(fs::list_dir(outside)->empty());
  const std::string hb = cas::hex(blake3(b));
  EXPECT_EQ(*fs::read_file(fs::join(fs::join(moved, hb.substr(0, 2)), hb)), b);
}

TEST(CasWorkspace, FailedWriteIsRetriedByTheNextPut) {
  TempDir dir;
  CasStore s = CasStore::new_dev(open_dir(dir.path()));
  const Bytes a = bytes_of("a value whose first write fails");
  // Every Write fails with error 28 (ENOSPC); the hook passes all other operations.
  fs::set_fault_hook([](fs::Op op, std::string_view) { return op == fs::Op::Write ? 28 /* ENOSPC */ : 0; });
  auto failed = s.put(a);
  fs::clear_fault_hook();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), QoError::Kind::Io);
  // The failed put records no digest, so the retry below cannot mistake the partial file for a
  // stored one.
  EXPECT_EQ(s.size(), 0u);
  // The digest was not recorded, so the next put writes the file for real.
  EXPECT_EQ(*s.put(a), 0u);
  const std::string path = cas::blob_path(dir.path(), cas::hex(blake3(a)));
  EXPECT_EQ(*fs::read_file(path), a);
}

// A mapped image: some filler bytes, then the pool.
struct MappedImage {
  // Shared ownership: each entry read from the mapping holds a reference, which keeps the bytes
  // valid after other owners let go.
  fs::SharedMapping map;
  // pool_start and pool_end are byte offsets of the pool inside the mapped file, end exclusive.
  std::uint64_t pool_start = 0;
  std::uint64_t pool_end = 0;
  CasDirectory dir;
  // Lowercase digest texts in entry order, matching dir one for one.
  std::vector<std::string> hashes;
};

// Lays out 24 filler bytes, then the packed pool, then tail filler bytes, so the pool neither
// starts nor ends the file; for blobs of 20 and 17 bytes the pool spans offsets 24 to 61.
MappedImage map_image(const TempDir& tmp, const std::vector<Bytes>& blobs, std::size_t tail = 5) {
  CasStore s = CasStore::new_memory();
  for (const Bytes& b : blobs) EXPECT_TRUE(s.put(b).ok());
  PackedPool p = s.pack();
  Bytes file;
  file.reserve(24 + p.pool.size() + tail);
  file.assign(24, 0xAA);
  file.insert(file.end(), p.pool.begin(), p.pool.end());
  file.insert(file.end(), tail, 0xBB);
  const std::string path = fs::join(tmp.path(), "image");
  EXPECT_TRUE(fs::write_file(path, file).ok());
  auto f = fs::open(path, fs::Mode::Read);
  EXPECT_TRUE(f.ok());
  auto m = fs::Mapping::map_readonly(*f, file.size());
  EXPECT_TRUE(m.ok());
  MappedImage img;
  // The mapping is moved into a shared_ptr so that the store's entries can share ownership of it.
  img.map = std::make_shared<const fs::Mapping>(std::move(*m));
  img.pool_start = 24;
  img.pool_end = 24 + p.pool.size();
  img.dir = p.directory;
  img.hashes = s.digest_texts();
  return img;
}

TEST(CasMapped, EntriesReadFromTheMapping) {
  TempDir tmp;
  const std::vector<Bytes> blobs = {Bytes(20, 1), Bytes(17, 2), Bytes(30, 3)};
  MappedImage img = map_image(tmp, blobs);
  auto s = CasStore::from_mapped(img.map, img.pool_start, img.pool_end, img.dir, img.hashes);
  ASSERT_TRUE(s.ok()) << s.error().display();
  ASSERT_EQ(s->size(), 3u);
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    EXPECT_EQ(Bytes(s->get(i)->begin(), s->get(i)->end()), blobs[i]);
  }
  // Each entry keeps the mapping alive.
  EXPECT_EQ(img.map.use_count(), 4);
  // A use count of 4 is img.map plus one reference per entry; the weak pointer checks that the
  // mapping outlives the test's own reference.
  const std::weak_ptr<const fs::Mapping> weak = img.map;
  img.map.reset();
  EXPECT_FALSE(weak.expired());
  EXPECT_EQ(Bytes(s->get(2)->begin(), s->get(2)->end()), blobs[2]);
  // Packing a mapped store gives the same pool.
  EXPECT_EQ(s->pack().directory, img.dir);
  // A blob already present is found again by digest.
  EXPECT_EQ(*s->put(blobs[1]), 1u);
}

TEST(CasMapped, ChecksInOrder) {
  TempDir tmp;
  MappedImage img = map_image(tmp, {Bytes(20, 1), Bytes(17, 2)});
  // map_len is 24 + 37 + 5 = 66, so the "end past map" case asks for 67.
  const std::uint64_t map_len = img.map->size();
  struct Case {
    const char* name;
    std::uint64_t start, end;
    CasDirectory dir;
    std::vector<std::string> hashes;
    std::string message;  // empty: accepted
  };
  const std::string h0 = img.hashes[0], h1 = img.hashes[1];
  // Each bad case breaks one rule. Offset overflow: 24 + (UINT64_MAX - 10) wraps. Extent overflow:
  // 24 + 0 + (UINT64_MAX - 20) wraps. With the pool at 24..43 a 20-byte blob at 0 ends at 44 > 43.
  // Offset 19 reads bytes shifted by one, so the digest fails. Two equal extents with equal
  // digests pass the integrity check and are caught as a repeated digest.
  const std::vector<Case> cases = {
      {"valid", 24, 61, {{0, 20}, {20, 17}}, {h0, h1}, ""},
      {"length mismatch", 24, 61, {{0, 20}}, {h0, h1}, "CAS directory / hash catalog length mismatch"},
      {"start after end", 62, 61, {}, {}, "CAS pool bounds are inconsistent"},
      {"end past map", 24, map_len + 1, {}, {}, "CAS pool bounds are inconsistent"},
      {"pool to map end", 24, map_len, {{0, 20}, {20, 17}}, {h0, h1}, ""},
      {"bad digest", 24, 61, {{0, 20}, {20, 17}}, {h0, "xyz"}, "bad CAS hash length: 3"},
      {"offset overflow", 24, 61, {{UINT64_MAX - 10, 1}}, {h0}, "CAS offset overflow"},
      {"extent overflow", 24, 61, {{0, UINT64_MAX - 20}}, {h0}, "CAS extent overflow"},
      {"ends exactly at pool end", 24, 44, {{0, 20}}, {h0}, ""},
      {"one byte past pool end", 24, 43, {{0, 20}}, {h0}, "CAS blob 0 extends past end of pool (44 > 43)"},
      {"wrong bytes", 24, 61, {{0, 20}, {19, 17}}, {h0, h1}, "CAS blob " + h1 + " failed integrity check"},
      {"repeated digest", 24, 61, {{0, 20}, {0, 20}}, {h0, h0}, "blob store lists digest " + h0 + " twice"},
  };
  for (const Case& c : cases) {
    auto s = CasStore::from_mapped(img.map, c.start, c.end, c.dir, c.hashes);
    // An empty expected message means the inputs must be accepted.
    if (c.message.empty()) {
      EXPECT_TRUE(s.ok()) << c.name << ": " << s.error().display();
    } else {
      ASSERT_FALSE(s.ok()) << c.name;
      EXPECT_EQ(s.error().display(), "data corruption: " + c.message) << c.name;
    }
  }
}

}  // namespace
}  // namespace qo::storage
