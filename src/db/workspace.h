// The workspace's transaction files: the advisory lock, the marker, the
// backup directory, the synced tree copy that fills and restores the backup,
// and the recovery that every open of a workspace runs under the lock.
//
// Invariants:
//  1. The marker ".qo_transaction_active" exists exactly while a transaction
//     may still be rolled back; it is written through a temporary twin,
//     fsync, rename and a directory fsync, so it is either absent or whole.
//  2. While the marker exists the backup holds a complete copy of the data
//     entries ("qo_manifest.json", "chunks", "blobs") as they were at BEGIN.
//     The marker is removed (and the directory fsynced) before the backup.
//  3. Only regular files and directories are copied or restored; symbolic
//     links and special files are refused before anything is replaced.
//  4. Nothing writes into a file that the backup holds. The backup's manifest
//     and chunk files are files of their own; its blob files are hard links
//     to the live blob files (the same inodes), which is sound only because
//     no live blob file is ever changed in place (note B below).
//
// Design note: how the backup is made durable.
//  A. Manifest and chunk files get their own copies (a copy-on-write clone,
//     FICLONE, where the file system has them; else a kernel copy), each
//     fsynced. They cannot be shared: chunk files are written in place by
//     page writes during the transaction, and the manifest is rewritten in
//     place by the fast writer (the flush of an export inside a
//     transaction). A clone shares blocks only until one side is written.
//  B. Blob files are named by the digest of their content and never change
//     once written, so the backup links them instead of copying: a hard link
//     is a second directory entry for the same inode, and the content is the
//     inode's. Every writer of the blob tree keeps that true: CasStore::put
//     creates a blob file only where no file of that name exists, and writes
//     any replacement (a file of the wrong size left by an interrupted write,
//     or one it could not examine) as a new file renamed over the old name,
//     so a name linked into the backup keeps the old inode untouched.
//  C. A linked blob's content is durable when the live file was synced:
//     a durable flush fsyncs every blob file put wrote, reused or found at
//     open since the last durable flush (CasStore::sync_written), before the
//     manifest that names it, and BEGIN begins with a durable flush. So every
//     blob file that the backup's manifest names is durable when it is
//     linked: one written outside a transaction or found at open is synced
//     by BEGIN's own flush; one written or rewritten during the transaction
//     is a new inode that the backup does not hold (COMMIT's flush syncs it
//     before the marker goes); one rewritten outside a transaction is synced
//     by the next BEGIN's flush like any other put. A blob file that no
//     manifest names (left by a failed statement) is linked as it is: no
//     reader depends on its content, and a later put rewrites it if its size
//     is wrong.
//  D. What a link adds is a directory entry: each backup directory is
//     fsynced after its contents, as for copies (when there are many, one
//     sync of the file system at the end of the linked tree stands for all
//     of them), and the backup directory before the marker is written. No
//     linked file is fsynced.
//  E. Restore (ROLLBACK and recovery) works the same way backwards, one file
//     at a time, and never leaves a live name without a whole file behind it:
//     handles that are open on the workspace read chunk files by name while
//     another handle rolls back. Each of the backup's manifest and chunk
//     files is copied (cloned) to a temporary name beside its live name,
//     fsynced and renamed over it; each of its blob files is linked back the
//     same way, unless the live name still leads to the same inode (then
//     nothing changed it, and nothing is done). Then every live file and
//     folder that the backup lacks is removed, every live directory is
//     fsynced after its contents and then the workspace directory, all before
//     the marker goes. A restore cut short leaves the marker, so the next
//     open restores again from the start and removes any temporary it finds
//     (the backup lacks it). Removing the backup afterwards only drops the
//     second names. BEGIN copies "chunks" and "blobs" from the folders the
//     handle holds and ROLLBACK puts them back into those (HeldFolders),
//     each only while the names lead there; recovery at open goes by the
//     names, which the open then opens.
//  F. Where a link is refused (another file system, no hard links there, too
//     many links, the name taken), that file gets its own fsynced copy, as
//     every file did before; names and contents are the same either way, so
//     a backup made by copying restores by linking and the other way round.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/fs.h"
#include "core/ignore.h"
#include "core/result.h"
#include "storage/workspace_dirs.h"

namespace qo::db {

inline constexpr std::string_view kManifestFileName = "qo_manifest.json";
inline constexpr std::string_view kManifestTempName = "qo_manifest.json.tmp";
using storage::kBlobsDirName;
using storage::kChunksDirName;
inline constexpr std::string_view kLockFileName = ".qo_transaction.lock";
inline constexpr std::string_view kMarkerName = ".qo_transaction_active";
inline constexpr std::string_view kMarkerTempName = ".qo_transaction_active.tmp";
inline constexpr std::string_view kBackupDirName = ".qo_transaction_backup";
// A restore writes each file it puts back under the live name with this
// suffix, beside it, then renames it over the live name ("qo_manifest.json"
// goes through "qo_manifest.json.tmp").
inline constexpr std::string_view kRestoreTempSuffix = ".tmp";
// The marker's content: written, never read (only its existence counts).
inline constexpr std::string_view kMarkerContent = "QOTX1\n";

// The three data entries of a workspace, in the order every loop uses.
inline constexpr std::array<std::string_view, 3> kDataEntries = {kManifestFileName, kChunksDirName,
                                                                 kBlobsDirName};

// Every function below reaches the workspace through the descriptor of its
// directory (`root`, opened once by the open of the workspace) and each
// entry below it through the descriptor of its own folder, opened without
// following a symbolic link (fs::Dir): nothing is read, written, created or
// removed through a link, and no path is resolved again after the open.

// Takes the exclusive, non-blocking advisory lock on the workspace's lock
// file (created when missing, never truncated). The lock lasts as long as the
// returned file stays open. A refusal is a Transaction error that shows the
// platform's text; failing to open the file is Io.
Result<fs::File> acquire_transaction_lock(const fs::Dir& root);
// The same lock taken on an open of the lock file that is already held (a
// handle keeps its own for every write): the same errors.
Status take_transaction_lock(const fs::File& lock_file);

// The folders "chunks" and "blobs" that a handle opened and holds (nullptr
// where it holds none): its pages and blob files are read from and written
// to them, wherever they now lie. Its transaction copies them into the
// backup and puts the backup back into them through these descriptors, and
// only while each name in the workspace still leads to the folder held
// (check_held_folders): the backup, and the restore that the next open runs
// by name, then hold what the handle wrote.
struct HeldFolders {
  const fs::Dir* chunks = nullptr;
  const fs::Dir* blobs = nullptr;
  // The held folder of the data entry `name` (nullptr for the manifest).
  const fs::Dir* of(std::string_view name) const {
    return name == kChunksDirName ? chunks : name == kBlobsDirName ? blobs : nullptr;
  }
};

// Transaction "workspace folder is not the one the handle opened: {path}"
// (the name's path): the refusal of a held folder whose name no longer
// leads to it (renamed away, removed, or replaced by another folder or a
// link after the open).
QoError folder_not_held(const std::string& path);
// folder_not_held unless each held folder's name in root leads, without
// following a link, to that very folder (same device and inode).
Status check_held_folders(const fs::Dir& root, const HeldFolders& held);
// folder_not_held (the held folder's path) unless each folder that both
// hold is one folder: `opened` is what an open of the workspace found.
Status check_same_folders(const HeldFolders& held, const HeldFolders& opened);

// Runs at every open of a workspace, under the lock: a marker means the
// transaction never committed and the backup is restored; a backup without a
// marker is the leftover of an unfinished BEGIN or a finished COMMIT and is
// removed; a lone temporary marker is removed. The data entries are reached
// by their names (the open opens its folders afterwards).
Status recover_workspace_transaction(const fs::Dir& root);

// Puts the backup's data entries back in the workspace (design note E),
// then removes the marker (the point from which the rollback is final), then
// the backup. A marker that is a directory is refused first, with
// fs::not_regular_file, and nothing is touched: it could not be removed. So
// is a held folder whose name no longer leads to it (check_held_folders):
// a held folder is restored through its descriptor, the rest by name.
// A failure to look at the marker or the backup is its own error; only a
// marker or a backup manifest that is really not there is "workspace
// transaction recovery files are incomplete".
Status restore_workspace_transaction(const fs::Dir& root, const HeldFolders& held = {});

// Appends one blank at `end` (the file's length) of a manifest file open for
// writing: every reader still reads the same manifest, but a handle that
// knows the file is refused its next write (Database design note 3). Every
// writer does so before the manifest's name leaves a file another handle
// knows.
Status append_disowning_blank(fs::File& manifest, std::uint64_t end);

// Writes the marker: temporary twin, fsync, rename, fsync of the workspace.
Status write_transaction_marker(const fs::Dir& root);

// How a tree copy gives each file to the destination.
enum class TreeFiles : std::uint8_t {
  Copy,  // a file of its own (a clone where the file system has them), fsynced
  Link,  // a hard link to the source's file; an own fsynced copy where refused
};
// Blob files are linked, the manifest and chunk files copied (design note).
inline TreeFiles tree_files_for(std::string_view data_entry) {
  return data_entry == kBlobsDirName ? TreeFiles::Link : TreeFiles::Copy;
}

// Recursive copy of the entry `name` of src_dir, regular files and
// directories only, to the same name in dst_dir: each directory created once
// and fsynced after its contents (a linked tree: all at its end, by one sync
// of the file system when there are many); each file copied and fsynced, or
// linked. The first failure stops the copy.
Status copy_tree_synced(const fs::Dir& src_dir, const fs::Dir& dst_dir, std::string_view name,
                        TreeFiles files = TreeFiles::Copy);
// The same for a folder that is open already (a held folder): its tree is
// copied to `name` in dst_dir.
Status copy_folder_synced(const fs::Dir& src_folder, const fs::Dir& dst_dir, std::string_view name,
                          TreeFiles files = TreeFiles::Copy);

// BEGIN's copy of the data entries into the backup, those that exist: a
// held folder from the folder held, the rest by name.
Status back_up_data_entries(const fs::Dir& root, const fs::Dir& backup, const HeldFolders& held);

// Refuses a tree (the entry `name` of dir and everything below it) that
// holds a symbolic link or a special file.
Status validate_copy_tree(const fs::Dir& dir, std::string_view name);
// The same refusals for the entries of a held folder, not below them: the
// chunk files and blob folders that BEGIN's durable flush may open before
// its copy comes to them (one listing each).
Status validate_folder_entries(const fs::Dir& folder);

// fsyncs the open directory.
Status sync_directory(const fs::Dir& dir);

// Symbolic links take no part in a workspace's transaction files: every
// look below is at the name itself (lstat), never at what a link there
// points to. A link exists like any other entry, so it is found and removed
// (as a link) wherever a leftover is removed, and a link is never a
// directory or a regular file.
//
// Whether the entry exists: only a definite absence is false; any other
// failure to look is Io, so a transient error never leaves an entry out of
// the backup, makes recovery drop the backup or a live entry, or stands for
// a missing marker.
Result<bool> entry_present(const fs::Dir& dir, std::string_view name);
// Whether the workspace's backup is a directory holding a regular file
// "qo_manifest.json". A backup that is a symbolic link (to another
// workspace's backup, say) holds nothing to restore, whatever it points to.
// A failure to look (an I/O error, memory) is that error, never a backup
// without a manifest: a recovery must not be mistaken for one that has
// nothing to restore.
Result<bool> backup_has_manifest(const fs::Dir& root);

// Whether "chunks" or "blobs" of the workspace hold data: anything below them
// but directories and empty files (what a new workspace's open, or a write
// stopped before its first byte, leaves). Listing failures are Io.
Result<bool> holds_data_files(const fs::Dir& root);

}  // namespace qo::db
