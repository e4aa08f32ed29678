// Helpers shared by the reliability suites: a workspace built once through the
// C interface and copied for every case, what a reader of a workspace can
// observe (clock, rows by a walk and through an index on a blob-stored text),
// the transaction files that must not outlive a clean open, and a count of the
// process's open descriptors to catch leaked files and locks.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/crash/crash_harness.h"
#include "db/crash/temp_dir.h"
#include "qorantis.h"

namespace qo::reliability {

using qo::testing::fault_stride;
using qo::testing::path_exists;
using qo::testing::TempDir;

inline const std::string kLong1 = "a text long enough to live in the blob store, one";
inline const std::string kLong2 = "a text long enough to live in the blob store, two";

inline const std::vector<std::string> kSetup = {
    "CREATE TABLE t (id INT PRIMARY KEY, v TEXT)",
    "CREATE INDEX ON t (v)",
    "INSERT INTO t VALUES (1, 'one')",
    "INSERT INTO t VALUES (2, '" + kLong1 + "')",
    "INSERT INTO t VALUES (3, 'three')",
};

// Runs one statement; true when it succeeded.
inline bool run_sql(QoDb* db, const std::string& sql) {
  char* out = qo_query(db, sql.c_str());
  if (out == nullptr) return false;
  qo_string_free(out);
  return true;
}

// Builds the fixture workspace at root (which must not exist).
inline bool build_fixture(const std::string& root) {
  QoDb* db = qo_open_dev(root.c_str());
  if (db == nullptr) return false;
  bool ok = true;
  for (const auto& s : kSetup) ok = ok && run_sql(db, s);
  qo_close(db);
  return ok;
}

// Replaces dst by a plain copy of src.
inline void copy_workspace(const std::string& src, const std::string& dst) {
  std::filesystem::remove_all(dst);
  std::filesystem::copy(src, dst, std::filesystem::copy_options::recursive);
}

// The observable state through an open handle, or nullopt with the error.
inline std::optional<std::string> observe_handle(QoDb* db, std::string* error = nullptr) {
  std::string out = "clock " + std::to_string(qo_current_tx(db)) + ":";
  // Read also at the largest version: nothing stamped above the clock may
  // hide in the files.
  for (const std::string& q : {std::string("SELECT * FROM t ORDER BY id"),
                               "SELECT id FROM t WHERE v = '" + kLong2 + "'",
                               std::string("SELECT COUNT(*) FROM t"),
                               std::string("SELECT * FROM t BEFORE 9223372036854775807 ORDER BY id")}) {
    char* r = qo_query(db, q.c_str());
    if (r == nullptr) {
      if (error != nullptr) *error = q + ": " + qo_last_error();
      return std::nullopt;
    }
    out += r;
    out += "|";
    qo_string_free(r);
  }
  return out;
}

// Opens the workspace, observes it and closes it again.
inline std::optional<std::string> observe(const std::string& root, std::string* error = nullptr) {
  QoDb* db = qo_open_dev(root.c_str());
  if (db == nullptr) {
    if (error != nullptr) *error = std::string("open: ") + qo_last_error();
    return std::nullopt;
  }
  auto s = observe_handle(db, error);
  qo_close(db);
  return s;
}

// True when none of the transaction files remains (the lock file may).
inline bool no_leftovers(const std::string& root) {
  return !path_exists(root + "/.qo_transaction_active") && !path_exists(root + "/.qo_transaction_active.tmp") &&
         !path_exists(root + "/.qo_transaction_backup");
}

inline int open_descriptors() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) std::abort();
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

}  // namespace qo::reliability
