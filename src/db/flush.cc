// Flush and manifest writing: the one place where a workspace's files are
// brought up to date. Pages are always written (and, when durable, fsynced)
// before the manifest that refers to them.
#include "db/database.h"

#include "db/manifest_build.h"
#include "db/workspace.h"
#include "json/json.h"

namespace qo::db {

namespace {

std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

Result<Manifest> Database::build_manifest(bool baked, const IndexPlan* plan) const {
  QO_ASSIGN(Manifest m, build_manifest_without_blob_lists(*this, plan, true));
  m.cas_hashes = cas.digest_texts();
  if (baked) {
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

Result<Manifest> build_manifest_without_blob_lists(const Database& db, const IndexPlan* plan, bool with_index_pairs) {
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
      if (plan == nullptr && with_index_pairs) meta.indexes.push_back(PersistedIndex{column, index});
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
  QO_ASSIGN(Manifest m, build_manifest_without_blob_lists(db, nullptr, false));
  std::vector<ManifestSources::TableIndexes> indexes;
  indexes.reserve(db.tables.size());
  for (const auto& [name, t] : db.tables) {
    ManifestSources::TableIndexes& list = indexes.emplace_back();
    for (const auto& [column, index] : t.indexes) list.emplace_back(column, &index);
  }
  return manifest_to_json_from(m, ManifestStyle::Pretty, {&db.cas, false, &indexes});
}

Status Database::flush() {
  // 1. An image database writes nothing.
  if (is_read_only()) return ok_status();
  const bool durable = workspace_root.has_value() && durable_flush;
  // 2-3. Hand a copy of every tail page to the cache; the table keeps its own.
  for (const auto& [name, t] : tables) QO_TRY(t.chain().hand_over_tail(page_cache));
  // 4. Write back every dirty page (no fsync).
  QO_TRY(page_cache.flush());
  // 5. Durable: fsync every chunk file and every blob file written since the
  // last sync, so that the manifest written next never names a blob that a
  // power cut could take away.
  if (durable) {
    if (vle::DevStore* dev = page_cache.backend().dev()) QO_TRY(dev->sync_data());
    QO_TRY(cas.sync_written());
  }
  // 6. In memory: the memory store now holds every page.
  if (!workspace_root) return ok_status();
  // 7-9. Rewrite the manifest: atomically when durable, else in place.
  QO_ASSIGN(const std::string text, workspace_manifest_text(*this));
  if (durable_flush) return write_manifest_atomic(*workspace_root, as_bytes(text));
  return write_manifest_fast(*workspace_root, as_bytes(text));
}

Status Database::write_manifest_fast(const std::string& root, std::span<const std::uint8_t> bytes) {
  ManifestFileSlot::Use use(manifest_file);
  std::optional<fs::File>& file = use.file();
  if (!file) {
    QO_ASSIGN(fs::File f, fs::open(fs::join(root, kManifestFileName), fs::Mode::ReadWriteCreate));
    file = std::move(f);
  }
  // Rewrite from offset 0, then cut off any longer old content. No fsync.
  QO_TRY(file->write_all_at(0, bytes));
  return file->truncate(bytes.size());
}

Status Database::write_manifest_atomic(const std::string& root, std::span<const std::uint8_t> bytes) {
  // 1. forget the cached handle; 2. create/truncate the temporary file;
  // 3. write, fsync, close; 4. rename over the manifest. The directory is
  // fsynced by the transaction step that asked for this writer.
  ManifestFileSlot::Use use(manifest_file);
  use.file().reset();
  const std::string tmp = fs::join(root, kManifestTempName);
  {
    QO_ASSIGN(fs::File f, fs::open(tmp, fs::Mode::WriteTruncate));
    QO_TRY(f.write_all_at(0, bytes));
    QO_TRY(f.sync());
  }
  return fs::rename(tmp, fs::join(root, kManifestFileName));
}

}  // namespace qo::db
