// HeadReader: page heads read in place from memory, or by one positioned
// read each from a file (see head_reader.h).
#include "storage/vle/head_reader.h"

#include <algorithm>

namespace qo::vle {

// Positioned reads repeat until the 32 bytes are in or a read returns 0 at the end of the file.
// The bytes not read are zeroed, and cut_ records the shortfall: if the file ends 10 bytes past
// offset, bytes 10..31 are zero and cut_ is true.
Result<std::span<const std::uint8_t, HeadReader::kHeadBytes>> HeadReader::from_file(const fs::File& file,
                                                                                    std::uint64_t offset) {
  std::size_t done = 0;
  while (done < buf_.size()) {
    QO_ASSIGN(const std::size_t got, file.read_at(offset + done, std::span<std::uint8_t>(buf_).subspan(done)));
    if (got == 0) break;
    done += got;
  }
  std::fill(buf_.begin() + static_cast<std::ptrdiff_t>(done), buf_.end(), std::uint8_t{0});
  cut_ = done < buf_.size();
  return std::span<const std::uint8_t, kHeadBytes>(buf_);
}

Result<std::span<const std::uint8_t, HeadReader::kHeadBytes>> HeadReader::head(std::uint64_t id) {
  // Cleared first, so a fault or an in-memory head never reports the previous read's cut.
  cut_ = false;
  if (id >= store_.page_count()) return QoError::page_fault(id);
  if (const MemStore* m = store_.mem()) return std::span<const std::uint8_t>(m->page_at(id)).first<kHeadBytes>();
  if (const DevStore* d = store_.dev()) {
    const std::uint64_t chunk = DevStore::chunk_of(id);
    // A walk that stays in one chunk reuses the open file. The id is dropped before the open, so a
    // failed open makes the next call retry instead of reading the old file.
    if (chunk_ != chunk) {
      chunk_.reset();
      QO_ASSIGN(chunk_file_, fs::open_at(d->chunks(), DevStore::chunk_name(chunk), fs::Mode::Read));
      chunk_ = chunk;
    }
    return from_file(chunk_file_, DevStore::offset_in_chunk(id));
  }
  // Pages follow the 24-byte header in id order.
  return from_file(store_.monolith()->file(), kHeaderSize + kPageSize * id);
}

}  // namespace qo::vle
