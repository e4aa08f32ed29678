// Test helpers for the page-store suites: a scratch directory removed at
// the end of the test, and counters of file-system operations seen through
// the fs fault hook.
#pragma once

#include <dirent.h>
#include <stdlib.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string_view>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/fs.h"
#include "storage/vle/page.h"

namespace qo::vle::testing {

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = "/tmp/qo_vle_test_XXXXXX";
    char* p = ::mkdtemp(tmpl.data());
    if (p == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = p;
  }
  ~ScratchDir() { (void)fs::remove_tree(path_); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return fs::join(path_, name); }
  // The directory opened, as a workspace's open opens it.
  fs::Dir dir() const { return fs::open_dir(path_).value(); }

 private:
  std::string path_;
};

// Records every (op, path) seen by the fs layer while alive; fail_when may
// make an operation fail with an errno.
class FsRecorder {
 public:
  using Pred = std::function<int(fs::Op, std::string_view, std::size_t nth)>;
  explicit FsRecorder(Pred fail_when = nullptr) : fail_when_(std::move(fail_when)) {
    fs::set_fault_hook([this](fs::Op op, std::string_view path) {
      seen_.emplace_back(op, std::string(path));
      return fail_when_ ? fail_when_(op, path, seen_.size() - 1) : 0;
    });
  }
  ~FsRecorder() { fs::clear_fault_hook(); }
  FsRecorder(const FsRecorder&) = delete;
  FsRecorder& operator=(const FsRecorder&) = delete;

  // Paths of the operations of one kind, in order.
  std::vector<std::string> paths(fs::Op op) const {
    std::vector<std::string> out;
    for (const auto& [o, p] : seen_) {
      if (o == op) out.push_back(p);
    }
    return out;
  }
  std::size_t count(fs::Op op) const { return paths(op).size(); }

 private:
  Pred fail_when_;
  std::vector<std::pair<fs::Op, std::string>> seen_;
};

// Number of open file descriptors of this process.
inline std::size_t open_fd_count() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}

// A page filled with a recognisable pattern derived from seed.
inline Page pattern_page(std::uint64_t seed) {
  Page p;
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>((seed * 131 + i * 7) ^ (i >> 8));
  return p;
}

}  // namespace qo::vle::testing
