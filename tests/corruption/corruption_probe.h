// Helpers of the corruption sweeps: the fixture database (several row pages,
// blob-stored texts, an index), what a reader observes through the C
// interface, the error texts a damaged input may produce, the sampling rule
// that keeps CI bounded (QO_FULL_SWEEP=1 runs every case), and whole-file
// reads and writes for damaging stored files.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "qorantis.h"

namespace qo::corruption {

inline bool full_sweep() {
  const char* v = std::getenv("QO_FULL_SWEEP");
  return v != nullptr && std::string(v) == "1";
}

// In a sampled run every stride-th case of a large family runs (the first and
// the last always do).
inline bool sampled(std::size_t i, std::size_t n, std::size_t stride) {
  if (full_sweep() || stride <= 1) return true;
  return i % stride == 0 || i + 1 == n;
}

inline std::string long_text(int i) {
  return "long text number " + std::to_string(i) + " kept in the blob store";
}

// 250 rows over several pages; every tenth row holds a blob-stored text.
inline std::vector<std::string> fixture_sql() {
  std::vector<std::string> out = {"CREATE TABLE t (id INT PRIMARY KEY, v TEXT, n INT NOT NULL)",
                                  "CREATE INDEX ON t (v)"};
  for (int i = 1; i <= 250; ++i) {
    std::string v = i % 10 == 0 ? long_text(i) : "v" + std::to_string(i % 7);
    out.push_back("INSERT INTO t VALUES (" + std::to_string(i) + ", '" + v + "', " +
                  std::to_string(i * 3) + ")");
  }
  out.push_back("DELETE FROM t WHERE id = 7");
  return out;
}

inline bool run_sql(QoDb* db, const std::string& sql) {
  char* out = qo_query(db, sql.c_str());
  if (out == nullptr) return false;
  qo_string_free(out);
  return true;
}

inline bool fill(QoDb* db) {
  for (const auto& s : fixture_sql()) {
    if (!run_sql(db, s)) return false;
  }
  return true;
}

// What a reader sees: the clock and a walk, an index lookup on a short and on
// a blob-stored text, and an aggregate. nullopt with the error text when any
// query fails.
inline std::optional<std::string> observe(QoDb* db, std::string* error) {
  std::string out = "clock " + std::to_string(qo_current_tx(db)) + ":";
  const std::string queries[] = {
      "SELECT * FROM t ORDER BY id",
      "SELECT id, n FROM t WHERE v = 'v3' ORDER BY id",
      "SELECT id FROM t WHERE v = '" + long_text(40) + "'",
      "SELECT COUNT(*), SUM(n), MAX(v) FROM t",
  };
  for (const auto& q : queries) {
    char* r = qo_query(db, q.c_str());
    if (r == nullptr) {
      const char* e = qo_last_error();
      *error = e != nullptr ? e : "<no last error>";
      return std::nullopt;
    }
    out += r;
    out += "|";
    qo_string_free(r);
  }
  return out;
}

// observe on a database just opened (or imported), which it then closes;
// nullopt with the last error when the opening failed (db is NULL).
inline std::optional<std::string> observe_opened(QoDb* db, std::string* error) {
  if (db == nullptr) {
    const char* e = qo_last_error();
    *error = e != nullptr ? e : "<no last error>";
    return std::nullopt;
  }
  auto seen = observe(db, error);
  qo_close(db);
  return seen;
}

// The display texts that stored-data damage may produce. An internal fault
// caught at the boundary ("panic in a Qorantis FFI call") is not among them.
inline bool documented_error(const std::string& e) {
  static const char* const kPrefixes[] = {
      "data corruption: ",  "invalid signature: expected magic ",
      "i/o error: ",        "page fault: page ",
      "buffer too small: ", "invalid page type discriminant: ",
      "content-addressable storage miss for hash ",
      "manifest error: ",   "table not found: ",
      "schema error: ",     "query resource limit exceeded: ",
  };
  for (const char* p : kPrefixes) {
    if (e.rfind(p, 0) == 0) return true;
  }
  // Out-of-bounds texts are whole sentences: "offset {} out of bounds for region of {} bytes".
  return e.rfind("offset ", 0) == 0 && e.find(" out of bounds for region of ") != std::string::npos;
}

// A file's bytes, and a file made to hold `b` (truncated first).
inline std::vector<std::uint8_t> read_file(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}
inline void write_file(const std::string& p, const std::vector<std::uint8_t>& b) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// One mutation of a byte string.
struct Mutant {
  std::string what;
  std::vector<std::uint8_t> bytes;
};

}  // namespace qo::corruption
