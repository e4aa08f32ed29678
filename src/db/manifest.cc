// Manifest text: writer (pretty for a workspace, compact for an image) and
// reader (object or array form of each record).
#include "db/manifest.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "core/fs.h"
#include "db/manifest_pairs.h"
#include "engine/query/predicate_json.h"
#include "json/json.h"
#include "json/reader.h"
#include "json/value_json.h"
#include "json/writer.h"

namespace qo::db {

std::uint16_t required_format_version(const Manifest& m) {
  std::uint16_t level = m.index_region.has_value() ? 2 : 1;
  for (const auto& t : m.tables) {
    if (!t.binary_indexes.empty()) level = std::max<std::uint16_t>(level, 2);
    if (!t.unique_columns.empty() || !t.not_null_columns.empty()) level = std::max<std::uint16_t>(level, 3);
    if (!t.checks.empty() || !t.defaults.empty()) level = 4;
  }
  return level;
}

// ---- writing -------------------------------------------------------------

namespace {

void write_strings(json::Writer& w, const std::vector<std::string>& list) {
  w.begin_array();
  for (const auto& s : list) w.string(s);
  w.end_array();
}

void write_opt_u64(json::Writer& w, const std::optional<std::uint64_t>& v) {
  if (v) {
    w.u64(*v);
  } else {
    w.null();
  }
}

void write_pair(json::Writer& w, std::uint64_t a, std::uint64_t b) {
  w.begin_array();
  w.u64(a);
  w.u64(b);
  w.end_array();
}

void write_persisted_index(json::Writer& w, std::string_view column, const storage::SecondaryIndex& index,
                           PairsCodec codec) {
  w.begin_object();
  w.key("column");
  w.string(column);
  w.key("pairs");
  write_index_pairs(w, index, codec);
  w.end_object();
}

void write_table(json::Writer& w, const TableMeta& t, const ManifestSources::TableIndexes* live, PairsCodec codec) {
  w.begin_object();
  w.key("name");
  w.string(t.name);
  w.key("columns");
  write_strings(w, t.columns);
  if (!t.unique_columns.empty()) {
    w.key("unique_columns");
    write_strings(w, t.unique_columns);
  }
  if (!t.not_null_columns.empty()) {
    w.key("not_null_columns");
    write_strings(w, t.not_null_columns);
  }
  if (!t.defaults.empty()) {
    w.key("defaults");
    w.begin_object();
    for (const auto& [name, v] : t.defaults) {
      w.key(name);
      json::write_value(w, v);
    }
    w.end_object();
  }
  if (!t.checks.empty()) {
    w.key("checks");
    w.begin_array();
    for (const auto& p : t.checks) query::write_predicate(w, p);
    w.end_array();
  }
  w.key("first_page");
  write_opt_u64(w, t.first_page);
  w.key("tail_id");
  write_opt_u64(w, t.tail_id);
  w.key("row_versions");
  w.u64(t.row_versions);
  w.key("indexed_columns");
  write_strings(w, t.indexed_columns);
  if (live != nullptr && !live->empty()) {
    w.key("indexes");
    w.begin_array();
    for (const auto& [column, index] : *live) write_persisted_index(w, column, *index, codec);
    w.end_array();
  } else if (live == nullptr && !t.indexes.empty()) {
    w.key("indexes");
    w.begin_array();
    for (const auto& ix : t.indexes) write_persisted_index(w, ix.column, ix.pairs, codec);
    w.end_array();
  }
  if (!t.binary_indexes.empty()) {
    w.key("binary_indexes");
    w.begin_array();
    for (const auto& d : t.binary_indexes) {
      w.begin_object();
      w.key("column");
      w.string(d.column);
      w.key("offset");
      w.u64(d.offset);
      w.key("len");
      w.u64(d.len);
      w.end_object();
    }
    w.end_array();
  }
  w.end_object();
}

}  // namespace

namespace {

// Writes every member of m; the blob lists come from `cas` when it is given
// (the hexadecimal digests, and the pool directory when `cas_dir` is set),
// else from m itself.
std::string write_manifest(const Manifest& m, ManifestStyle style, const ManifestSources& src, PairsCodec codec) {
  const storage::CasStore* cas = src.cas;
  const bool cas_dir = src.with_pool_directory;
  QO_CHECK(src.indexes == nullptr || src.indexes->size() == m.tables.size());
  // Room for the whole text up front: a manifest of a million index keys is
  // over 100 MiB, and growing it step by step would copy it again and again.
  const bool pretty = style == ManifestStyle::Pretty;
  const std::size_t blobs = cas != nullptr ? static_cast<std::size_t>(cas->size()) : m.cas_hashes.size();
  std::size_t estimate = 256 + 128 * m.tables.size() + (pretty ? 80 : 67) * blobs +
                         (cas_dir ? 24 * blobs : 16 * m.cas_dir.size());
  // An index's pairs: a key (with its first locator) takes up to about 170
  // bytes pretty, each further locator up to about 40; reserving more than
  // is written costs nothing, growing would copy the text again.
  auto pairs_estimate = [pretty](const storage::SecondaryIndex& index) {
    return (pretty ? 170 : 48) * index.key_count() + (pretty ? 40 : 21) * index.locator_count();
  };
  for (std::size_t i = 0; i < m.tables.size(); ++i) {
    if (src.indexes != nullptr) {
      for (const auto& [column, index] : (*src.indexes)[i]) estimate += pairs_estimate(*index);
    } else {
      for (const auto& ix : m.tables[i].indexes) estimate += pairs_estimate(ix.pairs);
    }
  }
  std::string out;
  out.reserve(estimate);
  json::Writer w(out, pretty ? json::Style::Pretty : json::Style::Compact);
  w.begin_object();
  w.key("format_version");
  w.u64(m.format_version);
  w.key("clock");
  w.u64(m.clock);
  w.key("page_count");
  w.u64(m.page_count);
  w.key("tables");
  w.begin_array();
  for (std::size_t i = 0; i < m.tables.size(); ++i) {
    write_table(w, m.tables[i], src.indexes != nullptr ? &(*src.indexes)[i] : nullptr, codec);
  }
  w.end_array();
  w.key("cas_hashes");
  if (cas == nullptr) {
    write_strings(w, m.cas_hashes);
  } else {
    w.begin_array();
    for (const auto& e : cas->entries()) {
      char text[64];
      cas::hex_into(e.hash, text);
      w.string(std::string_view(text, sizeof text));
    }
    w.end_array();
  }
  w.key("cas_dir");
  w.begin_array();
  if (cas == nullptr) {
    for (const auto& [off, len] : m.cas_dir) write_pair(w, off, len);
  } else if (cas_dir) {
    // The directory the pool packing gives: entries back to back, in order.
    std::uint64_t offset = 0;
    for (const auto& e : cas->entries()) {
      const std::uint64_t len = e.bytes().size();
      write_pair(w, offset, len);
      offset += len;
    }
  }
  w.end_array();
  if (m.index_region) {
    w.key("index_region");
    write_pair(w, m.index_region->first, m.index_region->second);
  }
  w.end_object();
  return out;
}

}  // namespace

std::string manifest_to_json(const Manifest& m, ManifestStyle style, PairsCodec codec) {
  return write_manifest(m, style, {}, codec);
}

std::string manifest_to_json_from(const Manifest& m, ManifestStyle style, const ManifestSources& sources,
                                  PairsCodec codec) {
  return write_manifest(m, style, sources, codec);
}

// ---- reading -------------------------------------------------------------

namespace {

using json::Field;
using json::Presence;

// How the manifest is read: the pairs codec, and the feed of a text that is
// read while it is parsed (null: the whole text is there).
struct ReadWith {
  PairsCodec codec = PairsCodec::Specialised;
  TextFeed* feed = nullptr;
};

void keep_up(TextFeed* feed, const json::Reader& r) {
  if (feed != nullptr) feed->keep_up(r.offset());
}

bool read_strings(json::Reader& r, std::vector<std::string>& out, TextFeed* feed = nullptr) {
  out.clear();
  if (!r.begin_array()) return false;
  for (bool more; r.next_element(more) && more;) {
    keep_up(feed, r);
    out.emplace_back();
    if (!r.read_string(out.back())) return false;
  }
  return !r.failed();
}

bool read_opt_u64(json::Reader& r, std::optional<std::uint64_t>& out) {
  if (r.peek() == json::Peek::Null) {
    out.reset();
    return r.read_null("u64");
  }
  std::uint64_t v = 0;
  if (!r.read_u64(v)) return false;
  out = v;
  return true;
}

bool read_u64_pair(json::Reader& r, std::pair<std::uint64_t, std::uint64_t>& out) {
  return r.read_tuple(2, "a tuple of size 2", "a tuple of size 2", [&](std::size_t i) {
    return r.read_u64(i == 0 ? out.first : out.second);
  });
}

constexpr Field kPersistedIndexFields[] = {{"column"}, {"pairs"}};

bool read_persisted_index(json::Reader& r, PersistedIndex& ix, ReadWith with) {
  return r.read_record("struct PersistedIndex", kPersistedIndexFields, [&](std::size_t f) {
    return f == 0 ? r.read_string(ix.column) : read_index_pairs(r, ix.pairs, with.codec, with.feed);
  });
}

constexpr Field kBinIndexDescFields[] = {{"column"}, {"offset"}, {"len"}};

bool read_bin_desc(json::Reader& r, BinIndexDesc& d) {
  return r.read_record("struct BinIndexDesc", kBinIndexDescFields, [&](std::size_t f) {
    switch (f) {
      case 0: return r.read_string(d.column);
      case 1: return r.read_u64(d.offset);
      default: return r.read_u64(d.len);
    }
  });
}

template <class T, class F>
bool read_list(json::Reader& r, std::vector<T>& out, F read_one, TextFeed* feed = nullptr) {
  out.clear();
  if (!r.begin_array()) return false;
  for (bool more; r.next_element(more) && more;) {
    keep_up(feed, r);
    out.emplace_back();
    if (!read_one(r, out.back())) return false;
  }
  return !r.failed();
}

bool read_defaults(json::Reader& r, std::map<std::string, Value>& out) {
  out.clear();
  if (!r.begin_object()) return false;
  std::string_view key;
  for (bool more; r.next_member(key, more) && more;) {
    std::string name(key);
    Value v;
    if (!json::read_value(r, v)) return false;
    out.insert_or_assign(std::move(name), std::move(v));  // a repeated name keeps the last value
  }
  return !r.failed();
}

constexpr Field kTableMetaFields[] = {
    {"name"},
    {"columns"},
    {"unique_columns", Presence::Defaulted},
    {"not_null_columns", Presence::Defaulted},
    {"defaults", Presence::Defaulted},
    {"checks", Presence::Defaulted},
    {"first_page", Presence::Optional},
    {"tail_id", Presence::Optional},
    {"row_versions"},
    {"indexed_columns", Presence::Defaulted},
    {"indexes", Presence::Defaulted},
    {"binary_indexes", Presence::Defaulted},
};

bool read_table(json::Reader& r, TableMeta& t, ReadWith with) {
  return r.read_record("struct TableMeta", kTableMetaFields, [&](std::size_t f) {
    switch (f) {
      case 0: return r.read_string(t.name);
      case 1: return read_strings(r, t.columns);
      case 2: return read_strings(r, t.unique_columns);
      case 3: return read_strings(r, t.not_null_columns);
      case 4: return read_defaults(r, t.defaults);
      case 5: return read_list(r, t.checks, [](json::Reader& rr, query::Predicate& p) {
          return query::read_predicate(rr, p);
        });
      case 6: return read_opt_u64(r, t.first_page);
      case 7: return read_opt_u64(r, t.tail_id);
      case 8: return r.read_u64(t.row_versions);
      case 9: return read_strings(r, t.indexed_columns);
      case 10: return read_list(r, t.indexes, [with](json::Reader& rr, PersistedIndex& ix) {
          return read_persisted_index(rr, ix, with);
        });
      default: return read_list(r, t.binary_indexes, read_bin_desc);
    }
  });
}

constexpr Field kManifestFields[] = {
    {"format_version", Presence::Defaulted},
    {"clock"},
    {"page_count"},
    {"tables"},
    {"cas_hashes"},
    {"cas_dir", Presence::Defaulted},
    {"index_region", Presence::Defaulted},
};

bool read_manifest(json::Reader& r, Manifest& m, ReadWith with) {
  return r.read_record("struct Manifest", kManifestFields, [&](std::size_t f) {
    switch (f) {
      case 0: {
        std::uint64_t v = 0;
        if (!r.read_u64(v, 65535, "u16")) return false;
        m.format_version = static_cast<std::uint16_t>(v);
        return true;
      }
      case 1: return r.read_u64(m.clock);
      case 2: return r.read_u64(m.page_count);
      case 3: return read_list(r, m.tables, [with](json::Reader& rr, TableMeta& t) { return read_table(rr, t, with); },
                               with.feed);
      case 4: return read_strings(r, m.cas_hashes, with.feed);
      case 5: return read_list(r, m.cas_dir, read_u64_pair, with.feed);
      default: {
        if (r.peek() == json::Peek::Null) {
          m.index_region.reset();
          return r.read_null("a tuple of size 2");
        }
        std::pair<std::uint64_t, std::uint64_t> p;
        if (!read_u64_pair(r, p)) return false;
        m.index_region = p;
        return true;
      }
    }
  });
}

}  // namespace

Result<Manifest> parse_manifest(std::string_view text, PairsCodec codec) {
  json::Reader r(text);
  Manifest m;
  if (!read_manifest(r, m, {codec, nullptr}) || !r.finish()) return QoError::manifest(r.error().to_string());
  return m;
}

namespace {

// The whole of an open manifest file, as fs::read_file reads a file (the
// same calls in the same order, so the same errors; a file that grows
// meanwhile is read to its new end, and no further than fs::memory_limit
// bytes in all).
Result<ManifestText> read_whole(const fs::File& f, std::uint64_t len) {
  const std::uint64_t limit = fs::memory_limit();
  if (len > limit) return fs::too_large(f.path(), len, limit);
  std::size_t size = static_cast<std::size_t>(len);
  LargeBuffer data(size);
  QO_TRY(f.read_exact_at(0, {reinterpret_cast<std::uint8_t*>(data.data()), size}));
  // A file that grew meanwhile: read the rest too.
  Bytes rest;
  std::uint8_t extra[4096];
  for (;;) {
    QO_ASSIGN(const std::size_t n, f.read_at(size + rest.size(), extra));
    if (n == 0) break;
    if (n > limit - size - rest.size()) return fs::too_large(f.path(), size + rest.size() + n, limit);
    rest.insert(rest.end(), extra, extra + n);
  }
  if (!rest.empty()) {
    LargeBuffer whole(size + rest.size());
    std::memcpy(whole.data(), data.data(), size);
    std::memcpy(whole.data() + size, rest.data(), rest.size());
    data = std::move(whole);
    size += rest.size();
  }
  return ManifestText(std::move(data), size);
}

// A manifest of this size or more is parsed while it is read.
constexpr std::size_t kStreamFrom = std::size_t{8} << 20;

// The text of a manifest file, read into a mapped LargeBuffer as the parse
// advances: kAhead bytes ahead of the position the readers report, read in
// steps of kStep, and the pages more than kBehind behind it given back. So
// a text of hundreds of megabytes passes through a few megabytes of pages
// that stay in the caches. Bytes not yet read and bytes given back read as
// zero, which no manifest reader accepts anywhere: a reader that strays
// there fails, and the file is then read whole instead.
class StreamedText final : public TextFeed {
 public:
  static constexpr std::size_t kStep = std::size_t{1} << 20;
  static constexpr std::size_t kAhead = std::size_t{4} << 20;
  static constexpr std::size_t kBehind = std::size_t{1} << 20;

  StreamedText(const fs::File& f, std::size_t n) : f_(f), buf_(n) { QO_CHECK(buf_.mapped()); }

  std::string_view view() const { return {buf_.data(), buf_.size()}; }
  // The first read error, after which nothing more is read.
  const std::optional<QoError>& error() const { return error_; }
  bool complete() const { return filled_ == buf_.size(); }

 private:
  void advance(std::size_t pos) override {
    // Steps below `behind` are no longer needed.
    const std::size_t behind = pos > kBehind ? (pos - kBehind) / kStep * kStep : 0;
    const std::size_t want = std::min(buf_.size(), pos + kAhead);
    while (filled_ < want) {
      const std::size_t len = std::min(kStep, buf_.size() - filled_);
      // The pages of a step left behind take the next one: the read then
      // writes into pages that are already there, without a fault each.
      // (What they held until the read overwrites them is never parsed: a
      // failed read ends the parse's use.)
      if (len == kStep && dropped_ + kStep <= behind && buf_.move_pages(dropped_, filled_, kStep)) {
        dropped_ += kStep;
      }
      Status read = f_.read_exact_at(filled_, {reinterpret_cast<std::uint8_t*>(buf_.data()) + filled_, len});
      if (!read.ok()) {
        error_ = std::move(read).error();
        next_ = SIZE_MAX;
        return;
      }
      filled_ += len;
    }
    if (behind > dropped_) {
      buf_.discard(dropped_, behind);
      dropped_ = behind;
    }
    next_ = pos + kStep;
  }

  const fs::File& f_;
  LargeBuffer buf_;
  std::size_t filled_ = 0;
  std::size_t dropped_ = 0;
  std::optional<QoError> error_;
};

// The streamed parse of a large manifest: the manifest, or nothing when the
// text must be read whole and parsed again (a parse that failed, whose
// error text and position only the whole text gives, or a file that grew);
// a read error is returned as it is.
Result<std::optional<Manifest>> parse_streamed(const fs::File& f, std::size_t len) {
  StreamedText text(f, len);
  text.keep_up(0);
  json::Reader r(text.view());
  Manifest m;
  const bool parsed = read_manifest(r, m, {PairsCodec::Specialised, &text}) && r.finish();
  if (text.error()) return *text.error();
  if (!parsed || !text.complete()) return std::optional<Manifest>();
  std::uint8_t extra[1];
  QO_ASSIGN(const std::size_t more, f.read_at(len, extra));
  if (more != 0) return std::optional<Manifest>();
  return std::optional<Manifest>(std::move(m));
}

}  // namespace

Result<ManifestText> read_manifest_file(const std::string& path) {
  QO_ASSIGN(const fs::File f, fs::open(path, fs::Mode::Read));
  QO_ASSIGN(const std::uint64_t len, f.size());
  return read_whole(f, len);
}

Result<LoadedManifest> load_manifest_file(const fs::File& f, const std::function<Status()>& after_read) {
  QO_ASSIGN(const std::uint64_t len, f.size());
  // No buffer, not even a streamed one, for a size that memory cannot hold.
  if (const std::uint64_t limit = fs::memory_limit(); len > limit) return fs::too_large(f.path(), len, limit);
  LoadedManifest out;
  if (len >= kStreamFrom) {
    QO_ASSIGN(std::optional<Manifest> streamed, parse_streamed(f, static_cast<std::size_t>(len)));
    if (streamed) {
      QO_TRY(after_read());
      out.manifest = std::move(*streamed);
      return out;
    }
  }
  QO_ASSIGN(out.text, read_whole(f, len));
  QO_TRY(after_read());
  QO_ASSIGN(out.manifest, parse_manifest(out.text->view()));
  return out;
}

}  // namespace qo::db
