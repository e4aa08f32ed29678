// DevStore: workspace pages in 64 MiB chunk files, one kept writer handle,
// one write per chunk-bounded piece of a run, fsync only in sync_data.
#include "storage/vle/dev_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "storage/workspace_dirs.h"

namespace qo::vle {

namespace {

std::span<const std::uint8_t> as_bytes(std::span<const Page> pages) {
  return {pages.empty() ? nullptr : pages.front().data(), pages.size() * kPageSize};
}

std::span<std::uint8_t> as_writable_bytes(std::span<Page> pages) {
  return {pages.empty() ? nullptr : pages.front().data(), pages.size() * kPageSize};
}

// The chunk number whose file chunk_name names `name`, if it names one.
std::optional<std::uint64_t> chunk_number(std::string_view name) {
  constexpr std::string_view kPrefix = "chunk_";
  constexpr std::string_view kSuffix = ".qod";
  // A page id's chunk number is below 2^50: at most 16 digits.
  if (name.size() <= kPrefix.size() + kSuffix.size() || name.size() > kPrefix.size() + 16 + kSuffix.size() ||
      !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) {
    return std::nullopt;
  }
  const std::string_view digits = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  std::uint64_t n = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n > (UINT64_MAX >> kChunkPageShift) || fmt::format("chunk_{:05}.qod", n) != name) return std::nullopt;
  return n;
}

}  // namespace

Status DevStore::check_page_count(const fs::Dir& chunks, std::uint64_t page_count) {
  if (page_count <= kSparePages) return {};
  const std::uint64_t need = page_count - kSparePages;
  // The pages a chunk file of this kind and size holds.
  const auto pages_in = [](const fs::Stat& st) -> std::uint64_t {
    if (st.kind != fs::Kind::File) return 0;
    return std::min(kPagesPerChunk, st.size / kPageSize + (st.size % kPageSize != 0 ? 1 : 0));
  };
  // The usual case: chunk files 0, 1, 2, ... without a gap, looked at until
  // they hold enough (one stat a chunk, no listing).
  std::uint64_t held = 0;
  for (std::uint64_t n = 0; held < need; ++n) {
    QO_ASSIGN(const fs::Stat st, fs::lstat_at(chunks, chunk_name(n)));
    if (st.kind != fs::Kind::File) break;
    held += pages_in(st);
  }
  if (held >= need) return {};
  // A gap: every file named as a chunk file counts.
  QO_ASSIGN(const std::vector<fs::DirEntry> entries, fs::list_dir_kinds(chunks));
  held = 0;
  for (const fs::DirEntry& e : entries) {
    if (!chunk_number(e.name)) continue;
    QO_ASSIGN(const fs::Stat st, fs::lstat_at(chunks, e.name));
    held += pages_in(st);
  }
  if (need > held) {
    return QoError::corruption(
        fmt::format("page count {} is more than the chunk files hold ({} pages)", page_count, held));
  }
  return {};
}

Result<DevStore> DevStore::create(const fs::Dir& root) { return open(root, 0); }

Result<DevStore> DevStore::open(const fs::Dir& root, std::uint64_t page_count) {
  // "chunks" must be a directory of the workspace's own: a symbolic link in
  // its place is refused (every chunk file would be made where it points).
  // The chunk files themselves are never opened through a link (fs::open_at).
  QO_ASSIGN(fs::Dir chunks, fs::make_dir_at(root, storage::kChunksDirName));
  QO_TRY(check_page_count(chunks, page_count));
  return DevStore(std::move(chunks), page_count);
}

std::string DevStore::chunk_name(std::uint64_t chunk) { return fmt::format("chunk_{:05}.qod", chunk); }

std::string DevStore::chunk_path(std::string_view root, std::uint64_t chunk) {
  return fs::join(fs::join(root, storage::kChunksDirName), chunk_name(chunk));
}

Status DevStore::writer_for(std::uint64_t n) {
  if (writer_ && writer_chunk_ == n) return {};
  QO_ASSIGN(fs::File f, fs::open_at(chunks_, chunk_name(n), fs::Mode::ReadWriteCreate));
  writer_ = std::move(f);  // closes the previous writer's handle
  writer_chunk_ = n;
  return {};
}

Status DevStore::write_page(std::uint64_t id, const Page& page) {
  std::uint64_t n = chunk_of(id);
  storage::ready_btree_insert(dirty_chunks_.size());
  dirty_chunks_.insert(n);
  QO_TRY(writer_for(n));
  return writer_->write_all_at(offset_in_chunk(id), page);
}

Status DevStore::write_pages_from(std::uint64_t first, std::span<const Page> pages) {
  QO_CHECK(pages.empty() || first <= UINT64_MAX - (pages.size() - 1));
  std::size_t done = 0;
  while (done < pages.size()) {
    std::uint64_t id = first + done;
    std::uint64_t n = chunk_of(id);
    std::uint64_t room = kPagesPerChunk - (id & (kPagesPerChunk - 1));
    std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(room, pages.size() - done));
    storage::ready_btree_insert(dirty_chunks_.size());
    dirty_chunks_.insert(n);
    QO_TRY(writer_for(n));
    // The pages of a span are already one contiguous buffer: the piece is
    // written with one write-all and no extra copy.
    QO_TRY(writer_->write_all_at(offset_in_chunk(id), as_bytes(pages.subspan(done, count))));
    done += count;
  }
  return {};
}

Status DevStore::read_page_into(std::uint64_t id, Page& out) const {
  if (id >= page_count_) return QoError::page_fault(id);
  QO_ASSIGN(fs::File f, fs::open_at(chunks_, chunk_name(chunk_of(id)), fs::Mode::Read));
  return f.read_exact_at(offset_in_chunk(id), out);
}

Result<Page> DevStore::read_page(std::uint64_t id) const {
  Page out;
  QO_TRY(read_page_into(id, out));
  return out;
}

Result<std::vector<Page>> DevStore::read_all_pages() const {
  std::vector<Page> pages(static_cast<std::size_t>(page_count_));
  std::uint64_t id = 0;
  while (id < page_count_) {
    std::uint64_t n = chunk_of(id);
    std::uint64_t count = std::min<std::uint64_t>(kPagesPerChunk, page_count_ - id);
    QO_ASSIGN(fs::File f, fs::open_at(chunks_, chunk_name(n), fs::Mode::Read));
    auto piece = std::span<Page>(pages).subspan(static_cast<std::size_t>(id), static_cast<std::size_t>(count));
    QO_TRY(f.read_exact_at(0, as_writable_bytes(piece)));
    id += count;
  }
  return pages;
}

Status DevStore::sync_data() {
  if (dirty_chunks_.empty()) return {};
  for (std::uint64_t n : dirty_chunks_) {
    if (writer_ && writer_chunk_ == n) {
      QO_TRY(writer_->sync());
    } else {
      QO_ASSIGN(fs::File f, fs::open_at(chunks_, chunk_name(n), fs::Mode::ReadWrite));
      QO_TRY(f.sync());
    }
  }
  // A chunk file created since the last sync is durable only once its
  // directory entry is: without this a committed transaction could lose a
  // whole new chunk in a crash while the manifest still counts its pages.
  // A chunk that this store has already synced together with the directory
  // has a durable entry: when every dirty chunk is such a one, the directory
  // has nothing new to make durable.
  const bool new_entries = std::any_of(dirty_chunks_.begin(), dirty_chunks_.end(),
                                       [&](std::uint64_t n) { return !entry_synced_.contains(n); });
  if (new_entries) {
    QO_TRY(fs::sync_dir(chunks_));
    for (std::uint64_t n : dirty_chunks_) {
      storage::ready_btree_insert(entry_synced_.size());
      entry_synced_.insert(n);
    }
  }
  dirty_chunks_.clear();
  return {};
}

}  // namespace qo::vle
