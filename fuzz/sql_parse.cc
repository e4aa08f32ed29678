// Fuzz target: the SQL lexer and parser on arbitrary text. A parse either
// gives a statement or a positioned error; it never reads out of bounds,
// overflows the stack or throws.
#include <cstddef>
#include <cstdint>

#include "engine/query/parser.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = qo::query::parse(qo::fuzz::as_text(data, size));
  if (!parsed.ok()) {
    // Every refusal renders as text.
    volatile std::size_t n = parsed.error().display().size();
    (void)n;
  }
  return 0;
}
