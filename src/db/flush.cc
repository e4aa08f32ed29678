// Flush and manifest writing: the one place where a workspace's files are
// brought up to date, and the check that the manifest is still the one this
// handle knows.
//
// Write order. Pages are written (and, when durable, fsynced) before the
// manifest that refers to them, with one exception: a statement that changed
// nothing but the clock and deletion marks (flush_marks) writes the manifest
// first. The manifest does not refer to a mark; a kill between the two leaves
// the rows unmarked under the advanced clock, which no later statement
// changes, where the other order would leave marks above the manifest's
// clock that the next advance of the clock would bring into force.
//
// The manifest writers. Outside a transaction a text that fits in the first
// page, replacing one that did too, is rewritten in place: the new text
// padded with blanks to the old length in one write inside that page, which
// a kill cannot cut, then the length cut (a kill between leaves trailing
// blanks, which the reader skips). Every other text is written whole into
// the file at "qo_manifest.json.tmp" and swapped in (exchange_manifest): the
// file there is the previous manifest, whose pages are overwritten in place
// at the cost of a copy, where a new file would cost its allocation and the
// old one's release each time. The first manifest of a workspace, and every
// durable one (BEGIN, COMMIT), replaces the file instead: the text written
// at "qo_manifest.json.tmp", fsynced when durable, renamed over the
// manifest. No writer writes into the file at the temporary name while
// another handle knows it (it is the manifest that handle read, swapped out
// by an exchange): that name is removed and a new file made, so that the
// file never comes back under the manifest's name with other contents.
// Either way the file holds exactly the pretty JSON once the write has
// returned, the text that was there before or the new one whenever a kill
// stops it, and the handle keeps the written file open, marked as known, as
// its cached handle (Database design note 3).
#include "db/database.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "core/fault.h"
#include "db/manifest_build.h"
#include "db/workspace.h"
#include "json/json.h"

namespace qo::db {

namespace {

std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string_view as_text(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// A text rewritten in place must lie inside the first page of the file.
constexpr std::size_t kInPlaceLimit = KnownManifest::kPageText;

// Whether the file's content is exactly `text` (at most a page): its first
// page and one byte more are read through the open handle into `buf`, so
// that a longer file never reads as equal.
Result<bool> holds_exactly(const fs::File& f, std::string_view text, std::string& buf) {
  buf.resize(kInPlaceLimit + 1);
  QO_ASSIGN(const std::size_t n,
            f.read_at(0, std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(buf.data()), buf.size())));
  return std::string_view(buf.data(), n) == text;
}

QoError changed_by_another_handle() {
  return QoError::transaction("workspace was changed by another handle; reopen it");
}

}  // namespace

Result<Manifest> Database::build_manifest(ManifestForm form, const IndexPlan* plan) const {
  QO_ASSIGN(Manifest m, build_manifest_without_blob_lists(*this, plan, IndexPairs::Include));
  m.cas_hashes = cas.digest_texts();
  if (form == ManifestForm::Image) {
    // The directory CasStore::pack would give, without copying the pool.
    m.cas_dir.reserve(cas.entries().size());
    std::uint64_t offset = 0;
    for (const auto& e : cas.entries()) {
      const std::uint64_t len = e.bytes().size();
      m.cas_dir.emplace_back(offset, len);
      offset += len;
    }
  }
  return m;
}

Result<Manifest> build_manifest_without_blob_lists(const Database& db, const IndexPlan* plan, IndexPairs pairs) {
  const Catalog& tables = db.tables;
  Manifest m;
  bool schema_level3 = false;
  bool schema_level4 = false;
  m.tables.reserve(tables.size());
  for (const auto& [name, t] : tables) {
    TableMeta meta;
    meta.name = name;
    meta.columns = t.columns;
    meta.unique_columns.assign(t.unique_columns.begin(), t.unique_columns.end());
    meta.not_null_columns.assign(t.not_null_columns.begin(), t.not_null_columns.end());
    meta.defaults = t.defaults;
    meta.checks = t.checks;
    meta.first_page = t.first_page;
    meta.tail_id = t.tail_id;
    meta.row_versions = t.row_versions;
    for (const auto& [column, index] : t.indexes) {
      meta.indexed_columns.push_back(column);
      if (plan == nullptr && pairs == IndexPairs::Include) meta.indexes.push_back(PersistedIndex{column, index});
    }
    if (plan != nullptr) {
      for (const auto& [tname, descs] : plan->table_descs) {
        if (tname == name) {
          meta.binary_indexes = descs;
          break;
        }
      }
    }
    if (!meta.unique_columns.empty() || !meta.not_null_columns.empty()) schema_level3 = true;
    if (!meta.checks.empty() || !meta.defaults.empty()) schema_level4 = true;
    m.tables.push_back(std::move(meta));
  }
  m.page_count = db.page_cache.backend().page_count();
  m.clock = db.clock;
  if (plan != nullptr && plan->region_len != 0) m.index_region = std::make_pair(plan->region_offset, plan->region_len);
  m.format_version = schema_level4 ? 4 : schema_level3 ? 3 : 1;
  if (m.index_region && m.format_version == 1) m.format_version = 2;
  return m;
}

Result<std::string> workspace_manifest_text(const Database& db) {
  QO_ASSIGN(Manifest m, build_manifest_without_blob_lists(db, nullptr, IndexPairs::Omit));
  std::vector<ManifestSources::TableIndexes> indexes;
  indexes.reserve(db.tables.size());
  for (const auto& [name, t] : db.tables) {
    ManifestSources::TableIndexes& list = indexes.emplace_back();
    for (const auto& [column, index] : t.indexes) list.emplace_back(column, &index);
  }
  return manifest_to_json_from(m, ManifestStyle::Pretty, {&db.cas, false, &indexes});
}

Status Database::flush(bool every_run) {
  // 1. An image database writes nothing.
  if (is_read_only()) return ok_status();
  // A write outside a statement or a transaction (an export's flush) holds
  // the workspace, and checks it, for itself.
  QO_ASSIGN(const WorkspaceHold hold, WorkspaceHold::take(*this));
  const bool durable = workspace_root.has_value() && durable_flush;
  // 2-3. Hand a copy of every tail page to the cache; the table keeps its own.
  for (const auto& [name, t] : tables) QO_TRY(t.chain().hand_over_tail(page_cache));
  // 4. Write back every dirty page (no fsync).
  storage::PageCache::FlushScope scope;
  scope.every_run = every_run;
  QO_TRY(page_cache.flush(scope));
  // 5. Durable: fsync every chunk file and every blob file written since the
  // last sync, so that the manifest written next never names a blob that a
  // power cut could take away.
  if (durable) {
    if (vle::DevStore* dev = page_cache.backend().dev()) QO_TRY(dev->sync_data());
    QO_TRY(cas.sync_written());
  }
  // 6. In memory: the memory store now holds every page.
  if (!workspace_root) {
    files_behind = false;
    return ok_status();
  }
  // 7-9. Rewrite the manifest: atomically when durable, else in place.
  QO_ASSIGN(const std::string text, workspace_manifest_text(*this));
  if (durable_flush) {
    QO_TRY(write_manifest_atomic(*workspace_root, as_bytes(text)));
  } else {
    QO_TRY(write_manifest_fast(*workspace_root, as_bytes(text)));
  }
  files_behind = false;
  return ok_status();
}

Status Database::flush_for_export() {
  if (!workspace_root || files_behind || durable_flush) return flush();
  // Inside a transaction this handle holds the lock: nobody else writes.
  if (in_transaction()) return ok_status();
  return verify_workspace_known();
}

Status Database::confirm_export_read() {
  if (!workspace_root || is_read_only()) return ok_status();
  QO_ASSIGN(const WorkspaceHold hold, WorkspaceHold::take(*this));
  return ok_status();
}

Status Database::flush_marks(std::optional<std::uint64_t> marked_page) {
  // Outside transactions only, so the fast writer: 1. the manifest with the
  // advanced clock; 2. the tail pages and every dirty page, the page that
  // holds the mark last: a failure before it leaves no mark written, only
  // the clock advanced (as by a DELETE that matched no row).
  QO_CHECK(workspace_root.has_value() && !durable_flush);
  QO_ASSIGN(const std::string text, workspace_manifest_text(*this));
  QO_TRY(write_manifest_fast(*workspace_root, as_bytes(text)));
  for (const auto& [name, t] : tables) QO_TRY(t.chain().hand_over_tail(page_cache));
  storage::PageCache::FlushScope scope;
  scope.last = marked_page;
  QO_TRY(page_cache.flush(scope));
  files_behind = false;
  return ok_status();
}

namespace {

// Cuts the manifest file to `len` bytes; false where that failed, also for
// want of memory. The cut only tidies: blanks after the text read as
// nothing, so its failure is never the write's.
bool cut_manifest(fs::File& file, std::size_t len) {
  try {
    return file.truncate(len).ok();
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Makes `written` (holding `bytes`, marked as known, already at the
// manifest's name) the cached handle and what the handle knows; the file it
// replaces is no longer marked. The file's identity is the one its open
// found (fs::File::id). Nothing here fails: once the name leads to the new
// file, the write has taken effect (only the copy of the text can throw,
// leaving the handle knowing nothing).
void take_written(ManifestFileSlot::Use& use, fs::File written, std::span<const std::uint8_t> bytes) {
  use.count_write();
  use.known().state = KnownManifest::State::Unknown;  // until the text is kept
  use.file() = std::move(written);
  use.writable() = true;
  use.known().set_present(as_text(bytes));
}

// When another handle knows the manifest file that a write is about to move
// away from the manifest's name, one blank is first appended to it: any
// reader still reads the same manifest, but it is no longer the text that
// handle knows, so that handle is refused its next write (design note 3)
// even when this one stops before the name moves. The name still leads to
// the cached file: the workspace was verified under the lock just before.
Status disown_if_known(ManifestFileSlot::Use& use, const fs::Dir& root) {
  if (!use.file()) return ok_status();
  QO_ASSIGN(const bool known, fs::known_elsewhere(*use.file()));
  if (!known) return ok_status();
  QO_ASSIGN(const fs::Stat st, use.file()->stat());
  if (use.writable()) return append_disowning_blank(*use.file(), st.size);
  QO_ASSIGN(fs::File f, fs::open_at(root, kManifestFileName, fs::Mode::ReadWrite));
  return append_disowning_blank(f, st.size);
}

// Writes `bytes` into a file at "qo_manifest.json.tmp" that no other handle
// knows, and cuts its length: the file found there when no other handle
// knows it (the manifest an exchange swapped out, or a failed write's
// leftover), else a new one, the name being removed first. A file that
// another handle knows is never written: were it renamed back over the
// manifest, that handle's check (one stat of the name against its open
// file) would find its file there again and let it write behind this
// handle's back. A symbolic link or a special file at the name is removed
// and a new file made in its place: nothing is written through a link, and
// no link is ever swapped in for the manifest.
Result<fs::File> write_unknown_temp(const fs::Dir& root, std::span<const std::uint8_t> bytes) {
  std::optional<fs::File> target;
  {
    Result<fs::File> old = fs::open_replacing_at(root, kManifestTempName, fs::Mode::ReadWrite);
    if (old.ok()) {
      QO_ASSIGN(const bool known, fs::known_elsewhere(*old));
      if (known) {
        QO_TRY(fs::unlink_at(root, kManifestTempName));
      } else {
        target = std::move(old).value();
      }
    } else if (old.error().os_code() != ENOENT) {
      return std::move(old).error();
    }
  }
  const bool reused = target.has_value();
  if (!reused) {
    QO_ASSIGN(fs::File f, fs::open_at(root, kManifestTempName, fs::Mode::ReadWriteTruncate));
    target = std::move(f);
  }
  QO_TRY(target->write_all_at(0, bytes));
  if (reused) QO_TRY(target->truncate(bytes.size()));
  return std::move(*target);
}

// Replaces the manifest by a file holding `bytes`: 1. write it at
// "qo_manifest.json.tmp" (write_unknown_temp) and mark it as known; 2. when
// durable, fsync; 3. the file it replaces disowned when another handle
// knows it; 4. rename it over "qo_manifest.json" (the directory is fsynced
// by the transaction step that asked for a durable write). A failure before
// the rename leaves the old manifest and the cached handle; the knowledge
// too, unless step 3 ran.
Status replace_manifest(ManifestFileSlot::Use& use, const fs::Dir& root, std::span<const std::uint8_t> bytes,
                        bool durable) {
  QO_ASSIGN(fs::File f, write_unknown_temp(root, bytes));
  QO_TRY(fs::mark_known(f));
  if (durable) QO_TRY(f.sync());
  QO_TRY(disown_if_known(use, root));
  QO_TRY(fs::rename_at(root, kManifestTempName, kManifestFileName));
  take_written(use, std::move(f), bytes);
  return ok_status();
}

// Swaps a file holding `bytes` in for the manifest the handle knows:
// 1. write it at "qo_manifest.json.tmp" (write_unknown_temp) and mark it as
//    known; 2. the
//    manifest until now disowned when another handle knows it; 3. exchange
//    the two names in one step (where the file system cannot, rename over
//    the manifest). A kill leaves the manifest whole: before step 3 the old
//    one, after it the new one. The swapped-out file stays at the temporary
//    name for the next write, which reuses it unless another handle still
//    knows it then.
Status exchange_manifest(ManifestFileSlot::Use& use, const fs::Dir& root, std::span<const std::uint8_t> bytes) {
  QO_ASSIGN(fs::File f, write_unknown_temp(root, bytes));
  QO_TRY(fs::mark_known(f));
  QO_TRY(disown_if_known(use, root));
  QO_ASSIGN(const bool swapped, fs::exchange_at(root, kManifestTempName, kManifestFileName));
  if (!swapped) QO_TRY(fs::rename_at(root, kManifestTempName, kManifestFileName));
  take_written(use, std::move(f), bytes);
  return ok_status();
}

}  // namespace

Status Database::write_manifest_fast(const fs::Dir& root, std::span<const std::uint8_t> bytes) {
  ManifestFileSlot::Use use(manifest_file);
  KnownManifest& known = use.known();
  const bool present = known.state == KnownManifest::State::Present && use.file().has_value();
  if (!present) return replace_manifest(use, root, bytes, false);
  if (!known.text || bytes.size() > kInPlaceLimit) return exchange_manifest(use, root, bytes);
  std::optional<fs::File>& file = use.file();
  if (!use.writable()) {
    // The handle kept from the open reads only. The name still leads to the
    // same file: the workspace was verified under the lock just before.
    QO_ASSIGN(fs::File f, fs::open_at(root, kManifestFileName, fs::Mode::ReadWrite));
    QO_TRY(fs::mark_known(f));
    file = std::move(f);
    use.writable() = true;
  }
  // 1. The new text, padded with blanks to the old length: one write inside
  //    the first page. 2. The length cut to the new text. No fsync.
  //    While the file is written its content is not known: anything thrown
  //    on the way leaves the handle knowing nothing.
  const std::size_t old_len = known.text->size();
  known.state = KnownManifest::State::Unknown;
  Status st;
  if (bytes.size() >= old_len) {
    st = file->write_all_at(0, bytes);
    if (st.ok()) {
      use.count_write();
      known.text->assign(as_text(bytes));
    }
  } else {
    std::string padded(as_text(bytes));
    padded.resize(old_len, ' ');
    st = file->write_all_at(0, as_bytes(padded));
    if (st.ok()) {
      use.count_write();
      // The file holds the new text whatever the cut does: a failed cut
      // leaves the blanks, which read as nothing; the handle knows them.
      if (cut_manifest(*file, bytes.size())) padded.resize(bytes.size());
      *known.text = std::move(padded);
    }
  }
  if (st.ok()) {
    known.state = KnownManifest::State::Present;
    return st;
  }
  // 3. A failed write may have left part of the new text (a short write).
  //    The old text is put back once, padded with blanks over everything
  //    the write may have reached (the reader skips trailing blanks), and
  //    the length cut back to it: the file holds the earlier manifest again,
  //    and the handle still knows what it holds (the old text, with the
  //    blanks where the cut failed). Only when that fails too is the file's
  //    content unknown.
  std::string restored = *known.text;
  restored.resize(std::max(old_len, bytes.size()), ' ');
  if (file->write_all_at(0, as_bytes(restored)).ok()) {
    if (cut_manifest(*file, old_len)) restored.resize(old_len);
    known.text = std::move(restored);
    known.state = KnownManifest::State::Present;
  }
  return st;
}

Status Database::write_manifest_atomic(const fs::Dir& root, std::span<const std::uint8_t> bytes) {
  ManifestFileSlot::Use use(manifest_file);
  return replace_manifest(use, root, bytes, true);
}

Status Database::verify_workspace_known() {
  if (!workspace_root) return ok_status();
  ManifestFileSlot::Use use(manifest_file);
  const KnownManifest& known = use.known();
  switch (known.state) {
    case KnownManifest::State::Absent: {
      QO_ASSIGN(const fs::Stat st, fs::lstat_at(*workspace_root, kManifestFileName));
      if (st.kind == fs::Kind::Missing) return ok_status();
      return changed_by_another_handle();
    }
    case KnownManifest::State::Present: {
      if (!use.file()) return changed_by_another_handle();
      // The name must still lead to the file this handle knows (design note
      // 3): a manifest removed, or replaced by a link or another file, is
      // not the one it knows, whatever its text. Its times are not read:
      // that would make the in-place write that follows update them
      // precisely (fs::identity_at).
      QO_ASSIGN(const fs::Stat named, fs::identity_at(*workspace_root, kManifestFileName));
      if (named.kind != fs::Kind::File || named.id() != use.file()->id()) return changed_by_another_handle();
      // A text that fits in a page: still the same text, since every writer
      // disowns a file that another handle knows before the name leaves it
      // and rewrites it in place only at the name. One read.
      if (known.text) {
        QO_ASSIGN(const bool same, holds_exactly(*use.file(), *known.text, use.buffer()));
        return same ? ok_status() : Status(changed_by_another_handle());
      }
      return ok_status();
    }
    case KnownManifest::State::Unknown:
      break;
  }
  return changed_by_another_handle();
}

Status Database::verify_no_unfinished_transaction() const {
  if (!workspace_root || !marker_left_behind) return ok_status();
  return changed_by_another_handle();
}

}  // namespace qo::db
