// Fuzz target: SQL-dump import into an empty in-memory database. The dump is
// split, rewritten and run statement by statement; the report comes back as
// JSON (or the call is refused with a reason), and the database then still
// exports.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string dump(qo::fuzz::as_text(data, size));
  QoDb* db = qo_open_memory();
  if (db == nullptr) __builtin_trap();
  char* report = qo_import_sql(db, dump.c_str());
  if (report == nullptr) qo::fuzz::check_failure();
  qo_string_free(report);
  qo::fuzz::export_checked(db);
  qo_close(db);
  return 0;
}
