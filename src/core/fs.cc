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
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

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

// ---- opening ----

namespace {

QoError not_regular(const std::string& path) { return QoError::io("not a regular file: " + path); }

// Whether the last name of path is a symbolic link (not followed).
bool names_a_link(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

QoError not_regular_file(const std::string& path) { return not_regular(path); }

Result<File> open(const std::string& path, Mode mode, Links links) {
  QO_SEAM(Op::Open, path);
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
    int fd = ::open(path.c_str(), flags, 0666);
    if (fd >= 0) {
      struct stat st;
      if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return io_error(err);
      }
      if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return not_regular(path);
      }
      if (recording()) {
        Event e = fd_event(Event::Kind::Open, fd);
        e.path = path;
        e.create = (flags & O_CREAT) != 0;
        e.truncate = (flags & O_TRUNC) != 0;
        record(std::move(e));
      }
      return File(fd, path);
    }
    // A FIFO without a reader, opened for writing only, a socket or a
    // device without a driver: no regular file gives ENXIO; a directory
    // opened for writing gives EISDIR.
    if (errno == ENXIO || errno == EISDIR) return not_regular(path);
    // O_NOFOLLOW refuses a link at the last name with ELOOP (which a loop of
    // links further up the path gives too).
    if (errno == ELOOP && (flags & O_NOFOLLOW) != 0 && names_a_link(path)) return not_regular(path);
    if (errno != EINTR) return io_error(errno);
  }
}

Result<File> open_replacing(const std::string& path, Mode mode) {
  Result<File> f = open(path, mode);
  if (f.ok() || f.error().kind() != QoError::Kind::Io) return f;
  QO_ASSIGN(const Stat st, lstat(path));
  if (st.kind != Kind::Symlink && st.kind != Kind::Other) return f;
  QO_TRY(unlink(path));
  return open(path, mode);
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

Result<File> lock_exclusive(const std::string& path) {
  QO_ASSIGN(File f, open(path, Mode::ReadWriteCreate));
  QO_TRY(try_lock(f));
  return f;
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

// ---- directories ----

Status mkdir(const std::string& path) {
  QO_SEAM(Op::Mkdir, path);
  if (::mkdir(path.c_str(), 0777) != 0) return io_error(errno);
  if (recording()) record(path_event(Event::Kind::Mkdir, path));
  return {};
}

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

Status mkdir_in(const std::string& dir, std::string_view name) {
  const std::string path = join(dir, name);
  QO_SEAM(Op::Mkdir, path);
  int err = 0;
  if (::mkdir(path.c_str(), 0777) != 0) {
    err = errno;
    if (err == ENOENT) {
      if (const int e = make_dirs(dir)) return io_error(e);
      err = ::mkdir(path.c_str(), 0777) == 0 ? 0 : errno;
    }
  }
  if (err == EEXIST) {
    // Not followed: a link here would lead every file made below it elsewhere.
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return io_error(errno);
    if (!S_ISDIR(st.st_mode)) return io_error(ENOTDIR);
    err = 0;
  }
  if (err != 0) return io_error(err);
  if (recording()) record(path_event(Event::Kind::Mkdir, path));
  return {};
}

Status sync_dir(const std::string& path) {
  QO_SEAM(Op::SyncDir, path);
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return io_error(errno);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return io_error(err);
  if (recording()) record(path_event(Event::Kind::SyncDir, path));
  return {};
}

Status sync_filesystem(const std::string& path) {
  QO_SEAM(Op::SyncFs, path);
  const OwnFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return io_error(errno);
  // syncfs reports a write-back error that the file system met since this
  // open, and one that no open has seen yet, like fsync.
  if (::syncfs(fd.get()) != 0) return io_error(errno);
  if (recording()) record(path_event(Event::Kind::SyncFs, path));
  return {};
}

Status rename(const std::string& from, const std::string& to) {
  QO_SEAM(Op::Rename, from);
  if (::rename(from.c_str(), to.c_str()) != 0) return io_error(errno);
  if (recording()) {
    Event e = path_event(Event::Kind::Rename, from);
    e.to = to;
    record(std::move(e));
  }
  return {};
}

Result<bool> exchange(const std::string& a, const std::string& b) {
  QO_SEAM(Op::Rename, a);
  if (::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) {
    if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) return false;
    return io_error(errno);
  }
  if (recording()) {
    Event e = path_event(Event::Kind::Exchange, a);
    e.to = b;
    record(std::move(e));
  }
  return true;
}

Status unlink(const std::string& path) {
  QO_SEAM(Op::Unlink, path);
  if (::unlink(path.c_str()) != 0) return io_error(errno);
  if (recording()) record(path_event(Event::Kind::Unlink, path));
  return {};
}

bool link_refused(int err) {
  // (ENOTSUP is EOPNOTSUPP on Linux.)
  return err == EXDEV || err == EPERM || err == EMLINK || err == EOPNOTSUPP || err == EEXIST;
}

namespace {

// One link through the seam: `from` (relative to from_dir) becomes `to`
// (relative to to_dir); `existing` and `name` are the two whole paths, for
// the seam and the recorder. 0 or the errno (EIO for a hook's short write).
int link_at(int from_dir, const char* from, int to_dir, const char* to, const std::string& existing,
            const std::string& name) {
  int err = injected(Op::Link, name);
  if (err == 0) {
    if (::linkat(from_dir, from, to_dir, to, 0) == 0) {
      if (recording()) {
        Event e = path_event(Event::Kind::Link, existing);
        e.to = name;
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

Result<bool> link(const std::string& existing, const std::string& name) {
  const int err = link_at(AT_FDCWD, existing.c_str(), AT_FDCWD, name.c_str(), existing, name);
  if (err == 0) return true;
  if (link_refused(err)) return false;
  return io_error(err);
}

Result<std::vector<std::string>> link_names(const std::string& src_dir, const std::string& dst_dir,
                                            std::span<const std::string> names) {
  const OwnFd src(::open(src_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (src.get() < 0) return io_error(errno);
  // The new names go into dst_dir itself, never through a link in its place.
  const OwnFd dst(::open(dst_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dst.get() < 0) return io_error(errno);
  std::vector<std::string> refused;
  for (const std::string& n : names) {
    const int err = link_at(src.get(), n.c_str(), dst.get(), n.c_str(), join(src_dir, n), join(dst_dir, n));
    if (err == 0) continue;
    if (!link_refused(err)) return io_error(err);
    refused.push_back(n);
  }
  return refused;
}

Result<std::vector<bool>> same_files(const std::string& src_dir, const std::string& dst_dir,
                                     std::span<const std::string> names) {
  QO_SEAM(Op::Stat, dst_dir);
  const OwnFd src(::open(src_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (src.get() < 0) return io_error(errno);
  const OwnFd dst(::open(dst_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dst.get() < 0) return io_error(errno);
  // The entry's identity, or nothing where it is missing.
  auto look = [](int dir, const std::string& n, struct ::stat& st) -> Result<bool> {
    if (::fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
    if (errno == ENOENT) return false;
    return io_error(errno);
  };
  std::vector<bool> same;
  same.reserve(names.size());
  for (const std::string& n : names) {
    struct ::stat a;
    struct ::stat b;
    QO_ASSIGN(const bool in_src, look(src.get(), n, a));
    QO_ASSIGN(const bool in_dst, in_src ? look(dst.get(), n, b) : Result<bool>(false));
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

Status remove_tree_at(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return io_error(errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return io_error(errno);
    return {};
  }
  // Files are unlinked by their name within the directory, through one open
  // of it, rather than each by its whole path.
  const OwnFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return io_error(errno);
  const int list_fd = ::dup(dir.get());
  if (list_fd < 0) return io_error(errno);
  DIR* d = ::fdopendir(list_fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(list_fd);
    return io_error(err);
  }
  std::vector<std::pair<std::string, unsigned char>> entries;
  read_entries(d, entries);
  for (const auto& [n, type] : entries) {
    // An entry that the directory records as no directory is unlinked
    // without a look of its own.
    if (type == DT_DIR || type == DT_UNKNOWN) {
      QO_TRY(remove_tree_at(join(path, n)));
    } else if (::unlinkat(dir.get(), n.c_str(), 0) != 0 && errno != ENOENT) {
      return io_error(errno);
    }
  }
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return io_error(errno);
  return {};
}

}  // namespace

Status remove_tree(const std::string& path) {
  QO_SEAM(Op::RemoveTree, path);
  // Recorded even when it stops part-way: whatever it removed is gone.
  Status st = remove_tree_at(path);
  if (recording()) record(path_event(Event::Kind::RemoveTree, path));
  return st;
}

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

Result<Stat> lstat(const std::string& path) {
  QO_SEAM(Op::Stat, path);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Stat{};
    return io_error(errno);
  }
  return to_stat(st);
}

Result<Stat> stat(const std::string& path) {
  QO_SEAM(Op::Stat, path);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Stat{};
    return io_error(errno);
  }
  return to_stat(st);
}

Result<std::vector<DirEntry>> list_dir_kinds(const std::string& path) {
  QO_SEAM(Op::ListDir, path);
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return io_error(errno);
  std::vector<std::pair<std::string, unsigned char>> entries;
  if (const int err = read_entries(d, entries)) return io_error(err);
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

Result<bool> copy_file(const std::string& src, const std::string& dst) {
  QO_ASSIGN(File in, open(src, Mode::Read));
  QO_ASSIGN(File out, open(dst, Mode::WriteTruncate));
  int err = injected(Op::Clone, dst);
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

Status copy_permissions(const std::string& src, const std::string& dst) {
  QO_SEAM(Op::Copy, dst);
  struct stat st;
  if (::stat(src.c_str(), &st) != 0) return io_error(errno);
  if (::chmod(dst.c_str(), st.st_mode & 07777) != 0) return io_error(errno);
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
