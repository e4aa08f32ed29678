// The image file: header codec, image assembly with overflow checks, and
// opening an image as a private, mapped, read-only page store.
#include "storage/vle/monolith.h"

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

namespace qo::vle {

namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

std::uint16_t get_u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

std::uint64_t get_u64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

void put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

void put_u64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

QoError size_overflow() { return QoError::corruption("monolith size overflows address space"); }

}  // namespace

Result<FileHeader> FileHeader::decode(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kHeaderSize) return QoError::buffer_too_small(kHeaderSize, bytes.size());
  QoError::Magic found{bytes[0], bytes[1], bytes[2], bytes[3]};
  if (found != kMagic) return QoError::signature_mismatch(kMagic, found);
  FileHeader h;
  h.version = get_u16(bytes.data() + 4);
  if (h.version == 0 || h.version > kMaxFormatVersion) {
    return QoError::corruption(fmt::format("unsupported .qodb format version {}; this build reads up to {}",
                                           h.version, kMaxFormatVersion));
  }
  h.manifest_offset = get_u64(bytes.data() + 8);
  h.pages_end = get_u64(bytes.data() + 16);
  return h;
}

Result<MonolithLayout> monolith_layout(std::uint64_t page_count, std::uint64_t pool_len,
                                       std::uint64_t index_len, std::uint64_t manifest_len) {
  if (page_count >= (std::uint64_t{1} << 52)) return size_overflow();
  MonolithLayout l;
  l.pages_end = kHeaderSize + kPageSize * page_count;  // < 2^64 since page_count < 2^52
  if (pool_len > kMaxU64 - l.pages_end) return size_overflow();
  std::uint64_t pool_end = l.pages_end + pool_len;
  if (index_len > kMaxU64 - pool_end) return size_overflow();
  l.manifest_offset = pool_end + index_len;
  if (manifest_len > kMaxU64 - l.manifest_offset) return size_overflow();
  l.total = l.manifest_offset + manifest_len;
  // The image is built in memory: it must also fit this process's sizes.
  if (l.total > std::numeric_limits<std::size_t>::max()) return size_overflow();
  return l;
}

void encode_header(std::uint8_t* out, std::uint16_t version, std::uint64_t manifest_offset,
                   std::uint64_t pages_end) {
  std::memcpy(out, kMagic.data(), kMagic.size());
  put_u16(out + 4, version);
  put_u16(out + 6, 0);
  put_u64(out + 8, manifest_offset);
  put_u64(out + 16, pages_end);
}

Result<Bytes> bake_monolith_bytes_with_index(std::span<const Page> pages, std::span<const std::uint8_t> pool,
                                             std::span<const std::uint8_t> index_region,
                                             std::span<const std::uint8_t> manifest, std::uint16_t version) {
  QO_ASSIGN(MonolithLayout l, monolith_layout(pages.size(), pool.size(), index_region.size(), manifest.size()));
  Bytes out(static_cast<std::size_t>(l.total));
  std::uint8_t* p = out.data();
  encode_header(p, version, l.manifest_offset, l.pages_end);
  std::size_t at = kHeaderSize;
  auto append = [&](const std::uint8_t* src, std::size_t n) {
    if (n != 0) std::memcpy(p + at, src, n);
    at += n;
  };
  if (!pages.empty()) append(pages.front().data(), pages.size() * kPageSize);
  append(pool.data(), pool.size());
  append(index_region.data(), index_region.size());
  append(manifest.data(), manifest.size());
  QO_CHECK(at == out.size());
  return out;
}

std::string Monolith::temp_dir() {
  const char* t = std::getenv("TMPDIR");
  if (t != nullptr && *t != '\0') return t;
  return "/tmp";
}

Result<Monolith> Monolith::open(const std::string& path) {
  // 1. Open the image and take its size.
  QO_ASSIGN(fs::File image, fs::open(path, fs::Mode::Read));
  QO_ASSIGN(std::uint64_t size, image.size());
  // 2. Too small to hold a header.
  if (size < kHeaderSize) return QoError::corruption("monolith smaller than file header");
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
  if (h.pages_end < kHeaderSize || h.pages_end % kPageSize != kHeaderSize || h.pages_end > h.manifest_offset ||
      h.manifest_offset > mapping.size()) {
    return QoError::corruption("monolith offsets are inconsistent");
  }
  // 9. The store holds the mapping and the copy's handle.
  Monolith m;
  m.map_ = std::make_shared<const fs::Mapping>(std::move(mapping));
  m.manifest_offset_ = h.manifest_offset;
  m.pages_end_ = h.pages_end;
  m.version_ = h.version;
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
