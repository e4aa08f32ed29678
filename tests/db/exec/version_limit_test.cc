// The version counter at its largest value: a statement that would take it
// past 2^64-1 fails as a whole and changes nothing, in memory or on disk; a
// database whose counter stands at the largest value opens and reads, and
// refuses every statement that would change it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/fs.h"
#include "db/crash/temp_dir.h"
#include "db/database.h"
#include "db/exec/write_fixture.h"

namespace qo::db {
namespace {

using write_testing::render;
using write_testing::run_all;
using write_testing::run_sql;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
const std::string kExhausted = "ERR query resource limit exceeded: version counter exhausted";

// Three rows (one with a text long enough for the blob store) and an index,
// stored at versions 1 to 3.
const std::vector<std::string> kSetup = {
    "CREATE TABLE a (id INT UNIQUE, name TEXT)",
    "CREATE INDEX ON a (name)",
    "INSERT INTO a VALUES (1, 'one'), (2, 'a name longer than sixteen bytes'), (3, 'three')",
};

// An image of the setup whose counter reads `clock`, written by the
// library's own exporter.
Bytes image_at(std::uint64_t clock) {
  Database mem = Database::open_memory();
  run_all(mem, kSetup);
  mem.clock = clock;
  return mem.bake_to_bytes().value();
}

std::string q(Database& db, const std::string& sql) { return render(run_sql(db, sql)); }

// Every file of a workspace but the lock file, by relative path.
std::map<std::string, std::string> workspace_files(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    const std::string rel = std::filesystem::relative(e.path(), root).string();
    if (rel == ".qo_transaction.lock") continue;
    out[rel] = testing::read_text(e.path().string());
  }
  return out;
}

enum class Form { Imported, Workspace };

const char* name_of(Form f) { return f == Form::Imported ? "imported" : "workspace"; }

// A writable database as `make` leaves it: made in memory, exported and
// imported again, or made as a workspace whose state the flush wrote and
// which is then opened again.
class Stored {
 public:
  Stored(Form form, const std::function<void(Database&)>& make) : form_(form) {
    if (form == Form::Imported) {
      Database mem = Database::open_memory();
      make(mem);
      db_.emplace(Database::import_bytes(mem.bake_to_bytes().value()).value());
      return;
    }
    {
      Database ws = Database::open_dev(root()).value();
      make(ws);
      ws.flush().value();
    }
    reopen();
  }

  Database& db() { return *db_; }
  std::string root() const { return dir_.sub("ws"); }

  // What a later reader finds: the workspace opened again, or the
  // in-memory database exported and imported again.
  void reopen() {
    if (form_ == Form::Workspace) {
      db_.reset();
      db_.emplace(Database::open_dev(root()).value());
      return;
    }
    Bytes image = db_->bake_to_bytes().value();
    db_.reset();
    db_.emplace(Database::import_bytes(image).value());
  }

  // Everything a refused statement must leave alone: the workspace's files,
  // or the image of the in-memory database.
  std::map<std::string, std::string> state() {
    if (form_ == Form::Workspace) return workspace_files(root());
    Bytes image = db_->bake_to_bytes().value();
    return {{"image", std::string(image.begin(), image.end())}};
  }

 private:
  Form form_;
  qo::testing::TempDir dir_;
  std::optional<Database> db_;
};

// The setup with its counter at `clock`.
Stored at_clock(Form form, std::uint64_t clock) {
  return Stored(form, [clock](Database& d) {
    run_all(d, kSetup);
    d.clock = clock;
  });
}

const std::string kRows = "1|one;2|a name longer than sixteen bytes;3|three";

struct Case {
  const char* what;
  std::uint64_t below;  // the counter starts at kMax - below
  std::vector<std::pair<std::string, std::string>> steps;  // statement, its rendered result
  std::string rows;     // SELECT * FROM a ORDER BY id afterwards
  std::uint64_t clock;  // the counter afterwards, from kMax down
};

const std::vector<Case> kCases = {
    // At the limit every statement that would change the database is refused.
    {"insert at the limit", 0, {{"INSERT INTO a VALUES (4, 'four')", kExhausted}}, kRows, 0},
    {"insert of two rows at the limit",
     0,
     {{"INSERT INTO a VALUES (4, 'four'), (5, 'another name longer than sixteen')", kExhausted}},
     kRows,
     0},
    {"insert with a column list", 0, {{"INSERT INTO a (id) VALUES (4)", kExhausted}}, kRows, 0},
    {"update of one row", 0, {{"UPDATE a SET name = 'x' WHERE id = 1", kExhausted}}, kRows, 0},
    {"update of every row", 0, {{"UPDATE a SET name = 'x' WHERE id > 0", kExhausted}}, kRows, 0},
    {"update matching nothing", 0, {{"UPDATE a SET name = 'x' WHERE id = 99", kExhausted}}, kRows, 0},
    {"delete of one row", 0, {{"DELETE FROM a WHERE id = 2", kExhausted}}, kRows, 0},
    {"delete of every row", 0, {{"DELETE FROM a WHERE id > 0", kExhausted}}, kRows, 0},
    {"delete matching nothing", 0, {{"DELETE FROM a WHERE id = 99", kExhausted}}, kRows, 0},
    {"create table", 0, {{"CREATE TABLE b (x INT)", kExhausted}}, kRows, 0},
    {"create index", 0, {{"CREATE UNIQUE INDEX ON a (name)", kExhausted}}, kRows, 0},
    {"drop table", 0, {{"DROP TABLE a", kExhausted}}, kRows, 0},
    {"inside a transaction",
     0,
     {{"BEGIN", "done"}, {"INSERT INTO a VALUES (4, 'four')", kExhausted}, {"COMMIT", "done"}},
     kRows,
     0},
    // One version left: the last one is spent, then the database is frozen.
    {"one insert, then none",
     1,
     {{"INSERT INTO a VALUES (4, 'four')", "mutated 1"}, {"INSERT INTO a VALUES (5, 'five')", kExhausted}},
     kRows + ";4|four",
     0},
    {"two rows need two versions", 1, {{"INSERT INTO a VALUES (4, 'four'), (5, 'five')", kExhausted}}, kRows, 1},
    {"an update of one row needs two versions",
     1,
     {{"UPDATE a SET name = 'x' WHERE id = 1", kExhausted}},
     kRows,
     1},
    {"a delete of two rows takes one version",
     1,
     {{"DELETE FROM a WHERE id < 3", "mutated 2"}, {"DELETE FROM a WHERE id > 0", kExhausted}},
     "3|three",
     0},
    {"a delete matching nothing takes one version",
     1,
     {{"DELETE FROM a WHERE id = 99", "mutated 0"}, {"UPDATE a SET name = 'x' WHERE id = 99", kExhausted}},
     kRows,
     0},
    {"a new table takes no version",
     1,
     {{"CREATE TABLE b (x INT)", "done"}, {"INSERT INTO b VALUES (1), (2)", kExhausted}, {"DROP TABLE b", "done"}},
     kRows,
     1},
    {"a refused statement keeps an explicit transaction open",
     1,
     {{"BEGIN", "done"},
      {"INSERT INTO a VALUES (4, 'four'), (5, 'five')", kExhausted},
      {"INSERT INTO a VALUES (4, 'four')", "mutated 1"},
      {"UPDATE a SET name = 'x' WHERE id = 99", kExhausted},
      {"COMMIT", "done"}},
     kRows + ";4|four",
     0},
    // Two versions left.
    {"two rows take the last two versions",
     2,
     {{"INSERT INTO a VALUES (4, 'four'), (5, 'a fifth name longer than sixteen')", "mutated 2"}},
     kRows + ";4|four;5|a fifth name longer than sixteen",
     0},
    {"an update of one row takes the last two versions",
     2,
     {{"UPDATE a SET name = 'x' WHERE id = 1", "mutated 1"}},
     "1|x;2|a name longer than sixteen bytes;3|three",
     0},
    {"an update of two rows needs three versions",
     2,
     {{"UPDATE a SET name = 'x' WHERE id < 3", kExhausted}},
     kRows,
     2},
};

// Runs each statement and checks its rendered result; whether any of them
// (BEGIN and COMMIT aside) succeeded, and so may have changed the database.
bool run_steps(Database& db, const std::vector<std::pair<std::string, std::string>>& steps) {
  bool changed = false;
  for (const auto& [sql, expected] : steps) {
    const std::string got = q(db, sql);
    EXPECT_EQ(got, expected) << sql;
    if (got.rfind("ERR", 0) != 0 && sql != "BEGIN" && sql != "COMMIT") changed = true;
  }
  return changed;
}

class VersionLimitTest : public ::testing::TestWithParam<Form> {};

TEST_P(VersionLimitTest, StatementsNeverTakeTheCounterPastItsLargestValue) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Stored at = at_clock(GetParam(), kMax - c.below);
    const auto before = at.state();
    const bool changed = run_steps(at.db(), c.steps);
    EXPECT_FALSE(at.db().in_transaction());
    for (int pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE(pass == 0 ? "live" : "reopened");
      EXPECT_EQ(at.db().clock, kMax - c.clock);
      EXPECT_EQ(q(at.db(), "SELECT * FROM a ORDER BY id"), c.rows);
      EXPECT_EQ(q(at.db(), "SELECT COUNT(*) FROM a"), std::to_string(std::count(c.rows.begin(), c.rows.end(), ';') + 1));
      EXPECT_EQ(q(at.db(), "SELECT id FROM a WHERE name = 'three'"), "3");
      if (pass == 0 && !changed) {
        EXPECT_TRUE(at.state() == before) << "a refused statement changed the stored state";
      }
      at.reopen();
    }
    if (GetParam() == Form::Workspace) {
      EXPECT_FALSE(testing::path_exists(at.root() + "/.qo_transaction_active"));
      EXPECT_FALSE(testing::path_exists(at.root() + "/.qo_transaction_backup"));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, VersionLimitTest, ::testing::Values(Form::Imported, Form::Workspace),
                         [](const auto& info) { return std::string(name_of(info.param)); });

// A table's record counter at its largest value: a statement that would
// store more records in the table than the counter has left is refused
// whole, before any version is taken, and leaves the stored state as it was;
// the other tables and the clock go on.
const std::string kRecordsExhausted = "ERR query resource limit exceeded: record counter of table `c` exhausted";

// The setup with a second table c of two rows, stored and read back; the
// test then sets c's record counter on the handle (and writes it out). Only
// a handle's counter can be set so: a stored counter must count the records
// its table's pages hold, and a load refuses one that does not, so such a
// database is not read back.
Stored with_table_c(Form form) {
  return Stored(form, [](Database& d) {
    run_all(d, kSetup);
    run_all(d, {"CREATE TABLE c (k INT, v TEXT)", "INSERT INTO c VALUES (1, 'x'), (2, 'y')"});
  });
}

struct RecordCase {
  const char* what;
  std::uint64_t below;  // the counter of c starts at kMax - below
  std::vector<std::pair<std::string, std::string>> steps;
  std::string rows;       // SELECT * FROM c ORDER BY k afterwards
  std::uint64_t records;  // c's counter afterwards, from kMax down
};

const std::vector<RecordCase> kRecordCases = {
    {"insert at the limit", 0, {{"INSERT INTO c VALUES (3, 'z')", kRecordsExhausted}}, "1|x;2|y", 0},
    {"insert of two rows at the limit", 0, {{"INSERT INTO c VALUES (3, 'z'), (4, 'w')", kRecordsExhausted}}, "1|x;2|y", 0},
    {"update at the limit", 0, {{"UPDATE c SET v = 'q' WHERE k = 1", kRecordsExhausted}}, "1|x;2|y", 0},
    {"an update matching nothing stores nothing", 0, {{"UPDATE c SET v = 'q' WHERE k = 9", "mutated 0"}}, "1|x;2|y", 0},
    {"a delete stores no record", 0, {{"DELETE FROM c WHERE k = 1", "mutated 1"}}, "2|y", 0},
    {"another table goes on", 0, {{"INSERT INTO a VALUES (4, 'four')", "mutated 1"}}, "1|x;2|y", 0},
    {"one record left",
     1,
     {{"INSERT INTO c VALUES (3, 'z'), (4, 'w')", kRecordsExhausted},
      {"INSERT INTO c VALUES (3, 'z')", "mutated 1"},
      {"INSERT INTO c VALUES (4, 'w')", kRecordsExhausted}},
     "1|x;2|y;3|z",
     0},
    {"an update of two rows needs two records",
     1,
     {{"UPDATE c SET v = 'q' WHERE k > 0", kRecordsExhausted}, {"UPDATE c SET v = 'q' WHERE k = 2", "mutated 1"}},
     "1|x;2|q",
     0},
    {"inside a transaction",
     0,
     {{"BEGIN", "done"}, {"INSERT INTO c VALUES (3, 'z')", kRecordsExhausted}, {"COMMIT", "done"}},
     "1|x;2|y",
     0},
};

class RecordLimitTest : public ::testing::TestWithParam<Form> {};

TEST_P(RecordLimitTest, StatementsNeverTakeATablesRecordCounterPastItsLargestValue) {
  for (const RecordCase& c : kRecordCases) {
    SCOPED_TRACE(c.what);
    Stored at = with_table_c(GetParam());
    at.db().tables.at("c").row_versions = kMax - c.below;
    at.db().flush().value();  // the counter in the stored state too
    const std::uint64_t clock = at.db().clock;
    const auto before = at.state();
    const bool changed = run_steps(at.db(), c.steps);
    if (!changed) {
      EXPECT_EQ(at.db().clock, clock) << "a refused statement took a version";
      EXPECT_TRUE(at.state() == before) << "a refused statement changed the stored state";
    }
    EXPECT_EQ(at.db().tables.at("c").row_versions, kMax - c.records);
    EXPECT_EQ(q(at.db(), "SELECT * FROM c ORDER BY k"), c.rows);
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, RecordLimitTest, ::testing::Values(Form::Imported, Form::Workspace),
                         [](const auto& info) { return std::string(name_of(info.param)); });

// Both readers of an image whose counter is at its largest value answer
// reads, the versions of BEFORE included; the file stays read-only.
TEST(VersionLimitImageTest, AnImageAtTheLimitOpensAndReads) {
  qo::testing::TempDir dir;
  const std::string path = dir.sub("max.qodb");
  const Bytes image = image_at(kMax);
  fs::write_file(path, image).value();
  struct Reader {
    const char* name;
    Database db;
  };
  Reader readers[] = {{"import", Database::import_bytes(image).value()}, {"open", Database::open_prod(path).value()}};
  for (Reader& r : readers) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.db.clock, kMax);
    const std::pair<std::string, std::string> reads[] = {
        {"SELECT COUNT(*) FROM a", "3"},
        {"SELECT * FROM a ORDER BY id", kRows},
        {"SELECT id FROM a WHERE name = 'one'", "1"},
        {"SELECT id FROM a WHERE id = 2", "2"},
        {"SELECT id FROM a BEFORE 2 ORDER BY id", "1;2"},
        {"SELECT COUNT(*) FROM a BEFORE 9223372036854775807", "3"},
    };
    for (const auto& [sql, expected] : reads) EXPECT_EQ(q(r.db, sql), expected) << sql;
  }
  EXPECT_EQ(q(readers[1].db, "INSERT INTO a VALUES (4, 'four')"),
            "ERR database is read-only (production mode); mutations are not permitted");
  EXPECT_EQ(q(readers[1].db, "CREATE INDEX ON a (id)"), "done");
}

}  // namespace
}  // namespace qo::db
