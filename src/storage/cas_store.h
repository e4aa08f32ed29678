// The blob store: a content-addressed, append-only list of byte strings keyed
// by their BLAKE3 digest. Rows refer to long texts and blobs by entry index.
//
// Namespaces in src/storage: the storage types (CasStore, RowPage,
// RowPageRef, SecondaryIndex) live in qo::storage; the free functions live in
// qo::record (row codec) and qo::cas (digest texts and blob paths).
//
// Invariants:
//   1. Entries are never removed or changed: an index, once handed out, stays
//      valid for the life of the store and of everything persisted from it.
//      The one exception is truncate, which undoes the puts of a statement
//      that is undone as a whole, before anything refers to them.
//   2. by_hash maps every digest to the index of its entry; a store built by
//      put() never holds one digest twice (put deduplicates), and load_dev /
//      from_mapped refuse a digest list that repeats one.
//   3. Three forms: memory (no root), workspace (root set: every entry is also
//      the file root/blobs/xx/<digest>), image (entries point into the shared
//      read-only image mapping; each entry holds its own reference to it).
//      A workspace store reaches its files only through descriptors: of the
//      workspace directory, of "blobs" (opened once, when the store is
//      loaded or by the first put that needs it) and of each blob folder
//      (opened through "blobs" whenever it is used), none of them through a
//      symbolic link. What later replaces "blobs" is never seen.
//      A memory store may also hold pools it owns (an imported image's blob
//      pool, copied once); its entries then point into them, and a pool lives
//      as long as the store.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>


#include "core/fs.h"
#include "core/hash.h"
#include "core/result.h"
#include "core/value.h"
#include "storage/flat_hash.h"

namespace qo::cas {

// 64 lowercase hexadecimal digits, first byte first.
std::string hex(const Digest& digest);
// The same 64 digits written to out[0..64).
void hex_into(const Digest& digest, char* out);
// Exactly 64 hexadecimal digits (either case), else Corruption
// "bad CAS hash length: {}" / "non-hex CAS digest".
Result<Digest> parse_hex32(std::string_view text);
// root/blobs/<first two characters of text>/<text>
std::string blob_path(std::string_view root, std::string_view digest_text);
// The blob folder of a digest text: its first two characters.
inline std::string_view blob_folder(std::string_view digest_text) { return digest_text.substr(0, 2); }
// Parses the text (its errors pass through) and checks the BLAKE3 digest of
// bytes against it, else Corruption "CAS blob {} failed integrity check".
Status verify_blob_hash_hex(std::span<const std::uint8_t> bytes, std::string_view digest_text);

}  // namespace qo::cas

namespace qo::storage {

// A blob's bytes: owned (memory and workspace stores) or a range of the image
// mapping (image stores). Both read the same to every caller.
struct CasMapped {
  std::uint64_t offset = 0;  // absolute offset inside the mapping
  std::uint64_t len = 0;
  fs::SharedMapping map;
};
// A range of a buffer that the store itself owns (an imported pool, see
// CasStore::own_pool); it stays valid while the store lives.
struct CasPooled {
  const std::uint8_t* data = nullptr;
  std::size_t len = 0;
};
using CasData = std::variant<Bytes, CasMapped, CasPooled>;

struct CasEntry {
  CasData data;
  Digest hash{};

  std::span<const std::uint8_t> bytes() const;
};

// (offset from the start of the pool, length) per entry, in index order.
using CasDirectory = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

struct PackedPool {
  Bytes pool;
  CasDirectory directory;
};

class CasStore {
 public:
  CasStore(CasStore&&) noexcept = default;
  CasStore& operator=(CasStore&&) noexcept = default;
  CasStore(const CasStore&) = delete;
  CasStore& operator=(const CasStore&) = delete;

  // An empty store that writes nothing to disk.
  static CasStore new_memory();
  // An empty workspace store: each new entry is also written under root (the
  // store keeps the descriptor). Creates nothing on disk by itself: the
  // first put makes "blobs" when it is missing and opens it.
  static CasStore new_dev(fs::Dir root);
  // Rebuilds a workspace store from the manifest's digest list, in index
  // order: every blob file is read and verified. "blobs", when present, is
  // opened once and each of its blob folders (an entry named by two
  // hexadecimal digits) must be a directory: a symbolic link there, or
  // anything else, is refused with fs::not_directory. Each blob file must be
  // a regular file whose size, added to the blobs read before it, stays
  // within fs::memory_limit (fs::too_large otherwise, before anything is
  // allocated for it); a file of kHashFirstFrom bytes or more is hashed
  // before its bytes are kept.
  static Result<CasStore> load_dev(fs::Dir root, std::span<const std::string> digest_texts);
  static constexpr std::uint64_t kHashFirstFrom = std::uint64_t{64} << 20;
  // The read-only store of an opened image: entries are ranges of the pool
  // [pool_start, pool_end) inside the mapping; every extent is checked and
  // every digest verified.
  static Result<CasStore> from_mapped(fs::SharedMapping map, std::uint64_t pool_start,
                                      std::uint64_t pool_end, const CasDirectory& directory,
                                      std::span<const std::string> digest_texts);

  // Adds the bytes unless an entry with the same digest exists; returns the
  // entry index either way. A workspace store writes the blob file first
  // (Io on failure, the store unchanged).
  Result<std::uint64_t> put(std::span<const std::uint8_t> bytes);
  // Room for n entries in all, so that loading a known number of blobs
  // does not regrow the lists.
  void reserve(std::size_t n) {
    entries_->reserve(n);
    by_hash_.reserve(n);
  }
  // put() for bytes whose BLAKE3 digest the caller has just computed (an
  // import that verified it against its digest list): hashes nothing again.
  Result<std::uint64_t> put_hashed_by_caller(std::span<const std::uint8_t> bytes, const Digest& digest) {
    return put_hashed(bytes, digest);
  }

  // Memory stores only: copies pool into one buffer that the store keeps for
  // its whole life, and returns the copy. Entries are then added by
  // put_pooled without copying each blob again.
  std::span<const std::uint8_t> own_pool(std::span<const std::uint8_t> pool);
  // put_hashed_by_caller for bytes that lie inside a pool returned by
  // own_pool: a new entry refers to them in place.
  Result<std::uint64_t> put_pooled(std::span<const std::uint8_t> bytes, const Digest& digest);

  // Removes the entries from index `count` on (the blobs put by a statement
  // that is being undone), as if never put. A workspace store leaves their
  // files in place, unlisted: a later put of the same bytes finds the file
  // and keeps it. Allocates nothing.
  void truncate(std::uint64_t count) noexcept;

  // Makes every blob file that put wrote or reused, or load_dev found, since
  // the last successful call durable: the file, then its shard directory and
  // "blobs" (their new entries); above fs::kSyncEachUpTo files, one sync of
  // the whole file system that holds "blobs" instead. A durable flush calls
  // it before the manifest that refers to the blobs; on failure the files
  // stay listed for the next call.
  Status sync_written();

  // The entry's bytes, or nothing when index >= size(). The span stays valid
  // while the store lives: entries never move their bytes.
  std::optional<std::span<const std::uint8_t>> get(std::uint64_t index) const {
    if (index >= size()) return std::nullopt;
    return (*entries_)[static_cast<std::size_t>(index)].bytes();
  }

  // The "blobs" folder a workspace store holds open (what it reads and
  // writes, whatever now has that name), or nullptr while it holds none.
  const fs::Dir* blobs_folder() const { return blobs_ ? &*blobs_ : nullptr; }

  // A moved-from store reads as empty.
  std::uint64_t size() const { return entries_ ? entries_->size() : 0; }
  const Digest& digest(std::uint64_t index) const;
  // Digest texts of every entry in index order (the manifest's list).
  std::vector<std::string> digest_texts() const;
  const std::vector<CasEntry>& entries() const {
    static const std::vector<CasEntry> kNone;
    return entries_ ? *entries_ : kNone;
  }

  // The image pool: every entry's bytes concatenated in index order, and the
  // directory of (offset within the pool, length).
  // Test reference: the export writes the pool in place from entries().
  PackedPool pack() const;

 private:
  // The digest index holds entry numbers only (8 bytes a slot rather than a
  // digest and a number); hashing and comparing read the digest from the
  // entry list, which lives on the heap so that a moved store keeps it at the
  // same address. A digest may be looked up directly. Digests are uniformly
  // random already: their first eight bytes are a good hash.
  using EntryList = std::vector<CasEntry>;
  static std::size_t first_bytes(const Digest& d) {
    std::uint64_t h;
    std::memcpy(&h, d.data(), sizeof h);
    return static_cast<std::size_t>(h);
  }
  struct IndexHash {
    using is_transparent = void;
    const EntryList* list = nullptr;
    std::size_t operator()(std::uint64_t i) const { return first_bytes((*list)[static_cast<std::size_t>(i)].hash); }
    std::size_t operator()(const Digest& d) const { return first_bytes(d); }
  };
  struct IndexEq {
    using is_transparent = void;
    const EntryList* list = nullptr;
    const Digest& of(std::uint64_t i) const { return (*list)[static_cast<std::size_t>(i)].hash; }
    bool operator()(std::uint64_t a, std::uint64_t b) const { return a == b; }
    bool operator()(std::uint64_t a, const Digest& d) const { return of(a) == d; }
    bool operator()(const Digest& d, std::uint64_t a) const { return of(a) == d; }
  };
  using DigestIndex = FlatHashSet<std::uint64_t, IndexHash, IndexEq>;

  CasStore()
      : entries_(std::make_unique<EntryList>()),
        by_hash_(0, IndexHash{entries_.get()}, IndexEq{entries_.get()}) {}
  // The index of the entry whose digest is d, if any.
  std::optional<std::uint64_t> find_digest(const Digest& d) const {
    const auto it = by_hash_.find(d);
    if (it == by_hash_.end()) return std::nullopt;
    return *it;
  }
  // Appends an entry (its digest not yet listed) and lists its digest.
  std::uint64_t append_entry(CasEntry entry);
  Result<std::uint64_t> put_hashed(std::span<const std::uint8_t> bytes, const Digest& digest);
  // "blobs", opened (made when missing) by the first put that needs it.
  Result<const fs::Dir*> blobs_dir();

  std::unique_ptr<EntryList> entries_;
  // Buffers handed out by own_pool; entries may point into them.
  std::vector<std::unique_ptr<std::uint8_t[]>> pools_;
  // Workspace stores: the workspace directory, and "blobs" once opened.
  std::optional<fs::Dir> root_;
  std::optional<fs::Dir> blobs_;
  // Digest texts of blob files put since the last sync_written.
  std::vector<std::string> unsynced_;
  DigestIndex by_hash_;
};

}  // namespace qo::storage
