// Fuzz target: the workspace manifest reader. Any text is read or refused
// with a positioned error; an accepted manifest writes back in both styles
// and the compact form reads again to the same manifest.
#include <cstddef>
#include <cstdint>

#include "db/manifest.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = qo::db::parse_manifest(qo::fuzz::as_text(data, size));
  if (!m.ok()) return 0;
  (void)qo::db::required_format_version(*m);
  (void)qo::db::manifest_to_json(*m, qo::db::ManifestStyle::Pretty);
  const std::string compact = qo::db::manifest_to_json(*m, qo::db::ManifestStyle::Compact);
  auto again = qo::db::parse_manifest(compact);
  if (!again.ok()) __builtin_trap();
  if (qo::db::manifest_to_json(*again, qo::db::ManifestStyle::Compact) != compact) __builtin_trap();
  return 0;
}
