// Fuzz target: SQL execution against an in-memory database holding a fixed
// schema and a few rows. The input is a list of statements separated by
// newlines, at most kMaxStatements of them, run in order through the C
// interface; an export and re-import of the result closes each run.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"

namespace {

constexpr std::size_t kMaxStatements = 16;

const char* const kSchema[] = {
    "CREATE TABLE t (id INT PRIMARY KEY, name TEXT NOT NULL DEFAULT 'n', price DECIMAL, data BLOB)",
    "CREATE TABLE u (k INT UNIQUE, v TEXT, c INT CHECK (c < 100))",
    "CREATE INDEX ON t (name)",
    "INSERT INTO t VALUES (1, 'one', 1.5, NULL), (2, 'two', 2.25, NULL), (3, 'a longer text than sixteen bytes', NULL, NULL)",
    "INSERT INTO u VALUES (1, 'x', 1), (2, 'y', 2), (3, NULL, NULL)",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  QoDb* db = qo_open_memory();
  if (db == nullptr) __builtin_trap();
  for (const char* sql : kSchema) {
    if (!qo::fuzz::run(db, sql)) __builtin_trap();
  }
  for (const std::string& sql : qo::fuzz::split(qo::fuzz::as_text(data, size), '\n', kMaxStatements)) {
    qo::fuzz::run(db, sql);
  }
  if (qo_in_transaction(db) == 0) {
    // Whatever the statements did, the database exports, and its image
    // imports again.
    std::size_t len = 0;
    std::uint8_t* image = qo_export(db, &len);
    if (image == nullptr) __builtin_trap();
    QoDb* copy = qo_import(image, len);
    if (copy == nullptr) __builtin_trap();
    qo_close(copy);
    qo_bytes_free(image, len);
  }
  qo_close(db);
  return 0;
}
