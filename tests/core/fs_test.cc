// The file-system layer: files, directories, copies, locks, temporary
// files, mappings, permission bits, and the fault-injection seam.
#include "core/fs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "core/bounded_child.h"

namespace qo::fs {
namespace {

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string err(const QoError& e) { return e.display(); }

// A fresh directory under the system temporary directory, removed at the end.
class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    dir_ = join(base, "qo_fs_test_" + std::to_string(random_u64()));
    ASSERT_TRUE(mkdir(dir_).ok());
  }
  void TearDown() override {
    clear_fault_hook();
    EXPECT_TRUE(remove_tree(dir_).ok());
  }
  std::string path(std::string_view name) const { return join(dir_, name); }
  // The test's directory, or one inside it, opened as a workspace's open
  // opens its directory.
  Dir here() const { return open_dir(dir_).value(); }
  Dir here(std::string_view name) const { return open_dir(path(name)).value(); }

  std::string dir_;
};

TEST_F(FsTest, WriteAndReadWholeFiles) {
  for (const Bytes& content : {Bytes{}, bytes("hello"), Bytes(70000, 0xAB)}) {
    ASSERT_TRUE(write_file(path("f"), content).ok());
    auto r = read_file(path("f"));
    ASSERT_TRUE(r.ok()) << err(r.error());
    EXPECT_EQ(*r, content);
  }
  // Writing again truncates the longer old content.
  ASSERT_TRUE(write_file(path("f"), bytes("ab")).ok());
  EXPECT_EQ(*read_file(path("f")), bytes("ab"));
}

TEST_F(FsTest, MissingFileIsAnOsError) {
  auto r = read_file(path("missing"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(err(r.error()), "i/o error: No such file or directory (os error 2)");
  EXPECT_EQ(r.error().os_code(), ENOENT);
  EXPECT_FALSE(open(path("missing"), Mode::ReadWrite).ok());
  EXPECT_TRUE(open(path("created"), Mode::ReadWriteCreate).ok());
  EXPECT_TRUE(*exists(path("created")));
}

TEST_F(FsTest, PositionedReadsAndWrites) {
  auto f = open(path("f"), Mode::ReadWriteCreate);
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(f->write_all_at(4, bytes("tail")).ok());  // leaves a hole of zeros
  EXPECT_EQ(*f->size(), 8u);
  std::uint8_t buf[8];
  ASSERT_TRUE(f->read_exact_at(0, buf).ok());
  EXPECT_EQ(Bytes(buf, buf + 8), (Bytes{0, 0, 0, 0, 't', 'a', 'i', 'l'}));

  auto past = f->read_exact_at(5, buf);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(err(past.error()), "i/o error: failed to fill whole buffer");
  auto n = f->read_at(6, buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(*f->read_at(8, buf), 0u);

  ASSERT_TRUE(f->truncate(2).ok());
  EXPECT_EQ(*f->size(), 2u);
  ASSERT_TRUE(f->sync().ok());
  ASSERT_TRUE(f->sync_data().ok());
}

TEST_F(FsTest, RenameReplacesTheTarget) {
  ASSERT_TRUE(write_file(path("a"), bytes("new")).ok());
  ASSERT_TRUE(write_file(path("b"), bytes("old content")).ok());
  ASSERT_TRUE(rename(path("a"), path("b")).ok());
  EXPECT_FALSE(*exists(path("a")));
  EXPECT_EQ(*read_file(path("b")), bytes("new"));
  EXPECT_FALSE(rename(path("a"), path("c")).ok());
}

TEST_F(FsTest, DirectoriesListAndRemove) {
  ASSERT_TRUE(mkdir_all(path("x/y/z")).ok());
  ASSERT_TRUE(mkdir_all(path("x/y/z")).ok());  // existing: fine
  auto again = mkdir(path("x"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().os_code(), EEXIST);
  ASSERT_TRUE(write_file(path("x/b"), bytes("1")).ok());
  ASSERT_TRUE(write_file(path("x/a"), bytes("2")).ok());
  ASSERT_TRUE(write_file(path("x/y/z/deep"), bytes("3")).ok());

  auto names = list_dir(path("x"));
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "b", "y"}));
  EXPECT_FALSE(list_dir(path("nowhere")).ok());

  // mkdir_all through a regular file fails.
  auto through_file = mkdir_all(path("x/a/sub"));
  EXPECT_FALSE(through_file.ok());

  ASSERT_TRUE(remove_tree(path("x")).ok());
  EXPECT_FALSE(*exists(path("x")));
  EXPECT_TRUE(remove_tree(path("x")).ok());  // already gone: fine
  ASSERT_TRUE(sync_dir(here()).ok());
}

TEST_F(FsTest, StatKinds) {
  ASSERT_TRUE(write_file(path("file"), bytes("12345")).ok());
  ASSERT_TRUE(mkdir(path("dir")).ok());
  std::filesystem::create_symlink(path("file"), path("link"));
  EXPECT_EQ(lstat(path("file"))->kind, Kind::File);
  EXPECT_EQ(lstat(path("file"))->size, 5u);
  EXPECT_EQ(lstat(path("dir"))->kind, Kind::Dir);
  EXPECT_EQ(lstat(path("link"))->kind, Kind::Symlink);
  EXPECT_EQ(lstat(path("missing"))->kind, Kind::Missing);
  EXPECT_EQ(lstat_at(here(), "link")->kind, Kind::Symlink);
  EXPECT_EQ(lstat_at(here(), "missing")->kind, Kind::Missing);
}

TEST_F(FsTest, CreationModesFollowTheUmask) {
  mode_t old = ::umask(027);
  ASSERT_TRUE(write_file(path("f"), bytes("x")).ok());
  ASSERT_TRUE(mkdir(path("d")).ok());
  ::umask(old);
  struct ::stat st;
  ASSERT_EQ(::stat(path("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(::stat(path("d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
}

TEST_F(FsTest, CopyFile) {
  Bytes big(3 * 1024 * 1024 + 17);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE(write_file(path("src"), big).ok());
  ASSERT_TRUE(write_file(path("dst"), Bytes(big.size() + 100, 1)).ok());  // longer: truncated
  const Dir d = here();
  auto copied = copy_file_at(d, "src", d, "dst");
  ASSERT_TRUE(copied.ok()) << err(copied.error());
  EXPECT_EQ(*read_file(path("dst")), big);

  ASSERT_TRUE(write_file(path("empty"), Bytes{}).ok());
  ASSERT_TRUE(copy_file_at(d, "empty", d, "dst").ok());
  EXPECT_EQ(lstat(path("dst"))->size, 0u);

  auto missing = copy_file_at(d, "missing", d, "dst2");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().os_code(), ENOENT);
}

// Where FICLONE is refused (ext4, tmpfs: the real refusal; anywhere: the
// refusal injected through the seam) the copy falls back to the kernel copy;
// any other clone failure is an error.
TEST_F(FsTest, CopyFallsBackWhenCloneIsRefused) {
  const Bytes content = Bytes(10000, 0x5A);
  ASSERT_TRUE(write_file(path("src"), content).ok());
  std::vector<std::string> ops;
  int clone_errno = EOPNOTSUPP;
  set_fault_hook([&](Op op, std::string_view) {
    ops.push_back(op_name(op));
    return op == Op::Clone ? clone_errno : 0;
  });
  const Dir d = here();
  for (int refused : {EOPNOTSUPP, EXDEV, EINVAL, ENOTTY}) {
    SCOPED_TRACE(refused);
    clone_errno = refused;
    ops.clear();
    auto cloned = copy_file_at(d, "src", d, "dst");
    ASSERT_TRUE(cloned.ok()) << err(cloned.error());
    EXPECT_FALSE(*cloned);
    EXPECT_EQ(ops, (std::vector<std::string>{"open", "open", "clone", "stat", "copy"}));
    EXPECT_EQ(*read_file(path("dst")), content);
  }
  clone_errno = EIO;
  auto failed = copy_file_at(d, "src", d, "dst2");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().os_code(), EIO);
  clear_fault_hook();
}

// A real clone, on a file system that has them: QO_CLONE_TEST_DIR may name a
// directory on btrfs or xfs; elsewhere the test is skipped (the fallback is
// covered above). The clone is copy-on-write: writing it leaves the source.
TEST_F(FsTest, CloneIsIndependentOfItsSource) {
  const char* dir = std::getenv("QO_CLONE_TEST_DIR");
  const std::string base = dir != nullptr && *dir != '\0' ? join(dir, "qo_clone_" + std::to_string(random_u64())) : path("clone");
  ASSERT_TRUE(mkdir(base).ok());
  const std::string src = join(base, "src");
  const std::string dst = join(base, "dst");
  const Bytes content(3 * 4096 + 100, 0x11);
  ASSERT_TRUE(write_file(src, content).ok());
  const Dir d = open_dir(base).value();
  auto cloned = copy_file_at(d, "src", d, "dst");
  ASSERT_TRUE(cloned.ok()) << err(cloned.error());
  const bool was_cloned = *cloned;
  if (was_cloned) {
    auto f = open(dst, Mode::ReadWrite);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(f->write_all_at(4096, bytes("changed")).ok());
    EXPECT_EQ(*read_file(src), content);
    Bytes expected = content;
    std::copy_n("changed", 7, expected.begin() + 4096);
    EXPECT_EQ(*read_file(dst), expected);
  } else {
    EXPECT_EQ(*read_file(dst), content);
  }
  EXPECT_TRUE(remove_tree(base).ok());
  if (!was_cloned) GTEST_SKIP() << "no FICLONE on the file system of " << base;
}

TEST_F(FsTest, LinkSharesOneFileAndRefusalsLeaveThePlaceForACopy) {
  ASSERT_TRUE(write_file(path("a"), bytes("shared")).ok());
  const Dir d = here();
  auto linked = link_at(d, "a", d, "b");
  ASSERT_TRUE(linked.ok()) << err(linked.error());
  EXPECT_TRUE(*linked);
  struct ::stat sa;
  struct ::stat sb;
  ASSERT_EQ(::stat(path("a").c_str(), &sa), 0);
  ASSERT_EQ(::stat(path("b").c_str(), &sb), 0);
  EXPECT_EQ(sa.st_ino, sb.st_ino);
  EXPECT_EQ(sb.st_nlink, 2u);
  // One content: a write through one name shows through the other.
  {
    auto f = open(path("a"), Mode::ReadWrite);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(f->write_all_at(0, bytes("SH")).ok());
  }
  EXPECT_EQ(*read_file(path("b")), bytes("SHared"));

  // A taken name is a refusal (the caller copies), and nothing changes.
  ASSERT_TRUE(write_file(path("c"), bytes("other")).ok());
  auto taken = link_at(d, "a", d, "c");
  ASSERT_TRUE(taken.ok());
  EXPECT_FALSE(*taken);
  EXPECT_EQ(*read_file(path("c")), bytes("other"));
  // A missing source is an error.
  auto missing = link_at(d, "missing", d, "d");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().os_code(), ENOENT);

  // Through the seam: a refusal the file system could give is a refusal,
  // anything else an error; neither creates the name.
  for (int injected : {EXDEV, EPERM, EMLINK, EIO}) {
    SCOPED_TRACE(injected);
    set_fault_hook([&](Op op, std::string_view) { return op == Op::Link ? injected : 0; });
    auto r = link_at(d, "a", d, "e");
    clear_fault_hook();
    if (injected == EIO) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().os_code(), EIO);
    } else {
      ASSERT_TRUE(r.ok());
      EXPECT_FALSE(*r);
    }
    EXPECT_FALSE(*exists(path("e")));
  }
}

TEST_F(FsTest, LinksAreRecordedAsANewEntryOfTheSameFile) {
  ASSERT_TRUE(write_file(path("a"), bytes("x")).ok());
  const Dir d = here();
  std::vector<Event> events;
  set_recorder([&](const Event& e) { events.push_back(e); });
  ASSERT_TRUE(*link_at(d, "a", d, "b"));
  ASSERT_TRUE(copy_file_at(d, "a", d, "c").ok());
  clear_recorder();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].kind, Event::Kind::Link);
  EXPECT_EQ(events[0].path, path("a"));
  EXPECT_EQ(events[0].to, path("b"));
  // The copy (or clone) shows as the bytes written into the new file.
  bool wrote = false;
  for (const Event& e : events) wrote = wrote || (e.kind == Event::Kind::Write && e.data == bytes("x"));
  EXPECT_TRUE(wrote);
}

TEST_F(FsTest, ListingGivesEachEntrysKindSorted) {
  ASSERT_TRUE(write_file(path("b_file"), bytes("1")).ok());
  ASSERT_TRUE(mkdir(path("a_dir")).ok());
  std::filesystem::create_symlink(path("b_file"), path("c_link"));
  ASSERT_EQ(::mkfifo(path("d_fifo").c_str(), 0666), 0);
  auto entries = list_dir_kinds(here());
  ASSERT_TRUE(entries.ok());
  std::vector<std::pair<std::string, Kind>> got;
  // A file system that does not record kinds leaves them to lstat.
  for (const auto& e : *entries) got.emplace_back(e.name, e.kind ? *e.kind : lstat(join(dir_, e.name))->kind);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, Kind>>{
                     {"a_dir", Kind::Dir}, {"b_file", Kind::File}, {"c_link", Kind::Symlink}, {"d_fifo", Kind::Other}}));
}

TEST_F(FsTest, ExclusiveLockConflictsWithinOneProcess) {
  const auto lock = [&]() -> Result<File> {
    QO_ASSIGN(File f, open_at(here(), "lock", Mode::ReadWriteCreate));
    QO_TRY(try_lock(f));
    return f;
  };
  auto first = lock();
  ASSERT_TRUE(first.ok()) << err(first.error());
  auto second = lock();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind(), QoError::Kind::Io);
  EXPECT_EQ(second.error().os_code(), EWOULDBLOCK);
  first->close();  // releasing the lock lets the next holder in
  EXPECT_TRUE(lock().ok());
}

TEST_F(FsTest, TmpFileLeavesNoNameBehind) {
  auto t = open_tmpfile(dir_);
  ASSERT_TRUE(t.ok()) << err(t.error());
  ASSERT_TRUE(t->write_all_at(0, bytes("scratch")).ok());
  std::uint8_t buf[7];
  ASSERT_TRUE(t->read_exact_at(0, buf).ok());
  EXPECT_EQ(Bytes(buf, buf + 7), bytes("scratch"));
  EXPECT_TRUE(list_dir(dir_)->empty());
  EXPECT_FALSE(open_tmpfile(path("no-such-dir")).ok());
}

TEST_F(FsTest, ReadOnlyMapping) {
  ASSERT_TRUE(write_file(path("img"), bytes("QODB-image")).ok());
  auto f = open(path("img"), Mode::Read);
  ASSERT_TRUE(f.ok());
  auto m = Mapping::map_readonly(*f, 10);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(Bytes(m->bytes().begin(), m->bytes().end()), bytes("QODB-image"));
  auto empty = Mapping::map_readonly(*f, 0);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->size(), 0u);
}

TEST_F(FsTest, FaultHookFailsTheChosenOperation) {
  ASSERT_TRUE(write_file(path("a"), bytes("x")).ok());
  std::vector<std::string> seen;
  set_fault_hook([&](Op op, std::string_view p) {
    seen.push_back(op_name(op));
    return op == Op::Rename && p == path("a") ? EIO : 0;
  });
  auto r = rename(path("a"), path("b"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(err(r.error()), "i/o error: Input/output error (os error 5)");
  EXPECT_EQ(seen, std::vector<std::string>{"rename"});
  clear_fault_hook();
  EXPECT_TRUE(*exists(path("a")));  // nothing happened
  EXPECT_TRUE(rename(path("a"), path("b")).ok());
}

// A call refused for want of memory (ENOMEM, from the system or the seam)
// is memory running out, not an I/O error: it throws std::bad_alloc, which
// every step turns into its out-of-memory text. Nothing else changes.
TEST_F(FsTest, MemoryRefusedIsNoIoError) {
  EXPECT_THROW((void)io_error(ENOMEM), std::bad_alloc);
  ASSERT_TRUE(write_file(path("a"), bytes("x")).ok());
  ASSERT_TRUE(mkdir(path("d")).ok());
  const Dir d = here();
  File f = open(path("a"), Mode::ReadWrite).value();
  struct Case {
    Op op;
    std::function<void()> call;
  };
  const Case cases[] = {
      {Op::Rename, [&] { (void)rename(path("a"), path("b")); }},
      {Op::ListDir, [&] { (void)list_dir_kinds(d); }},
      {Op::RemoveTree, [&] { (void)remove_tree_at(d, "d"); }},
      {Op::Write, [&] { (void)f.write_all_at(0, bytes("y")); }},
      {Op::Link, [&] { (void)link_at(d, "a", d, "c"); }},
  };
  for (const Case& c : cases) {
    set_fault_hook([&](Op op, std::string_view) { return op == c.op ? ENOMEM : 0; });
    EXPECT_THROW(c.call(), std::bad_alloc) << op_name(c.op);
    clear_fault_hook();
  }
  EXPECT_EQ(*read_file(path("a")), bytes("x"));
  EXPECT_TRUE(*exists(path("d")));
  EXPECT_FALSE(*exists(path("c")));
}

// Opening a FIFO for reading used to wait for a writer for ever; every
// open is now non-blocking and only a regular file is opened.
TEST_F(FsTest, OnlyRegularFilesAreOpenedAndNoOpenWaits) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0666), 0);
  std::filesystem::create_symlink("/dev/zero", path("zero"));
  ASSERT_TRUE(mkdir(path("dir")).ok());
  ASSERT_TRUE(write_file(path("file"), bytes("x")).ok());
  std::filesystem::create_symlink(path("file"), path("to_file"));
  std::filesystem::create_symlink(path("absent"), path("dangling"));
  struct Case {
    std::string path;
    Mode mode;
    Links links;
    std::string outcome;
  };
  const auto refused = [](const std::string& p) { return "i/o error: not a regular file: " + p; };
  const std::vector<Case> cases = {
      {path("fifo"), Mode::Read, Links::Refuse, refused(path("fifo"))},
      {path("fifo"), Mode::ReadWrite, Links::Refuse, refused(path("fifo"))},
      {path("fifo"), Mode::ReadWriteCreate, Links::Refuse, refused(path("fifo"))},
      {path("fifo"), Mode::WriteCreate, Links::Refuse, refused(path("fifo"))},  // no reader: ENXIO
      {"/dev/null", Mode::ReadWrite, Links::Refuse, refused("/dev/null")},
      {path("dir"), Mode::Read, Links::Refuse, refused(path("dir"))},
      {path("dir"), Mode::ReadWriteCreate, Links::Refuse, refused(path("dir"))},
      {path("dir"), Mode::Read, Links::Follow, refused(path("dir"))},
      // A symbolic link at the name is not followed, in any mode: neither
      // one to a file, nor one to a device, nor a dangling one (whose
      // target no creating open makes).
      {path("to_file"), Mode::Read, Links::Refuse, refused(path("to_file"))},
      {path("to_file"), Mode::WriteTruncate, Links::Refuse, refused(path("to_file"))},
      {path("zero"), Mode::Read, Links::Refuse, refused(path("zero"))},
      {path("dangling"), Mode::ReadWriteCreate, Links::Refuse, refused(path("dangling"))},
      {path("dangling"), Mode::WriteTruncate, Links::Refuse, refused(path("dangling"))},
      // Following is for reading a file the caller names; what a link leads
      // to must still be a regular file.
      {path("to_file"), Mode::Read, Links::Follow, "opened"},
      {path("zero"), Mode::Read, Links::Follow, refused(path("zero"))},
  };
  std::string expected;
  for (const Case& c : cases) expected += c.path + ": " + c.outcome + "\n";
  const auto got = qo::testing::run_bounded([&] {
    std::string out;
    for (const Case& c : cases) {
      auto f = open(c.path, c.mode, c.links);
      out += c.path + ": " + (f.ok() ? std::string("opened") : err(f.error())) + "\n";
    }
    return out;
  });
  ASSERT_TRUE(got.has_value()) << "an open blocked";
  EXPECT_EQ(*got, expected);
  EXPECT_EQ(read_file(path("file")).value(), bytes("x"));
  EXPECT_EQ(lstat(path("absent"))->kind, Kind::Missing);
}

// What lies at a temporary name is replaced, a link as a link; a tree is
// removed without descending into a link.
TEST_F(FsTest, LinksAreReplacedOrRefusedNeverFollowed) {
  ASSERT_TRUE(mkdir(path("outside")).ok());
  ASSERT_TRUE(write_file(path("outside/file"), bytes("outside")).ok());
  std::filesystem::create_symlink(path("outside/file"), path("tmp"));
  std::filesystem::create_symlink(path("absent"), path("dangling_tmp"));
  const Dir d = here();
  for (const char* name : {"tmp", "dangling_tmp"}) {
    auto f = open_replacing_at(d, name, Mode::WriteTruncate);
    ASSERT_TRUE(f.ok()) << err(f.error());
    ASSERT_TRUE(f->write_all_at(0, bytes("mine")).ok());
    EXPECT_EQ(lstat(path(name))->kind, Kind::File) << name;
  }
  EXPECT_EQ(read_file(path("tmp")).value(), bytes("mine"));
  EXPECT_EQ(read_file(path("outside/file")).value(), bytes("outside"));
  EXPECT_EQ(lstat(path("absent"))->kind, Kind::Missing);
  // A directory at the name stays the caller's problem.
  ASSERT_TRUE(mkdir(path("dir")).ok());
  EXPECT_EQ(err(open_replacing_at(d, "dir", Mode::WriteTruncate).error()),
            "i/o error: not a regular file: " + path("dir"));

  ASSERT_TRUE(mkdir(path("ws")).ok());
  ASSERT_TRUE(mkdir(path("ws/real")).ok());
  std::filesystem::create_symlink(path("outside"), path("ws/linked"));
  ASSERT_TRUE(remove_tree_at(d, "ws").ok());
  EXPECT_EQ(lstat(path("ws"))->kind, Kind::Missing);
  EXPECT_EQ(read_file(path("outside/file")).value(), bytes("outside"));
}

// A folder is opened inside another only when it is a folder of its own: a
// link there (to a folder, dangling, or to itself) and anything that is no
// directory are refused by path, whether opened or made, and nothing is
// made through a link; a missing one is made, or ENOENT.
TEST_F(FsTest, FoldersAreOpenedOnlyWhereTheyAreFoldersOfTheirOwn) {
  ASSERT_TRUE(mkdir(path("outside")).ok());
  ASSERT_TRUE(mkdir(path("real")).ok());
  ASSERT_TRUE(write_file(path("file"), bytes("x")).ok());
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0666), 0);
  std::filesystem::create_symlink(path("outside"), path("linked"));
  std::filesystem::create_symlink(path("absent"), path("dangling"));
  std::filesystem::create_symlink(path("looping"), path("looping"));
  const auto refused = [&](const char* name) { return "i/o error: not a directory: " + path(name); };
  struct Case {
    const char* name;
    std::string open;  // open_dir_at: "opened" or the error
    std::string made;  // make_dir_at: "opened" or the error
  };
  const Case cases[] = {
      {"real", "opened", "opened"},
      {"missing", "i/o error: No such file or directory (os error 2)", "opened"},
      {"linked", refused("linked"), refused("linked")},
      {"dangling", refused("dangling"), refused("dangling")},
      {"looping", refused("looping"), refused("looping")},
      {"file", refused("file"), refused("file")},
      {"fifo", refused("fifo"), refused("fifo")},
  };
  const Dir d = here();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = open_dir_at(d, c.name);
    EXPECT_EQ(opened.ok() ? "opened" : err(opened.error()), c.open);
    auto made = make_dir_at(d, c.name);
    EXPECT_EQ(made.ok() ? "opened" : err(made.error()), c.made);
    if (made.ok()) {
      EXPECT_EQ(made->path(), path(c.name));
    }
  }
  EXPECT_EQ(lstat(path("missing"))->kind, Kind::Dir);
  EXPECT_EQ(lstat(path("absent"))->kind, Kind::Missing);
  EXPECT_TRUE(list_dir(path("outside"))->empty());
}

// Every operation through a directory's descriptor reaches the folder that
// was opened, whatever has taken its name since: renamed away and a link to
// another folder put in its place, the folder outside is never touched.
// The seam and the recorder see each entry's whole path (the folder's path
// text joined with the name).
TEST_F(FsTest, ADirectoryHeldOpenIsReachedWhateverReplacesItsName) {
  ASSERT_TRUE(mkdir(path("ws")).ok());
  ASSERT_TRUE(mkdir(path("outside")).ok());
  ASSERT_TRUE(write_file(path("ws/kept"), bytes("kept")).ok());
  const Dir ws = here("ws");
  ASSERT_TRUE(rename(path("ws"), path("moved")).ok());
  std::filesystem::create_symlink(path("outside"), path("ws"));

  std::vector<std::string> seen;
  set_fault_hook([&](Op op, std::string_view p) {
    seen.push_back(std::string(op_name(op)) + " " + std::string(p));
    // The copy takes the same steps on every file system.
    return op == Op::Clone ? EOPNOTSUPP : 0;
  });
  std::vector<std::string> recorded;
  set_recorder([&](const Event& e) {
    if (e.kind != Event::Kind::Write && e.kind != Event::Kind::Close) {
      recorded.push_back(std::string(event_name(e.kind)) + " " + e.path + (e.to.empty() ? "" : " " + e.to));
    }
  });
  ASSERT_TRUE(write_file_at(ws, "new", bytes("new")).ok());
  ASSERT_TRUE(rename_at(ws, "new", "renamed").ok());
  ASSERT_TRUE(mkdir_at(ws, "sub").ok());
  auto sub = open_dir_at(ws, "sub");
  ASSERT_TRUE(sub.ok());
  ASSERT_TRUE(write_file_at(*sub, "deep", bytes("deep")).ok());
  ASSERT_TRUE(*link_at(ws, "renamed", *sub, "linked"));
  ASSERT_TRUE(sync_dir(*sub).ok());
  EXPECT_EQ(lstat_at(ws, "kept")->kind, Kind::File);
  EXPECT_EQ(lstat_at(ws, "missing")->kind, Kind::Missing);
  ASSERT_TRUE(copy_file_at(ws, "kept", ws, "copy").ok());
  ASSERT_TRUE(unlink_at(ws, "copy").ok());
  auto listed = list_dir_kinds(ws);
  ASSERT_TRUE(listed.ok());
  std::vector<std::string> names;
  for (const DirEntry& e : listed.value()) names.push_back(e.name);
  ASSERT_TRUE(remove_tree_at(ws, "sub").ok());
  clear_recorder();
  clear_fault_hook();

  EXPECT_EQ(names, (std::vector<std::string>{"kept", "renamed", "sub"}));
  EXPECT_EQ(read_file(path("moved/renamed")).value(), bytes("new"));
  EXPECT_EQ(lstat(path("moved/sub"))->kind, Kind::Missing);
  EXPECT_TRUE(list_dir(path("outside"))->empty());
  const std::string w = path("ws");
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "open " + w + "/new", "write " + w + "/new", "rename " + w + "/new", "mkdir " + w + "/sub",
                      "open_dir " + w + "/sub", "open " + w + "/sub/deep", "write " + w + "/sub/deep",
                      "link " + w + "/sub/linked", "sync_dir " + w + "/sub", "stat " + w + "/kept",
                      "stat " + w + "/missing", "open " + w + "/kept", "open " + w + "/copy", "clone " + w + "/copy",
                      "stat " + w + "/kept", "copy " + w + "/kept", "unlink " + w + "/copy", "list_dir " + w,
                      "remove_tree " + w + "/sub"}));
  EXPECT_EQ(recorded,
            (std::vector<std::string>{"open " + w + "/new", "rename " + w + "/new " + w + "/renamed",
                                      "mkdir " + w + "/sub", "open " + w + "/sub/deep",
                                      "link " + w + "/renamed " + w + "/sub/linked", "sync_dir " + w + "/sub",
                                      "open " + w + "/kept", "open " + w + "/copy", "unlink " + w + "/copy",
                                      "remove_tree " + w + "/sub"}));
}

// An endless file (a device) or one whose size memory cannot hold (sparse)
// is refused at once, before anything is allocated for it.
TEST_F(FsTest, WholeFileReadsStopAtWhatMemoryCanHold) {
  std::filesystem::create_symlink("/dev/zero", path("zero"));
  const std::uint64_t huge = memory_limit() + 1;
  {
    auto f = open(path("sparse"), Mode::ReadWriteCreate);
    ASSERT_TRUE(f.ok());
    if (!f->truncate(huge).ok()) GTEST_SKIP() << "no sparse file of " << huge << " bytes here";
  }
  const auto got = qo::testing::run_bounded([&] {
    std::string out;
    for (const char* name : {"zero", "sparse"}) {
      auto r = read_file(path(name));
      out += r.ok() ? "read " + std::to_string(r->size()) + " bytes" : err(r.error());
      out += "\n";
    }
    return out;
  });
  ASSERT_TRUE(got.has_value()) << "a read did not end";
  EXPECT_EQ(*got, "i/o error: not a regular file: " + path("zero") + "\n" + "i/o error: file of " +
                      std::to_string(huge) + " bytes does not fit in the " + std::to_string(memory_limit()) +
                      " bytes of memory left for it: " + path("sparse") + "\n");
}

TEST(FsJoin, SingleSeparator) {
  EXPECT_EQ(join("a", "b"), "a/b");
  EXPECT_EQ(join("a/", "b"), "a/b");
  EXPECT_EQ(join("", "b"), "b");
}

}  // namespace
}  // namespace qo::fs
