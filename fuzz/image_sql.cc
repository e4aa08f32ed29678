// Fuzz target: an image and SQL in one input. The first four bytes give the
// image length (little-endian, cut to what is there), the image bytes
// follow, and the rest is newline-separated SQL run against the imported
// database (at most kMaxStatements statements), ending with an export.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"

namespace {
constexpr std::size_t kMaxStatements = 8;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  std::size_t image_len = static_cast<std::size_t>(data[0]) | static_cast<std::size_t>(data[1]) << 8 |
                          static_cast<std::size_t>(data[2]) << 16 | static_cast<std::size_t>(data[3]) << 24;
  data += 4;
  size -= 4;
  if (image_len > size) image_len = size;
  QoDb* db = qo_import(data, image_len);
  if (db == nullptr) {
    qo::fuzz::check_failure();
    return 0;
  }
  const auto sql = qo::fuzz::as_text(data + image_len, size - image_len);
  for (const std::string& statement : qo::fuzz::split(sql, '\n', kMaxStatements)) {
    qo::fuzz::run(db, statement);
  }
  qo::fuzz::export_checked(db);
  qo_close(db);
  return 0;
}
