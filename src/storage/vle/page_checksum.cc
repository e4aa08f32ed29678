#include "storage/vle/page_checksum.h"

#include <blake3.h>
#include <fmt/format.h>

namespace qo::vle {

std::uint32_t page_checksum(const Page& page) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, page.data(), kChecksumOffset);
  blake3_hasher_update(&h, page.data() + kChecksumOffset + 4, kPageSize - kChecksumOffset - 4);
  std::array<std::uint8_t, 4> out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  return checksum_from_digest(out);
}

std::uint32_t checksum_from_digest(std::span<const std::uint8_t, 4> d) {
  std::uint32_t v = static_cast<std::uint32_t>(d[0]) | static_cast<std::uint32_t>(d[1]) << 8 |
                    static_cast<std::uint32_t>(d[2]) << 16 | static_cast<std::uint32_t>(d[3]) << 24;
  return v == 0 ? 1 : v;
}

std::uint32_t stored_checksum(const Page& page) {
  const std::uint8_t* p = page.data() + kChecksumOffset;
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void stamp_checksum(Page& page) {
  std::uint32_t v = page_checksum(page);
  std::uint8_t* p = page.data() + kChecksumOffset;
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

Status verify_page_checksum(std::uint64_t id, const Page& page) {
  std::uint32_t stored = stored_checksum(page);
  if (stored == 0) return {};
  std::uint32_t computed = page_checksum(page);
  if (stored != computed) {
    return QoError::corruption(
        fmt::format("page {} checksum mismatch (stored {:#010x}, computed {:#010x})", id, stored, computed));
  }
  return {};
}

}  // namespace qo::vle
