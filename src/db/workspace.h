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
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "core/fs.h"
#include "core/ignore.h"
#include "core/result.h"

namespace qo::db {

inline constexpr std::string_view kManifestFileName = "qo_manifest.json";
inline constexpr std::string_view kManifestTempName = "qo_manifest.json.tmp";
inline constexpr std::string_view kChunksDirName = "chunks";
inline constexpr std::string_view kBlobsDirName = "blobs";
inline constexpr std::string_view kLockFileName = ".qo_transaction.lock";
inline constexpr std::string_view kMarkerName = ".qo_transaction_active";
inline constexpr std::string_view kMarkerTempName = ".qo_transaction_active.tmp";
inline constexpr std::string_view kBackupDirName = ".qo_transaction_backup";
// The marker's content: written, never read (only its existence counts).
inline constexpr std::string_view kMarkerContent = "QOTX1\n";

// The three data entries of a workspace, in the order every loop uses.
inline constexpr std::array<std::string_view, 3> kDataEntries = {kManifestFileName, kChunksDirName,
                                                                 kBlobsDirName};

// Takes the exclusive, non-blocking advisory lock on the workspace's lock
// file (created when missing, never truncated). The lock lasts as long as the
// returned file stays open. A refusal is a Transaction error that shows the
// platform's text; failing to open the file is Io.
Result<fs::File> acquire_transaction_lock(const std::string& root);

// Runs at every open of a workspace, under the lock: a marker means the
// transaction never committed and the backup is restored; a backup without a
// marker is the leftover of an unfinished BEGIN or a finished COMMIT and is
// removed; a lone temporary marker is removed.
Status recover_workspace_transaction(const std::string& root);

// Copies the backup's data entries back over the workspace, then removes the
// marker (the point from which the rollback is final), then the backup.
Status restore_workspace_transaction(const std::string& root);

// Writes the marker: temporary twin, fsync, rename, fsync of the workspace.
Status write_transaction_marker(const std::string& root);

// Recursive copy of regular files and directories, each file and each
// directory fsynced after its contents. The first failure stops the copy.
Status copy_tree_synced(const std::string& src, const std::string& dst);

// Refuses a tree that holds a symbolic link or a special file.
Status validate_copy_tree(const std::string& path);

// Opens the directory read-only and fsyncs it.
Status sync_directory(const std::string& path);

// True when the path's metadata can be queried (following symbolic links);
// any failure counts as absent.
bool entry_exists(const std::string& path);
// Existence for the steps that decide what a backup holds and what recovery
// keeps or deletes: only a definite absence is false; any other failure to
// look is Io, so a transient error never leaves an entry out of the backup
// or makes recovery drop the backup or a live entry.
Result<bool> entry_present(const std::string& path);
// True when the path is a regular file after following symbolic links.
bool is_regular_file(const std::string& path);


}  // namespace qo::db
