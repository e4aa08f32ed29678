// The file-system layer: the only code that calls POSIX file APIs. Every
// operating-system failure becomes QoError::Io here and nowhere else
// (io_error), and every operation passes the fault-injection seam first so
// tests can make the N-th operation fail or stop the process.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/value.h"

namespace qo::fs {

// The one errno -> QoError conversion: "<strerror> (os error N)".
QoError io_error(int err);
// Short reads and writes.
QoError short_read();   // "failed to fill whole buffer"
QoError short_write();  // "failed to write whole buffer"

// Operations seen by the fault-injection seam.
enum class Op : std::uint8_t {
  Open, Read, Write, Sync, SyncDir, Truncate, Rename, Unlink, Mkdir, RemoveTree, Copy, Lock,
  Map, Stat, ListDir, TmpFile, Link, Clone, SyncFs, OpenDir,
};
const char* op_name(Op op);

// Returns 0 to let the operation run, or an errno value to fail it with.
// A test may also stop the process from inside the hook.
using FaultHook = std::function<int(Op op, std::string_view path)>;
void set_fault_hook(FaultHook hook);  // empty function: no hook
void clear_fault_hook();
// A hook may return this instead of an errno for a Write: the write then
// stores only the first half of its bytes and reports short_write(). For any
// other operation it fails with EIO. An errno that the file system itself
// may answer with when it refuses a Link or a Clone (see link_refused and
// clone_refused) takes the same fallback as the real refusal.
inline constexpr int kShortWrite = -1;

// Recording mode: while a recorder is set, every file-changing call that took
// effect (also in part, as a short write) is reported after the fact, with
// what a model of the disk needs to replay it. Descriptors identify the
// files that Open named until their Close. Writes report the bytes that
// reached the file; a kernel copy or a clone into a file is reported as a
// Write of the copied bytes. A Link is a new directory entry `to` for the
// file (the inode) that `path` names: both names share one content from
// then on. An Exchange swaps the files that `path` and `to` name, in one
// step. A SyncFs makes every file and directory of the file system that
// `path` lies in durable, as a Sync of each file and a SyncDir of each
// directory would. Unnamed temporary files are not reported.
struct Event {
  enum class Kind : std::uint8_t {
    Open, Close, Write, Truncate, Sync, SyncDir, Rename, Unlink, Mkdir, RemoveTree, Link, Exchange, SyncFs,
  };
  Kind kind = Kind::Open;
  int fd = -1;               // Open, Close, Write, Truncate, Sync
  std::string path;          // Open, SyncDir, SyncFs, Rename, Link and Exchange (source), Unlink, Mkdir (with parents), RemoveTree
  std::string to;            // Rename, Link (the new name), Exchange (the other name)
  bool create = false;       // Open: the mode creates a missing file
  bool truncate = false;     // Open: the mode truncates
  std::uint64_t offset = 0;  // Write: where the bytes went; Truncate: the new length
  Bytes data;                // Write
};
const char* event_name(Event::Kind kind);
using Recorder = std::function<void(const Event& event)>;
void set_recorder(Recorder recorder);  // empty function: no recording
void clear_recorder();

struct Stat;

// A file's identity: two names, or a name and an open file, refer to the
// same file exactly when both numbers agree.
struct FileId {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

// A file descriptor owned by exactly one File (move-only); closed on
// destruction. Errors from close are ignored: durability comes from sync().
class File {
 public:
  File() = default;
  explicit File(int fd, std::string path, FileId id = {}) : fd_(fd), path_(std::move(path)), id_(id) {}
  File(File&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)), id_(o.id_) { o.fd_ = -1; }
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // The identity of the file as the open found it (open and open_at look at
  // every file they open): no system call. Zero for an unnamed temporary.
  FileId id() const { return id_; }
  void close();

  // Reads exactly out.size() bytes at offset, else short_read().
  Status read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) const;
  // Reads up to out.size() bytes at offset; returns the count (0 at EOF).
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const;
  // Writes all bytes at offset (retrying partial writes).
  Status write_all_at(std::uint64_t offset, std::span<const std::uint8_t> data);
  // Writes all bytes at the current position.
  Status write_all(std::span<const std::uint8_t> data);
  Status sync();       // fsync
  Status sync_data();  // fdatasync
  Status truncate(std::uint64_t len);
  Result<std::uint64_t> size() const;
  // fstat of the open file (kind, size, identity).
  Result<struct Stat> stat() const;

 private:
  int fd_ = -1;
  std::string path_;
  FileId id_;
};

// A directory descriptor owned by exactly one Dir (move-only), and the
// directory's path text. Every name in a workspace is reached through one:
// the workspace directory is opened once (a link on the way to it is the
// caller's own and followed), each folder inside it through its parent
// without following a link, and every file, folder and entry below by its
// one name relative to such a descriptor (openat, renameat, unlinkat, ...).
// What replaces a folder after it was opened, by a rename or a link, is
// then never seen: the descriptor keeps leading to the folder it opened.
// The path text only names things: in messages, for the fault-injection
// seam and for the recorder, which receive the whole path of each entry
// (the directory's text joined with the name).
class Dir {
 public:
  Dir() = default;
  Dir(Dir&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  Dir& operator=(Dir&& o) noexcept;
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir();

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // The path text of the entry `name` (one name) of this directory.
  std::string path_of(std::string_view name) const;
  // A second descriptor of the same directory, for a second owner.
  Result<Dir> dup() const;

 private:
  friend Result<Dir> open_dir(const std::string& path);
  friend Result<Dir> open_dir_at(const Dir& dir, std::string_view name);
  Dir(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::string path_;
};

// The directory that the caller names by its path (relative paths and links
// on the way, or at the path's end, are followed: they are the caller's).
Result<Dir> open_dir(const std::string& path);
// The directory `name` (one name: no slash, not empty) inside `dir`, never
// through a symbolic link: a link there (to a directory or not, dangling or
// looping) or anything else that is not a directory is refused with
// not_directory(dir.path_of(name)); a missing one is the ENOENT Io error.
Result<Dir> open_dir_at(const Dir& dir, std::string_view name);
// The same, the directory first created when missing (0777 reduced by the
// umask; recorded as a Mkdir when made); an existing directory is fine.
Result<Dir> make_dir_at(const Dir& dir, std::string_view name);
// "not a directory: {path}" (Io): the refusal of a name that must be a
// folder of the workspace's own and is a link or something else.
QoError not_directory(const std::string& path);

// Only regular files are opened: every open is non-blocking (a FIFO or a
// device never holds the caller up, and O_NONBLOCK changes nothing for a
// regular file), and what the name leads to is then looked at (fstat).
// Anything that is not a regular file (a directory, a FIFO, a device, a
// socket) is refused with "not a regular file: {path}" (also where the open
// itself says ENXIO or EISDIR, which only such files give); nothing is
// recorded for a refused open.
//
// A symbolic link at the last name of the path is never followed
// (O_NOFOLLOW): it is refused as "not a regular file: {path}", so that no
// open creates, truncates or writes a file that a link in a workspace
// points to (dangling or not). Links::Follow is for a file that the caller
// names itself (an image given to the library), where a link is the
// caller's own choice; it only reads.
enum class Mode : std::uint8_t {
  Read,           // O_RDONLY
  ReadWrite,      // O_RDWR (must exist)
  ReadWriteCreate,  // O_RDWR | O_CREAT
  WriteTruncate,  // O_WRONLY | O_CREAT | O_TRUNC
  ReadWriteTruncate,  // O_RDWR | O_CREAT | O_TRUNC
  WriteCreate,    // O_WRONLY | O_CREAT
};
enum class Links : std::uint8_t { Refuse, Follow };
// Files are created with mode 0666 reduced by the umask; every descriptor is
// close-on-exec.
Result<File> open(const std::string& path, Mode mode, Links links = Links::Refuse);
// open() of the file `name` (one name) in `dir`, never through a link.
Result<File> open_at(const Dir& dir, std::string_view name, Mode mode);
// open_at() of a temporary name, whose content nobody relies on: when the
// open is refused because a symbolic link or a special file lies at the
// name, that entry is removed (the link itself, never what it points to)
// and the open tried once more, so a regular file of the library's own
// takes its place. Costs nothing more when the open succeeds.
Result<File> open_replacing_at(const Dir& dir, std::string_view name, Mode mode);
// "not a regular file: {path}" (Io): the refusal of a name that leads to
// something other than a regular file.
QoError not_regular_file(const std::string& path);

// An unnamed temporary file in dir (O_TMPFILE where the file system has it,
// else a random name unlinked at once).
Result<File> open_tmpfile(const std::string& dir);

// A non-blocking exclusive flock on an open file (LOCK_EX | LOCK_NB; a
// conflicting holder gives the EWOULDBLOCK Io error at once), or its
// release (LOCK_UN) without closing the file. The lock belongs to the open
// file description, so a second open of the same file, in this process or
// another, conflicts with it, and unlocking releases it at once.
Status try_lock(const File& f);
Status unlock(const File& f);

// A mark that the holder of an open file knows that file: a shared
// open-file-description lock (F_OFD_SETLK, F_RDLCK) on one byte far beyond
// any file's end, so it never stands in the way of reading or writing. It
// lasts until unmark_known or the open file's last descriptor closes.
// known_elsewhere tells whether another open file description (in this
// process or another) holds the mark on the same file.
Status mark_known(const File& f);
Status unmark_known(const File& f);
Result<bool> known_elsewhere(const File& f);

// The largest size that a file read whole into memory may have: the
// system's memory and swap together. The kernel refuses an allocation larger
// than that, so a file of more bytes cannot be a file this library wrote
// from memory (a sparse or damaged one); readers refuse it before they
// allocate anything for it.
std::uint64_t memory_limit();
// "file of {size} bytes does not fit in the {limit} bytes of memory left
// for it: {path}" (Io): the refusal of a file that memory_limit, or what a
// reader has left of it, cannot hold.
QoError too_large(const std::string& path, std::uint64_t size, std::uint64_t limit);

// The whole of a regular file: the size fstat gives, and whatever it grew by
// while it was read, up to memory_limit() bytes in all (too_large beyond).
Result<Bytes> read_file(const std::string& path);
// Writes (create/truncate) the whole file; no sync.
Status write_file(const std::string& path, std::span<const std::uint8_t> data);
Status write_file_at(const Dir& dir, std::string_view name, std::span<const std::uint8_t> data);

// Directories: created with 0777 reduced by the umask.
Status mkdir(const std::string& path);      // EEXIST is an error
Status mkdir_at(const Dir& dir, std::string_view name);  // EEXIST is an error
// Like mkdir -p; each missing directory is created once, and an existing
// one costs one refused mkdir and a stat.
Status mkdir_all(const std::string& path);
Status sync_dir(const Dir& dir);  // fsync of the open directory
// Makes everything written to the file system that holds dir durable: its
// files' data and metadata and its directories' entries, whoever wrote them
// (syncfs(2) on the directory). One call in place of an fsync of each of
// many files; it also writes out what other programs left unsynced on that
// file system, so it suits many files better than a few.
Status sync_filesystem(const Dir& dir);
// Up to this many files or directories to make durable at one point, an
// fsync of each; more, one sync_filesystem. An fsync costs a disk flush (0.1
// to 1 ms here, and directories fsynced one after another hold up the
// changes around them); a sync of the file system costs about one flush
// plus whatever else is waiting to be written on it.
inline constexpr std::size_t kSyncEachUpTo = 64;
Status rename(const std::string& from, const std::string& to);
// The entry `from` of dir renamed to `to` in the same directory.
Status rename_at(const Dir& dir, std::string_view from, std::string_view to);
// Swaps the files that two existing names of dir name, in one step
// (renameat2 with RENAME_EXCHANGE). False, with nothing changed, where the
// file system does not offer it; any other failure is Io.
Result<bool> exchange_at(const Dir& dir, std::string_view a, std::string_view b);
Status unlink(const std::string& path);
Status unlink_at(const Dir& dir, std::string_view name);
// A hard link: `name` in dst becomes a second directory entry for the file
// that `existing` names in src (one inode: the two names share one content,
// and the content's durability is the inode's). True when linked. False,
// with nothing changed, when the file system refuses a link that a copy can
// stand in for (link_refused: across file systems, no hard links there,
// too many links, `name` already taken); any other failure is Io.
Result<bool> link_at(const Dir& src, std::string_view existing, const Dir& dst, std::string_view name);
bool link_refused(int err);
// link_at() of each name of src to the same name in dst. Each link passes
// the seam and is recorded. Returns the names whose link was refused
// (link_refused), in order; any other failure stops at that name and is Io.
Result<std::vector<std::string>> link_names(const Dir& src, const Dir& dst, std::span<const std::string> names);
// For each name, whether src's and dst's entries of that name are one file
// (the same inode, as a hard link makes them); neither entry is followed if
// it is a symbolic link, and a missing entry on either side is false.
Result<std::vector<bool>> same_files(const Dir& src, const Dir& dst, std::span<const std::string> names);
// Removes path with everything below it; a symbolic link, at path or below,
// is removed itself and never descended into. ENOENT is not an error.
Status remove_tree(const std::string& path);
// The same for the entry `name` of dir.
Status remove_tree_at(const Dir& dir, std::string_view name);
// Names of the entries of a directory, without "." and "..", sorted.
Result<std::vector<std::string>> list_dir(const std::string& path);

enum class Kind : std::uint8_t { Missing, File, Dir, Symlink, Other };
struct Stat {
  Kind kind = Kind::Missing;
  std::uint64_t size = 0;
  // The file's identity: two names, or a name and an open file, refer to the
  // same file exactly when both numbers agree.
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  FileId id() const { return FileId{dev, ino}; }
};

struct DirEntry {
  std::string name;
  // As lstat would give it, read from the directory itself (no stat per
  // entry); nullopt where the file system does not record it (ask lstat).
  std::optional<Kind> kind;
};
// The entries of the open directory (as list_dir gives them), each with its
// kind where the directory records it.
Result<std::vector<DirEntry>> list_dir_kinds(const Dir& dir);
// lstat: does not follow symbolic links; a missing path gives Kind::Missing.
Result<Stat> lstat(const std::string& path);
Result<Stat> lstat_at(const Dir& dir, std::string_view name);
// lstat_at for the kind and identity only (size 0): no timestamp of the
// file is read. Where the file system keeps fine-grained timestamps, a read
// of a file's times makes its next change store them precisely, which costs
// a metadata update of its own; a check made before every write of a file
// would add that to every write.
Result<Stat> identity_at(const Dir& dir, std::string_view name);
Result<bool> exists(const std::string& path);

// Copies the whole content of the entry `src` of src_dir into the entry
// `dst` of dst_dir (created or truncated): as a copy-on-write clone (the
// FICLONE ioctl) where the file system offers one, else in the kernel where
// possible: copy_file_range, then sendfile, then a buffered loop. A clone
// shares src's blocks until either file is written, so dst is as
// independent of src as a copy. True when dst was cloned; a file system
// without clones (clone_refused: ext4, tmpfs, across file systems) gets the
// copy. No sync.
Result<bool> copy_file_at(const Dir& src_dir, std::string_view src, const Dir& dst_dir, std::string_view dst);
bool clone_refused(int err);
// Gives the open file dst the permission bits of the entry `src` of src_dir.
Status copy_permissions_at(const Dir& src_dir, std::string_view src, const File& dst);
// Copies len bytes of an open file into another, from their current
// positions, with the same fallbacks.
Status copy_range(const File& src, const File& dst, std::uint64_t len);
// Copies at most len bytes of an open file into another, from their current
// positions, stopping early at the end of src; returns the count copied.
// In the kernel where possible (copy_file_range, then sendfile), else
// through an 8192-byte buffer. No sync.
Result<std::uint64_t> copy_up_to(const File& src, const File& dst, std::uint64_t len);

// A read-only shared mapping of a whole file. Move-only; unmapped on
// destruction.
class Mapping {
 public:
  Mapping() = default;
  Mapping(Mapping&& o) noexcept : data_(o.data_), len_(o.len_) { o.data_ = nullptr; o.len_ = 0; }
  Mapping& operator=(Mapping&& o) noexcept;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping();
  static Result<Mapping> map_readonly(const File& f, std::size_t len);
  std::span<const std::uint8_t> bytes() const { return {data_, len_}; }
  std::size_t size() const { return len_; }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t len_ = 0;
};

// The image mapping is the one object shared by reference count: by the page
// store of a read-only database and by every blob-store entry that points
// into it. It is unmapped when the last holder lets go.
using SharedMapping = std::shared_ptr<const Mapping>;

std::size_t system_page_size();

// Joins two path pieces with a single '/'.
std::string join(std::string_view a, std::string_view b);

// Random bytes (getrandom, falling back to /dev/urandom): only to seed hash
// tables and temporary names.
std::uint64_t random_u64();

}  // namespace qo::fs
