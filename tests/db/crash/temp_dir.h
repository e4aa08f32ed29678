// Test helpers: a private temporary directory removed at scope end, and small
// file helpers for arranging workspace fixtures (symbolic links, raw bytes).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/fs.h"

namespace qo::testing {

// Creates a unique directory under $TMPDIR, or /tmp when that is unset or empty, and aborts if
// creation fails. The destructor deletes the whole tree and ignores errors, and copying is deleted
// so that only one owner removes it.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/qo_db_XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer ending in NUL.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) std::abort();
    path_ = buf.data();
  }
  ~TempDir() { (void)fs::remove_tree(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string sub(const std::string& name) const { return fs::join(path_, name); }

 private:
  std::string path_;
};

inline bool path_exists(const std::string& p) {
  struct stat st;
  // lstat does not follow a symbolic link, so a link counts as existing even when its target is
  // missing.
  return ::lstat(p.c_str(), &st) == 0;
}

inline std::string read_text(const std::string& p) {
  auto b = fs::read_file(p);
  // Returns a marker text instead of failing, so comparisons just show the mismatch.
  if (!b.ok()) return "<unreadable>";
  return std::string(b->begin(), b->end());
}

inline void write_text(const std::string& p, const std::string& s) {
  (void)fs::mkdir_all(p.substr(0, p.find_last_of('/')));
  auto st = fs::write_file(p, {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
  if (!st.ok()) std::abort();
}

}  // namespace qo::testing
