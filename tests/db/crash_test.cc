// Crash safety of workspace transactions: a child process is stopped just
// before each file-changing call of BEGIN, the writes, COMMIT, ROLLBACK and of
// recovery itself; the parent then opens the workspace and requires exactly
// the state before BEGIN or after COMMIT (after COMMIT whenever COMMIT had
// returned), with every blob file byte for byte, and no marker, backup or
// temporary marker left behind. Each sweep runs on a workspace with few blob
// files and on one with many, spread over many folders, one of them of the
// wrong size (the leftover of an interrupted write) for a blob that the
// transactions store again.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/hash.h"
#include "db/database.h"
#include "db/crash/crash_harness.h"
#include "db/crash/temp_dir.h"
#include "db/crash/test_rows.h"
#include "storage/cas_store.h"

namespace qo::db {
namespace {

using qo::testing::add_table;
using qo::testing::all_rows;
using qo::testing::count_file_changes;
using qo::testing::CrashReport;
using qo::testing::fault_stride;
using qo::testing::insert_row;
using qo::testing::path_exists;
using qo::testing::run_and_crash_at;
using qo::testing::TempDir;
using qo::testing::write_text;

// What a reader of the workspace can observe, and every blob file's bytes.
struct State {
  std::uint64_t clock = 0;
  std::map<std::string, std::vector<std::vector<Value>>> rows;
  std::map<std::string, storage::IndexPairs> indexes;
  std::map<std::string, Bytes> blob_files;
  friend bool operator==(const State&, const State&) = default;
};

std::map<std::string, Bytes> blob_files(const std::string& root) {
  std::map<std::string, Bytes> out;
  const std::string blobs = fs::join(root, "blobs");
  if (!path_exists(blobs)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(blobs)) {
    if (e.is_regular_file()) out[e.path().string().substr(blobs.size())] = fs::read_file(e.path().string()).value();
  }
  return out;
}

std::optional<State> observe(const std::string& root) {
  auto db = Database::open_dev(root);
  if (!db.ok()) {
    ADD_FAILURE() << "open failed: " << db.error().display();
    return std::nullopt;
  }
  State s;
  s.clock = db->clock;
  for (const auto& [name, t] : db->tables) {
    auto rows = all_rows(*db, name);
    if (!rows.ok()) {
      ADD_FAILURE() << "read failed: " << rows.error().display();
      return std::nullopt;
    }
    s.rows[name] = *rows;
    for (const auto& [col, ix] : t.indexes) s.indexes[name + "." + col] = ix.to_pairs();
  }
  s.blob_files = blob_files(root);
  return s;
}

bool no_leftovers(const std::string& root) {
  return !path_exists(fs::join(root, ".qo_transaction_active")) &&
         !path_exists(fs::join(root, ".qo_transaction_active.tmp")) &&
         !path_exists(fs::join(root, ".qo_transaction_backup"));
}

const std::string kLongA = "a long text that goes to the blob store (A)";
const std::string kLongB = "a long text that goes to the blob store (B)";

// The workspace every run starts from.
struct Fixture {
  const char* name;
  int blob_rows;           // rows with a text of their own in the blob store
  bool partial_blob_file;  // kLongB's blob file present, of the wrong size
};

// Table t(a, b) indexed on a: three rows sharing one blob, then the
// fixture's rows with blobs of their own (ids from 10,000).
void setup(const std::string& root, const Fixture& f) {
  ASSERT_TRUE(fs::remove_tree(root).ok());
  auto db = Database::open_dev(root);
  ASSERT_TRUE(db.ok());
  Table& t = add_table(*db, "t", {"a", "b"});
  t.indexes["a"];
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(insert_row(*db, "t", {Value::integer(i), Value::text(kLongA)}).ok());
  for (int i = 0; i < f.blob_rows; ++i) {
    const std::string text = kLongA + " of row " + std::to_string(10'000 + i);
    ASSERT_TRUE(insert_row(*db, "t", {Value::integer(10'000 + i), Value::text(text)}).ok());
  }
  if (f.partial_blob_file) {
    const Bytes b(kLongB.begin(), kLongB.end());
    write_text(cas::blob_path(root, cas::hex(blake3(b))), kLongB.substr(0, 10));
  }
}

void PrintTo(const Fixture& f, std::ostream* os) { *os << f.name; }

const Fixture kFixtures[] = {
    {"FewBlobs", 0, false},
    {"ManyBlobs", 24, true},
};

class CrashSafety : public ::testing::TestWithParam<Fixture> {
 protected:
  void setup(const std::string& root) { db::setup(root, GetParam()); }
  // Every crash point, or a sample of the many-blob sweeps in sanitizer builds.
  std::uint64_t stride() const { return GetParam().blob_rows > 0 ? fault_stride() : 1; }
  static bool sampled(std::uint64_t n, std::uint64_t total, std::uint64_t stride) {
    return stride == 1 || n % stride == 0 || n == total;
  }
};

#define CHILD_TRY(expr)          \
  do {                           \
    if (!(expr).ok()) return false; \
  } while (0)

// Two committed transactions: the first adds rows over several pages, a new
// blob and a new table and writes mid-way; the second adds one row.
bool two_commits(const std::string& root, CrashReport& report) {
  auto db = Database::open_dev(root);
  if (!db.ok()) return false;
  CHILD_TRY(db->begin_transaction());
  for (int i = 0; i < 150; ++i) CHILD_TRY(insert_row(*db, "t", {Value::integer(100 + i), Value::integer(i)}));
  CHILD_TRY(db->flush());  // written before COMMIT: must still be undone by a crash
  CHILD_TRY(insert_row(*db, "t", {Value::integer(999), Value::text(kLongB)}));
  add_table(*db, "u", {"x"});
  CHILD_TRY(insert_row(*db, "u", {Value::integer(1)}));
  CHILD_TRY(db->commit_transaction());
  report.mark('C');
  CHILD_TRY(db->begin_transaction());
  CHILD_TRY(insert_row(*db, "u", {Value::integer(2)}));
  CHILD_TRY(db->commit_transaction());
  report.mark('D');
  return true;
}

// A transaction that writes and is rolled back.
bool rolled_back(const std::string& root, CrashReport& report) {
  auto db = Database::open_dev(root);
  if (!db.ok()) return false;
  CHILD_TRY(db->begin_transaction());
  for (int i = 0; i < 150; ++i) CHILD_TRY(insert_row(*db, "t", {Value::integer(100 + i), Value::text(kLongB)}));
  CHILD_TRY(db->flush());
  CHILD_TRY(db->rollback_transaction());
  report.mark('R');
  return true;
}

// A transaction left open when the process ends (marker and backup stay).
bool abandoned(const std::string& root, CrashReport&) {
  auto db = Database::open_dev(root);
  if (!db.ok()) return false;
  CHILD_TRY(db->begin_transaction());
  for (int i = 0; i < 150; ++i) CHILD_TRY(insert_row(*db, "t", {Value::integer(100 + i), Value::text(kLongB)}));
  CHILD_TRY(db->flush());
  return true;
}

bool just_open(const std::string& root, CrashReport&) { return Database::open_dev(root).ok(); }

TEST_P(CrashSafety, EveryPointOfTwoCommittedTransactions) {
  TempDir d;
  const std::string root = d.sub("ws");
  auto work = [&](CrashReport& r) { return two_commits(root, r); };
  setup(root);
  auto s0 = observe(root);
  ASSERT_TRUE(s0.has_value());
  const std::uint64_t total = count_file_changes(work);
  ASSERT_GT(total, 20u);
  auto s2 = observe(root);
  ASSERT_TRUE(s2.has_value());
  // S1: the state after the first COMMIT, taken from a run stopped right after it.
  std::optional<State> s1;
  std::uint64_t points = 0;
  for (std::uint64_t n = 1; n <= total; ++n) {
    if (!sampled(n, total, stride())) continue;
    SCOPED_TRACE("crash before file change " + std::to_string(n) + " of " + std::to_string(total));
    setup(root);
    auto run = run_and_crash_at(n, work);
    ASSERT_TRUE(run.crashed);
    auto s = observe(root);
    ASSERT_TRUE(s.has_value());
    EXPECT_TRUE(no_leftovers(root));
    const bool c = run.marks.find('C') != std::string::npos;
    if (!c) {
      // Before the first COMMIT returned: S0, or S1 once its commit point passed.
      if (*s != *s0) {
        if (!s1) s1 = *s;
        EXPECT_EQ(*s, *s1);
      }
    } else {
      if (!s1) s1 = *s;
      EXPECT_TRUE(*s == *s1 || *s == *s2);
      EXPECT_NE(*s, *s0);
    }
    ++points;
  }
  ASSERT_TRUE(s1.has_value());
  EXPECT_EQ(s1->rows.at("t").size(), s0->rows.at("t").size() + 151);
  EXPECT_EQ(s1->rows.at("u").size(), 1u);
  EXPECT_EQ(s2->rows.at("u").size(), 2u);
  RecordProperty("crash_points", static_cast<int>(points));
  std::printf("two committed transactions: %llu crash points\n", static_cast<unsigned long long>(points));
}

TEST_P(CrashSafety, EveryPointOfARolledBackTransaction) {
  TempDir d;
  const std::string root = d.sub("ws");
  auto work = [&](CrashReport& r) { return rolled_back(root, r); };
  setup(root);
  auto s0 = observe(root);
  ASSERT_TRUE(s0.has_value());
  const std::uint64_t total = count_file_changes(work);
  ASSERT_GT(total, 10u);
  std::uint64_t points = 0;
  for (std::uint64_t n = 1; n <= total; ++n) {
    if (!sampled(n, total, stride())) continue;
    ++points;
    SCOPED_TRACE("crash before file change " + std::to_string(n) + " of " + std::to_string(total));
    setup(root);
    auto run = run_and_crash_at(n, work);
    ASSERT_TRUE(run.crashed);
    auto s = observe(root);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(*s, *s0);
    EXPECT_TRUE(no_leftovers(root));
  }
  std::printf("rolled-back transaction: %llu crash points\n", static_cast<unsigned long long>(points));
}

TEST_P(CrashSafety, EveryPointOfRecoveryItself) {
  TempDir d;
  const std::string root = d.sub("ws");
  auto leave_open = [&](CrashReport& r) { return abandoned(root, r); };
  auto open_only = [&](CrashReport& r) { return just_open(root, r); };
  setup(root);
  auto s0 = observe(root);
  ASSERT_TRUE(s0.has_value());
  auto interrupted = [&] {
    setup(root);
    auto run = run_and_crash_at(0, leave_open);
    ASSERT_TRUE(run.clean_exit);
    ASSERT_TRUE(path_exists(fs::join(root, ".qo_transaction_active")));
  };
  interrupted();
  const std::uint64_t total = count_file_changes(open_only);
  ASSERT_GT(total, 5u);
  std::uint64_t points = 0;
  for (std::uint64_t n = 1; n <= total; ++n) {
    if (!sampled(n, total, stride())) continue;
    ++points;
    SCOPED_TRACE("crash before recovery change " + std::to_string(n) + " of " + std::to_string(total));
    interrupted();
    auto run = run_and_crash_at(n, open_only);
    ASSERT_TRUE(run.crashed);
    auto s = observe(root);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(*s, *s0);
    EXPECT_TRUE(no_leftovers(root));
  }
  std::printf("recovery: %llu crash points\n", static_cast<unsigned long long>(points));
}

INSTANTIATE_TEST_SUITE_P(Workspaces, CrashSafety, ::testing::ValuesIn(kFixtures),
                         [](const ::testing::TestParamInfo<Fixture>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qo::db
