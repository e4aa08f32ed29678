// The manifest: the persisted catalog of a database (clock, page count, table
// definitions and page chains, secondary indexes, the blob store's digests
// and, inside an image, the blob-pool directory and the index region). One
// record type, two texts: pretty JSON in a workspace ("qo_manifest.json"),
// compact JSON at the end of an image.
//
// Invariants:
//  1. Members are written in declaration order; the optional members of
//     TableMeta are left out when empty and "index_region" when absent.
//  2. Reading accepts each record as an object (any key order, unknown keys
//     skipped) or as an array of its values in declaration order; every
//     reading failure is QoError::Manifest with the reader's positioned text.
//  3. Reading checks shape only; consistency between members (version,
//     digests, page ids, descriptors) is judged by catalog loading.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/fs.h"
#include "core/large_buffer.h"
#include "core/result.h"
#include "core/value.h"
#include "engine/query/ast.h"
#include "storage/cas_store.h"
#include "storage/secondary_index.h"

namespace qo::db {

// One secondary index in pair form. The text lists (key, locators) pairs,
// in ascending key order as written; reading hands them in text order to
// the index at once, as SecondaryIndex::from_pairs does (a key met again
// has its locators appended), so `pairs` is the index they describe.
struct PersistedIndex {
  std::string column;
  storage::SecondaryIndex pairs;
  friend bool operator==(const PersistedIndex&, const PersistedIndex&) = default;
};

// One encoded index inside an image's index region.
struct BinIndexDesc {
  std::string column;
  std::uint64_t offset = 0;  // from the start of the index region
  std::uint64_t len = 0;
  friend bool operator==(const BinIndexDesc&, const BinIndexDesc&) = default;
};

struct TableMeta {
  std::string name;
  std::vector<std::string> columns;
  std::vector<std::string> unique_columns;
  std::vector<std::string> not_null_columns;
  std::map<std::string, Value> defaults;  // ascending byte order of the names
  std::vector<query::Predicate> checks;
  std::optional<std::uint64_t> first_page;
  std::optional<std::uint64_t> tail_id;
  std::uint64_t row_versions = 0;
  std::vector<std::string> indexed_columns;
  std::vector<PersistedIndex> indexes;
  std::vector<BinIndexDesc> binary_indexes;
  friend bool operator==(const TableMeta&, const TableMeta&) = default;
};

struct Manifest {
  std::uint16_t format_version = 0;
  std::uint64_t clock = 0;
  std::uint64_t page_count = 0;
  std::vector<TableMeta> tables;
  std::vector<std::string> cas_hashes;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> cas_dir;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> index_region;  // (offset, length)
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// The export's plan of the index region it has built.
struct IndexPlan {
  std::vector<std::pair<std::string, std::vector<BinIndexDesc>>> table_descs;
  std::uint64_t region_offset = 0;  // absolute: 24 + 4096 x pages + pool length
  std::uint64_t region_len = 0;
};

// The highest format level of 1..4 that the manifest's content requires.
std::uint16_t required_format_version(const Manifest& m);

enum class ManifestStyle : std::uint8_t { Pretty, Compact };

// The two manifests of a live database: a workspace's, and an exported
// image's, which also lists the directory of the image's blob pool.
enum class ManifestForm : std::uint8_t { Workspace, Image };

// The code that writes and reads the index pairs, nearly all of a large
// manifest's bytes: the specialised writer and reader (db/manifest_pairs.h),
// or the generic record code whose bytes and errors they reproduce exactly
// (kept as their reference for the tests and the fuzz target).
enum class PairsCodec : std::uint8_t { Specialised, Generic };

// Writes the manifest text (pretty: workspace file; compact: image).
std::string manifest_to_json(const Manifest& m, ManifestStyle style, PairsCodec codec = PairsCodec::Specialised);

// Live data that a manifest writer reads in place of lists it would
// otherwise copy into the Manifest first: for a store of a million blobs or
// an index of a million keys this spares a string or a list per entry.
struct ManifestSources {
  // Set: "cas_hashes" is the digest of every entry of this store, and
  // "cas_dir" its pool directory (with_pool_directory) or [].
  const storage::CasStore* cas = nullptr;
  bool with_pool_directory = false;
  // Set: one list per table of the manifest, in the same order, of
  // (column, index) in ascending column order; a non-empty list is written
  // as the table's "indexes" (each index's pairs in ascending key order).
  using TableIndexes = std::vector<std::pair<std::string, const storage::SecondaryIndex*>>;
  const std::vector<TableIndexes>* indexes = nullptr;
};

// The text manifest_to_json would give for m with the lists the sources name
// filled in from them (m's own lists of those members are not read).
std::string manifest_to_json_from(const Manifest& m, ManifestStyle style, const ManifestSources& sources,
                                  PairsCodec codec = PairsCodec::Specialised);

// Parses one whole manifest text. Errors are QoError::Manifest.
Result<Manifest> parse_manifest(std::string_view text, PairsCodec codec = PairsCodec::Specialised);

// A manifest text that is read from its file while it is parsed. The
// readers of its long lists (index pairs, digests, tables) report their
// position as they go; the feed reads ahead of it and may give back what
// lies well behind it.
class TextFeed {
 public:
  virtual ~TextFeed() = default;
  // One comparison in the common case: a pair costs no call.
  void keep_up(std::size_t pos) {
    if (pos >= next_) advance(pos);
  }

 protected:
  virtual void advance(std::size_t pos) = 0;
  std::size_t next_ = 0;  // the position from which advance is due again
};

// The bytes of a manifest file, held in a buffer that was not cleared
// before the file was read into it: a workspace manifest runs to hundreds
// of megabytes, and clearing them first would write them twice.
class ManifestText {
 public:
  ManifestText() = default;
  // The first `size` bytes of `data`.
  ManifestText(LargeBuffer data, std::size_t size) : data_(std::move(data)), size_(size) {}
  std::string_view view() const { return {data_.data(), size_}; }

 private:
  LargeBuffer data_;
  std::size_t size_ = 0;
};

// The whole file, read as fs::read_file reads it (the same calls in the
// same order, so the same errors; a file that grows meanwhile is read to
// its new end).
Result<ManifestText> read_manifest_file(const std::string& path);

// A manifest file read and parsed by load_manifest_file.
struct LoadedManifest {
  Manifest manifest;
  // The file's bytes when it was read whole before the parse (every file
  // smaller than several megabytes); none when it was parsed while read.
  std::optional<ManifestText> text;
};

// Reads the open manifest file f, runs after_read, and parses the text: the
// result, and the first error, are those of reading it as
// read_manifest_file does, then after_read, then parse_manifest. A large
// file is parsed while it is read, through a few megabytes of buffer instead
// of one of its own size; should that parse fail, or the file grow
// meanwhile, it is read whole and parsed again, so that the error text and
// its line and column come from the whole text.
Result<LoadedManifest> load_manifest_file(const fs::File& f, const std::function<Status()>& after_read);

}  // namespace qo::db
