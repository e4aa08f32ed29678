// Workspace lock, marker, backup copy and recovery. See workspace.h for the
// invariants; each protocol below lists its steps in order.
#include "db/workspace.h"

#include <cerrno>
#include <optional>
#include <span>
#include <vector>

namespace qo::db {

Result<bool> entry_present(const fs::Dir& dir, std::string_view name) {
  QO_ASSIGN(fs::Stat st, fs::lstat_at(dir, name));
  return st.kind != fs::Kind::Missing;
}

Result<bool> backup_has_manifest(const fs::Dir& root) {
  // Looked at first, so that only a failure to open a directory that is
  // there is an error: a link or anything else there holds no backup.
  QO_ASSIGN(const fs::Stat st, fs::lstat_at(root, kBackupDirName));
  if (st.kind != fs::Kind::Dir) return false;
  QO_ASSIGN(const fs::Dir backup, fs::open_dir_at(root, kBackupDirName));
  QO_ASSIGN(const fs::Stat manifest, fs::lstat_at(backup, kManifestFileName));
  return manifest.kind == fs::Kind::File;
}

QoError folder_not_held(const std::string& path) {
  return QoError::transaction("workspace folder is not the one the handle opened: " + path);
}

Status check_held_folders(const fs::Dir& root, const HeldFolders& held) {
  for (const std::string_view name : {kChunksDirName, kBlobsDirName}) {
    const fs::Dir* folder = held.of(name);
    if (folder == nullptr) continue;
    QO_ASSIGN(const fs::Stat there, fs::identity_at(root, name));
    QO_ASSIGN(const fs::Stat own, folder->stat());
    if (there.kind != fs::Kind::Dir || there.id() != own.id()) return folder_not_held(root.path_of(name));
  }
  return ok_status();
}

Status check_same_folders(const HeldFolders& held, const HeldFolders& opened) {
  for (const std::string_view name : {kChunksDirName, kBlobsDirName}) {
    const fs::Dir* own = held.of(name);
    const fs::Dir* found = opened.of(name);
    if (own == nullptr || found == nullptr) continue;
    QO_ASSIGN(const fs::Stat a, own->stat());
    QO_ASSIGN(const fs::Stat b, found->stat());
    if (a.id() != b.id()) return folder_not_held(own->path());
  }
  return ok_status();
}

namespace {

// The entry's kind: as its directory's listing gave it, else from lstat.
Result<fs::Kind> kind_of(const fs::Dir& dir, std::string_view name, std::optional<fs::Kind> listed) {
  if (listed) return *listed;
  QO_ASSIGN(fs::Stat st, fs::lstat_at(dir, name));
  return st.kind;
}

// Whether anything but directories and empty files lies at or below the
// entry `name` of dir (its kind as listed, if its directory's listing gave
// it); stops at the first such entry.
Result<bool> holds_data_below(const fs::Dir& dir, std::string_view name, std::optional<fs::Kind> listed) {
  fs::Kind kind = fs::Kind::Missing;
  std::uint64_t size = 0;
  if (listed && *listed == fs::Kind::Dir) {
    kind = fs::Kind::Dir;
  } else {
    QO_ASSIGN(const fs::Stat st, fs::lstat_at(dir, name));
    kind = st.kind;
    size = st.size;
  }
  switch (kind) {
    case fs::Kind::Missing:
      return false;
    case fs::Kind::File:
      return size != 0;
    case fs::Kind::Dir: {
      QO_ASSIGN(const fs::Dir below, fs::open_dir_at(dir, name));
      QO_ASSIGN(const std::vector<fs::DirEntry> entries, fs::list_dir_kinds(below));
      for (const fs::DirEntry& e : entries) {
        QO_ASSIGN(const bool data, holds_data_below(below, e.name, e.kind));
        if (data) return true;
      }
      return false;
    }
    case fs::Kind::Symlink:
    case fs::Kind::Other:
      break;
  }
  return true;
}

}  // namespace

Result<bool> holds_data_files(const fs::Dir& root) {
  for (const std::string_view name : {kChunksDirName, kBlobsDirName}) {
    QO_ASSIGN(const bool data, holds_data_below(root, name, std::nullopt));
    if (data) return true;
  }
  return false;
}

Result<fs::File> acquire_transaction_lock(const fs::Dir& root) {
  // Open (create, no truncation) first so that a failure to open stays Io and
  // only a refused lock becomes the Transaction error.
  QO_ASSIGN(fs::File f, fs::open_at(root, kLockFileName, fs::Mode::ReadWriteCreate));
  QO_TRY(take_transaction_lock(f));
  return f;
}

Status take_transaction_lock(const fs::File& lock_file) {
  Status locked = fs::try_lock(lock_file);
  if (locked.ok()) return locked;
  const QoError& e = locked.error();
  if (e.kind() == QoError::Kind::Io && (e.os_code() == EWOULDBLOCK || e.os_code() == EAGAIN)) {
    return QoError::transaction("workspace transaction is active in another handle or process: " + e.text());
  }
  return locked;
}

Status sync_directory(const fs::Dir& dir) { return fs::sync_dir(dir); }

Status append_disowning_blank(fs::File& manifest, std::uint64_t end) {
  const std::uint8_t blank = ' ';
  return manifest.write_all_at(end, std::span(&blank, 1));
}

Status write_transaction_marker(const fs::Dir& root) {
  // 1. create or truncate the temporary marker, write "QOTX1\n", fsync, close;
  // 2. rename it to the marker; 3. fsync the workspace directory.
  {
    QO_ASSIGN(fs::File f, fs::open_replacing_at(root, kMarkerTempName, fs::Mode::WriteTruncate));
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(kMarkerContent.data()),
                                        kMarkerContent.size());
    QO_TRY(f.write_all_at(0, bytes));
    QO_TRY(f.sync());
  }
  QO_TRY(fs::rename_at(root, kMarkerTempName, kMarkerName));
  return sync_directory(root);
}

namespace {

QoError refused_link(const fs::Dir& dir, std::string_view name) {
  return QoError::transaction("refusing to copy symlink in workspace transaction: " + dir.path_of(name));
}

QoError refused_special(const fs::Dir& dir, std::string_view name) {
  return QoError::transaction("unsupported workspace entry during transaction: " + dir.path_of(name));
}

// validate_copy_tree of an entry (its kind as listed, if its directory's
// listing gave it).
Status validate_entry(const fs::Dir& dir, std::string_view name, std::optional<fs::Kind> listed) {
  QO_ASSIGN(fs::Kind kind, kind_of(dir, name, listed));
  switch (kind) {
    case fs::Kind::Dir: {
      QO_ASSIGN(const fs::Dir below, fs::open_dir_at(dir, name));
      QO_ASSIGN(auto entries, fs::list_dir_kinds(below));
      for (const auto& e : entries) QO_TRY(validate_entry(below, e.name, e.kind));
      return ok_status();
    }
    case fs::Kind::File:
      return ok_status();
    case fs::Kind::Symlink:
      return refused_link(dir, name);
    case fs::Kind::Missing:
      // Vanished between listing and looking: the platform's own error.
      return fs::io_error(ENOENT);
    case fs::Kind::Other:
      break;
  }
  return refused_special(dir, name);
}

}  // namespace

Status validate_copy_tree(const fs::Dir& dir, std::string_view name) { return validate_entry(dir, name, std::nullopt); }

Status validate_folder_entries(const fs::Dir& folder) {
  QO_ASSIGN(const std::vector<fs::DirEntry> entries, fs::list_dir_kinds(folder));
  for (const fs::DirEntry& e : entries) {
    QO_ASSIGN(const fs::Kind kind, kind_of(folder, e.name, e.kind));
    if (kind == fs::Kind::Symlink) return refused_link(folder, e.name);
    if (kind == fs::Kind::Other) return refused_special(folder, e.name);
  }
  return ok_status();
}

namespace {

// The file's own copy at `name` of dst (a clone where the file system has
// them): its bytes and permission bits, fsynced.
Status copy_file_synced(const fs::Dir& src, const fs::Dir& dst, std::string_view name, std::string_view dst_name) {
  QO_TRY(fs::copy_file_at(src, name, dst, dst_name));
  QO_ASSIGN(fs::File f, fs::open_at(dst, dst_name, fs::Mode::ReadWrite));
  QO_TRY(fs::copy_permissions_at(src, name, f));
  return f.sync();
}

// dst_name in dst as a second name of src's file `name` (nothing to fsync:
// the content is the inode's, already durable, and the new entry is made
// durable by the fsync of its directory); where the file system refuses the
// link, an own copy.
Status link_file(const fs::Dir& src, const fs::Dir& dst, std::string_view name, std::string_view dst_name) {
  QO_ASSIGN(bool linked, fs::link_at(src, name, dst, dst_name));
  if (linked) return ok_status();
  return copy_file_synced(src, dst, name, dst_name);
}

// link_file for each of the names of src (files as listed), into dst, in
// order; the run is emptied.
Status link_run(const fs::Dir& src, const fs::Dir& dst, std::vector<std::string>& run) {
  if (run.empty()) return ok_status();
  QO_ASSIGN(const std::vector<std::string> refused, fs::link_names(src, dst, run));
  run.clear();
  for (const std::string& name : refused) QO_TRY(copy_file_synced(src, dst, name, name));
  return ok_status();
}

// The directories a tree copy or a restore made or filled, to make durable
// at its end in the order they were finished (each after its contents): one
// by one, or, where one sync of the file system may stand for them all and
// there are more than fs::kSyncEachUpTo, by that sync. Those are then not
// kept open.
class DirsToSync {
 public:
  explicit DirsToSync(bool may_sync_filesystem) : may_sync_filesystem_(may_sync_filesystem) {}
  void add(fs::Dir dir) {
    ++count_;
    if (many()) {
      dirs_.clear();
    } else {
      dirs_.push_back(std::move(dir));
    }
  }
  // `top`: a directory of the same file system, for the one sync.
  Status sync(const fs::Dir& top) {
    if (many()) return fs::sync_filesystem(top);
    for (const fs::Dir& dir : dirs_) QO_TRY(sync_directory(dir));
    return ok_status();
  }

 private:
  bool many() const { return may_sync_filesystem_ && count_ > fs::kSyncEachUpTo; }

  bool may_sync_filesystem_;
  std::size_t count_ = 0;
  std::vector<fs::Dir> dirs_;
};

Status copy_entry(const fs::Dir& src_dir, const fs::Dir& dst_dir, std::string_view name,
                  std::optional<fs::Kind> listed, TreeFiles files, DirsToSync* deferred);

// The open directory src copied to `name` of dst_dir, entry by entry, then
// made durable (or listed in `deferred`, see copy_entry).
Status copy_dir(const fs::Dir& src, const fs::Dir& dst_dir, std::string_view name, TreeFiles files,
                DirsToSync* deferred) {
  QO_ASSIGN(fs::Dir dst, fs::make_dir_at(dst_dir, name));
  QO_ASSIGN(auto entries, fs::list_dir_kinds(src));
  // Linked files go in runs (a blob folder is one run).
  std::vector<std::string> run;
  for (const auto& e : entries) {
    if (files == TreeFiles::Link && e.kind == fs::Kind::File) {
      run.push_back(e.name);
      continue;
    }
    QO_TRY(link_run(src, dst, run));
    QO_TRY(copy_entry(src, dst, e.name, e.kind, files, deferred));
  }
  QO_TRY(link_run(src, dst, run));
  if (deferred != nullptr) {
    deferred->add(std::move(dst));
    return ok_status();
  }
  return sync_directory(dst);
}

// One entry of the tree copy (its kind as listed, if its directory's listing
// gave it). `deferred`: where the copy lists its directories for the caller
// to make durable at its end, instead of fsyncing each after its contents.
Status copy_entry(const fs::Dir& src_dir, const fs::Dir& dst_dir, std::string_view name,
                  std::optional<fs::Kind> listed, TreeFiles files, DirsToSync* deferred) {
  QO_ASSIGN(fs::Kind kind, kind_of(src_dir, name, listed));
  switch (kind) {
    case fs::Kind::Dir: {
      QO_ASSIGN(const fs::Dir src, fs::open_dir_at(src_dir, name));
      return copy_dir(src, dst_dir, name, files, deferred);
    }
    case fs::Kind::File:
      return files == TreeFiles::Link ? link_file(src_dir, dst_dir, name, name)
                                      : copy_file_synced(src_dir, dst_dir, name, name);
    case fs::Kind::Symlink:
      return refused_link(src_dir, name);
    case fs::Kind::Missing:
      return fs::io_error(ENOENT);
    case fs::Kind::Other:
      break;
  }
  return refused_special(src_dir, name);
}

// Runs a tree copy into dst_dir: `copy` is given where to list the
// directories it makes. A linked tree (the blob folders, hundreds of them)
// makes its directories durable at its end, all before the copy returns as
// before: one by one in the same order for a few, else by one sync of the
// file system; a copied one fsyncs each after its contents.
template <typename Copy>
Status synced_copy(const fs::Dir& dst_dir, TreeFiles files, const Copy& copy) {
  if (files == TreeFiles::Copy) return copy(nullptr);
  DirsToSync dirs(true);
  QO_TRY(copy(&dirs));
  return dirs.sync(dst_dir);
}

}  // namespace

Status copy_tree_synced(const fs::Dir& src_dir, const fs::Dir& dst_dir, std::string_view name, TreeFiles files) {
  return synced_copy(dst_dir, files, [&](DirsToSync* deferred) {
    return copy_entry(src_dir, dst_dir, name, std::nullopt, files, deferred);
  });
}

Status copy_folder_synced(const fs::Dir& src_folder, const fs::Dir& dst_dir, std::string_view name,
                          TreeFiles files) {
  return synced_copy(dst_dir, files,
                     [&](DirsToSync* deferred) { return copy_dir(src_folder, dst_dir, name, files, deferred); });
}

Status back_up_data_entries(const fs::Dir& root, const fs::Dir& backup, const HeldFolders& held) {
  for (const std::string_view name : kDataEntries) {
    if (const fs::Dir* folder = held.of(name)) {
      QO_TRY(copy_folder_synced(*folder, backup, name, tree_files_for(name)));
      continue;
    }
    QO_ASSIGN(const bool present, entry_present(root, name));
    if (present) QO_TRY(copy_tree_synced(root, backup, name, tree_files_for(name)));
  }
  return ok_status();
}

namespace {

// Where a restore writes the file it then renames over the live `name`.
std::string restore_temp_name(std::string_view name) { return std::string(name) + std::string(kRestoreTempSuffix); }

// Removes whatever is at the entry `name` of dir (its kind `kind` as lstat
// gives it): a directory with everything in it, anything else as a file.
Status remove_entry(const fs::Dir& dir, std::string_view name, fs::Kind kind) {
  switch (kind) {
    case fs::Kind::Missing:
      return ok_status();
    case fs::Kind::Dir:
      return fs::remove_tree_at(dir, name);
    case fs::Kind::File:
    case fs::Kind::Symlink:
    case fs::Kind::Other:
      break;
  }
  return fs::unlink_at(dir, name);
}

// Puts the backup's file `name` of `saved` back at the same name of `live`
// (whose kind there is `live_kind`) in one step: the copy, or the link, is
// made at the temporary name beside it (a new file: whatever had that name
// goes first) and renamed over it, so that anyone who opens the live name
// finds the old file or the restored one, each whole. A copy is fsynced
// before the rename; the rename is made durable by the fsync of its
// directory.
Status put_back_file(const fs::Dir& saved, const fs::Dir& live, std::string_view name, fs::Kind live_kind,
                     TreeFiles files) {
  if (live_kind == fs::Kind::Dir) QO_TRY(fs::remove_tree_at(live, name));
  const std::string tmp = restore_temp_name(name);
  QO_ASSIGN(const fs::Stat leftover, fs::lstat_at(live, tmp));
  QO_TRY(remove_entry(live, tmp, leftover.kind));
  QO_TRY(files == TreeFiles::Link ? link_file(saved, live, name, tmp) : copy_file_synced(saved, live, name, tmp));
  return fs::rename_at(live, tmp, name);
}

// The live directory `name` of live_dir made to hold exactly what the
// backup's directory `name` of saved_dir holds, entry by entry: each file
// put back (put_back_file), except a linked file whose live name still
// leads to the backup's inode (nothing to do: the backup linked it at BEGIN
// and nothing changed it), each directory the same way, and then every live
// entry that the backup lacks removed. `dirs` collects the live directories
// to make durable, each after its contents. `held`: the live directory,
// open already (a folder the handle holds, which its name leads to).
Status put_back_dir(const fs::Dir& saved_dir, const fs::Dir& live_dir, std::string_view name, fs::Kind live_kind,
                    const fs::Dir* held, TreeFiles files, DirsToSync& dirs) {
  fs::Dir live;
  if (held != nullptr) {
    QO_ASSIGN(live, held->dup());
  } else {
    if (live_kind != fs::Kind::Dir) QO_TRY(remove_entry(live_dir, name, live_kind));
    QO_ASSIGN(live, fs::make_dir_at(live_dir, name));
  }
  QO_ASSIGN(const fs::Dir saved, fs::open_dir_at(saved_dir, name));
  QO_ASSIGN(const std::vector<fs::DirEntry> wanted, fs::list_dir_kinds(saved));
  QO_ASSIGN(const std::vector<fs::DirEntry> present, fs::list_dir_kinds(live));
  // Both listings are sorted by name: one merge finds each name's live entry.
  std::vector<std::string> linked;  // files of both sides, maybe one inode
  std::size_t j = 0;
  for (const fs::DirEntry& e : wanted) {
    while (j < present.size() && present[j].name < e.name) ++j;
    fs::Kind there = fs::Kind::Missing;
    if (j < present.size() && present[j].name == e.name) {
      QO_ASSIGN(there, kind_of(live, e.name, present[j].kind));
    }
    QO_ASSIGN(const fs::Kind kind, kind_of(saved, e.name, e.kind));
    if (kind == fs::Kind::Dir) {
      QO_TRY(put_back_dir(saved, live, e.name, there, nullptr, files, dirs));
    } else if (files == TreeFiles::Link && there == fs::Kind::File) {
      linked.push_back(e.name);
    } else {
      QO_TRY(put_back_file(saved, live, e.name, there, files));
    }
  }
  if (!linked.empty()) {
    QO_ASSIGN(const std::vector<bool> same, fs::same_files(saved, live, linked));
    for (std::size_t k = 0; k < linked.size(); ++k) {
      if (!same[k]) QO_TRY(put_back_file(saved, live, linked[k], fs::Kind::File, files));
    }
  }
  // What the backup lacks: written during the transaction, or a temporary
  // left by an interrupted restore.
  std::size_t k = 0;
  for (const fs::DirEntry& e : present) {
    while (k < wanted.size() && wanted[k].name < e.name) ++k;
    if (k < wanted.size() && wanted[k].name == e.name) continue;
    QO_ASSIGN(const fs::Kind kind, kind_of(live, e.name, e.kind));
    Status removed = remove_entry(live, e.name, kind);
    // A leftover temporary that put_back_file has just removed is gone.
    if (!removed.ok() && !(removed.error().kind() == QoError::Kind::Io && removed.error().os_code() == ENOENT)) {
      return removed;
    }
  }
  dirs.add(std::move(live));
  return ok_status();
}

// One data entry of the workspace made to hold what the backup holds, every
// live directory made durable before it returns: one by one for a few, else
// (the blob folders of a linked tree) by one sync of the file system.
// `held`: the live folder, when the handle holds it.
Status put_back_entry(const fs::Dir& backup, const fs::Dir& root, std::string_view name, fs::Kind live_kind,
                      const fs::Dir* held, TreeFiles files) {
  QO_ASSIGN(const fs::Stat st, fs::lstat_at(backup, name));
  if (st.kind != fs::Kind::Dir) return put_back_file(backup, root, name, live_kind, files);
  DirsToSync dirs(files == TreeFiles::Link);
  QO_TRY(put_back_dir(backup, root, name, live_kind, held, files, dirs));
  return dirs.sync(root);
}

// The live manifest, before a restore moves its name to the backup's copy:
// disowned when a handle knows it. BEGIN's durable flush replaced the file
// that other handles knew, and none could open the workspace since, but a
// BEGIN that failed after its marker was in place and could not take the
// marker back leaves a handle that knows the manifest BEGIN wrote.
Status disown_live_manifest(const fs::Dir& root) {
  QO_ASSIGN(const fs::Stat st, fs::lstat_at(root, kManifestFileName));
  if (st.kind != fs::Kind::File) return ok_status();
  QO_ASSIGN(const fs::File f, fs::open_at(root, kManifestFileName, fs::Mode::Read));
  QO_ASSIGN(const bool known, fs::known_elsewhere(f));
  if (!known) return ok_status();
  QO_ASSIGN(const fs::Stat now, f.stat());
  QO_ASSIGN(fs::File w, fs::open_at(root, kManifestFileName, fs::Mode::ReadWrite));
  return append_disowning_blank(w, now.size);
}

}  // namespace

Status restore_workspace_transaction(const fs::Dir& root, const HeldFolders& held) {
  // 1. Both the marker and the backup's manifest must be there (a failure
  //    to look is that failure's own error). The marker counts whatever it
  //    is, but a directory there could not be removed at the end: it is
  //    refused before anything changes.
  QO_ASSIGN(const fs::Stat marker, fs::lstat_at(root, kMarkerName));
  QO_ASSIGN(const bool has_manifest, backup_has_manifest(root));
  if (marker.kind == fs::Kind::Missing || !has_manifest) {
    return QoError::transaction("workspace transaction recovery files are incomplete");
  }
  if (marker.kind == fs::Kind::Dir) return fs::not_regular_file(root.path_of(kMarkerName));
  // 2. The folders the handle holds must be the ones their names lead to,
  //    and every backed-up entry must be valid, before anything is touched.
  QO_TRY(check_held_folders(root, held));
  QO_ASSIGN(const fs::Dir backup, fs::open_dir_at(root, kBackupDirName));
  for (auto name : kDataEntries) {
    QO_ASSIGN(bool present, entry_present(backup, name));
    if (present) QO_TRY(validate_copy_tree(backup, name));
  }
  // 3. Each live entry made to hold its backup, file by file, each file
  //    replaced in one step (design note E), or removed when the backup has
  //    none; a held folder through its own descriptor.
  for (auto name : kDataEntries) {
    QO_ASSIGN(const fs::Stat st, fs::lstat_at(root, name));
    if (st.kind == fs::Kind::Symlink) {
      return QoError::transaction("refusing to replace symlink during transaction recovery: " + root.path_of(name));
    }
    if (name == kManifestFileName) QO_TRY(disown_live_manifest(root));
    QO_ASSIGN(const bool present, entry_present(backup, name));
    if (present) {
      QO_TRY(put_back_entry(backup, root, name, st.kind, held.of(name), tree_files_for(name)));
    } else {
      QO_TRY(remove_entry(root, name, st.kind));
    }
  }
  // 4. Make the replaced entries durable.
  QO_TRY(sync_directory(root));
  // 5. Remove the marker and make that durable: from here the rollback is
  //    final.
  QO_TRY(fs::unlink_at(root, kMarkerName));
  QO_TRY(sync_directory(root));
  // 6. Drop the backup.
  return fs::remove_tree_at(root, kBackupDirName);
}

Status recover_workspace_transaction(const fs::Dir& root) {
  QO_ASSIGN(bool marker, entry_present(root, kMarkerName));
  if (marker) {
    QO_ASSIGN(const bool has_manifest, backup_has_manifest(root));
    if (!has_manifest) return QoError::transaction("active transaction has no valid recovery manifest");
    QO_TRY(restore_workspace_transaction(root));
  } else {
    // A link in the backup's place goes as a link: nothing it points to is
    // removed.
    QO_ASSIGN(bool leftover, entry_present(root, kBackupDirName));
    if (leftover) QO_TRY(fs::remove_tree_at(root, kBackupDirName));
  }
  QO_ASSIGN(bool tmp_present, entry_present(root, kMarkerTempName));
  if (tmp_present) QO_TRY(fs::unlink_at(root, kMarkerTempName));
  return ok_status();
}

}  // namespace qo::db
