// Fuzz target: parameter JSON. The text is converted to values (or refused
// with a prefixed message), then passed with a statement of as many
// placeholders as the array holds to qo_query_params (an INSERT of one row),
// and the row is read back, so that binding, storing and result writing see
// every value the conversion accepts.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ffi/json_params.h"
#include "fuzz_support.h"

namespace {
constexpr std::size_t kMaxBound = 16;
const std::string kSchema =
    "CREATE TABLE p (c0, c1, c2, c3, c4, c5, c6, c7, c8, c9, c10, c11, c12, c13, c14, c15)";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(qo::fuzz::as_text(data, size));
  auto values = qo::ffi::json_params_to_values("params", text);
  if (!values.ok()) {
    if (values.error().rfind("params: ", 0) != 0) __builtin_trap();
    return 0;
  }
  const std::size_t n = values.value().size();
  if (n > kMaxBound) return 0;
  // Bind the values as a row of a table with kMaxBound columns, then read
  // the row back.
  std::string columns;
  std::string marks;
  for (std::size_t i = 0; i < n; ++i) {
    columns += (i == 0 ? "c" : ", c") + std::to_string(i);
    marks += i == 0 ? "?" : ", ?";
  }
  QoDb* db = qo_open_memory();
  if (db == nullptr) __builtin_trap();
  if (!qo::fuzz::run(db, kSchema)) __builtin_trap();
  if (n > 0) {
    const std::string sql = "INSERT INTO p (" + columns + ") VALUES (" + marks + ")";
    char* out = qo_query_params(db, sql.c_str(), text.c_str());
    if (out == nullptr) qo::fuzz::check_failure();
    qo_string_free(out);
    qo::fuzz::run(db, "SELECT * FROM p");
  }
  qo_close(db);
  return 0;
}
