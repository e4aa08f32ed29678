// Fuzz target: image import from arbitrary bytes. A refused image leaves a
// reason; an accepted one answers a fixed set of queries and exports again.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "image_queries.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  QoDb* db = qo_import(data, size);
  if (db == nullptr) {
    qo::fuzz::check_failure();
    return 0;
  }
  qo::fuzz::query_image(db);
  qo_close(db);
  return 0;
}
