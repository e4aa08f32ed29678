// Crash harness: runs a workload in a forked child whose file-system layer
// counts every file-changing call and ends the process (_exit, no cleanup,
// no destructors) just before call number N. The parent then inspects what
// the child left on disk.
//
// Usage:
//   auto total = count_file_changes(workload);          // a full run
//   for (n = 1..total) { setup(); auto r = run_and_crash_at(n, workload); check(r); }
// The workload reports progress with CrashReport::mark (for example 'C' once
// COMMIT has returned), so the parent knows what the child was promised.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>

#include "core/fs.h"

namespace qo::testing {

inline bool is_file_change(fs::Op op) {
  switch (op) {
    case fs::Op::Read:
    case fs::Op::Stat:
    case fs::Op::ListDir:
    case fs::Op::Map:
      return false;
    default:
      return true;
  }
}

class CrashReport {
 public:
  explicit CrashReport(int fd) : fd_(fd) {}
  // Records a progress mark; the parent sees every mark written before the crash.
  void mark(char c) {
    if (::write(fd_, &c, 1) != 1) ::_exit(90);
  }

 private:
  int fd_;
};

struct ChildRun {
  bool crashed = false;       // ended at the crash point
  bool clean_exit = false;    // ran the workload to its end
  std::string marks;          // progress marks, in order
  std::uint64_t changes = 0;  // file-changing calls seen (full runs only)
};

inline constexpr int kCrashExitCode = 77;

// Runs workload in a child; crash_at = 0 never crashes. The workload returns
// false to report a failure of its own (exit code 1).
inline ChildRun run_and_crash_at(std::uint64_t crash_at, const std::function<bool(CrashReport&)>& workload) {
  int p[2];
  if (::pipe(p) != 0) std::abort();
  pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    ::close(p[0]);
    CrashReport report(p[1]);
    std::uint64_t seen = 0;
    fs::set_fault_hook([&](fs::Op op, std::string_view) {
      if (is_file_change(op) && ++seen == crash_at) ::_exit(kCrashExitCode);
      return 0;
    });
    bool ok = workload(report);
    fs::clear_fault_hook();
    const std::string tail = "#" + std::to_string(seen);
    if (::write(p[1], tail.data(), tail.size()) != static_cast<ssize_t>(tail.size())) ::_exit(91);
    ::_exit(ok ? 0 : 1);
  }
  ::close(p[1]);
  std::string out;
  char buf[256];
  for (;;) {
    ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ChildRun r;
  r.crashed = WIFEXITED(status) && WEXITSTATUS(status) == kCrashExitCode;
  r.clean_exit = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  auto hash = out.find('#');
  r.marks = out.substr(0, hash);
  if (hash != std::string::npos) r.changes = std::stoull(out.substr(hash + 1));
  return r;
}

// The number of file-changing calls of a full run (the crash points).
inline std::uint64_t count_file_changes(const std::function<bool(CrashReport&)>& workload) {
  ChildRun r = run_and_crash_at(0, workload);
  return r.clean_exit ? r.changes : 0;
}

// Every k-th fault point or crash prefix is run (the last always). Full
// sweeps by default; sanitizer builds, several times slower, sample every
// fourth point to keep the suite within about two minutes. QO_FAULT_STRIDE
// overrides either (1 = full sweep).
inline std::uint64_t fault_stride() {
  if (const char* s = std::getenv("QO_FAULT_STRIDE")) {
    const std::uint64_t k = std::strtoull(s, nullptr, 10);
    return k == 0 ? 1 : k;
  }
#if defined(__SANITIZE_ADDRESS__)
  return 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return 4;
#else
  return 1;
#endif
#else
  return 1;
#endif
}

}  // namespace qo::testing
