// Symbolic links in a workspace. No file or folder is created, written,
// truncated or removed through one: with a link (to something outside the
// workspace, a dangling one, one that leads to itself) at each name the
// library writes, the operation that writes that name either succeeds, a
// link at a temporary name being replaced by a file of the library's own,
// or is refused with the expected text. Either way what lies outside is
// left byte for byte, a dangling link's target never comes into being, and
// the workspace opens afterwards with every write that was reported done.
// Recovery never restores from a backup folder that is itself a link. A
// folder swapped for a link under an open handle is not seen by it, and a
// manifest that loses its name under a handle is never written behind that
// name's back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/hash.h"
#include "db/crash/temp_dir.h"
#include "exclusion/query_text.h"
#include "qorantis.h"
#include "storage/cas_store.h"

namespace qo::corruption {
namespace {

namespace stdfs = std::filesystem;
using qo::exclusion::query;
using qo::testing::path_exists;
using qo::testing::TempDir;

std::string read_bytes(const std::string& path) {
  std::string out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return "<unreadable>";
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  std::fclose(f);
  return out;
}

// Everything at and below `path`, links not followed: each entry's name,
// kind and (for a file) bytes, in name order.
std::string tree_text(const std::string& path) {
  const stdfs::file_status st = stdfs::symlink_status(path);
  if (!stdfs::exists(st) && !stdfs::is_symlink(st)) return "<missing>";
  if (stdfs::is_symlink(st)) return "-> " + stdfs::read_symlink(path).string();
  if (!stdfs::is_directory(st)) {
    const std::string bytes = read_bytes(path);
    return "= " + std::to_string(bytes.size()) + " bytes #" + std::to_string(std::hash<std::string>{}(bytes));
  }
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(path)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  std::string out = "{";
  for (const std::string& n : names) out += n + " " + tree_text(path + "/" + n) + "; ";
  return out + "}";
}

std::string ids(const std::vector<int>& list) {
  std::string out = R"({"columns":["id"],"rows":[)";
  for (std::size_t i = 0; i < list.size(); ++i) out += (i ? ",[" : "[") + std::to_string(list[i]) + "]";
  return out + "]}";
}

// A text that the blob store keeps in a file of its own, and that file's
// name below the workspace.
const std::string kLongText = "a text long enough for the blob store, row 2";
std::string long_text_file() {
  const std::string hex = cas::hex(blake3({reinterpret_cast<const std::uint8_t*>(kLongText.data()), kLongText.size()}));
  return "blobs/" + hex.substr(0, 2) + "/" + hex;
}

// A long text that the Blobs fixture stores, and its blob folder.
const std::string kStoredLong = "a long text that the workspace holds before any link is made";
std::string stored_text_folder() {
  const std::string hex =
      cas::hex(blake3({reinterpret_cast<const std::uint8_t*>(kStoredLong.data()), kStoredLong.size()}));
  return "blobs/" + hex.substr(0, 2);
}

enum class Fixture {
  Fresh,  // nothing yet: the directory is made by the first open
  Small,  // t (id INT, v TEXT) holding id 1
  Large,  // the same, and enough other tables that the manifest is longer than a page
  Blobs,  // the same as Small, and id 5 holding kStoredLong (a blob file the open reads)
};

void build(const std::string& root, Fixture fixture) {
  if (fixture == Fixture::Fresh) return;
  QoDb* db = qo_open_dev(root.c_str());
  ASSERT_NE(db, nullptr) << qo_last_error();
  ASSERT_EQ(query(db, "CREATE TABLE t (id INT, v TEXT)"), R"({"done":true})");
  ASSERT_EQ(query(db, "INSERT INTO t VALUES (1, 'one')"), R"({"mutated":1})");
  if (fixture == Fixture::Blobs) {
    ASSERT_EQ(query(db, "INSERT INTO t VALUES (5, '" + kStoredLong + "')"), R"({"mutated":1})");
  }
  if (fixture == Fixture::Large) {
    for (int i = 0; i < 40; ++i) {
      ASSERT_EQ(query(db, "CREATE TABLE padding_" + std::to_string(i) + " (first INT, second TEXT, third INT)"),
                R"({"done":true})");
    }
  }
  qo_close(db);
  if (fixture == Fixture::Large) {
    ASSERT_GT(stdfs::file_size(root + "/qo_manifest.json"), 4096u);
  }
}

// The steps of a case: "LINK" puts the link in place, "OPEN" opens the
// workspace, anything else is a statement on the open handle.
constexpr const char* kLink = "LINK";
constexpr const char* kOpen = "OPEN";

struct Case {
  std::string name;  // the entry the link takes the place of, below the workspace
  Fixture fixture;
  bool folder;  // the link's target outside is a folder (else a file)
  std::vector<std::string> steps;
  std::string refusal;  // the first failing step's error ("{}": the link's path); empty: every step succeeds
  std::string after;    // SELECT id FROM t ORDER BY id once the workspace is opened again
};

TEST(WorkspaceLinks, NothingIsWrittenThroughALinkAtAnyNameTheLibraryWrites) {
  const std::string kInsert2 = "INSERT INTO t VALUES (2, 'two')";
  const std::string kInsertLong = "INSERT INTO t VALUES (2, '" + kLongText + "')";
  const std::string kCreate = "CREATE TABLE t (id INT, v TEXT)";
  const std::string kInsert1 = "INSERT INTO t VALUES (1, 'one')";
  const std::string kBesideData =
      "manifest error: workspace manifest qo_manifest.json is missing beside data files in chunks or blobs "
      "(it is a symbolic link)";
  const std::string kNotRegular = "i/o error: not a regular file: {}";
  const std::string kNotDir = "i/o error: not a directory: {}";
  const std::string kNoTable = "error: table not found: t";
  const std::string kCopyLink = "transaction error: refusing to copy symlink in workspace transaction: {}";
  const std::string kNotHeld = "transaction error: workspace folder is not the one the handle opened: {}";
  const std::string one = ids({1});
  const std::string two = ids({1, 2});
  const Case cases[] = {
      // Temporary names: the link is replaced, the write succeeds.
      {"qo_manifest.json.tmp", Fixture::Fresh, false, {kLink, kOpen, kCreate, kInsert1}, "", one},
      {"qo_manifest.json.tmp", Fixture::Large, false, {kLink, kOpen, kInsert2}, "", two},
      {"qo_manifest.json.tmp", Fixture::Small, false, {kLink, kOpen, "BEGIN", kInsert2, "COMMIT"}, "", two},
      {"qo_manifest.json.tmp", Fixture::Small, false, {kOpen, "BEGIN", kInsert2, kLink, "ROLLBACK"}, "", one},
      {".qo_transaction_active.tmp", Fixture::Small, false, {kOpen, kLink, "BEGIN", kInsert2, "COMMIT"}, "", two},
      {".qo_transaction_active.tmp", Fixture::Small, false, {kLink, kOpen, "BEGIN", kInsert2, "COMMIT"}, "", two},
      // A leftover backup that is a link goes as a link, also from inside a
      // transaction's backup.
      {".qo_transaction_backup", Fixture::Small, true, {kLink, kOpen, "BEGIN", kInsert2, "COMMIT"}, "", two},
      {".qo_transaction_backup", Fixture::Small, true, {kOpen, kLink, "BEGIN", kInsert2, "COMMIT"}, "", two},
      {".qo_transaction_backup/chunks/chunk_00000.qod",
       Fixture::Small,
       false,
       {kOpen, "BEGIN", kInsert2, kLink, "COMMIT"},
       "",
       two},
      // Permanent names: refused, nothing changed.
      {"qo_manifest.json", Fixture::Small, false, {kLink, kOpen, kInsert2}, kBesideData, one},
      {"qo_manifest.json", Fixture::Fresh, false, {kLink, kOpen, kCreate}, kNotRegular, kNoTable},
      {".qo_transaction.lock", Fixture::Small, false, {kLink, kOpen, kInsert2}, kNotRegular, one},
      {".qo_transaction_active", Fixture::Small, false, {kLink, kOpen, kInsert2},
       "transaction error: active transaction has no valid recovery manifest", one},
      // A mark is acted upon by the next open; the writes of a handle
      // already open do not look for one that a transaction of their own
      // library could not have left, and nothing goes through it.
      {".qo_transaction_active", Fixture::Small, false, {kOpen, kLink, kInsert2}, "", two},
      {"chunks", Fixture::Small, true, {kLink, kOpen, kInsert2}, kNotDir, one},
      {"chunks/chunk_00000.qod", Fixture::Small, false, {kLink, kOpen, kInsert2}, kNotRegular, one},
      {"chunks/chunk_00000.qod", Fixture::Fresh, false, {kOpen, kLink, kCreate, kInsert1}, kNotRegular, ids({})},
      {"blobs", Fixture::Small, true, {kLink, kOpen, kInsertLong}, kNotDir, one},
      {long_text_file().substr(0, 8), Fixture::Small, true, {kLink, kOpen, kInsertLong}, kNotDir, one},
      // Folders whose files the open reads: refused before anything is read
      // through them.
      {"chunks", Fixture::Blobs, true, {kLink, kOpen}, kNotDir, ids({1, 5})},
      {"blobs", Fixture::Blobs, true, {kLink, kOpen}, kNotDir, ids({1, 5})},
      {stored_text_folder(), Fixture::Blobs, true, {kLink, kOpen}, kNotDir, ids({1, 5})},
      {long_text_file(), Fixture::Small, false, {kLink, kOpen, kInsertLong}, kNotRegular, one},
      // BEGIN after the open: a link among the entries of the folders it
      // copies is refused as a copy refuses it, also where its durable
      // flush would open the entry first (the blob folder of a file the
      // open read); one in place of a folder the handle holds is refused
      // as no longer that folder. Nothing is written before either.
      {stored_text_folder(), Fixture::Blobs, true, {kOpen, kLink, "BEGIN"}, kCopyLink, ids({1, 5})},
      {"chunks/chunk_00000.qod", Fixture::Small, false, {kOpen, kLink, "BEGIN"}, kCopyLink, one},
      {"chunks", Fixture::Small, true, {kOpen, kLink, "BEGIN"}, kNotHeld, one},
      {"blobs", Fixture::Blobs, true, {kOpen, kLink, "BEGIN"}, kNotHeld, ids({1, 5})},
  };
  // Where a link leads: to something outside (what the name held, or a
  // file or folder of its own), nowhere, or to itself.
  enum class Target { Outside, Dangling, Looping };
  for (const Case& c : cases) {
    for (const Target target : {Target::Outside, Target::Dangling, Target::Looping}) {
      std::string steps;
      for (const std::string& step : c.steps) steps += " / " + step;
      const char* link = target == Target::Dangling  ? ", dangling link"
                         : target == Target::Looping ? ", looping link"
                         : c.folder                  ? ", link to a folder"
                                                     : ", link to a file";
      SCOPED_TRACE(c.name + link + ":" + steps);
      TempDir dir;
      const std::string root = dir.sub("ws");
      build(root, c.fixture);
      const std::string path = root + "/" + c.name;
      const std::string saved = dir.sub("saved");  // what the link took the place of
      const std::string outside = dir.sub("outside");
      const std::string absent = dir.sub("absent");
      std::string outside_before;
      QoDb* db = nullptr;
      std::string failed;  // the first failing step's error
      std::string failed_step;
      for (const std::string& step : c.steps) {
        failed_step = step;
        if (step == kLink) {
          // The target outside holds a copy of what was at the name (so that
          // whatever reads through the link finds what it expects), else
          // something of its own.
          const bool there = path_exists(path);
          if (there) {
            stdfs::copy(path, outside, stdfs::copy_options::recursive);
            stdfs::rename(path, saved);
          } else if (c.folder) {
            stdfs::create_directories(outside);
            qo::testing::write_text(outside + "/keep", "kept outside\n");
          } else {
            qo::testing::write_text(outside, "bytes outside the workspace\n");
          }
          stdfs::create_directories(stdfs::path(path).parent_path());
          const std::string to = target == Target::Dangling ? absent : target == Target::Looping ? path : outside;
          ASSERT_EQ(::symlink(to.c_str(), path.c_str()), 0) << path;
          outside_before = tree_text(outside);
        } else if (step == kOpen) {
          db = qo_open_dev(root.c_str());
          if (db == nullptr) failed = std::string(qo_last_error());
        } else {
          ASSERT_NE(db, nullptr);
          const std::string got = query(db, step);
          if (got.rfind("error: ", 0) == 0) failed = got.substr(7);
        }
        if (!failed.empty()) break;
      }
      if (db != nullptr) qo_close(db);
      std::string refusal = c.refusal;
      if (const auto at = refusal.find("{}"); at != std::string::npos) refusal.replace(at, 2, path);
      EXPECT_EQ(failed, refusal);
      EXPECT_EQ(tree_text(outside), outside_before) << "written through the link";
      if (!failed.empty() && failed_step == "BEGIN") {
        EXPECT_FALSE(path_exists(root + "/.qo_transaction_active")) << "a refused BEGIN left its marker";
        EXPECT_FALSE(path_exists(root + "/.qo_transaction_backup")) << "a refused BEGIN left its backup";
      }
      EXPECT_FALSE(path_exists(absent)) << "made through the dangling link";

      // A link still in place is taken away by hand, and what it took the
      // place of put back; the workspace then opens with what was reported.
      if (stdfs::is_symlink(stdfs::symlink_status(path))) {
        stdfs::remove(path);
        if (path_exists(saved)) stdfs::rename(saved, path);
      }
      db = qo_open_dev(root.c_str());
      if (db == nullptr) {
        ADD_FAILURE() << "reopen: " << qo_last_error();
        continue;
      }
      EXPECT_EQ(query(db, "SELECT id FROM t ORDER BY id"), c.after);
      qo_close(db);
      if (c.name == "qo_manifest.json.tmp" && refusal.empty()) {
        EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(root + "/qo_manifest.json")));
      }
    }
  }
}

// A text stored long enough to go to the blob store, unique per label.
std::string long_value(const std::string& label) { return "a long text stored as a blob file: " + label; }

// t (id INT, v TEXT) holding ids first .. first + 599, the first of them with
// a long text (so that the workspace has blob files too).
void fill_rows(const std::string& root, int first) {
  QoDb* db = qo_open_dev(root.c_str());
  ASSERT_NE(db, nullptr) << qo_last_error();
  ASSERT_EQ(query(db, "CREATE TABLE t (id INT, v TEXT)"), R"({"done":true})");
  std::string sql = "INSERT INTO t VALUES (" + std::to_string(first) + ", '" + long_value(root) + "')";
  for (int id = first + 1; id < first + 600; ++id) sql += ", (" + std::to_string(id) + ", 'v')";
  ASSERT_EQ(query(db, sql), R"({"mutated":600})");
  qo_close(db);
}

std::string count_min_max(long count, long min, long max) {
  return R"x({"columns":["count","min(id)","max(id)"],"rows":[[)x" + std::to_string(count) + "," +
         std::to_string(min) + "," + std::to_string(max) + "]]}";
}

// `chunks/` or `blobs/` swapped for a link to another workspace's folder
// while a handle is open (renamed away, or removed, and the link put in its
// place). The handle never sees the swap: it reads the rows of its own
// folder (never the other workspace's), writes into the folder it opened,
// and leaves the other workspace byte for byte as it was. With the real
// folder put back, every write reported done is there. (A removed folder
// has lost its files: the handle then fails where it needs one, never
// reading or writing the other workspace.)
TEST(WorkspaceLinks, AFolderSwappedAfterTheOpenIsNotFollowed) {
  enum class Swap { RenamedAway, Removed };
  struct SwapCase {
    const char* folder;
    Swap swap;
    std::string rows;  // SELECT COUNT(*), MIN(id), MAX(id) after the swap
  };
  const std::string own = count_min_max(601, 0, 600);
  const SwapCase cases[] = {
      {"chunks", Swap::RenamedAway, own},
      {"chunks", Swap::Removed, "error: i/o error: No such file or directory (os error 2)"},
      {"blobs", Swap::RenamedAway, own},
      {"blobs", Swap::Removed, own},
  };
  for (const SwapCase& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + (c.swap == Swap::Removed ? " removed" : " renamed away"));
    TempDir dir;
    const std::string mine = dir.sub("mine");
    const std::string other = dir.sub("other");
    ASSERT_NO_FATAL_FAILURE(fill_rows(mine, 0));
    ASSERT_NO_FATAL_FAILURE(fill_rows(other, 1000));
    QoDb* db = qo_open_dev(mine.c_str());
    ASSERT_NE(db, nullptr) << qo_last_error();
    // The handle writes before the swap, a long value included.
    ASSERT_EQ(query(db, "INSERT INTO t VALUES (600, '" + long_value("before") + "')"), R"({"mutated":1})");

    const std::string live = mine + "/" + c.folder;
    const std::string moved = dir.sub("moved");
    if (c.swap == Swap::RenamedAway) {
      stdfs::rename(live, moved);
    } else {
      stdfs::remove_all(live);
    }
    ASSERT_EQ(::symlink((other + "/" + c.folder).c_str(), live.c_str()), 0);
    const std::string other_before = tree_text(other);

    EXPECT_EQ(query(db, "SELECT COUNT(*), MIN(id), MAX(id) FROM t"), c.rows);
    std::vector<int> kept = {600};
    for (const int id : {601, 602}) {
      const std::string got =
          query(db, "INSERT INTO t VALUES (" + std::to_string(id) + ", '" + long_value(std::to_string(id)) + "')");
      if (got == R"({"mutated":1})") {
        kept.push_back(id);
      } else {
        EXPECT_EQ(got.rfind("error: ", 0), 0u) << got;
      }
    }
    if (c.swap == Swap::RenamedAway) {
      EXPECT_EQ(kept, (std::vector<int>{600, 601, 602}));
    }
    qo_close(db);
    EXPECT_EQ(tree_text(other), other_before) << "written through the link";

    QoDb* theirs = qo_open_dev(other.c_str());
    ASSERT_NE(theirs, nullptr) << qo_last_error();
    EXPECT_EQ(query(theirs, "SELECT COUNT(*), MIN(id), MAX(id) FROM t"), count_min_max(600, 1000, 1599));
    qo_close(theirs);

    if (c.swap == Swap::Removed) continue;
    stdfs::remove(live);
    stdfs::rename(moved, live);
    QoDb* again = qo_open_dev(mine.c_str());
    ASSERT_NE(again, nullptr) << qo_last_error();
    EXPECT_EQ(query(again, "SELECT COUNT(*), MIN(id), MAX(id) FROM t"),
              count_min_max(600 + static_cast<long>(kept.size()), 0, kept.back()));
    for (const int id : kept) {
      const std::string label = id == 600 ? "before" : std::to_string(id);
      EXPECT_EQ(query(again, "SELECT v FROM t WHERE id = " + std::to_string(id)),
                R"({"columns":["v"],"rows":[[")" + long_value(label) + R"("]]})");
    }
    qo_close(again);
  }
}

// `chunks/` or `blobs/` replaced under an open handle (renamed away and
// nothing put there, or a copy of it, an empty folder or a link to it put in
// its place), before BEGIN or inside a transaction. Every write the handle
// reports done goes to the folder it opened, and a transaction never takes
// the folder at the name for that one: BEGIN, a statement that runs in an
// implicit transaction and ROLLBACK (or the roll-back of qo_close) refuse,
// naming the folder, before they change anything (no marker, no backup;
// what was put in the folder's place is left as it is). A transaction that
// was open when the folder went is then rolled back by the next open,
// whether the folder was put back first or not (a link must go first):
// nothing reported done is lost either way.
TEST(WorkspaceLinks, ATransactionNeverTakesAFolderReplacedAfterTheOpenForItsOwn) {
  enum class Swap { RenamedAway, Copy, Empty, Link };
  enum class When { BeforeBegin, InTransactionRollback, InTransactionClose };
  const std::pair<Swap, const char*> swaps[] = {
      {Swap::RenamedAway, "renamed away"}, {Swap::Copy, "replaced by a copy"},
      {Swap::Empty, "replaced by an empty folder"}, {Swap::Link, "replaced by a link to it"}};
  const std::pair<When, const char*> whens[] = {{When::BeforeBegin, "before BEGIN"},
                                                {When::InTransactionRollback, "in a transaction, then ROLLBACK"},
                                                {When::InTransactionClose, "in a transaction, then qo_close"}};
  const std::string kDone = R"({"mutated":1})";
  const std::string kLost = "error: transaction error: handle lost its workspace in a failed rollback; reopen it";
  auto row = [](int id) { return "INSERT INTO t VALUES (" + std::to_string(id) + ", '" + long_value(std::to_string(id)) + "')"; };
  for (const char* folder : {"chunks", "blobs"}) {
    for (const auto& [swap, swap_name] : swaps) {
      for (const auto& [when, when_name] : whens) {
        for (const bool put_back : {true, false}) {
          // A link left in place is refused by the next open (see the links
          // table); the case that puts it back stands for it. qo_close
          // leaves what ROLLBACK leaves.
          if (!put_back && (when != When::InTransactionRollback || swap == Swap::Link)) continue;
          SCOPED_TRACE(std::string(folder) + " " + swap_name + ", " + when_name +
                       (put_back ? ", put back" : ", left as it is"));
          TempDir dir;
          const std::string root = dir.sub("ws");
          ASSERT_NO_FATAL_FAILURE(build(root, Fixture::Blobs));
          const std::string live = root + "/" + folder;
          const std::string moved = dir.sub("moved");
          const std::string refusal = "error: transaction error: workspace folder is not the one the handle opened: " + live;
          QoDb* db = qo_open_dev(root.c_str());
          ASSERT_NE(db, nullptr) << qo_last_error();
          std::vector<int> kept = {1, 5};  // what every later open must show
          EXPECT_EQ(query(db, row(3)), kDone);
          kept.push_back(3);
          if (when != When::BeforeBegin) {
            ASSERT_EQ(query(db, "BEGIN"), R"({"done":true})");
            EXPECT_EQ(query(db, row(6)), kDone);  // rolled back
          }
          stdfs::rename(live, moved);
          if (swap == Swap::Copy) stdfs::copy(moved, live, stdfs::copy_options::recursive);
          if (swap == Swap::Empty) stdfs::create_directory(live);
          if (swap == Swap::Link) {
            ASSERT_EQ(::symlink(moved.c_str(), live.c_str()), 0);
          }
          const std::string in_place = tree_text(live);
          if (when == When::BeforeBegin) {
            EXPECT_EQ(query(db, row(7)), kDone);
            kept.push_back(7);
            EXPECT_EQ(query(db, "BEGIN"), refusal);
            EXPECT_EQ(query(db, "INSERT INTO t VALUES (8, 'x'), (9, 'y')"), refusal);
            EXPECT_EQ(qo_in_transaction(db), 0);
            EXPECT_EQ(query(db, row(10)), kDone);
            kept.push_back(10);
            EXPECT_EQ(query(db, "SELECT id FROM t ORDER BY id"), ids({1, 3, 5, 7, 10}));
            EXPECT_FALSE(path_exists(root + "/.qo_transaction_active"));
            EXPECT_FALSE(path_exists(root + "/.qo_transaction_backup"));
            qo_close(db);
          } else {
            EXPECT_EQ(query(db, row(7)), kDone);  // inside the transaction: rolled back
            if (when == When::InTransactionRollback) {
              // The ROLLBACK's own text says the handle is lost, and why.
              EXPECT_EQ(query(db, "ROLLBACK"),
                        "error: transaction error: handle lost its workspace in a failed rollback (" +
                            refusal.substr(std::string("error: ").size()) + "); reopen it");
              EXPECT_EQ(query(db, "SELECT id FROM t ORDER BY id"), kLost);
            }
            qo_close(db);
            // The transaction is still there for the next open to roll back.
            EXPECT_TRUE(path_exists(root + "/.qo_transaction_active"));
            EXPECT_TRUE(path_exists(root + "/.qo_transaction_backup/qo_manifest.json"));
          }
          EXPECT_EQ(tree_text(live), in_place) << "the folder put in the place was changed";
          if (put_back) {
            if (stdfs::is_symlink(stdfs::symlink_status(live))) {
              stdfs::remove(live);
            } else {
              stdfs::remove_all(live);
            }
            stdfs::rename(moved, live);
          }
          std::sort(kept.begin(), kept.end());
          QoDb* again = qo_open_dev(root.c_str());
          ASSERT_NE(again, nullptr) << qo_last_error();
          EXPECT_EQ(query(again, "SELECT id FROM t ORDER BY id"), ids(kept));
          for (const int id : kept) {
            const std::string want = id == 1 ? "one" : id == 5 ? kStoredLong : long_value(std::to_string(id));
            EXPECT_EQ(query(again, "SELECT v FROM t WHERE id = " + std::to_string(id)),
                      R"({"columns":["v"],"rows":[[")" + want + R"("]]})");
          }
          // The handle that opens afterwards begins and rolls back as usual.
          EXPECT_EQ(query(again, "BEGIN"), R"({"done":true})");
          EXPECT_EQ(query(again, row(11)), kDone);
          EXPECT_EQ(query(again, "ROLLBACK"), R"({"done":true})");
          EXPECT_EQ(query(again, "SELECT id FROM t ORDER BY id"), ids(kept));
          qo_close(again);
        }
      }
    }
  }
}

// The manifest removed, or replaced by a link to it, under a handle (one
// that has written, and one that has only read it at the open; a manifest
// that fits in a page, rewritten in place, and a larger one): the handle's
// next write is refused as a stale handle's and changes nothing, in the
// workspace or where the link points. With the manifest put back, the
// workspace opens with every write reported done.
TEST(WorkspaceLinks, AManifestThatLostItsNameIsNeverWritten) {
  enum class Loss { Removed, ReplacedByLink };
  const std::string kStale = "error: transaction error: workspace was changed by another handle; reopen it";
  for (const Fixture fixture : {Fixture::Small, Fixture::Large}) {
    for (const Loss loss : {Loss::Removed, Loss::ReplacedByLink}) {
      for (const bool wrote : {false, true}) {
        SCOPED_TRACE(std::string(fixture == Fixture::Small ? "small" : "large") +
                     (loss == Loss::Removed ? ", removed" : ", replaced by a link") +
                     (wrote ? ", after a write" : ", before any write"));
        TempDir dir;
        const std::string root = dir.sub("ws");
        ASSERT_NO_FATAL_FAILURE(build(root, fixture));
        QoDb* db = qo_open_dev(root.c_str());
        ASSERT_NE(db, nullptr) << qo_last_error();
        std::vector<int> rows = {1};
        if (wrote) {
          ASSERT_EQ(query(db, "INSERT INTO t VALUES (2, 'two')"), R"({"mutated":1})");
          rows.push_back(2);
        }
        const std::string manifest = root + "/qo_manifest.json";
        const std::string saved = dir.sub("saved.json");
        if (loss == Loss::Removed) {
          stdfs::copy_file(manifest, saved);
          stdfs::remove(manifest);
        } else {
          stdfs::rename(manifest, saved);
          ASSERT_EQ(::symlink(saved.c_str(), manifest.c_str()), 0);
        }
        const std::string root_before = tree_text(root);
        const std::string saved_before = tree_text(saved);
        EXPECT_EQ(query(db, "INSERT INTO t VALUES (3, 'three')"), kStale);
        EXPECT_EQ(query(db, "INSERT INTO t VALUES (3, 'three'), (4, 'four')"), kStale);
        EXPECT_EQ(tree_text(root), root_before);
        EXPECT_EQ(tree_text(saved), saved_before);
        qo_close(db);

        stdfs::remove(manifest);
        stdfs::rename(saved, manifest);
        QoDb* again = qo_open_dev(root.c_str());
        ASSERT_NE(again, nullptr) << qo_last_error();
        EXPECT_EQ(query(again, "SELECT id FROM t ORDER BY id"), ids(rows));
        qo_close(again);
      }
    }
  }
}

// A workspace left with an unfinished transaction whose backup folder is a
// link to another workspace's backup is never restored from it: the open is
// refused before anything changes, in either workspace; so is a ROLLBACK
// whose backup has been swapped for such a link. Without a marker the
// linked backup is a leftover like any other, and goes as a link.
TEST(WorkspaceLinks, ALinkedBackupIsNeverRestoredFrom) {
  TempDir dir;
  const std::string mine = dir.sub("mine");
  const std::string other = dir.sub("other");
  for (const auto& [root, rows] : {std::pair{mine, "(1, 'mine')"}, std::pair{other, "(7, 'other'), (8, 'other')"}}) {
    QoDb* db = qo_open_dev(root.c_str());
    ASSERT_NE(db, nullptr) << qo_last_error();
    ASSERT_EQ(query(db, "CREATE TABLE t (id INT, v TEXT)"), R"({"done":true})");
    ASSERT_NE(query(db, std::string("INSERT INTO t VALUES ") + rows).rfind("error", 0), 0u);
    qo_close(db);
  }
  // The other workspace's transaction stays open (its backup in place)
  // while this one is opened.
  QoDb* theirs = qo_open_dev(other.c_str());
  ASSERT_NE(theirs, nullptr);
  ASSERT_EQ(query(theirs, "BEGIN"), R"({"done":true})");
  ASSERT_EQ(query(theirs, "INSERT INTO t VALUES (9, 'other')"), R"({"mutated":1})");
  const std::string their_backup = other + "/.qo_transaction_backup";
  const std::string backup = mine + "/.qo_transaction_backup";
  ASSERT_EQ(::symlink(their_backup.c_str(), backup.c_str()), 0);
  const std::string theirs_before = tree_text(other);

  // With a marker: the open is refused and changes nothing.
  qo::testing::write_text(mine + "/.qo_transaction_active", "QOTX1\n");
  const std::string mine_before = tree_text(mine);
  if (QoDb* opened = qo_open_dev(mine.c_str()); opened != nullptr) {
    ADD_FAILURE() << "opened: " << query(opened, "SELECT id FROM t ORDER BY id");
    qo_close(opened);
  } else {
    EXPECT_EQ(std::string(qo_last_error()), "transaction error: active transaction has no valid recovery manifest");
  }
  EXPECT_EQ(tree_text(mine), mine_before);
  EXPECT_EQ(tree_text(other), theirs_before);

  // Without one: the leftover link is removed, and only the link.
  ASSERT_EQ(::unlink((mine + "/.qo_transaction_active").c_str()), 0);
  QoDb* db = qo_open_dev(mine.c_str());
  ASSERT_NE(db, nullptr) << qo_last_error();
  EXPECT_FALSE(path_exists(backup));
  EXPECT_EQ(tree_text(other), theirs_before);
  EXPECT_EQ(query(db, "SELECT id FROM t ORDER BY id"), ids({1}));

  // A ROLLBACK whose backup was swapped for the link restores nothing from
  // it either.
  ASSERT_EQ(query(db, "BEGIN"), R"({"done":true})");
  ASSERT_EQ(query(db, "INSERT INTO t VALUES (2, 'mine')"), R"({"mutated":1})");
  stdfs::remove_all(backup);
  ASSERT_EQ(::symlink(their_backup.c_str(), backup.c_str()), 0);
  EXPECT_EQ(query(db, "ROLLBACK"),
            "error: transaction error: handle lost its workspace in a failed rollback (transaction error: "
            "workspace transaction recovery files are incomplete); reopen it");
  qo_close(db);
  EXPECT_EQ(tree_text(other), theirs_before);
  EXPECT_TRUE(stdfs::is_symlink(stdfs::symlink_status(backup)));

  // The other workspace's own transaction ends as it would have.
  EXPECT_EQ(query(theirs, "ROLLBACK"), R"({"done":true})");
  EXPECT_EQ(query(theirs, "SELECT id FROM t ORDER BY id"), ids({7, 8}));
  qo_close(theirs);
}

// The links a caller makes itself are its own: a workspace named through a
// link to its folder, and an image named through a link to its file, are
// used as the folder and the file they lead to.
TEST(WorkspaceLinks, ACallersLinkToTheWorkspaceOrTheImageIsFollowed) {
  TempDir dir;
  const std::string real = dir.sub("real");
  const std::string root = dir.sub("named");
  stdfs::create_directories(real);
  ASSERT_EQ(::symlink(real.c_str(), root.c_str()), 0);
  QoDb* db = qo_open_dev(root.c_str());
  ASSERT_NE(db, nullptr) << qo_last_error();
  EXPECT_EQ(query(db, "CREATE TABLE t (id INT, v TEXT)"), R"({"done":true})");
  EXPECT_EQ(query(db, "INSERT INTO t VALUES (1, '" + kLongText + "')"), R"({"mutated":1})");
  EXPECT_EQ(query(db, "BEGIN"), R"({"done":true})");
  EXPECT_EQ(query(db, "INSERT INTO t VALUES (2, 'two')"), R"({"mutated":1})");
  EXPECT_EQ(query(db, "COMMIT"), R"({"done":true})");
  std::size_t len = 0;
  std::uint8_t* image = qo_export(db, &len);
  ASSERT_NE(image, nullptr) << qo_last_error();
  qo::testing::write_text(dir.sub("image.qodb"), std::string(reinterpret_cast<const char*>(image), len));
  qo_bytes_free(image, len);
  qo_close(db);
  EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(real + "/qo_manifest.json")));

  ASSERT_EQ(::symlink(dir.sub("image.qodb").c_str(), dir.sub("named.qodb").c_str()), 0);
  for (QoDb* opened : {qo_open_dev(root.c_str()), qo_open_prod(dir.sub("named.qodb").c_str())}) {
    ASSERT_NE(opened, nullptr) << qo_last_error();
    EXPECT_EQ(query(opened, "SELECT id FROM t ORDER BY id"), ids({1, 2}));
    qo_close(opened);
  }
}

}  // namespace
}  // namespace qo::corruption
