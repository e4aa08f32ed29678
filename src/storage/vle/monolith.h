// The image file (".qodb"): a 24-byte header, every page in id order, the
// blob pool, the binary index region and the compact manifest JSON to the
// end of the file. This file owns the header codec, the assembly of image
// bytes, and Monolith, the read-only page store over an opened image.
//
// Layout (integers little-endian):
//   0  "QODB"   4  version u16   6  reserved (0)   8  manifest_offset u64
//   16 pages_end u64 (= 24 + 4096 * page count)    24 pages ...
//   pages_end: pool, then index region; manifest_offset: manifest to EOF.
//
// Invariants of an open Monolith: 24 <= pages_end, pages_end % 4096 == 24,
// pages_end <= manifest_offset <= mapping length; so every page id below
// page_count() lies wholly inside the mapping. The mapping is of a private
// unnamed copy of the image, shared by reference count with every mapped
// blob entry; later changes to the image file are never seen.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "core/fs.h"
#include "core/result.h"
#include "core/value.h"
#include "storage/vle/page.h"

namespace qo::vle {

inline constexpr std::size_t kHeaderSize = 24;
inline constexpr std::array<std::uint8_t, 4> kMagic = {'Q', 'O', 'D', 'B'};
inline constexpr std::uint16_t kMaxFormatVersion = 4;

struct FileHeader {
  std::uint16_t version = 0;
  std::uint64_t manifest_offset = 0;
  std::uint64_t pages_end = 0;

  // BufferTooSmall below 24 bytes; SignatureMismatch for a wrong magic;
  // Corruption for a version of 0 or above 4. Bytes 6-7 are ignored.
  static Result<FileHeader> decode(std::span<const std::uint8_t> bytes);
};

// Sizes of an image, computed without unsigned 64-bit overflow.
struct MonolithLayout {
  std::uint64_t pages_end = 0;
  std::uint64_t manifest_offset = 0;
  std::uint64_t total = 0;
};
// Corruption "monolith size overflows address space" when page_count is
// 2^52 or more or any sum overflows.
Result<MonolithLayout> monolith_layout(std::uint64_t page_count, std::uint64_t pool_len,
                                       std::uint64_t index_len, std::uint64_t manifest_len);

// Writes the 24-byte header: magic, version, two zero bytes, manifest_offset,
// pages_end.
void encode_header(std::uint8_t* out, std::uint16_t version, std::uint64_t manifest_offset,
                   std::uint64_t pages_end);

// The complete image as one byte string: header, pages, pool, index region,
// manifest. Allocates the total size once.
Result<Bytes> bake_monolith_bytes_with_index(std::span<const Page> pages, std::span<const std::uint8_t> pool,
                                             std::span<const std::uint8_t> index_region,
                                             std::span<const std::uint8_t> manifest, std::uint16_t version);

class Monolith {
 public:
  Monolith(Monolith&&) noexcept = default;
  Monolith& operator=(Monolith&&) noexcept = default;
  Monolith(const Monolith&) = delete;
  Monolith& operator=(const Monolith&) = delete;

  // Copies the image into an unnamed temporary file (in TMPDIR, else /tmp),
  // maps the copy read-only and checks the header. Everything taken is
  // released on failure.
  static Result<Monolith> open(const std::string& path);

  // The directory for the private copy: TMPDIR when set and non-empty, else
  // "/tmp".
  static std::string temp_dir();

  const fs::SharedMapping& map() const { return map_; }
  std::span<const std::uint8_t> bytes() const { return map_->bytes(); }
  std::uint64_t manifest_offset() const { return manifest_offset_; }
  std::uint64_t pages_end() const { return pages_end_; }
  std::uint16_t version() const { return version_; }
  std::uint64_t page_count() const { return (pages_end_ - kHeaderSize) / kPageSize; }

  // PageFault when id >= page_count(); otherwise a copy out of the mapping.
  Result<Page> read_page(std::uint64_t id) const;
  Status read_page_into(std::uint64_t id, Page& out) const;

 private:
  Monolith() = default;

  fs::SharedMapping map_;
  std::uint64_t manifest_offset_ = 0;
  std::uint64_t pages_end_ = 0;
  std::uint16_t version_ = 0;
  fs::File file_;  // the private copy; open as long as the Monolith lives
};

}  // namespace qo::vle
