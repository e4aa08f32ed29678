// The image file (".qodb"): a 24-byte header, every page in id order, the
// blob pool, the binary index region and the compact manifest JSON to the
// end of the file. This file owns the header codec, the one writer of image
// bytes (MonolithWriter: every image, exported or assembled from parts, is
// written by it), and Monolith, the read-only page store over an opened
// image.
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
#include <cstring>
#include <span>
#include <string>
#include <utility>

#include "core/fault.h"
#include "core/fs.h"
#include "core/result.h"
#include "core/types.h"
#include "core/value.h"
#include "storage/vle/page.h"

namespace qo::vle {

inline constexpr std::size_t kHeaderSize = 24;
inline constexpr std::array<std::uint8_t, 4> kMagic = {'Q', 'O', 'D', 'B'};
using qo::kMaxFormatVersion;  // core/types.h: shared with the manifest

struct FileHeader {
  std::uint16_t version = 0;
  std::uint64_t manifest_offset = 0;
  std::uint64_t pages_end = 0;

  // BufferTooSmall below 24 bytes; SignatureMismatch for a wrong magic;
  // Corruption for a version of 0 or above kMaxFormatVersion. Bytes 6-7 are
  // ignored.
  static Result<FileHeader> decode(std::span<const std::uint8_t> bytes);
  // The 24 bytes: magic, version, two zero bytes, manifest_offset, pages_end.
  void encode(std::uint8_t* out) const;

  // The regions nest inside an image of `size` bytes: 24 <= pages_end, whole
  // pages before pages_end, pages_end <= manifest_offset <= size. Opening and
  // importing test this one rule, each reporting it in its own words.
  bool offsets_fit(std::uint64_t size) const {
    return pages_end >= kHeaderSize && pages_end % kPageSize == kHeaderSize && pages_end <= manifest_offset &&
           manifest_offset <= size;
  }
  // (pages_end - 24) / 4096; meaningful once offsets_fit holds.
  std::uint64_t page_count() const { return (pages_end - kHeaderSize) / kPageSize; }
};

// Sizes of an image, computed without unsigned 64-bit overflow.
struct MonolithLayout {
  std::uint64_t pages_end = 0;
  std::uint64_t index_offset = 0;  // the end of the blob pool
  std::uint64_t manifest_offset = 0;
  std::uint64_t total = 0;
};
// Corruption "monolith size overflows address space" when page_count is
// 2^52 or more or any sum overflows.
Result<MonolithLayout> monolith_layout(std::uint64_t page_count, std::uint64_t pool_len,
                                       std::uint64_t index_len, std::uint64_t manifest_len);

// Writes one image of a given layout, in layout order, through
// sink(const std::uint8_t* bytes, std::size_t n): the header when built, then
// the pages, the pool, the index region and the manifest, each section in as
// many pieces as the caller likes and whole before the next one begins.
// Every piece must lie inside its own section of the layout and finish()
// requires every byte written: a caller that miscounts is an internal fault,
// never a malformed image.
template <typename Sink>
class MonolithWriter {
 public:
  MonolithWriter(const MonolithLayout& layout, std::uint16_t version, Sink sink)
      : layout_(layout), sink_(std::move(sink)) {
    std::uint8_t header[kHeaderSize];
    FileHeader{version, layout.manifest_offset, layout.pages_end}.encode(header);
    put(0, kHeaderSize, header, kHeaderSize);
  }

  void pages(std::span<const Page> pages) {
    if (!pages.empty()) put(kHeaderSize, layout_.pages_end, pages.front().data(), pages.size() * kPageSize);
  }
  void page(const Page& page) { put(kHeaderSize, layout_.pages_end, page.data(), kPageSize); }
  void pool(std::span<const std::uint8_t> b) { put(layout_.pages_end, layout_.index_offset, b.data(), b.size()); }
  void index_region(std::span<const std::uint8_t> b) {
    put(layout_.index_offset, layout_.manifest_offset, b.data(), b.size());
  }
  void manifest(std::span<const std::uint8_t> b) { put(layout_.manifest_offset, layout_.total, b.data(), b.size()); }
  void finish() const { QO_CHECK(at_ == layout_.total); }

 private:
  // One piece of the section [begin, end).
  void put(std::uint64_t begin, std::uint64_t end, const std::uint8_t* p, std::size_t n) {
    QO_CHECK(at_ >= begin && at_ <= end && n <= end - at_);
    sink_(p, n);
    at_ += n;
  }

  MonolithLayout layout_;
  Sink sink_;
  std::uint64_t at_ = 0;
};

// Sinks for MonolithWriter: appending to a byte string (reserve the total
// first), and copying into a buffer of exactly the total's length.
struct AppendTo {
  Bytes& out;
  void operator()(const std::uint8_t* p, std::size_t n) const { out.insert(out.end(), p, p + n); }
};
struct CopyTo {
  std::uint8_t* at;
  void operator()(const std::uint8_t* p, std::size_t n) {
    if (n != 0) std::memcpy(at, p, n);
    at += n;
  }
};

// The complete image as one byte string: header, pages, pool, index region,
// manifest, written by MonolithWriter. Allocates the total size once. Test
// and benchmark reference: the export drives MonolithWriter itself
// (db/export_import.cc).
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
  // The decoded header; its offsets fit the mapping.
  const FileHeader& header() const { return header_; }
  std::uint64_t manifest_offset() const { return header_.manifest_offset; }
  std::uint64_t pages_end() const { return header_.pages_end; }
  std::uint16_t version() const { return header_.version; }
  std::uint64_t page_count() const { return header_.page_count(); }
  // The private copy that is mapped (for reads of its own, HeadReader).
  const fs::File& file() const { return file_; }

  // PageFault when id >= page_count(); otherwise a copy out of the mapping.
  Result<Page> read_page(std::uint64_t id) const;
  Status read_page_into(std::uint64_t id, Page& out) const;

 private:
  Monolith() = default;

  fs::SharedMapping map_;
  FileHeader header_;
  fs::File file_;  // the private copy; open as long as the Monolith lives
};

}  // namespace qo::vle
