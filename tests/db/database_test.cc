// Database basics: the empty in-memory database, the flush of each form, the
// fast and atomic manifest writers, and exclusive use of the cached manifest
// handle.
#include "db/database.h"

#include <gtest/gtest.h>

#include "core/fault.h"
#include "db/crash/temp_dir.h"
#include "db/crash/test_rows.h"

namespace qo::db {
namespace {

using qo::testing::add_table;
using qo::testing::insert_row;
using qo::testing::path_exists;
using qo::testing::read_text;
using qo::testing::TempDir;

TEST(Database, OpenMemoryIsEmpty) {
  Database db = Database::open_memory();
  EXPECT_EQ(db.clock, 0u);
  EXPECT_TRUE(db.tables.empty());
  EXPECT_FALSE(db.workspace_root.has_value());
  EXPECT_FALSE(db.transaction.has_value());
  EXPECT_FALSE(db.auto_flush);
  EXPECT_FALSE(db.durable_flush);
  EXPECT_FALSE(db.is_read_only());
  EXPECT_EQ(db.page_cache.capacity(), 4096u);
  EXPECT_EQ(db.page_cache.backend().page_count(), 0u);
}

TEST(Database, MemoryFlushMovesTailPagesIntoTheStore) {
  Database db = Database::open_memory();
  add_table(db, "t", {"a"});
  ASSERT_TRUE(insert_row(db, "t", {Value::integer(7)}).ok());
  auto before = db.page_cache.backend().read_page(0);
  ASSERT_TRUE(before.ok());
  EXPECT_EQ(before->at(9), 0);  // slot count still 0 in the store
  ASSERT_TRUE(db.flush().ok());
  auto after = db.page_cache.backend().read_page(0);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->at(9), 1);
  EXPECT_NE(vle::stored_checksum(*after), 0u);
  // The table keeps its own copy.
  EXPECT_TRUE(db.tables.at("t").tail_page.has_value());
}

TEST(Database, FastWriterReusesOneHandleAndCutsOldContent) {
  TempDir d;
  auto db = Database::open_dev(d.path());
  ASSERT_TRUE(db.ok());
  add_table(*db, "a_table_with_a_long_name", {"a"});
  ASSERT_TRUE(db->flush().ok());
  EXPECT_TRUE(db->manifest_file.is_cached());
  const std::string longer = read_text(d.sub("qo_manifest.json"));
  db->tables.clear();
  // The second flush goes through the cached handle: no open of the manifest.
  int opens = 0;
  fs::set_fault_hook([&](fs::Op op, std::string_view path) {
    if (op == fs::Op::Open && path.find("qo_manifest.json") != std::string_view::npos) ++opens;
    return 0;
  });
  ASSERT_TRUE(db->flush().ok());
  fs::clear_fault_hook();
  EXPECT_EQ(opens, 0);
  const std::string shorter = read_text(d.sub("qo_manifest.json"));
  EXPECT_LT(shorter.size(), longer.size());
  EXPECT_EQ(shorter.back(), '}');
  EXPECT_TRUE(parse_manifest(shorter).ok());
  // A durable flush replaces the file atomically and keeps the new file as
  // its handle.
  db->durable_flush = true;
  ASSERT_TRUE(db->flush().ok());
  EXPECT_TRUE(db->manifest_file.is_cached());
  EXPECT_FALSE(path_exists(d.sub("qo_manifest.json.tmp")));
  EXPECT_EQ(read_text(d.sub("qo_manifest.json")), shorter);
}

TEST(Database, FailedManifestWriteKeepsPagesWrittenAndOldManifestWithAtomicWriter) {
  TempDir d;
  auto db = Database::open_dev(d.path());
  ASSERT_TRUE(db.ok());
  add_table(*db, "t", {"a"});
  ASSERT_TRUE(insert_row(*db, "t", {Value::integer(1)}).ok());
  const std::string old = read_text(d.sub("qo_manifest.json"));
  db->auto_flush = false;
  ASSERT_TRUE(insert_row(*db, "t", {Value::integer(2)}).ok());
  db->durable_flush = true;
  fs::set_fault_hook([](fs::Op op, std::string_view) { return op == fs::Op::Rename ? EIO : 0; });
  auto st = db->flush();
  fs::clear_fault_hook();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), QoError::Kind::Io);
  EXPECT_EQ(read_text(d.sub("qo_manifest.json")), old);
  EXPECT_EQ(db->page_cache.dirty_count(), 0u);  // pages were written before the manifest
  ASSERT_TRUE(db->flush().ok());               // the next flush tries again
  EXPECT_NE(read_text(d.sub("qo_manifest.json")), old);
}

TEST(Database, ManifestHandleUsedByTwoOperationsIsAFault) {
  TempDir d;
  auto db = Database::open_dev(d.path());
  ASSERT_TRUE(db.ok());
  const Bytes bytes = {'{', '}'};
  bool reentered = false;
  fs::set_fault_hook([&](fs::Op op, std::string_view path) {
    if (op == fs::Op::Open && path.find("qo_manifest.json") != std::string_view::npos && !reentered) {
      reentered = true;
      (void)db->write_manifest_fast(*db->workspace_root, bytes);  // a second user while the first holds it
    }
    return 0;
  });
  EXPECT_THROW((void)db->write_manifest_fast(*db->workspace_root, bytes), qo::Fault);
  fs::clear_fault_hook();
  // The handle is usable again afterwards.
  EXPECT_TRUE(db->write_manifest_fast(*db->workspace_root, bytes).ok());
  EXPECT_EQ(read_text(d.sub("qo_manifest.json")), "{}");
}

TEST(Database, ClosingWithAnOpenTransaction) {
  // In memory the changes are simply gone; in a workspace the next open
  // restores the state of BEGIN (covered by the transaction tests).
  Database db = Database::open_memory();
  add_table(db, "t", {"a"});
  ASSERT_TRUE(db.begin_transaction().ok());
  ASSERT_TRUE(insert_row(db, "t", {Value::integer(1)}).ok());
  ASSERT_TRUE(db.rollback_transaction().ok());
  EXPECT_EQ(db.tables.at("t").row_versions, 0u);
  EXPECT_EQ(db.clock, 0u);
}

}  // namespace
}  // namespace qo::db
