// Fuzz target: the row and record decoders on arbitrary bytes, against a
// blob store holding two entries. A record that decodes encodes again and
// decodes back to the same envelope and values.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "storage/cas_store.h"
#include "storage/record.h"

namespace {

qo::storage::CasStore make_store() {
  auto cas = qo::storage::CasStore::new_memory();
  const std::string_view a = "a text that is longer than the inline limit";
  const std::string_view b = "another stored entry, blob or text alike";
  (void)cas.put({reinterpret_cast<const std::uint8_t*>(a.data()), a.size()});
  (void)cas.put({reinterpret_cast<const std::uint8_t*>(b.data()), b.size()});
  return cas;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static qo::storage::CasStore cas = make_store();
  const std::span<const std::uint8_t> bytes(data, size);
  std::vector<qo::Value> row;
  (void)qo::record::decode_row_into(bytes, cas, row);
  auto rec = qo::record::decode_record(bytes, cas);
  if (!rec.ok()) return 0;
  // Re-encoding may add entries to a store; use a scratch copy of the two.
  auto scratch = make_store();
  auto encoded = qo::record::encode_record(rec->envelope, rec->values, scratch);
  if (!encoded.ok()) return 0;  // e.g. a row longer than the encoder accepts
  auto back = qo::record::decode_record(*encoded, scratch);
  if (!back.ok()) __builtin_trap();
  if (!(back->envelope == rec->envelope) || back->values != rec->values) __builtin_trap();
  return 0;
}
