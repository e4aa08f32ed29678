// The image file: header codec, image sizes with overflow checks, assembly
// from parts through the one writer, and opening an image as a private,
// mapped, read-only page store.
#include "storage/vle/monolith.h"

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

namespace qo::vle {

namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

QoError size_overflow() { return QoError::corruption("monolith size overflows address space"); }

}  // namespace

Result<FileHeader> FileHeader::decode(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kHeaderSize) return QoError::buffer_too_small(kHeaderSize, bytes.size());
  QoError::Magic found{bytes[0], bytes[1], bytes[2], bytes[3]};
  if (found != kMagic) return QoError::signature_mismatch(kMagic, found);
  FileHeader h;
  h.version = le::get_u16(bytes, 4);
  if (h.version == 0 || h.version > kMaxFormatVersion) {
    return QoError::corruption(fmt::format("unsupported .qodb format version {}; this build reads up to {}",
                                           h.version, kMaxFormatVersion));
  }
  h.manifest_offset = le::get_u64(bytes, 8);
  h.pages_end = le::get_u64(bytes, 16);
  return h;
}

void FileHeader::encode(std::uint8_t* out) const {
  std::memcpy(out, kMagic.data(), kMagic.size());
  le::store_u16(out + 4, version);
  le::store_u16(out + 6, 0);
  le::store_u64(out + 8, manifest_offset);
  le::store_u64(out + 16, pages_end);
}

Result<MonolithLayout> monolith_layout(std::uint64_t page_count, std::uint64_t pool_len,
                                       std::uint64_t index_len, std::uint64_t manifest_len) {
  if (page_count >= (std::uint64_t{1} << 52)) return size_overflow();
  MonolithLayout l;
  l.pages_end = kHeaderSize + kPageSize * page_count;  // < 2^64 since page_count < 2^52
  if (pool_len > kMaxU64 - l.pages_end) return size_overflow();
  l.index_offset = l.pages_end + pool_len;
  if (index_len > kMaxU64 - l.index_offset) return size_overflow();
  l.manifest_offset = l.index_offset + index_len;
  if (manifest_len > kMaxU64 - l.manifest_offset) return size_overflow();
  l.total = l.manifest_offset + manifest_len;
  // The image is built in memory: it must also fit this process's sizes.
  if (l.total > std::numeric_limits<std::size_t>::max()) return size_overflow();
  return l;
}

Result<Bytes> bake_monolith_bytes_with_index(std::span<const Page> pages, std::span<const std::uint8_t> pool,
                                             std::span<const std::uint8_t> index_region,
                                             std::span<const std::uint8_t> manifest, std::uint16_t version) {
  QO_ASSIGN(MonolithLayout l, monolith_layout(pages.size(), pool.size(), index_region.size(), manifest.size()));
  Bytes out;
  out.reserve(static_cast<std::size_t>(l.total));
  MonolithWriter w(l, version, AppendTo{out});
  w.pages(pages);
  w.pool(pool);
  w.index_region(index_region);
  w.manifest(manifest);
  w.finish();
  return out;
}

std::string Monolith::temp_dir() {
  const char* t = std::getenv("TMPDIR");
  if (t != nullptr && *t != '\0') return t;
  return "/tmp";
}

Result<Monolith> Monolith::open(const std::string& path) {
  // 1. Open the image and take its size.
  // The caller names the image: a symbolic link to it is the caller's own.
  QO_ASSIGN(fs::File image, fs::open(path, fs::Mode::Read, fs::Links::Follow));
  QO_ASSIGN(std::uint64_t size, image.size());
  // 2. Too small to hold a header.
  if (size < kHeaderSize) return QoError::corruption("monolith smaller than file header");
  // The header is looked at before anything is copied, so that a file whose
  // header is not an image's, or whose offsets its size cannot hold (a
  // damaged or sparse one of any size), is refused at once with the error
  // that steps 7 and 8 give (they test the copy again below).
  {
    std::array<std::uint8_t, kHeaderSize> head;
    QO_TRY(image.read_exact_at(0, head));
    QO_ASSIGN(const FileHeader early, FileHeader::decode(head));
    if (!early.offsets_fit(size)) return QoError::corruption("monolith offsets are inconsistent");
  }
  // 3. The private copy has no directory entry, so nothing is left on disk
  //    whatever happens next.
  QO_ASSIGN(fs::File copy, fs::open_tmpfile(temp_dir()));
  // 4. Copy at most `size` bytes; the image is not read again.
  QO_ASSIGN(std::uint64_t copied, fs::copy_up_to(image, copy, size));
  image.close();
  // 5. A file that shrank meanwhile (one that grew is cut at `size`).
  if (copied != size) return QoError::corruption("monolith changed length while it was being opened");
  // 6. Map the whole copy read-only and shared.
  if (size > std::numeric_limits<std::size_t>::max()) return size_overflow();
  QO_ASSIGN(fs::Mapping mapping, fs::Mapping::map_readonly(copy, static_cast<std::size_t>(size)));
  // 7. Decode the header.
  QO_ASSIGN(FileHeader h, FileHeader::decode(mapping.bytes().first(kHeaderSize)));
  // 8. The regions must nest inside the mapping.
  if (!h.offsets_fit(mapping.size())) return QoError::corruption("monolith offsets are inconsistent");
  // 9. The store holds the mapping and the copy's handle.
  Monolith m;
  m.map_ = std::make_shared<const fs::Mapping>(std::move(mapping));
  m.header_ = h;
  m.file_ = std::move(copy);
  return m;
}

Status Monolith::read_page_into(std::uint64_t id, Page& out) const {
  if (id >= page_count()) return QoError::page_fault(id);
  std::memcpy(out.data(), map_->bytes().data() + kHeaderSize + id * kPageSize, kPageSize);
  return {};
}

Result<Page> Monolith::read_page(std::uint64_t id) const {
  Page out;
  QO_TRY(read_page_into(id, out));
  return out;
}

}  // namespace qo::vle
