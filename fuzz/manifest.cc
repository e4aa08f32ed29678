// Fuzz target: the workspace manifest reader. Any text is read or refused
// with a positioned error, by the specialised index-pairs reader exactly as
// by the generic one (the same manifest, or the same error text); an
// accepted manifest writes back in both styles, the specialised writer's
// bytes being the generic writer's, and the compact form reads again to the
// same manifest.
#include <cstddef>
#include <cstdint>

#include "db/manifest.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using qo::db::ManifestStyle;
  using qo::db::PairsCodec;
  const std::string_view text = qo::fuzz::as_text(data, size);
  auto m = qo::db::parse_manifest(text, PairsCodec::Specialised);
  auto generic = qo::db::parse_manifest(text, PairsCodec::Generic);
  if (m.ok() != generic.ok()) __builtin_trap();
  if (!m.ok()) {
    if (m.error().display() != generic.error().display()) __builtin_trap();
    return 0;
  }
  if (!(*m == *generic)) __builtin_trap();
  (void)qo::db::required_format_version(*m);
  for (const auto style : {ManifestStyle::Pretty, ManifestStyle::Compact}) {
    if (qo::db::manifest_to_json(*m, style, PairsCodec::Specialised) !=
        qo::db::manifest_to_json(*m, style, PairsCodec::Generic))
      __builtin_trap();
  }
  const std::string compact = qo::db::manifest_to_json(*m, ManifestStyle::Compact);
  auto again = qo::db::parse_manifest(compact);
  if (!again.ok()) __builtin_trap();
  if (qo::db::manifest_to_json(*again, ManifestStyle::Compact) != compact) __builtin_trap();
  return 0;
}
