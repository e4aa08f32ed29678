// Fuzz target: the binary secondary-index decoder on arbitrary bytes. An
// accepted index encodes again and decodes back to the same index.
#include <cstddef>
#include <cstdint>
#include <span>

#include "storage/secondary_index.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto index = qo::storage::SecondaryIndex::decode_binary(std::span<const std::uint8_t>(data, size));
  if (!index.ok()) return 0;
  const qo::Bytes encoded = index->encode_binary();
  auto back = qo::storage::SecondaryIndex::decode_binary(encoded);
  if (!back.ok() || !(*back == *index)) __builtin_trap();
  return 0;
}
