#include "core/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/fault.h"

namespace qo::fs {

namespace {

FaultHook& hook() {
  static FaultHook h;
  return h;
}

// Runs the seam; returns the errno to fail with, or 0.
int injected(Op op, std::string_view path) {
  FaultHook& h = hook();
  return h ? h(op, path) : 0;
}

#define QO_SEAM(op, path)                                                    \
  do {                                                                       \
    if (int qo_inj_ = injected(op, path)) return io_error(qo_inj_ < 0 ? EIO : qo_inj_); \
  } while (0)

Recorder& recorder() {
  static Recorder r;
  return r;
}

bool recording() { return static_cast<bool>(recorder()); }

void record(Event e) {
  if (Recorder& r = recorder()) r(e);
}

Event fd_event(Event::Kind kind, int fd) {
  Event e;
  e.kind = kind;
  e.fd = fd;
  return e;
}

Event path_event(Event::Kind kind, std::string path) {
  Event e;
  e.kind = kind;
  e.path = std::move(path);
  return e;
}

void record_write(int fd, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  if (!recording() || bytes.empty()) return;
  Event e = fd_event(Event::Kind::Write, fd);
  e.offset = offset;
  e.data.assign(bytes.begin(), bytes.end());
  record(std::move(e));
}

// The current position of fd, for recording writes made there.
std::uint64_t position_of(int fd) {
  off_t pos = ::lseek(fd, 0, SEEK_CUR);
  return pos < 0 ? 0 : static_cast<std::uint64_t>(pos);
}

// Reports the n bytes a kernel copy just placed at dst_offset of dst: they
// are read back from src at src_offset (dst may be open for writing only).
void record_copied(int src_fd, std::uint64_t src_offset, int dst_fd, std::uint64_t dst_offset, std::uint64_t n) {
  if (!recording() || n == 0) return;
  Bytes copied(static_cast<std::size_t>(n));
  std::size_t got = 0;
  while (got < copied.size()) {
    ssize_t r = ::pread(src_fd, copied.data() + got, copied.size() - got, static_cast<off_t>(src_offset + got));
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  copied.resize(got);
  record_write(dst_fd, dst_offset, copied);
}

// A descriptor that the layer opens for its own use (a directory to work
// in) and closes on every path out; never reported to the recorder.
class OwnFd {
 public:
  explicit OwnFd(int fd) : fd_(fd) {}
  OwnFd(const OwnFd&) = delete;
  OwnFd& operator=(const OwnFd&) = delete;
  ~OwnFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string strerror_text(int err) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* s = strerror_r(err, buf, sizeof buf);
  return std::string(s);
}

// Where an operation works: one name inside an open directory, or a whole
// path as the caller gave it (AT_FDCWD); and the path text that the seam,
// the recorder and messages show, made only when one of them asks (the
// name of a workspace file is looked up on every write, where a string
// would cost more than the lookup).
class Where {
 public:
  explicit Where(const std::string& path) : fd_(AT_FDCWD), name_(path.c_str()), whole_(&path) {}
  // A name is one entry of the directory: never empty, ".", ".." or with a
  // slash, which would lead the call elsewhere (every caller passes one
  // of the workspace's own names, a digest text or a listed entry). One
  // longer than the system takes is passed on whole, for the call to refuse.
  Where(const Dir& dir, std::string_view name) : Where(dir.fd(), dir.path(), name) {}
  // The same for a directory open as fd whose path text is base.
  Where(int fd, const std::string& base, std::string_view name) : fd_(fd), base_(&base) {
    QO_CHECK(fd >= 0 && !name.empty() && name.find('/') == std::string_view::npos && name != "." && name != "..");
    if (name.size() > NAME_MAX) {
      long_name_.assign(name);
      name_ = long_name_.c_str();
      return;
    }
    std::memcpy(buf_, name.data(), name.size());
    buf_[name.size()] = '\0';
    name_ = buf_;
  }
  Where(const Where&) = delete;
  Where& operator=(const Where&) = delete;

  int fd() const { return fd_; }
  const char* name() const { return name_; }
  std::string path() const { return base_ != nullptr ? join(*base_, name_) : *whole_; }

 private:
  int fd_;
  const char* name_ = nullptr;
  const std::string* whole_ = nullptr;
  const std::string* base_ = nullptr;
  char buf_[NAME_MAX + 1];
  std::string long_name_;
};

// Runs the seam for an operation at `w`; returns the errno to fail with, or
// 0. The path text is made only while a hook is set.
int injected_at(Op op, const Where& w) {
  FaultHook& h = hook();
  return h ? h(op, w.path()) : 0;
}

#define QO_SEAM_AT(op, where)                                                \
  do {                                                                       \
    if (int qo_inj_ = injected_at(op, where)) return io_error(qo_inj_ < 0 ? EIO : qo_inj_); \
  } while (0)

}  // namespace

QoError io_error(int err) {
  return QoError::io(strerror_text(err) + " (os error " + std::to_string(err) + ")", err);
}
QoError short_read() { return QoError::io("failed to fill whole buffer"); }
QoError short_write() { return QoError::io("failed to write whole buffer"); }

const char* op_name(Op op) {
  switch (op) {
    case Op::Open: return "open";
    case Op::Read: return "read";
    case Op::Write: return "write";
    case Op::Sync: return "sync";
    case Op::SyncDir: return "sync_dir";
    case Op::Truncate: return "truncate";
    case Op::Rename: return "rename";
    case Op::Unlink: return "unlink";
    case Op::Mkdir: return "mkdir";
    case Op::RemoveTree: return "remove_tree";
    case Op::Copy: return "copy";
    case Op::Lock: return "lock";
    case Op::Map: return "map";
    case Op::Stat: return "stat";
    case Op::ListDir: return "list_dir";
    case Op::TmpFile: return "tmpfile";
    case Op::Link: return "link";
    case Op::Clone: return "clone";
    case Op::SyncFs: return "sync_fs";
    case Op::OpenDir: return "open_dir";
  }
  return "?";
}

void set_fault_hook(FaultHook h) { hook() = std::move(h); }
void clear_fault_hook() { hook() = nullptr; }

const char* event_name(Event::Kind kind) {
  switch (kind) {
    case Event::Kind::Open: return "open";
    case Event::Kind::Close: return "close";
    case Event::Kind::Write: return "write";
    case Event::Kind::Truncate: return "truncate";
    case Event::Kind::Sync: return "sync";
    case Event::Kind::SyncDir: return "sync_dir";
    case Event::Kind::Rename: return "rename";
    case Event::Kind::Unlink: return "unlink";
    case Event::Kind::Mkdir: return "mkdir";
    case Event::Kind::RemoveTree: return "remove_tree";
    case Event::Kind::Link: return "link";
    case Event::Kind::Exchange: return "exchange";
    case Event::Kind::SyncFs: return "sync_fs";
  }
  return "?";
}

void set_recorder(Recorder r) { recorder() = std::move(r); }
void clear_recorder() { recorder() = nullptr; }

// ---- File ----

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    id_ = o.id_;
    o.fd_ = -1;
  }
  return *this;
}

File::~File() { close(); }

void File::close() {
  if (fd_ >= 0) {
    if (recording()) record(fd_event(Event::Kind::Close, fd_));
    ::close(fd_);
    fd_ = -1;
  }
}

Result<std::size_t> File::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  QO_SEAM(Op::Read, path_);
  for (;;) {
    ssize_t n = ::pread(fd_, out.data(), out.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return io_error(errno);
  }
}

Status File::read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  QO_SEAM(Op::Read, path_);
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error(errno);
    }
    if (n == 0) return short_read();
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Status File::write_all_at(std::uint64_t offset, std::span<const std::uint8_t> data) {
  const int inj = injected(Op::Write, path_);
  if (inj > 0) return io_error(inj);
  // An injected short write stores the first half only.
  const std::size_t want = inj == kShortWrite ? data.size() / 2 : data.size();
  std::size_t done = 0;
  Status st;
  while (done < want) {
    ssize_t n = ::pwrite(fd_, data.data() + done, want - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      st = io_error(errno);
      break;
    }
    if (n == 0) {
      st = short_write();
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  record_write(fd_, offset, data.first(done));
  if (st.ok() && inj != 0) return short_write();
  return st;
}

Status File::write_all(std::span<const std::uint8_t> data) {
  const int inj = injected(Op::Write, path_);
  if (inj > 0) return io_error(inj);
  const std::size_t want = inj == kShortWrite ? data.size() / 2 : data.size();
  const std::uint64_t start = recording() ? position_of(fd_) : 0;
  std::size_t done = 0;
  Status st;
  while (done < want) {
    ssize_t n = ::write(fd_, data.data() + done, want - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      st = io_error(errno);
      break;
    }
    if (n == 0) {
      st = short_write();
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  record_write(fd_, start, data.first(done));
  if (st.ok() && inj != 0) return short_write();
  return st;
}

Status File::sync() {
  QO_SEAM(Op::Sync, path_);
  if (::fsync(fd_) != 0) return io_error(errno);
  if (recording()) record(fd_event(Event::Kind::Sync, fd_));
  return {};
}

Status File::sync_data() {
  QO_SEAM(Op::Sync, path_);
  if (::fdatasync(fd_) != 0) return io_error(errno);
  if (recording()) record(fd_event(Event::Kind::Sync, fd_));
  return {};
}

Status File::truncate(std::uint64_t len) {
  QO_SEAM(Op::Truncate, path_);
  if (::ftruncate(fd_, static_cast<off_t>(len)) != 0) return io_error(errno);
  if (recording()) {
    Event e = fd_event(Event::Kind::Truncate, fd_);
    e.offset = len;
    record(std::move(e));
  }
  return {};
}

Result<std::uint64_t> File::size() const {
  QO_SEAM(Op::Stat, path_);
  struct stat st;
  if (::fstat(fd_, &st) != 0) return io_error(errno);
  return static_cast<std::uint64_t>(st.st_size);
}

// ---- directories held open ----

Dir& Dir::operator=(Dir&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

Dir::~Dir() {
  if (fd_ >= 0) ::close(fd_);
}

std::string Dir::path_of(std::string_view name) const { return join(path_, name); }

Result<Dir> Dir::dup() const {
  QO_SEAM(Op::OpenDir, path_);
  const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return io_error(errno);
  return Dir(fd, path_);
}

QoError not_directory(const std::string& path) { return QoError::io("not a directory: " + path); }

Result<Dir> open_dir(const std::string& path) {
  QO_SEAM(Op::OpenDir, path);
  for (;;) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) return Dir(fd, path);
    if (errno != EINTR) return io_error(errno);
  }
}

Result<Dir> open_dir_at(const Dir& dir, std::string_view name) {
  const Where w(dir, name);
  QO_SEAM_AT(Op::OpenDir, w);
  // O_NOFOLLOW with O_DIRECTORY: a link at the name (dangling, looping or
  // leading to a directory) is refused like a file or a FIFO, with ENOTDIR
  // (ELOOP on older kernels), and nothing is opened; O_NONBLOCK so that no
  // special file could hold the open up.
  for (;;) {
    const int fd = ::openat(w.fd(), w.name(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) return Dir(fd, w.path());
    if (errno == ENOTDIR || errno == ELOOP) return not_directory(w.path());
    if (errno != EINTR) return io_error(errno);
  }
}

Result<Dir> make_dir_at(const Dir& dir, std::string_view name) {
  {
    const Where w(dir, name);
    QO_SEAM_AT(Op::Mkdir, w);
    if (::mkdirat(w.fd(), w.name(), 0777) == 0) {
      if (recording()) record(path_event(Event::Kind::Mkdir, w.path()));
    } else if (errno != EEXIST) {
      return io_error(errno);
    }
  }
  // Whatever was there already must be a directory of its own.
  return open_dir_at(dir, name);
}

// ---- opening ----

namespace {

QoError not_regular(const std::string& path) { return QoError::io("not a regular file: " + path); }

// Whether the last name at `w` is a symbolic link (not followed).
bool names_a_link(const Where& w) {
  struct stat st;
  return ::fstatat(w.fd(), w.name(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

Result<File> open_in(const Where& w, Mode mode, Links links) {
  QO_SEAM_AT(Op::Open, w);
  int flags = O_CLOEXEC;
  if (links == Links::Refuse) flags |= O_NOFOLLOW;
  switch (mode) {
    case Mode::Read: flags |= O_RDONLY; break;
    case Mode::ReadWrite: flags |= O_RDWR; break;
    case Mode::ReadWriteCreate: flags |= O_RDWR | O_CREAT; break;
    case Mode::WriteTruncate: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
    case Mode::ReadWriteTruncate: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
    case Mode::WriteCreate: flags |= O_WRONLY | O_CREAT; break;
  }
  // Non-blocking: the open of a FIFO would otherwise wait for a writer.
  flags |= O_NONBLOCK;
  for (;;) {
    int fd = ::openat(w.fd(), w.name(), flags, 0666);
    if (fd >= 0) {
      struct stat st;
      if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return io_error(err);
      }
      if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return not_regular(w.path());
      }
      std::string path = w.path();
      if (recording()) {
        Event e = fd_event(Event::Kind::Open, fd);
        e.path = path;
        e.create = (flags & O_CREAT) != 0;
        e.truncate = (flags & O_TRUNC) != 0;
        record(std::move(e));
      }
      return File(fd, std::move(path),
                  FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
    }
    // A FIFO without a reader, opened for writing only, a socket or a
    // device without a driver: no regular file gives ENXIO; a directory
    // opened for writing gives EISDIR.
    if (errno == ENXIO || errno == EISDIR) return not_regular(w.path());
    // O_NOFOLLOW refuses a link at the last name with ELOOP (which a loop of
    // links further up the path gives too).
    if (errno == ELOOP && (flags & O_NOFOLLOW) != 0 && names_a_link(w)) return not_regular(w.path());
    if (errno != EINTR) return io_error(errno);
  }
}

}  // namespace

QoError not_regular_file(const std::string& path) { return not_regular(path); }

Result<File> open(const std::string& path, Mode mode, Links links) { return open_in(Where(path), mode, links); }

Result<File> open_at(const Dir& dir, std::string_view name, Mode mode) {
  return open_in(Where(dir, name), mode, Links::Refuse);
}

Result<File> open_replacing_at(const Dir& dir, std::string_view name, Mode mode) {
  Result<File> f = open_at(dir, name, mode);
  if (f.ok() || f.error().kind() != QoError::Kind::Io) return f;
  QO_ASSIGN(const Stat st, lstat_at(dir, name));
  if (st.kind != Kind::Symlink && st.kind != Kind::Other) return f;
  QO_TRY(unlink_at(dir, name));
  return open_at(dir, name, mode);
}

Result<File> open_tmpfile(const std::string& dir) {
  QO_SEAM(Op::TmpFile, dir);
#ifdef O_TMPFILE
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return File(fd, dir + "/(unnamed)");
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != ENOENT && errno != EINVAL) {
    return io_error(errno);
  }
  if (errno == ENOENT) {
    // The directory itself may be missing; report that rather than retry.
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) return io_error(errno);
  }
#endif
  for (int attempt = 0; attempt < 16; ++attempt) {
    char name[64];
    std::snprintf(name, sizeof name, "/.qo_tmp_%016llx",
                  static_cast<unsigned long long>(random_u64()));
    std::string path = dir + name;
    int f = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (f < 0) {
      if (errno == EEXIST) continue;
      return io_error(errno);
    }
    ::unlink(path.c_str());
    return File(f, path);
  }
  return io_error(EEXIST);
}

Status try_lock(const File& f) {
  QO_SEAM(Op::Lock, f.path());
  for (;;) {
    if (::flock(f.fd(), LOCK_EX | LOCK_NB) == 0) return {};
    if (errno != EINTR) return io_error(errno);
  }
}

Status unlock(const File& f) {
  QO_SEAM(Op::Lock, f.path());
  for (;;) {
    if (::flock(f.fd(), LOCK_UN) == 0) return {};
    if (errno != EINTR) return io_error(errno);
  }
}

namespace {

// The byte that carries the mark of mark_known: far beyond any real file.
constexpr off_t kMarkByte = off_t{1} << 62;

Status mark_lock(const File& f, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = kMarkByte;
  fl.l_len = 1;
  for (;;) {
    if (::fcntl(f.fd(), F_OFD_SETLK, &fl) == 0) return {};
    if (errno != EINTR) return io_error(errno);
  }
}

}  // namespace

Status mark_known(const File& f) {
  QO_SEAM(Op::Lock, f.path());
  return mark_lock(f, F_RDLCK);
}

Status unmark_known(const File& f) {
  QO_SEAM(Op::Lock, f.path());
  return mark_lock(f, F_UNLCK);
}

Result<bool> known_elsewhere(const File& f) {
  QO_SEAM(Op::Lock, f.path());
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kMarkByte;
  fl.l_len = 1;
  if (::fcntl(f.fd(), F_OFD_GETLK, &fl) != 0) return io_error(errno);
  return fl.l_type != F_UNLCK;
}

std::uint64_t memory_limit() {
  static const std::uint64_t limit = [] {
    struct sysinfo info {};
    if (::sysinfo(&info) != 0) return std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
    return (static_cast<std::uint64_t>(info.totalram) + static_cast<std::uint64_t>(info.totalswap)) * unit;
  }();
  return limit;
}

QoError too_large(const std::string& path, std::uint64_t size, std::uint64_t limit) {
  return QoError::io(
      fmt::format("file of {} bytes does not fit in the {} bytes of memory left for it: {}", size, limit, path));
}

Result<Bytes> read_file(const std::string& path) {
  QO_ASSIGN(File f, open(path, Mode::Read));
  QO_ASSIGN(std::uint64_t len, f.size());
  const std::uint64_t limit = memory_limit();
  if (len > limit) return too_large(path, len, limit);
  Bytes out(static_cast<std::size_t>(len));
  QO_TRY(f.read_exact_at(0, out));
  // A file that grew meanwhile: read the rest too, within the limit.
  std::uint8_t extra[4096];
  for (;;) {
    QO_ASSIGN(std::size_t n, f.read_at(out.size(), extra));
    if (n == 0) break;
    if (n > limit - out.size()) return too_large(path, out.size() + n, limit);
    out.insert(out.end(), extra, extra + n);
  }
  return out;
}

Status write_file(const std::string& path, std::span<const std::uint8_t> data) {
  QO_ASSIGN(File f, open(path, Mode::WriteTruncate));
  return f.write_all_at(0, data);
}

Status write_file_at(const Dir& dir, std::string_view name, std::span<const std::uint8_t> data) {
  QO_ASSIGN(File f, open_at(dir, name, Mode::WriteTruncate));
  return f.write_all_at(0, data);
}

// ---- directories ----

namespace {

Status mkdir_in(const Where& w) {
  QO_SEAM_AT(Op::Mkdir, w);
  if (::mkdirat(w.fd(), w.name(), 0777) != 0) return io_error(errno);
  if (recording()) record(path_event(Event::Kind::Mkdir, w.path()));
  return {};
}

}  // namespace

Status mkdir(const std::string& path) { return mkdir_in(Where(path)); }
Status mkdir_at(const Dir& dir, std::string_view name) { return mkdir_in(Where(dir, name)); }

namespace {

// Creates path, and its parents only when path's own mkdir says one is
// missing; an existing entry is left for the caller to check. 0 or an errno.
int make_dirs(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return 0;
  int err = errno;
  if (err == ENOENT) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return err;
    if (const int e = make_dirs(path.substr(0, slash))) return e;
    if (::mkdir(path.c_str(), 0777) == 0) return 0;
    err = errno;
  }
  return err == EEXIST ? 0 : err;
}

}  // namespace

Status mkdir_all(const std::string& path) {
  QO_SEAM(Op::Mkdir, path);
  if (const int err = make_dirs(path)) return io_error(err);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return io_error(errno);
  if (!S_ISDIR(st.st_mode)) return io_error(ENOTDIR);
  if (recording()) record(path_event(Event::Kind::Mkdir, path));
  return {};
}

Status sync_dir(const Dir& dir) {
  QO_SEAM(Op::SyncDir, dir.path());
  if (::fsync(dir.fd()) != 0) return io_error(errno);
  if (recording()) record(path_event(Event::Kind::SyncDir, dir.path()));
  return {};
}

Status sync_filesystem(const Dir& dir) {
  QO_SEAM(Op::SyncFs, dir.path());
  // syncfs reports a write-back error that the file system met since this
  // open, and one that no open has seen yet, like fsync.
  if (::syncfs(dir.fd()) != 0) return io_error(errno);
  if (recording()) record(path_event(Event::Kind::SyncFs, dir.path()));
  return {};
}

namespace {

Status rename_in(const Where& from, const Where& to) {
  QO_SEAM_AT(Op::Rename, from);
  if (::renameat(from.fd(), from.name(), to.fd(), to.name()) != 0) return io_error(errno);
  if (recording()) {
    Event e = path_event(Event::Kind::Rename, from.path());
    e.to = to.path();
    record(std::move(e));
  }
  return {};
}

Status unlink_in(const Where& w) {
  QO_SEAM_AT(Op::Unlink, w);
  if (::unlinkat(w.fd(), w.name(), 0) != 0) return io_error(errno);
  if (recording()) record(path_event(Event::Kind::Unlink, w.path()));
  return {};
}

}  // namespace

Status rename(const std::string& from, const std::string& to) { return rename_in(Where(from), Where(to)); }

Status rename_at(const Dir& dir, std::string_view from, std::string_view to) {
  return rename_in(Where(dir, from), Where(dir, to));
}

Result<bool> exchange_at(const Dir& dir, std::string_view a, std::string_view b) {
  const Where wa(dir, a);
  const Where wb(dir, b);
  QO_SEAM_AT(Op::Rename, wa);
  if (::syscall(SYS_renameat2, wa.fd(), wa.name(), wb.fd(), wb.name(), RENAME_EXCHANGE) != 0) {
    if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) return false;
    return io_error(errno);
  }
  if (recording()) {
    Event e = path_event(Event::Kind::Exchange, wa.path());
    e.to = wb.path();
    record(std::move(e));
  }
  return true;
}

Status unlink(const std::string& path) { return unlink_in(Where(path)); }
Status unlink_at(const Dir& dir, std::string_view name) { return unlink_in(Where(dir, name)); }

bool link_refused(int err) {
  // (ENOTSUP is EOPNOTSUPP on Linux.)
  return err == EXDEV || err == EPERM || err == EMLINK || err == EOPNOTSUPP || err == EEXIST;
}

namespace {

// One link through the seam: `from` becomes `to`. 0 or the errno (EIO for a
// hook's short write).
int link_in(const Where& from, const Where& to) {
  int err = injected_at(Op::Link, to);
  if (err == 0) {
    if (::linkat(from.fd(), from.name(), to.fd(), to.name(), 0) == 0) {
      if (recording()) {
        Event e = path_event(Event::Kind::Link, from.path());
        e.to = to.path();
        record(std::move(e));
      }
      return 0;
    }
    err = errno;
  } else if (err < 0) {
    err = EIO;
  }
  return err;
}

}  // namespace

Result<bool> link_at(const Dir& src, std::string_view existing, const Dir& dst, std::string_view name) {
  const int err = link_in(Where(src, existing), Where(dst, name));
  if (err == 0) return true;
  if (link_refused(err)) return false;
  return io_error(err);
}

Result<std::vector<std::string>> link_names(const Dir& src, const Dir& dst, std::span<const std::string> names) {
  std::vector<std::string> refused;
  for (const std::string& n : names) {
    const int err = link_in(Where(src, n), Where(dst, n));
    if (err == 0) continue;
    if (!link_refused(err)) return io_error(err);
    refused.push_back(n);
  }
  return refused;
}

Result<std::vector<bool>> same_files(const Dir& src, const Dir& dst, std::span<const std::string> names) {
  QO_SEAM(Op::Stat, dst.path());
  // The entry's identity, or nothing where it is missing.
  auto look = [](const Dir& dir, const std::string& n, struct ::stat& st) -> Result<bool> {
    const Where w(dir, n);
    if (::fstatat(w.fd(), w.name(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
    if (errno == ENOENT) return false;
    return io_error(errno);
  };
  std::vector<bool> same;
  same.reserve(names.size());
  for (const std::string& n : names) {
    struct ::stat a;
    struct ::stat b;
    QO_ASSIGN(const bool in_src, look(src, n, a));
    QO_ASSIGN(const bool in_dst, in_src ? look(dst, n, b) : Result<bool>(false));
    same.push_back(in_src && in_dst && a.st_dev == b.st_dev && a.st_ino == b.st_ino);
  }
  return same;
}

namespace {

// The entries of an open directory stream (without "." and ".."), each with
// its d_type, sorted by name; closes the stream, also when copying a name
// throws (std::bad_alloc). 0 or an errno.
int read_entries(DIR* d, std::vector<std::pair<std::string, unsigned char>>& out) {
  const std::unique_ptr<DIR, int (*)(DIR*)> stream(d, &::closedir);
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.emplace_back(std::move(n), e->d_type);
    errno = 0;
  }
  const int err = errno;
  std::sort(out.begin(), out.end());
  return err;
}

// The entries of the directory open as fd, read through a second
// descriptor of it (the stream owns and closes that one) from its start.
// 0 or an errno.
int read_entries_of(int fd, std::vector<std::pair<std::string, unsigned char>>& out) {
  const int list_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (list_fd < 0) return errno;
  DIR* d = ::fdopendir(list_fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(list_fd);
    return err;
  }
  // The two descriptors share one position: start from the first entry
  // whatever an earlier listing left.
  ::rewinddir(d);
  return read_entries(d, out);
}

// Removes the entry at `w` with everything below it: an entry that is no
// directory is unlinked, a directory emptied through a descriptor of its
// own (each name unlinked within it, never through a link) and removed.
Status remove_tree_in(const Where& w) {
  struct stat st;
  if (::fstatat(w.fd(), w.name(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return io_error(errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(w.fd(), w.name(), 0) != 0 && errno != ENOENT) return io_error(errno);
    return {};
  }
  const OwnFd dir(::openat(w.fd(), w.name(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return io_error(errno);
  std::vector<std::pair<std::string, unsigned char>> entries;
  read_entries_of(dir.get(), entries);
  // Below the top the seam and the recorder see nothing: the whole
  // removal is one operation for them.
  const std::string path = w.path();
  for (const auto& [n, type] : entries) {
    // An entry that the directory records as no directory is unlinked
    // without a look of its own.
    if (type == DT_DIR || type == DT_UNKNOWN) {
      QO_TRY(remove_tree_in(Where(dir.get(), path, n)));
    } else if (::unlinkat(dir.get(), n.c_str(), 0) != 0 && errno != ENOENT) {
      return io_error(errno);
    }
  }
  if (::unlinkat(w.fd(), w.name(), AT_REMOVEDIR) != 0 && errno != ENOENT) return io_error(errno);
  return {};
}

Status remove_tree_top(const Where& w) {
  QO_SEAM_AT(Op::RemoveTree, w);
  // Recorded even when it stops part-way: whatever it removed is gone.
  Status st = remove_tree_in(w);
  if (recording()) record(path_event(Event::Kind::RemoveTree, w.path()));
  return st;
}

}  // namespace

Status remove_tree(const std::string& path) { return remove_tree_top(Where(path)); }
Status remove_tree_at(const Dir& dir, std::string_view name) { return remove_tree_top(Where(dir, name)); }

Result<std::vector<std::string>> list_dir(const std::string& path) {
  QO_SEAM(Op::ListDir, path);
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return io_error(errno);
  std::vector<std::pair<std::string, unsigned char>> entries;
  if (const int err = read_entries(d, entries)) return io_error(err);
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (auto& e : entries) names.push_back(std::move(e.first));
  return names;
}

namespace {

Stat to_stat(const struct stat& st) {
  Stat s;
  if (S_ISREG(st.st_mode)) s.kind = Kind::File;
  else if (S_ISDIR(st.st_mode)) s.kind = Kind::Dir;
  else if (S_ISLNK(st.st_mode)) s.kind = Kind::Symlink;
  else s.kind = Kind::Other;
  s.size = static_cast<std::uint64_t>(st.st_size);
  s.dev = static_cast<std::uint64_t>(st.st_dev);
  s.ino = static_cast<std::uint64_t>(st.st_ino);
  return s;
}

}  // namespace

Result<Stat> File::stat() const {
  QO_SEAM(Op::Stat, path_);
  struct ::stat st;
  if (::fstat(fd_, &st) != 0) return io_error(errno);
  return to_stat(st);
}

namespace {

Result<Stat> lstat_in(const Where& w) {
  QO_SEAM_AT(Op::Stat, w);
  struct stat st;
  if (::fstatat(w.fd(), w.name(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Stat{};
    return io_error(errno);
  }
  return to_stat(st);
}

}  // namespace

Result<Stat> lstat(const std::string& path) { return lstat_in(Where(path)); }
Result<Stat> lstat_at(const Dir& dir, std::string_view name) { return lstat_in(Where(dir, name)); }

Result<Stat> identity_at(const Dir& dir, std::string_view name) {
  const Where w(dir, name);
  QO_SEAM_AT(Op::Stat, w);
  struct statx stx;
  if (::statx(w.fd(), w.name(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO, &stx) != 0) {
    if (errno == ENOENT) return Stat{};
    return io_error(errno);
  }
  Stat s;
  const mode_t mode = stx.stx_mode;
  if (S_ISREG(mode)) s.kind = Kind::File;
  else if (S_ISDIR(mode)) s.kind = Kind::Dir;
  else if (S_ISLNK(mode)) s.kind = Kind::Symlink;
  else s.kind = Kind::Other;
  s.dev = static_cast<std::uint64_t>(makedev(stx.stx_dev_major, stx.stx_dev_minor));
  s.ino = static_cast<std::uint64_t>(stx.stx_ino);
  return s;
}

namespace {

std::vector<DirEntry> with_kinds(std::vector<std::pair<std::string, unsigned char>>& entries) {
  std::vector<DirEntry> out;
  out.reserve(entries.size());
  for (auto& [name, type] : entries) {
    std::optional<Kind> kind = Kind::Other;
    switch (type) {
      case DT_REG: kind = Kind::File; break;
      case DT_DIR: kind = Kind::Dir; break;
      case DT_LNK: kind = Kind::Symlink; break;
      case DT_UNKNOWN: kind = std::nullopt; break;
      default: break;
    }
    out.push_back(DirEntry{std::move(name), kind});
  }
  return out;
}

}  // namespace

Result<std::vector<DirEntry>> list_dir_kinds(const Dir& dir) {
  QO_SEAM(Op::ListDir, dir.path());
  std::vector<std::pair<std::string, unsigned char>> entries;
  if (const int err = read_entries_of(dir.fd(), entries)) return io_error(err);
  return with_kinds(entries);
}

Result<bool> exists(const std::string& path) {
  QO_ASSIGN(Stat s, lstat(path));
  return s.kind != Kind::Missing;
}

// ---- copying ----

namespace {
Result<std::uint64_t> copy_up_to_impl(const File& src, const File& dst, std::uint64_t len);
}  // namespace

// The whole length or an error: a source that ends early is a short read.
Status copy_range(const File& src, const File& dst, std::uint64_t len) {
  QO_ASSIGN(std::uint64_t done, copy_up_to(src, dst, len));
  if (done < len) return short_read();
  return {};
}

Result<std::uint64_t> copy_up_to(const File& src, const File& dst, std::uint64_t len) {
  QO_SEAM(Op::Copy, src.path());
  if (!recording()) return copy_up_to_impl(src, dst, len);
  const std::uint64_t from = position_of(src.fd());
  const std::uint64_t start = position_of(dst.fd());
  auto r = copy_up_to_impl(src, dst, len);
  record_copied(src.fd(), from, dst.fd(), start, position_of(dst.fd()) - start);
  return r;
}

namespace {

Result<std::uint64_t> copy_up_to_impl(const File& src, const File& dst, std::uint64_t len) {
  std::uint64_t done = 0;
  bool try_cfr = true;
  bool try_sendfile = true;
  std::vector<std::uint8_t> buf;
  while (done < len) {
    std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(len - done, 1u << 30));
    ssize_t n = -1;
    if (try_cfr) {
      n = ::copy_file_range(src.fd(), nullptr, dst.fd(), nullptr, chunk, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL ||
            errno == EBADF) {
          try_cfr = false;
          continue;
        }
        return io_error(errno);
      }
    } else if (try_sendfile) {
      n = ::sendfile(dst.fd(), src.fd(), nullptr, chunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EINVAL || errno == ENOSYS) {
          try_sendfile = false;
          continue;
        }
        return io_error(errno);
      }
    } else {
      buf.resize(8192);
      n = ::read(src.fd(), buf.data(), std::min(chunk, buf.size()));
      if (n < 0) {
        if (errno == EINTR) continue;
        return io_error(errno);
      }
      std::size_t written = 0;
      while (written < static_cast<std::size_t>(n)) {
        ssize_t w = ::write(dst.fd(), buf.data() + written, static_cast<std::size_t>(n) - written);
        if (w < 0) {
          if (errno == EINTR) continue;
          return io_error(errno);
        }
        if (w == 0) return short_write();
        written += static_cast<std::size_t>(w);
      }
    }
    if (n == 0) break;  // end of src
    done += static_cast<std::uint64_t>(n);
  }
  return done;
}

}  // namespace

bool clone_refused(int err) {
  return err == EOPNOTSUPP || err == ENOTTY || err == EXDEV || err == EINVAL || err == ENOSYS;
}

namespace {

// Copies (or clones) the whole content of the open file in into out.
Result<bool> copy_open_file(const File& in, const File& out) {
  int err = injected(Op::Clone, out.path());
  if (err == 0) {
    if (::ioctl(out.fd(), FICLONE, in.fd()) == 0) {
      if (recording()) {
        struct stat st;
        if (::fstat(in.fd(), &st) == 0) record_copied(in.fd(), 0, out.fd(), 0, static_cast<std::uint64_t>(st.st_size));
      }
      return true;
    }
    err = errno;
  } else if (err < 0) {
    err = EIO;
  }
  if (!clone_refused(err)) return io_error(err);
  QO_ASSIGN(std::uint64_t len, in.size());
  QO_TRY(copy_range(in, out, len));
  return false;
}

}  // namespace

Result<bool> copy_file_at(const Dir& src_dir, std::string_view src, const Dir& dst_dir, std::string_view dst) {
  QO_ASSIGN(File in, open_at(src_dir, src, Mode::Read));
  QO_ASSIGN(File out, open_at(dst_dir, dst, Mode::WriteTruncate));
  return copy_open_file(in, out);
}

Status copy_permissions_at(const Dir& src_dir, std::string_view src, const File& dst) {
  QO_SEAM(Op::Copy, dst.path());
  const Where w(src_dir, src);
  struct stat st;
  if (::fstatat(w.fd(), w.name(), &st, AT_SYMLINK_NOFOLLOW) != 0) return io_error(errno);
  if (::fchmod(dst.fd(), st.st_mode & 07777) != 0) return io_error(errno);
  return {};
}

// ---- mapping ----

Mapping& Mapping::operator=(Mapping&& o) noexcept {
  if (this != &o) {
    if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), len_);
    data_ = o.data_;
    len_ = o.len_;
    o.data_ = nullptr;
    o.len_ = 0;
  }
  return *this;
}

Mapping::~Mapping() {
  if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), len_);
}

Result<Mapping> Mapping::map_readonly(const File& f, std::size_t len) {
  QO_SEAM(Op::Map, f.path());
  Mapping m;
  if (len == 0) return m;
  void* p = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, f.fd(), 0);
  if (p == MAP_FAILED) return io_error(errno);
  m.data_ = static_cast<const std::uint8_t*>(p);
  m.len_ = len;
  return m;
}

std::size_t system_page_size() {
  long n = ::sysconf(_SC_PAGESIZE);
  return n > 0 ? static_cast<std::size_t>(n) : 4096;
}

std::string join(std::string_view a, std::string_view b) {
  std::string out(a);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(b);
  return out;
}

std::uint64_t random_u64() {
  std::uint64_t v = 0;
  if (::getrandom(&v, sizeof v, 0) == static_cast<ssize_t>(sizeof v)) return v;
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ssize_t n = ::read(fd, &v, sizeof v);
    ::close(fd);
    if (n == static_cast<ssize_t>(sizeof v)) return v;
  }
  // Last resort: address and time bits; only seeds and temporary names use it.
  return reinterpret_cast<std::uintptr_t>(&v) ^ static_cast<std::uint64_t>(::getpid()) << 32;
}

}  // namespace qo::fs
