// The open of a workspace that a process left inside a transaction (its
// marker and backup in place) rolls the transaction back first. With its
// n-th allocation refused, for every n, once and from then on, it fails
// saying that it ran out of memory (never blaming the recovery files it
// could not finish reading), and a clean open afterwards finishes the
// roll-back: it shows the state before the transaction.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "memory/counting_allocator.h"
#include "memory/sweep.h"
#include "qorantis.h"

namespace qo::testing {
namespace {

// A table with an index and a text long enough for a blob file, and a
// transaction that adds a blob file, deletes a row and makes a table.
const std::vector<std::string> kSetup = {
    "CREATE TABLE r (id INTEGER PRIMARY KEY, v TEXT)",
    "INSERT INTO r VALUES (1, 'first'), (2, 'a text that the workspace keeps in a blob file')",
};

const std::vector<std::string> kTransaction = {
    "BEGIN",
    "INSERT INTO r VALUES (3, 'another text that the workspace keeps in a blob file')",
    "DELETE FROM r WHERE id = 1",
    "CREATE TABLE s (a INTEGER)",
};

std::string recovery_sweep(FailMode mode, const Origin& origin, const std::string& interrupted,
                           const std::string& want) {
  namespace stdfs = std::filesystem;
  Findings findings;
  const std::string& run = origin.run_dir();
  const auto failed_runs = sweep(mode, [&](std::uint64_t n, const Armed& armed) {
    stdfs::remove_all(run);
    stdfs::copy(interrupted, run, stdfs::copy_options::recursive);
    QoDb* db = nullptr;
    armed([&] { db = qo_open_dev(run.c_str()); });
    if (db == nullptr) {
      const Outcome why = Outcome::failure();
      if (!is_out_of_memory_text(why.text)) findings.add("failed with a text other than out of memory", n, why.text);
      db = qo_open_dev(run.c_str());
    }
    if (const std::string got = observe(db); got != want) {
      findings.add("another database than the state before the transaction", n, first_difference(want, got));
    }
    qo_close(db);
  });
  if (!failed_runs) return "the open never ran whole\n";
  if (*failed_runs == 0) return "the open refused no allocation\n";
  if (findings.empty()) return "";
  return std::to_string(*failed_runs) + " failed runs:\n" + findings.summary();
}

TEST(RecoverySweep, AnOpenThatRunsOutOfMemoryWhileRollingBackSaysSo) {
  const Origin origin(Origin::Kind::Workspace, kSetup);
  // The workspace as a process stopped inside the transaction leaves it: a
  // copy taken while a handle holds the transaction open.
  const std::string interrupted = std::filesystem::path(origin.run_dir()).parent_path() / "interrupted";
  QoDb* db = origin.open();
  ASSERT_NE(db, nullptr);
  const std::string before = observe(db);
  for (const std::string& sql : kTransaction) ASSERT_FALSE(query(db, sql).failed) << sql;
  std::filesystem::copy(origin.run_dir(), interrupted, std::filesystem::copy_options::recursive);
  qo_close(db);
  ASSERT_TRUE(std::filesystem::exists(interrupted + "/.qo_transaction_active"));
  for (FailMode mode : {FailMode::Once, FailMode::FromThenOn}) {
    const auto findings = in_child([&] { return recovery_sweep(mode, origin, interrupted, before); });
    ASSERT_TRUE(findings);
    EXPECT_EQ(*findings, "") << "refused " << mode_name(mode);
  }
}

}  // namespace
}  // namespace qo::testing
