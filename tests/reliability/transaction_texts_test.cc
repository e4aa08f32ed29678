// What a failing transaction step says. BEGIN, COMMIT, ROLLBACK and the
// open that rolls back an interrupted transaction run while the N-th file
// operation fails (every N; EIO or ENOSPC once or from then on, short
// writes, an allocation that fails in place of the operation): a step that
// fails names that cause (the platform's text and number, the short write,
// running out of memory), never a cause of its own making: a missing or
// damaged recovery file, a missing marker, a replaced folder or a link,
// none of which the workspace holds. The state each failure leaves is the
// business of the statement and open sweeps beside this one.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/fs.h"
#include "reliability/fault_injector.h"
#include "reliability/workspace_probe.h"

namespace qo::reliability {
namespace {

const std::vector<FaultKind> kKinds = [] {
  std::vector<FaultKind> kinds(std::begin(kFaults), std::end(kFaults));
  kinds.push_back({"out of memory once", kOutOfMemory, false, false});
  return kinds;
}();

// Texts that would blame something the workspace does not hold.
const char* const kWrongCauses[] = {
    "recovery files are incomplete",
    "no valid recovery manifest",
    "recovery marker is missing",
    "active recovery marker",
    "not the one the handle opened",
    "refusing to",
    "unsupported workspace entry",
    "not a directory",
    "not a regular file",
    "No such file or directory",
    "File exists",
};

// The text a failure of the injected kind must show.
std::string cause_text(const FaultKind& kind) {
  if (kind.err == kOutOfMemory) return "out of memory";
  if (kind.err == fs::kShortWrite) return "failed to write whole buffer";
  return std::string(std::strerror(kind.err)) + " (os error " + std::to_string(kind.err) + ")";
}

void expect_names_the_cause(const std::string& error, const FaultKind& kind, const Injector& inj) {
  EXPECT_TRUE(inj.failed_any()) << "failed with no fault injected: " << error;
  EXPECT_NE(error.find(cause_text(kind)), std::string::npos) << error;
  for (const char* wrong : kWrongCauses) EXPECT_EQ(error.find(wrong), std::string::npos) << error;
}

struct StepCase {
  const char* name;
  std::vector<std::string> prefix;  // run before the faults are armed
  std::string step;                 // "open" stands for the open of an interrupted workspace
};

const std::vector<std::string> kInTransaction = {
    "BEGIN", "INSERT INTO t VALUES (4, 'four'), (5, '" + kLong2 + "')", "UPDATE t SET v = 'changed' WHERE id = 1"};

const StepCase kSteps[] = {
    {"BEGIN", {}, "BEGIN"},
    {"COMMIT", kInTransaction, "COMMIT"},
    {"ROLLBACK", kInTransaction, "ROLLBACK"},
    {"open with recovery", {}, "open"},
};

// A workspace holding the fixture and an unfinished transaction (its marker
// and backup), as a process stopped inside it leaves it: a copy taken while
// a handle has the transaction open.
void build_interrupted(const std::string& fixture, const std::string& out) {
  TempDir d;
  const std::string root = d.sub("ws");
  copy_workspace(fixture, root);
  QoDb* db = qo_open_dev(root.c_str());
  ASSERT_NE(db, nullptr) << qo_last_error();
  for (const auto& s : kInTransaction) ASSERT_TRUE(run_sql(db, s)) << s << ": " << qo_last_error();
  copy_workspace(root, out);
  qo_close(db);
  ASSERT_TRUE(path_exists(out + "/.qo_transaction_active"));
}

// Runs the step once (the open of the workspace at root, or the statement
// on a handle that has run the prefix) under the injector; the failure's
// text, or nullopt when the step succeeded.
std::optional<std::string> run_step(const StepCase& c, const std::string& root, Injector& inj) {
  if (c.step == "open") {
    inj.install();
    QoDb* db = qo_open_dev(root.c_str());
    inj.remove();
    std::optional<std::string> failed;
    if (db == nullptr) failed = qo_last_error();
    qo_close(db);
    return failed;
  }
  QoDb* db = qo_open_dev(root.c_str());
  EXPECT_NE(db, nullptr) << qo_last_error();
  if (db == nullptr) return std::nullopt;
  for (const auto& s : c.prefix) EXPECT_TRUE(run_sql(db, s)) << s << ": " << qo_last_error();
  inj.install();
  const bool ok = run_sql(db, c.step);
  inj.remove();
  std::optional<std::string> failed;
  if (!ok) failed = qo_last_error();
  qo_close(db);
  return failed;
}

TEST(TransactionTexts, AFailingStepNamesTheFailure) {
  TempDir dir;
  const std::string fixture = dir.sub("fixture");
  ASSERT_TRUE(build_fixture(fixture));
  const std::string interrupted = dir.sub("interrupted");
  ASSERT_NO_FATAL_FAILURE(build_interrupted(fixture, interrupted));
  for (const StepCase& c : kSteps) {
    for (const FaultKind& kind : kKinds) {
      SCOPED_TRACE(std::string(c.name) + ", " + kind.name);
      std::uint64_t failures = 0;
      const std::uint64_t cases = sweep(
          c.step == "open" ? interrupted : fixture,
          [&](const std::string& root, Injector& inj) -> std::uint64_t {
            if (const std::optional<std::string> error = run_step(c, root, inj)) {
              ++failures;
              expect_names_the_cause(*error, kind, inj);
            }
            return inj.seen();
          },
          std::span(&kind, 1));
      std::printf("%s, %s: %llu fault cases, %llu failures\n", c.name, kind.name,
                  static_cast<unsigned long long>(cases), static_cast<unsigned long long>(failures));
      // Every kind makes the step fail somewhere (a short write where it
      // writes: ROLLBACK and the recovery copy in the kernel).
      if (cases > 0) {
        EXPECT_GT(failures, 0u);
      }
    }
  }
}

}  // namespace
}  // namespace qo::reliability
