// Opening a database that has a file behind it: a workspace directory
// (recovered first and read whole under the lock) or a read-only image file
// (read by the one image reader, db/image_reader.h: header, regions and
// manifest checked against each other before any use).
#include "db/catalog.h"
#include "db/database.h"
#include "db/image_reader.h"
#include "db/workspace.h"
#include "storage/vle/dev_store.h"
#include "storage/vle/monolith.h"

namespace qo::db {

namespace {

// Steps 5-7 of the open, under the lock: a new workspace, or the one the
// manifest describes. What was read becomes what the handle knows of the
// workspace (KnownManifest), the manifest's file kept open. Every file is
// reached through root, and "chunks" and "blobs" are opened here, once,
// without following a link (a link there, or anything but a directory, is
// refused: fs::not_directory).
Result<Database> load_workspace(fs::Dir root) {
  // 5. No manifest: a new workspace. Only a definite absence counts: any
  //    other failure to look is Io, since starting afresh over an existing
  //    manifest would let the first flush replace its catalog by an empty one.
  //    Nor may a workspace start afresh over data files that a manifest no
  //    longer describes (removed, or a symbolic link in its place): its
  //    first write would overwrite them. Without data, a symbolic link in
  //    the manifest's place is not a manifest either (no file of a
  //    workspace is read or written through a link): refused as not a
  //    regular file.
  QO_ASSIGN(const fs::Stat st, fs::lstat_at(root, kManifestFileName));
  if (st.kind == fs::Kind::Missing || st.kind == fs::Kind::Symlink) {
    QO_ASSIGN(const bool data, holds_data_files(root));
    if (data) {
      return QoError::manifest(std::string("workspace manifest qo_manifest.json is missing beside data files in "
                                           "chunks or blobs") +
                               (st.kind == fs::Kind::Symlink ? " (it is a symbolic link)" : ""));
    }
    if (st.kind == fs::Kind::Symlink) return fs::not_regular_file(root.path_of(kManifestFileName));
  }
  if (st.kind == fs::Kind::Missing) {
    QO_ASSIGN(vle::DevStore store, vle::DevStore::create(root));
    QO_ASSIGN(fs::Dir cas_root, root.dup());
    QO_ASSIGN(storage::CasStore cas, storage::CasStore::load_dev(std::move(cas_root), {}));
    Database db(storage::PageCache(vle::Backend(std::move(store)), storage::PageCache::kDatabaseCapacity),
                std::move(cas));
    db.workspace_root = std::move(root);
    db.auto_flush = true;
    {
      ManifestFileSlot::Use use(db.manifest_file);
      use.known().state = KnownManifest::State::Absent;
    }
    return db;
  }
  // 6. Load it. The file that was read is kept open, marked as known: it
  //    pins the identity the handle knows.
  QO_ASSIGN(fs::File file, fs::open_at(root, kManifestFileName, fs::Mode::Read));
  QO_ASSIGN(LoadedManifest loaded, load_manifest_file(file, [&]() -> Status { return fs::mark_known(file); }));
  Manifest m = std::move(loaded.manifest);
  QO_TRY(check_manifest_version(m));
  QO_ASSIGN(vle::DevStore store, vle::DevStore::open(root, m.page_count));
  storage::PageCache cache(vle::Backend(std::move(store)), storage::PageCache::kDatabaseCapacity);
  QO_ASSIGN(fs::Dir cas_root, root.dup());
  QO_ASSIGN(storage::CasStore cas, storage::CasStore::load_dev(std::move(cas_root), m.cas_hashes));
  const std::uint64_t clock = m.clock;
  QO_ASSIGN(Catalog catalog, build_tables(cache, cas, std::move(m), TailPages::Load, ChainWalk::FirstRead, {},
                                                 PairTrust::TakenAsStored));
  // 7.
  Database db(std::move(cache), std::move(cas));
  db.tables = std::move(catalog);
  db.workspace_root = std::move(root);
  db.clock = clock;
  db.auto_flush = true;
  {
    ManifestFileSlot::Use use(db.manifest_file);
    if (loaded.text) {
      use.known().set_present(loaded.text->view());
    } else {
      // Read in pieces: far larger than a page, so no text is kept.
      use.known().state = KnownManifest::State::Present;
      use.known().text.reset();
    }
    use.file() = std::move(file);
    use.writable() = false;
  }
  return db;
}

}  // namespace

Result<Database> Database::open_dev(const std::string& path) {
  // 1. The directory and its parents, then the directory itself, opened once
  //    (a link on the way is the caller's own): every file of the workspace
  //    is reached through it from here on.
  QO_TRY(fs::mkdir_all(path));
  QO_ASSIGN(fs::Dir root, fs::open_dir(path));
  // 2-3. Recover under the lock. The lock is held until the workspace has
  //      been read, so that no other handle's write falls between the
  //      manifest and the pages it describes.
  QO_ASSIGN(fs::File lock, acquire_transaction_lock(root));
  QO_ASSIGN(Database db, open_dev_locked(std::move(root)));
  // 4. Release the lock; the handle keeps its open of the lock file for the
  //    lock that each of its writes takes again.
  QO_TRY(fs::unlock(lock));
  db.lock_file = std::move(lock);
  return db;
}

Result<Database> Database::open_dev_locked(fs::Dir root) {
  QO_TRY(recover_workspace_transaction(root));
  return load_workspace(std::move(root));
}

Result<Database> Database::open_prod(const std::string& path) {
  // 1. Private copy, mapped; header decoded and its offsets checked.
  QO_ASSIGN(vle::Monolith mono, vle::Monolith::open(path));
  // 2-4. Manifest, its version, and the header's version against it.
  QO_ASSIGN(const ImageDescription image, read_image(mono));
  // 5-6. The blob store over the mapped pool (extents and digests checked).
  QO_ASSIGN(const std::uint64_t pool_end, image.pool_end());
  QO_ASSIGN(storage::CasStore cas, storage::CasStore::from_mapped(mono.map(), image.header.pages_end, pool_end,
                                                                  image.manifest.cas_dir, image.manifest.cas_hashes));
  // 7-9. The index region, then the catalog, every tail page read and
  //      verified as an import does; the mapping stays shared by the page
  //      store and the blob entries.
  return load_image_database(image, vle::Backend(std::move(mono)), std::move(cas));
}

}  // namespace qo::db
