// HeadReader: page heads read in place from memory, or through a window
// mapped over a file (see head_reader.h).
#include "storage/vle/head_reader.h"

#include <algorithm>
#include <cstring>

namespace qo::vle {

template <class Open>
Result<std::span<const std::uint8_t, HeadReader::kHeadBytes>> HeadReader::from_file(std::uint64_t file,
                                                                                    std::uint64_t offset,
                                                                                    Open&& open) {
  if (file_number_ != file) {
    window_ = fs::Mapping();
    window_at_.reset();
    file_number_.reset();
    QO_ASSIGN(file_, open());
    QO_ASSIGN(file_size_, file_->size());
    file_number_ = file;
  }
  const std::uint64_t at = offset - offset % kWindowBytes;
  if (window_at_ != at) {
    window_ = fs::Mapping();
    window_at_.reset();
    if (at < file_size_) {
      const std::uint64_t len = std::min(kWindowBytes, file_size_ - at);
      QO_ASSIGN(window_, fs::Mapping::map_readonly_at(*file_, at, static_cast<std::size_t>(len)));
    }
    window_at_ = at;
  }
  const std::size_t in = static_cast<std::size_t>(offset - at);
  const std::span<const std::uint8_t> bytes = window_.bytes();
  cut_off_ = offset + kPageSize > file_size_;
  if (in + kHeadBytes <= bytes.size()) return bytes.subspan(in).first<kHeadBytes>();
  // Cut by the end of the file: what it holds, then zeros.
  cut_.fill(0);
  if (in < bytes.size()) std::memcpy(cut_.data(), bytes.data() + in, bytes.size() - in);
  return std::span<const std::uint8_t, kHeadBytes>(cut_);
}

Result<std::span<const std::uint8_t, HeadReader::kHeadBytes>> HeadReader::head(std::uint64_t id) {
  cut_off_ = false;
  if (id >= store_.page_count()) return QoError::page_fault(id);
  if (const MemStore* m = store_.mem()) return std::span<const std::uint8_t>(m->page_at(id)).first<kHeadBytes>();
  if (const DevStore* d = store_.dev()) {
    const std::uint64_t chunk = DevStore::chunk_of(id);
    return from_file(chunk, DevStore::offset_in_chunk(id), [&]() -> Result<const fs::File*> {
      QO_ASSIGN(chunk_file_, fs::open_at(d->chunks(), DevStore::chunk_name(chunk), fs::Mode::Read));
      return &chunk_file_;
    });
  }
  const Monolith* image = store_.monolith();
  return from_file(0, kHeaderSize + kPageSize * id, [&]() -> Result<const fs::File*> { return &image->file(); });
}

}  // namespace qo::vle
