// INSERT: the record shape and its size estimate, NOT NULL / CHECK / UNIQUE
// in their fixed orders, version steps, the page chain, and a full tail page
// that the page cache refuses.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "db/exec/execute.h"
#include "db/exec/insert.h"
#include "db/exec/write_fixture.h"
#include "storage/record.h"

namespace qo::db::write_testing {
namespace {

std::vector<Value> ints(std::size_t n) { return std::vector<Value>(n, Value::integer(7)); }

TEST(InsertShape, CountAndSizeLimits) {
  std::vector<Value> exact = ints(448);
  exact.insert(exact.end(), 6, Value::null());
  EXPECT_EQ(record_size_estimate(exact), 4064u);
  EXPECT_TRUE(validate_record_shape(exact).ok());
  std::vector<Value> over = exact;
  over.push_back(Value::null());
  auto st = validate_record_shape(over);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().display(), "schema error: record of 4065 bytes exceeds page capacity (4064)");

  std::vector<Value> max_cols(65535, Value::null());
  st = validate_record_shape(max_cols);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().display(), "schema error: record of 65561 bytes exceeds page capacity (4064)");
  max_cols.push_back(Value::null());
  st = validate_record_shape(max_cols);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().display(), "schema error: too many columns (max 65535)");

  // From 17 bytes on a text or blob counts 9 whatever its length.
  const std::vector<Value> longs = {Value::text(std::string(100000, 'x')), Value::blob(Bytes(17, 1))};
  EXPECT_EQ(record_size_estimate(longs), 26u + 9 + 9);
}

TEST(InsertShape, EstimateEqualsEncodedSize) {
  Database db = Database::open_memory();
  const std::vector<std::vector<Value>> rows = {
      {},
      {Value::null(), Value::integer(-1), Value::decimal(-5)},
      {Value::text(""), Value::text(std::string(16, 'a')), Value::text(std::string(17, 'b'))},
      {Value::blob(Bytes{}), Value::blob(Bytes(16, 2)), Value::blob(Bytes(4000, 3)), Value::text("é")},
  };
  for (const auto& row : rows) {
    Bytes rec = record::encode_record(RecordEnvelope{1, 0, 0}, row, db.cas).value();
    EXPECT_EQ(record_size_estimate(row), rec.size());
  }
}

TEST(InsertConstraints, OrderOfChecks) {
  const std::vector<std::string> setup = {
      "CREATE TABLE t (id INT UNIQUE, b INT NOT NULL, a INT NOT NULL, x INT CHECK (x > 0), "
      "y INT CHECK (y < 10), u TEXT UNIQUE)",
      "INSERT INTO t VALUES (1, 1, 1, 1, 1, 'one')",
  };
  struct Case {
    const char* sql;
    const char* result;
  };
  const Case cases[] = {
      // NOT NULL by ascending name, not declaration order.
      {"INSERT INTO t VALUES (2, NULL, NULL, 1, 1, 'p')", "ERR schema error: column `a` may not be NULL"},
      {"INSERT INTO t VALUES (2, NULL, 1, 1, 1, 'p')", "ERR schema error: column `b` may not be NULL"},
      // NOT NULL before CHECK before UNIQUE.
      {"INSERT INTO t VALUES (1, NULL, 1, 0, 1, 'one')", "ERR schema error: column `b` may not be NULL"},
      {"INSERT INTO t VALUES (1, 1, 1, 0, 10, 'one')", "ERR schema error: CHECK constraint 1 failed on table `t`"},
      {"INSERT INTO t VALUES (1, 1, 1, 1, 10, 'one')", "ERR schema error: CHECK constraint 2 failed on table `t`"},
      // UNIQUE by ascending name: id before u.
      {"INSERT INTO t VALUES (1, 1, 1, 1, 1, 'one')", "ERR schema error: duplicate value for unique column `id`"},
      {"INSERT INTO t VALUES (1.000000, 1, 1, 1, 1, 'two')",
       "ERR schema error: duplicate value for unique column `id`"},
      {"INSERT INTO t VALUES (2, 1, 1, 1, 1, 'one')", "ERR schema error: duplicate value for unique column `u`"},
      // Indeterminate CHECKs pass; NULL is exempt from UNIQUE.
      {"INSERT INTO t VALUES (NULL, 1, 1, NULL, NULL, NULL)", "mutated 1"},
      {"INSERT INTO t VALUES (NULL, 1, 1, NULL, NULL, NULL), (NULL, 2, 2, 2, 2, NULL)", "mutated 2"},
      {"INSERT INTO t VALUES (1.5, 1, 1, 1, 1, 'two')", "mutated 1"},
      {"INSERT INTO t VALUES (2, 1, 1, 1, 1)", "ERR schema error: table `t` expects 6 columns, got 5"},
      // Within one statement, the second row repeats the first.
      {"INSERT INTO t VALUES (5, 1, 1, 1, 1, 'p'), (5.000000, 1, 1, 1, 1, 'q')",
       "ERR schema error: duplicate value for unique column `id`"},
      {"INSERT INTO t VALUES (5, 1, 1, 1, 1, 'p'), (6, 1, 1, 1, 1, 'q'), (7, 1, 1, 1, 1, 'p')",
       "ERR schema error: duplicate value for unique column `u`"},
      {"INSERT INTO nope VALUES (1)", "ERR table not found: nope"},
  };
  for (Form form : kWritableForms) {
    for (const Case& c : cases) {
      WriteDb w(form, setup);
      const std::uint64_t clock = w.db().clock;
      const std::string got = w.q(c.sql);
      EXPECT_EQ(got, c.result) << form_name(form) << ": " << c.sql;
      if (got.rfind("ERR", 0) == 0) {
        EXPECT_EQ(w.db().clock, clock) << c.sql;
        w.reopen();
        EXPECT_EQ(w.q("SELECT COUNT(*) FROM t"), "1") << c.sql;
      }
    }
  }
}

TEST(InsertConstraints, UniqueValueFreedByDelete) {
  for (Form form : kWritableForms) {
    WriteDb w(form, {"CREATE TABLE t (id INT PRIMARY KEY, v)", "INSERT INTO t VALUES (7, 'a')"});
    EXPECT_EQ(w.q("INSERT INTO t VALUES (7, 'b')"), "ERR schema error: duplicate value for unique column `id`");
    EXPECT_EQ(w.q("DELETE FROM t WHERE id = 7"), "mutated 1");
    EXPECT_EQ(w.q("INSERT INTO t VALUES (7, 'b')"), "mutated 1");
    EXPECT_EQ(w.q("CREATE INDEX ON t (id)"), "done");
    EXPECT_EQ(w.q("INSERT INTO t VALUES (7, 'c')"), "ERR schema error: duplicate value for unique column `id`");
    w.reopen();
    EXPECT_EQ(w.q("SELECT * FROM t"), "7|b");
  }
}

TEST(InsertVersions, EachRowTakesTheNextVersion) {
  for (Form form : kWritableForms) {
    WriteDb w(form, {"CREATE TABLE t (a)", "INSERT INTO t VALUES (0)"});
    const std::uint64_t old = w.db().clock;
    ASSERT_EQ(old, 1u);
    EXPECT_EQ(w.q("INSERT INTO t VALUES (1), (2), (3)"), "mutated 3");
    EXPECT_EQ(w.q("INSERT INTO t (a) VALUES (4)"), "mutated 1");
    EXPECT_EQ(w.db().clock, old + 4);
    w.reopen();
    EXPECT_EQ(w.db().clock, old + 4);
    const auto env = envelopes(w.db(), "t");
    ASSERT_EQ(env.size(), 5u);
    for (std::size_t k = 0; k < env.size(); ++k) {
      EXPECT_EQ(env[k].created_version, k + 1);
      EXPECT_EQ(env[k].deleted_version, 0u);
    }
    EXPECT_EQ(w.q("SELECT a FROM t BEFORE 3"), "0;1;2");
    EXPECT_EQ(w.db().tables.at("t").row_versions, 5u);
  }
}

TEST(InsertChain, FirstPageStaysAndFullPagesAreLinked) {
  for (Form form : kWritableForms) {
    WriteDb w(form, {"CREATE TABLE t (a TEXT, b INT)"});
    ASSERT_EQ(w.q("INSERT INTO t VALUES ('first', 0)"), "mutated 1");
    const Table& t = w.db().tables.at("t");
    ASSERT_TRUE(t.first_page && t.tail_id);
    const std::uint64_t first = *t.first_page;
    EXPECT_EQ(*t.tail_id, first);
    // Rows of 26 + 19 + 9 = 54 bytes (+4 slot): about 70 per page.
    for (int i = 1; i < 200; ++i) {
      ASSERT_EQ(w.q("INSERT INTO t VALUES ('" + std::string(16, 'r') + "', " + std::to_string(i) + ")"),
                "mutated 1");
    }
    EXPECT_EQ(*w.db().tables.at("t").first_page, first);
    EXPECT_NE(*w.db().tables.at("t").tail_id, first);
    w.reopen();
    EXPECT_EQ(w.q("SELECT COUNT(*) FROM t"), "200");
    EXPECT_EQ(w.q("SELECT b FROM t WHERE b >= 198"), "198;199");
    EXPECT_EQ(envelopes(w.db(), "t").size(), 200u);
  }
}

TEST(InsertChain, ExactlyFullRecordFillsAnEmptyPage) {
  std::string ddl = "CREATE TABLE w (";
  std::string row = "INSERT INTO w VALUES (";
  for (int i = 0; i < 454; ++i) {
    ddl += (i ? ", c" : "c") + std::to_string(i);
    row += i ? (i < 448 ? ", 1" : ", NULL") : "1";
  }
  WriteDb w(Form::Memory, {ddl + ")"});
  EXPECT_EQ(w.q(row + ")"), "mutated 1");
  EXPECT_EQ(w.q(row + ")"), "mutated 1");
  EXPECT_EQ(w.db().tables.at("w").tail_page->free_space(), 0u);
  EXPECT_EQ(w.q("SELECT COUNT(*) FROM w"), "2");
  EXPECT_EQ(w.q(row + ", NULL)"), "ERR schema error: table `w` expects 454 columns, got 455");
}

TEST(InsertChain, LongValuesGoToTheBlobStore) {
  for (Form form : kWritableForms) {
    WriteDb w(form, {"CREATE TABLE t (a TEXT)"});
    const std::string long_text(5000, 'L');
    EXPECT_EQ(w.q("INSERT INTO t VALUES ('" + long_text + "')"), "mutated 1");
    w.reopen();
    EXPECT_EQ(w.q("SELECT LENGTH(a) FROM t"), "5000");
  }
}

// A chain whose in-memory tail copy is missing continues from the cached
// tail page instead of starting a second chain.
TEST(InsertChain, MissingTailCopyIsTakenFromTheCache) {
  WriteDb w(Form::Memory, {"CREATE TABLE t (a INT)", "INSERT INTO t VALUES (1), (2)"});
  ASSERT_TRUE(w.db().flush().ok());
  Table& t = w.db().tables.at("t");
  const std::uint64_t first = *t.first_page;
  t.tail_page.reset();
  EXPECT_EQ(w.q("INSERT INTO t VALUES (3)"), "mutated 1");
  EXPECT_EQ(*w.db().tables.at("t").first_page, first);
  EXPECT_EQ(*w.db().tables.at("t").tail_id, first);
  EXPECT_EQ(w.q("SELECT a FROM t"), "1;2;3");
}

// A full tail page that the page cache refuses (the cache is full of dirty
// pages and writing one back fails): the INSERT fails, the full page stays
// the table's tail with an empty link, every stored row stays readable, and
// once writes work again the chain grows normally and reaches the disk.
TEST(InsertChain, RefusedHandOverKeepsEveryRow) {
  WriteDb w(Form::Workspace, {});
  std::string ddl = "CREATE TABLE big (";
  for (int i = 0; i < 448; ++i) ddl += (i ? ", c" : "c") + std::to_string(i);
  ASSERT_EQ(w.q(ddl + ")"), "done");
  ASSERT_EQ(w.q("BEGIN"), "done");
  const std::size_t capacity = w.db().page_cache.capacity();
  // One row per page: after capacity + 1 rows the cache holds `capacity`
  // dirty pages and the next full tail needs room.
  Row row(448, Value::integer(1));
  for (std::size_t i = 0; i <= capacity; ++i) {
    row[0] = Value::integer(static_cast<std::int64_t>(i));
    ASSERT_TRUE(insert_validated(w.db(), "big", row).ok()) << i;
  }
  ASSERT_EQ(w.db().page_cache.dirty_count(), capacity);
  const std::uint64_t tail = *w.db().tables.at("big").tail_id;
  const std::uint64_t versions = w.db().tables.at("big").row_versions;

  fs::set_fault_hook([](fs::Op op, std::string_view) { return op == fs::Op::Write ? EIO : 0; });
  row[0] = Value::integer(-1);
  auto st = insert_validated(w.db(), "big", row);
  fs::clear_fault_hook();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), QoError::Kind::Io);

  const Table& t = w.db().tables.at("big");
  EXPECT_EQ(*t.tail_id, tail);
  EXPECT_FALSE(t.tail_page->next_page().has_value());
  EXPECT_EQ(t.row_versions, versions);
  EXPECT_EQ(w.q("SELECT COUNT(*) FROM big"), std::to_string(capacity + 1));
  EXPECT_EQ(w.q("SELECT c0 FROM big WHERE c0 = -1"), "");
  // The failed single-row INSERT left the transaction open.
  EXPECT_TRUE(w.db().in_transaction());

  row[0] = Value::integer(-2);
  ASSERT_TRUE(insert_validated(w.db(), "big", row).ok());
  EXPECT_EQ(w.q("COMMIT"), "done");
  w.reopen();
  EXPECT_EQ(w.q("SELECT COUNT(*) FROM big"), std::to_string(capacity + 2));
  EXPECT_EQ(w.q("SELECT c0 FROM big WHERE c0 < 0"), "-2");
  EXPECT_EQ(w.q("SELECT c0 FROM big WHERE c0 = 4096"), "4096");
  // The skipped page id is harmless to an export of the whole database.
  EXPECT_TRUE(w.db().bake_to_bytes().ok());
}

}  // namespace
}  // namespace qo::db::write_testing
