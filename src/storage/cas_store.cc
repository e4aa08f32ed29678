// The blob store's three forms, its deduplicating put, the workspace and
// image loaders, and the pool packing of image export.
#include "storage/cas_store.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>

#include <fmt/format.h>

#include "storage/store_faults.h"
#include "storage/workspace_dirs.h"

namespace qo::cas {

void hex_into(const Digest& digest, char* out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < digest.size(); ++i) {
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 0x0F];
  }
}

std::string hex(const Digest& digest) {
  std::string out(64, '\0');
  hex_into(digest, out.data());
  return out;
}

namespace {

// The value of each hexadecimal digit (either case); -1 for any other byte.
constexpr std::array<std::int8_t, 256> kNibble = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 10; ++i) t[static_cast<std::size_t>('0' + i)] = static_cast<std::int8_t>(i);
  for (int i = 0; i < 6; ++i) {
    t[static_cast<std::size_t>('a' + i)] = static_cast<std::int8_t>(10 + i);
    t[static_cast<std::size_t>('A' + i)] = static_cast<std::int8_t>(10 + i);
  }
  return t;
}();

int nibble(char c) { return kNibble[static_cast<unsigned char>(c)]; }

}  // namespace

Result<Digest> parse_hex32(std::string_view text) {
  if (text.size() != 64) return QoError::corruption(fmt::format("bad CAS hash length: {}", text.size()));
  Digest d{};
  int bad = 0;  // any digit's -1 sets the sign bit
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = nibble(text[2 * i]);
    const int lo = nibble(text[2 * i + 1]);
    bad |= hi | lo;
    d[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  if (bad < 0) return QoError::corruption("non-hex CAS digest");
  return d;
}

std::string blob_path(std::string_view root, std::string_view digest_text) {
  return fs::join(fs::join(fs::join(root, storage::kBlobsDirName), digest_text.substr(0, 2)), digest_text);
}

namespace {

QoError integrity_error(std::string_view digest_text) {
  return QoError::corruption(fmt::format("CAS blob {} failed integrity check", digest_text));
}

}  // namespace

Status verify_blob_hash_hex(std::span<const std::uint8_t> bytes, std::string_view digest_text) {
  QO_ASSIGN(const Digest expected, parse_hex32(digest_text));
  if (blake3(bytes) != expected) return integrity_error(digest_text);
  return ok_status();
}

}  // namespace qo::cas

namespace qo::storage {

namespace {

// A digest list that names one blob twice would make entry numbers of a
// rebuilt store disagree with the numbers stored in rows.
QoError repeated_digest_error(std::string_view digest_text) {
  return QoError::corruption(fmt::format("blob store lists digest {} twice", digest_text));
}

}  // namespace

std::span<const std::uint8_t> CasEntry::bytes() const {
  if (const Bytes* owned = std::get_if<Bytes>(&data)) return *owned;
  if (const CasPooled* pooled = std::get_if<CasPooled>(&data)) return {pooled->data, pooled->len};
  const CasMapped& m = std::get<CasMapped>(data);
  return m.map->bytes().subspan(static_cast<std::size_t>(m.offset), static_cast<std::size_t>(m.len));
}

CasStore CasStore::new_memory() { return CasStore(); }

CasStore CasStore::new_dev(fs::Dir root) {
  CasStore s;
  s.root_ = std::move(root);
  return s;
}

namespace {

// A blob file of kHashFirstFrom bytes or more is hashed before anything is
// allocated for its bytes, kHashStep bytes at a time, and read a second time
// only when its digest is right: a sparse or damaged file that claims
// gigabytes costs reading, never memory.
constexpr std::size_t kHashStep = std::size_t{1} << 20;

// The verified bytes of one workspace blob file: exactly the size fstat
// gives, which must fit in `budget` (the memory not yet taken by the blobs
// read before it; it is reduced by the size). A file that holds more bytes
// than that size by the end of the read (it grew meanwhile) is not the blob.
Result<Bytes> read_blob_file(const fs::Dir& blobs, std::string_view text, const Digest& digest,
                             std::uint64_t& budget) {
  QO_ASSIGN(const fs::Dir folder, fs::open_dir_at(blobs, cas::blob_folder(text)));
  QO_ASSIGN(const fs::File f, fs::open_at(folder, text, fs::Mode::Read));
  QO_ASSIGN(const std::uint64_t size, f.size());
  if (size > budget) return fs::too_large(f.path(), size, budget);
  if (size >= CasStore::kHashFirstFrom) {
    Blake3Hasher hasher;
    std::vector<std::uint8_t> step(kHashStep);
    for (std::uint64_t at = 0; at < size;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kHashStep, size - at));
      QO_TRY(f.read_exact_at(at, std::span(step).first(n)));
      hasher.update(std::span(step).first(n));
      at += n;
    }
    if (hasher.finalize() != digest) return cas::integrity_error(text);
  }
  Bytes bytes(static_cast<std::size_t>(size));
  QO_TRY(f.read_exact_at(0, bytes));
  std::uint8_t more[1];
  QO_ASSIGN(const std::size_t extra, f.read_at(size, more));
  if (extra != 0 || blake3(bytes) != digest) return cas::integrity_error(text);
  budget -= size;
  return bytes;
}

// Whether `name` is that of a blob folder: two hexadecimal digits.
bool names_blob_folder(std::string_view name) {
  return name.size() == 2 && std::isxdigit(static_cast<unsigned char>(name[0])) != 0 &&
         std::isxdigit(static_cast<unsigned char>(name[1])) != 0;
}

// "blobs" of the workspace, opened when it is there; a link or anything but
// a directory there, or at one of its blob folders, is refused.
Result<std::optional<fs::Dir>> open_blobs(const fs::Dir& root) {
  Result<fs::Dir> blobs = fs::open_dir_at(root, kBlobsDirName);
  if (!blobs.ok()) {
    if (blobs.error().kind() == QoError::Kind::Io && blobs.error().os_code() == ENOENT) {
      return std::optional<fs::Dir>();
    }
    return std::move(blobs).error();
  }
  QO_ASSIGN(const std::vector<fs::DirEntry> entries, fs::list_dir_kinds(*blobs));
  for (const fs::DirEntry& e : entries) {
    if (!names_blob_folder(e.name)) continue;
    fs::Kind kind = fs::Kind::Missing;
    if (e.kind) {
      kind = *e.kind;
    } else {
      QO_ASSIGN(const fs::Stat st, fs::lstat_at(*blobs, e.name));
      kind = st.kind;
    }
    if (kind != fs::Kind::Dir) return fs::not_directory(blobs->path_of(e.name));
  }
  return std::optional<fs::Dir>(std::move(blobs).value());
}

}  // namespace

Result<CasStore> CasStore::load_dev(fs::Dir root, std::span<const std::string> digest_texts) {
  QO_ASSIGN(std::optional<fs::Dir> blobs, open_blobs(root));
  CasStore s = new_dev(std::move(root));
  s.blobs_ = std::move(blobs);
  s.reserve(digest_texts.size());
  std::uint64_t budget = fs::memory_limit();
  for (const std::string& text : digest_texts) {
    QO_ASSIGN(const Digest digest, cas::parse_hex32(text));
    if (s.find_digest(digest)) return repeated_digest_error(text);
    // No "blobs" at all: the blob's file is missing like any other.
    if (!s.blobs_) return fs::io_error(ENOENT);
    QO_ASSIGN(Bytes bytes, read_blob_file(*s.blobs_, text, digest, budget));
    char lower[64];
    cas::hex_into(digest, lower);
    if (text != std::string_view(lower, sizeof lower)) {
      QO_TRY(s.put_hashed(bytes, digest));  // writes the copy under the lowercase name
      continue;
    }
    // What put does when the blob's file exists with the right size: the
    // file just read is that file, so it is neither looked at nor written
    // again, and its bytes become the entry's without a copy. It is listed
    // as unsynced all the same: a process stopped after writing it outside
    // a transaction never synced it, and nothing on disk tells. The first
    // durable flush makes it durable (with many, by one sync of the file
    // system).
    s.unsynced_.push_back(text);
    s.append_entry(CasEntry{std::move(bytes), digest});
  }
  return s;
}

Result<CasStore> CasStore::from_mapped(fs::SharedMapping map, std::uint64_t pool_start,
                                       std::uint64_t pool_end, const CasDirectory& directory,
                                       std::span<const std::string> digest_texts) {
  if (directory.size() != digest_texts.size()) {
    return QoError::corruption("CAS directory / hash catalog length mismatch");
  }
  // A store over no mapping can only be empty.
  QO_CHECK(map != nullptr || directory.empty());
  const std::uint64_t map_len = map ? map->size() : 0;
  if (!(pool_start <= pool_end && pool_end <= map_len)) {
    return QoError::corruption("CAS pool bounds are inconsistent");
  }
  CasStore s;
  s.reserve(directory.size());
  for (std::size_t i = 0; i < directory.size(); ++i) {
    const auto [offset, length] = directory[i];
    const std::string& text = digest_texts[i];
    QO_ASSIGN(const Digest digest, cas::parse_hex32(text));
    if (s.find_digest(digest)) return repeated_digest_error(text);
    if (offset > UINT64_MAX - pool_start) return QoError::corruption("CAS offset overflow");
    const std::uint64_t start = pool_start + offset;
    if (length > UINT64_MAX - start) return QoError::corruption("CAS extent overflow");
    const std::uint64_t end = start + length;
    if (end > pool_end) {
      return QoError::corruption(
          fmt::format("CAS blob {} extends past end of pool ({} > {})", i, end, pool_end));
    }
    const auto bytes = map->bytes().subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(length));
    if (blake3(bytes) != digest) return cas::integrity_error(text);
    s.append_entry(CasEntry{CasMapped{start, length, map}, digest});
  }
  return s;
}

namespace {

// Writes the new content of the file `name` of folder into a new file beside
// it (name + ".tmp", a stale one removed first, so that no existing inode is
// opened for writing) and renames it over name. No sync.
Status replace_file(const fs::Dir& folder, const std::string& name, std::span<const std::uint8_t> bytes) {
  const std::string tmp = name + ".tmp";
  QO_TRY(fs::remove_tree_at(folder, tmp));
  QO_TRY(fs::write_file_at(folder, tmp, bytes));
  return fs::rename_at(folder, tmp, name);
}

}  // namespace

Result<std::uint64_t> CasStore::put(std::span<const std::uint8_t> bytes) {
  const Digest digest = blake3(bytes);
  if (const auto found = find_digest(digest)) return *found;
  QO_TRY(store_fault(StoreStep::BlobPut));
  return put_hashed(bytes, digest);
}

Result<std::uint64_t> CasStore::put_hashed(std::span<const std::uint8_t> bytes, const Digest& digest) {
  if (const auto found = find_digest(digest)) return *found;
  if (!root_) return append_entry(CasEntry{Bytes(bytes.begin(), bytes.end()), digest});
  {
    const std::string text = cas::hex(digest);
    // "blobs" and its blob folders must be directories of the workspace's
    // own: a symbolic link in their place is refused, never followed. The
    // folder is opened through "blobs" on every put.
    QO_ASSIGN(const fs::Dir* blobs, blobs_dir());
    QO_ASSIGN(const fs::Dir folder, fs::make_dir_at(*blobs, cas::blob_folder(text)));
    // An existing file of the right size is trusted as is: its name is its
    // content's digest. One of another size is what a failed or interrupted
    // write left behind; trusting it would lose the blob, so it is rewritten.
    // A file may also be a transaction backup's hard link (see db/workspace.h),
    // so an existing file is never written in place: its replacement is a
    // new file renamed over it. Anything else at the name (a symbolic link,
    // a special file, a folder) is refused: no later open would read it.
    const Result<fs::Stat> st = fs::lstat_at(folder, text);
    if (st.ok() && st->kind != fs::Kind::File && st->kind != fs::Kind::Missing) {
      return fs::not_regular_file(folder.path_of(text));
    }
    const bool partial = st.ok() && st->kind == fs::Kind::File && st->size != bytes.size();
    if (st.ok() && st->kind == fs::Kind::Missing) {
      QO_TRY(fs::write_file_at(folder, text, bytes));
    } else if (!st.ok() || partial) {
      QO_TRY(replace_file(folder, text, bytes));
    }
    // A reused file may come from a write that was never synced either.
    unsynced_.push_back(text);
  }
  return append_entry(CasEntry{Bytes(bytes.begin(), bytes.end()), digest});
}

Result<const fs::Dir*> CasStore::blobs_dir() {
  if (!blobs_) {
    QO_ASSIGN(fs::Dir blobs, fs::make_dir_at(*root_, kBlobsDirName));
    blobs_ = std::move(blobs);
  }
  return &*blobs_;
}

void CasStore::truncate(std::uint64_t count) noexcept {
  while (size() > count) {
    by_hash_.erase(size() - 1);
    entries_->pop_back();
  }
}

std::uint64_t CasStore::append_entry(CasEntry entry) {
  const std::uint64_t index = entries_->size();
  entries_->push_back(std::move(entry));
  try {
    by_hash_.insert(index);
  } catch (...) {
    entries_->pop_back();
    throw;
  }
  return index;
}

std::span<const std::uint8_t> CasStore::own_pool(std::span<const std::uint8_t> pool) {
  QO_CHECK(!root_);
  if (pool.empty()) return {};
  auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(pool.size());
  std::memcpy(buf.get(), pool.data(), pool.size());
  const std::span<const std::uint8_t> out(buf.get(), pool.size());
  pools_.push_back(std::move(buf));
  return out;
}

Result<std::uint64_t> CasStore::put_pooled(std::span<const std::uint8_t> bytes, const Digest& digest) {
  QO_CHECK(!root_);
  if (const auto found = find_digest(digest)) return *found;
  return append_entry(CasEntry{CasPooled{bytes.data(), bytes.size()}, digest});
}

Status CasStore::sync_written() {
  if (unsynced_.empty() || !root_) return {};
  QO_ASSIGN(const fs::Dir* blobs, blobs_dir());
  // Many files (every blob an open found, a transaction that stored many):
  // one sync of the file system holding them makes every file and folder
  // durable at once, where an fsync of each costs a disk flush apiece.
  if (unsynced_.size() > fs::kSyncEachUpTo) {
    QO_TRY(fs::sync_filesystem(*blobs));
    unsynced_.clear();
    return {};
  }
  std::vector<std::string_view> folders;
  for (const std::string& text : unsynced_) {
    QO_ASSIGN(const fs::Dir folder, fs::open_dir_at(*blobs, cas::blob_folder(text)));
    QO_ASSIGN(fs::File f, fs::open_at(folder, text, fs::Mode::Read));
    QO_TRY(f.sync());
    folders.push_back(cas::blob_folder(text));
  }
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  for (const std::string_view name : folders) {
    QO_ASSIGN(const fs::Dir folder, fs::open_dir_at(*blobs, name));
    QO_TRY(fs::sync_dir(folder));
  }
  QO_TRY(fs::sync_dir(*blobs));
  unsynced_.clear();
  return {};
}

const Digest& CasStore::digest(std::uint64_t index) const {
  QO_CHECK(index < entries_->size());
  return (*entries_)[static_cast<std::size_t>(index)].hash;
}

std::vector<std::string> CasStore::digest_texts() const {
  std::vector<std::string> out;
  out.reserve(entries_->size());
  for (const CasEntry& e : *entries_) out.push_back(cas::hex(e.hash));
  return out;
}

PackedPool CasStore::pack() const {
  PackedPool p;
  std::size_t total = 0;
  for (const CasEntry& e : *entries_) total += e.bytes().size();
  p.pool.reserve(total);
  p.directory.reserve(entries_->size());
  for (const CasEntry& e : *entries_) {
    const auto b = e.bytes();
    p.directory.emplace_back(p.pool.size(), b.size());
    p.pool.insert(p.pool.end(), b.begin(), b.end());
  }
  return p;
}

}  // namespace qo::storage
