// Workspace lock, marker, backup copy and recovery. See workspace.h for the
// invariants; each protocol below lists its steps in order.
#include "db/workspace.h"

#include <cerrno>
#include <optional>
#include <span>
#include <vector>

namespace qo::db {

namespace {

std::string in(const std::string& root, std::string_view name) { return fs::join(root, name); }

}  // namespace

Result<bool> entry_present(const std::string& path) {
  QO_ASSIGN(fs::Stat st, fs::lstat(path));
  return st.kind != fs::Kind::Missing;
}

bool entry_exists(const std::string& path) {
  auto st = fs::lstat(path);
  return st.ok() && st->kind != fs::Kind::Missing;
}

bool backup_has_manifest(const std::string& root) {
  const std::string backup = in(root, kBackupDirName);
  auto dir = fs::lstat(backup);
  if (!dir.ok() || dir->kind != fs::Kind::Dir) return false;
  auto st = fs::lstat(fs::join(backup, kManifestFileName));
  return st.ok() && st->kind == fs::Kind::File;
}

namespace {

// Whether anything but directories and empty files lies at or below `path`
// (its kind as listed, if its directory's listing gave it); stops at the
// first such entry.
Result<bool> holds_data_below(const std::string& path, std::optional<fs::Kind> listed) {
  fs::Kind kind = fs::Kind::Missing;
  std::uint64_t size = 0;
  if (listed && *listed == fs::Kind::Dir) {
    kind = fs::Kind::Dir;
  } else {
    QO_ASSIGN(const fs::Stat st, fs::lstat(path));
    kind = st.kind;
    size = st.size;
  }
  switch (kind) {
    case fs::Kind::Missing:
      return false;
    case fs::Kind::File:
      return size != 0;
    case fs::Kind::Dir: {
      QO_ASSIGN(const std::vector<fs::DirEntry> entries, fs::list_dir_kinds(path));
      for (const fs::DirEntry& e : entries) {
        QO_ASSIGN(const bool data, holds_data_below(fs::join(path, e.name), e.kind));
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

Result<bool> holds_data_files(const std::string& root) {
  for (const std::string_view name : {kChunksDirName, kBlobsDirName}) {
    QO_ASSIGN(const bool data, holds_data_below(in(root, name), std::nullopt));
    if (data) return true;
  }
  return false;
}

Result<fs::File> acquire_transaction_lock(const std::string& root) {
  // Open (create, no truncation) first so that a failure to open stays Io and
  // only a refused lock becomes the Transaction error.
  QO_ASSIGN(fs::File f, fs::open(in(root, kLockFileName), fs::Mode::ReadWriteCreate));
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

Status sync_directory(const std::string& path) { return fs::sync_dir(path); }

Status append_disowning_blank(fs::File& manifest, std::uint64_t end) {
  const std::uint8_t blank = ' ';
  return manifest.write_all_at(end, std::span(&blank, 1));
}

Status write_transaction_marker(const std::string& root) {
  // 1. create or truncate the temporary marker, write "QOTX1\n", fsync, close;
  // 2. rename it to the marker; 3. fsync the workspace directory.
  const std::string tmp = in(root, kMarkerTempName);
  {
    QO_ASSIGN(fs::File f, fs::open_replacing(tmp, fs::Mode::WriteTruncate));
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(kMarkerContent.data()),
                                        kMarkerContent.size());
    QO_TRY(f.write_all_at(0, bytes));
    QO_TRY(f.sync());
  }
  QO_TRY(fs::rename(tmp, in(root, kMarkerName)));
  return sync_directory(root);
}

namespace {

// The entry's kind: as its directory's listing gave it, else from lstat.
Result<fs::Kind> kind_of(const std::string& path, std::optional<fs::Kind> listed) {
  if (listed) return *listed;
  QO_ASSIGN(fs::Stat st, fs::lstat(path));
  return st.kind;
}

// validate_copy_tree of an entry (its kind as listed, if its directory's
// listing gave it).
Status validate_entry(const std::string& path, std::optional<fs::Kind> listed) {
  QO_ASSIGN(fs::Kind kind, kind_of(path, listed));
  switch (kind) {
    case fs::Kind::Dir: {
      QO_ASSIGN(auto entries, fs::list_dir_kinds(path));
      for (const auto& e : entries) QO_TRY(validate_entry(fs::join(path, e.name), e.kind));
      return ok_status();
    }
    case fs::Kind::File:
      return ok_status();
    case fs::Kind::Symlink:
      return QoError::transaction("refusing to copy symlink in workspace transaction: " + path);
    case fs::Kind::Missing:
      // Vanished between listing and looking: the platform's own error.
      return fs::io_error(ENOENT);
    case fs::Kind::Other:
      break;
  }
  return QoError::transaction("unsupported workspace entry during transaction: " + path);
}

}  // namespace

Status validate_copy_tree(const std::string& path) { return validate_entry(path, std::nullopt); }

namespace {

std::string parent_of(const std::string& path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return {};
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

// The file's own copy at dst (a clone where the file system has them): its
// bytes and permission bits, fsynced.
Status copy_file_synced(const std::string& src, const std::string& dst) {
  QO_TRY(fs::copy_file(src, dst));
  QO_TRY(fs::copy_permissions(src, dst));
  QO_ASSIGN(fs::File f, fs::open(dst, fs::Mode::ReadWrite));
  return f.sync();
}

// dst as a second name of src's file (nothing to fsync: the content is the
// inode's, already durable, and the new entry is made durable by the fsync
// of its directory); where the file system refuses the link, an own copy.
Status link_file(const std::string& src, const std::string& dst) {
  QO_ASSIGN(bool linked, fs::link(src, dst));
  if (linked) return ok_status();
  return copy_file_synced(src, dst);
}

// link_file for each of the names of src_dir (files as listed), into dst_dir,
// in order; the run is emptied.
Status link_run(const std::string& src_dir, const std::string& dst_dir, std::vector<std::string>& run) {
  if (run.empty()) return ok_status();
  QO_ASSIGN(const std::vector<std::string> refused, fs::link_names(src_dir, dst_dir, run));
  run.clear();
  for (const std::string& name : refused) QO_TRY(copy_file_synced(fs::join(src_dir, name), fs::join(dst_dir, name)));
  return ok_status();
}

// One entry of the tree copy (its kind as listed, if its directory's listing
// gave it). `nested`: dst's parent directory was created by this copy just
// before, so a file needs no directory creation.
// `deferred`: where the copy lists its directories for the caller to make
// durable at its end, instead of fsyncing each after its contents.
Status copy_entry(const std::string& src, std::optional<fs::Kind> listed, const std::string& dst, TreeFiles files,
                  bool nested, std::vector<std::string>* deferred) {
  QO_ASSIGN(fs::Kind kind, kind_of(src, listed));
  switch (kind) {
    case fs::Kind::Dir: {
      QO_TRY(fs::mkdir_all(dst));
      QO_ASSIGN(auto entries, fs::list_dir_kinds(src));
      // Linked files go in runs, each run through one open of both
      // directories (a blob folder is one run).
      std::vector<std::string> run;
      for (const auto& e : entries) {
        if (files == TreeFiles::Link && e.kind == fs::Kind::File) {
          run.push_back(e.name);
          continue;
        }
        QO_TRY(link_run(src, dst, run));
        QO_TRY(copy_entry(fs::join(src, e.name), e.kind, fs::join(dst, e.name), files, true, deferred));
      }
      QO_TRY(link_run(src, dst, run));
      if (deferred != nullptr) {
        deferred->push_back(dst);
        return ok_status();
      }
      return sync_directory(dst);
    }
    case fs::Kind::File: {
      if (!nested) {
        std::string parent = parent_of(dst);
        if (!parent.empty()) QO_TRY(fs::mkdir_all(parent));
      }
      return files == TreeFiles::Link ? link_file(src, dst) : copy_file_synced(src, dst);
    }
    case fs::Kind::Symlink:
      return QoError::transaction("refusing to copy symlink in workspace transaction: " + src);
    case fs::Kind::Missing:
      return fs::io_error(ENOENT);
    case fs::Kind::Other:
      break;
  }
  return QoError::transaction("unsupported workspace entry during transaction: " + src);
}

}  // namespace

Status copy_tree_synced(const std::string& src, const std::string& dst, TreeFiles files) {
  if (files == TreeFiles::Copy) return copy_entry(src, std::nullopt, dst, files, false, nullptr);
  // A linked tree (the blob folders, hundreds of them) makes its directories
  // durable at its end, all before the copy returns as before: one by one
  // in the same order for a few, else by one sync of the file system.
  std::vector<std::string> dirs;
  QO_TRY(copy_entry(src, std::nullopt, dst, files, false, &dirs));
  if (dirs.size() > fs::kSyncEachUpTo) return fs::sync_filesystem(dst);
  for (const std::string& dir : dirs) QO_TRY(sync_directory(dir));
  return ok_status();
}

namespace {

// Removes whatever is at `path` (its kind `kind` as lstat gives it): a
// directory with everything in it, anything else as a file.
Status remove_entry(const std::string& path, fs::Kind kind) {
  switch (kind) {
    case fs::Kind::Missing:
      return ok_status();
    case fs::Kind::Dir:
      return fs::remove_tree(path);
    case fs::Kind::File:
    case fs::Kind::Symlink:
    case fs::Kind::Other:
      break;
  }
  return fs::unlink(path);
}

// Puts the backup's file `saved` back at `live` (whose kind is `live_kind`)
// in one step: the copy, or the link, is made at the temporary name beside
// `live` (a new file: whatever had that name goes first) and renamed over
// `live`, so that anyone who opens `live` by its name finds the old file or
// the restored one, each whole. A copy is fsynced before the rename; the
// rename is made durable by the fsync of its directory.
Status put_back_file(const std::string& saved, const std::string& live, fs::Kind live_kind, TreeFiles files) {
  if (live_kind == fs::Kind::Dir) QO_TRY(fs::remove_tree(live));
  const std::string tmp = restore_temp_name(live);
  QO_ASSIGN(const fs::Stat leftover, fs::lstat(tmp));
  QO_TRY(remove_entry(tmp, leftover.kind));
  QO_TRY(files == TreeFiles::Link ? link_file(saved, tmp) : copy_file_synced(saved, tmp));
  return fs::rename(tmp, live);
}

// The live directory `live` made to hold exactly what the backup's directory
// `saved` holds, entry by entry: each file put back (put_back_file), except
// a linked file whose live name still leads to the backup's inode (nothing
// to do: the backup linked it at BEGIN and nothing changed it), each
// directory the same way, and then every live entry that the backup lacks
// removed. `dirs` collects the live directories to make durable, each after
// its contents.
Status put_back_dir(const std::string& saved, const std::string& live, fs::Kind live_kind, TreeFiles files,
                    std::vector<std::string>& dirs) {
  if (live_kind != fs::Kind::Dir) {
    QO_TRY(remove_entry(live, live_kind));
    QO_TRY(fs::mkdir_all(live));
  }
  QO_ASSIGN(const std::vector<fs::DirEntry> wanted, fs::list_dir_kinds(saved));
  QO_ASSIGN(const std::vector<fs::DirEntry> present, fs::list_dir_kinds(live));
  // Both listings are sorted by name: one merge finds each name's live entry.
  std::vector<std::string> linked;  // files of both sides, maybe one inode
  std::size_t j = 0;
  for (const fs::DirEntry& e : wanted) {
    while (j < present.size() && present[j].name < e.name) ++j;
    const std::string to = fs::join(live, e.name);
    fs::Kind there = fs::Kind::Missing;
    if (j < present.size() && present[j].name == e.name) {
      QO_ASSIGN(there, kind_of(to, present[j].kind));
    }
    QO_ASSIGN(const fs::Kind kind, kind_of(fs::join(saved, e.name), e.kind));
    if (kind == fs::Kind::Dir) {
      QO_TRY(put_back_dir(fs::join(saved, e.name), to, there, files, dirs));
    } else if (files == TreeFiles::Link && there == fs::Kind::File) {
      linked.push_back(e.name);
    } else {
      QO_TRY(put_back_file(fs::join(saved, e.name), to, there, files));
    }
  }
  if (!linked.empty()) {
    QO_ASSIGN(const std::vector<bool> same, fs::same_files(saved, live, linked));
    for (std::size_t k = 0; k < linked.size(); ++k) {
      if (!same[k]) QO_TRY(put_back_file(fs::join(saved, linked[k]), fs::join(live, linked[k]), fs::Kind::File, files));
    }
  }
  // What the backup lacks: written during the transaction, or a temporary
  // left by an interrupted restore.
  std::size_t k = 0;
  for (const fs::DirEntry& e : present) {
    while (k < wanted.size() && wanted[k].name < e.name) ++k;
    if (k < wanted.size() && wanted[k].name == e.name) continue;
    const std::string path = fs::join(live, e.name);
    QO_ASSIGN(const fs::Kind kind, kind_of(path, e.kind));
    Status removed = remove_entry(path, kind);
    // A leftover temporary that put_back_file has just removed is gone.
    if (!removed.ok() && !(removed.error().kind() == QoError::Kind::Io && removed.error().os_code() == ENOENT)) {
      return removed;
    }
  }
  dirs.push_back(live);
  return ok_status();
}

// One data entry of the workspace made to hold what the backup holds, every
// live directory made durable before it returns: one by one for a few, else
// (the blob folders of a linked tree) by one sync of the file system.
Status put_back_entry(const std::string& saved, const std::string& live, fs::Kind live_kind, TreeFiles files) {
  QO_ASSIGN(const fs::Stat st, fs::lstat(saved));
  if (st.kind != fs::Kind::Dir) return put_back_file(saved, live, live_kind, files);
  std::vector<std::string> dirs;
  QO_TRY(put_back_dir(saved, live, live_kind, files, dirs));
  if (files == TreeFiles::Link && dirs.size() > fs::kSyncEachUpTo) return fs::sync_filesystem(live);
  for (const std::string& dir : dirs) QO_TRY(sync_directory(dir));
  return ok_status();
}

// The live manifest, before a restore moves its name to the backup's copy:
// disowned when a handle knows it. BEGIN's durable flush replaced the file
// that other handles knew, and none could open the workspace since, but a
// BEGIN that failed after its marker was in place and could not take the
// marker back leaves a handle that knows the manifest BEGIN wrote.
Status disown_live_manifest(const std::string& path) {
  QO_ASSIGN(const fs::Stat st, fs::lstat(path));
  if (st.kind != fs::Kind::File) return ok_status();
  QO_ASSIGN(const fs::File f, fs::open(path, fs::Mode::Read));
  QO_ASSIGN(const bool known, fs::known_elsewhere(f));
  if (!known) return ok_status();
  QO_ASSIGN(const fs::Stat now, f.stat());
  QO_ASSIGN(fs::File w, fs::open(path, fs::Mode::ReadWrite));
  return append_disowning_blank(w, now.size);
}

}  // namespace

std::string restore_temp_name(const std::string& live) { return live + std::string(kRestoreTempSuffix); }

Status restore_workspace_transaction(const std::string& root) {
  const std::string backup = in(root, kBackupDirName);
  // 1. Both the marker and the backup's manifest must be there.
  if (!entry_exists(in(root, kMarkerName)) || !backup_has_manifest(root)) {
    return QoError::transaction("workspace transaction recovery files are incomplete");
  }
  // 2. Validate every backed-up entry before touching anything.
  for (auto name : kDataEntries) {
    std::string b = fs::join(backup, name);
    QO_ASSIGN(bool present, entry_present(b));
    if (present) QO_TRY(validate_copy_tree(b));
  }
  // 3. Each live entry made to hold its backup, file by file, each file
  //    replaced in one step (design note E), or removed when the backup has
  //    none.
  for (auto name : kDataEntries) {
    const std::string live = in(root, name);
    QO_ASSIGN(const fs::Stat st, fs::lstat(live));
    if (st.kind == fs::Kind::Symlink) {
      return QoError::transaction("refusing to replace symlink during transaction recovery: " + live);
    }
    if (name == kManifestFileName) QO_TRY(disown_live_manifest(live));
    const std::string b = fs::join(backup, name);
    QO_ASSIGN(const bool present, entry_present(b));
    if (present) {
      QO_TRY(put_back_entry(b, live, st.kind, tree_files_for(name)));
    } else {
      QO_TRY(remove_entry(live, st.kind));
    }
  }
  // 4. Make the replaced entries durable.
  QO_TRY(sync_directory(root));
  // 5. Remove the marker and make that durable: from here the rollback is
  //    final.
  QO_TRY(fs::unlink(in(root, kMarkerName)));
  QO_TRY(sync_directory(root));
  // 6. Drop the backup.
  return fs::remove_tree(backup);
}

Status recover_workspace_transaction(const std::string& root) {
  const std::string backup = in(root, kBackupDirName);
  QO_ASSIGN(bool marker, entry_present(in(root, kMarkerName)));
  if (marker) {
    if (!backup_has_manifest(root)) {
      return QoError::transaction("active transaction has no valid recovery manifest");
    }
    QO_TRY(restore_workspace_transaction(root));
  } else {
    // A link in the backup's place goes as a link: nothing it points to is
    // removed.
    QO_ASSIGN(bool leftover, entry_present(backup));
    if (leftover) QO_TRY(fs::remove_tree(backup));
  }
  const std::string tmp = in(root, kMarkerTempName);
  QO_ASSIGN(bool tmp_present, entry_present(tmp));
  if (tmp_present) QO_TRY(fs::unlink(tmp));
  return ok_status();
}

}  // namespace qo::db
