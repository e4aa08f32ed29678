// The file-operation fault injector shared by the reliability sweeps: the
// kinds of fault (EIO or ENOSPC once or from then on, short writes, and an
// allocation that fails where the operation was to run), an injector that
// fails the N-th operation through the file-system seam, and the sweep that
// runs a workload once per fault point of each kind.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "core/fs.h"
#include "reliability/workspace_probe.h"

namespace qo::reliability {

// In place of an errno: the operation throws std::bad_alloc.
inline constexpr int kOutOfMemory = -1000;

struct FaultKind {
  const char* name;
  int err;          // errno, fs::kShortWrite or kOutOfMemory
  bool persistent;  // every operation from the N-th on fails
  bool writes_only; // N counts writes only
};

inline const FaultKind kFaults[] = {
    {"EIO once", EIO, false, false},
    {"EIO from then on", EIO, true, false},
    {"ENOSPC from then on", ENOSPC, true, false},
    {"short write once", fs::kShortWrite, false, true},
    {"short writes from then on", fs::kShortWrite, true, true},
};

// Memory running out where the N-th operation runs: an allocation refused
// there (once), and the system refusing the operation and every one after it
// for want of memory (ENOMEM). Either must give a text that says memory ran
// out.
inline const FaultKind kMemoryFaults[] = {
    {"out of memory once", kOutOfMemory, false, false},
    {"ENOMEM from then on", ENOMEM, true, false},
};

// Fails the N-th operation (N from 1; 0 never fails) and records what it failed.
class Injector {
 public:
  Injector(const FaultKind& kind, std::uint64_t n) : kind_(kind), n_(n) {}
  ~Injector() { fs::clear_fault_hook(); }
  Injector(const Injector&) = delete;
  Injector& operator=(const Injector&) = delete;

  void install() {
    fs::set_fault_hook([this](fs::Op op, std::string_view) {
      if (kind_.writes_only && op != fs::Op::Write) return 0;
      ++seen_;
      if (n_ != 0 && (seen_ == n_ || (kind_.persistent && seen_ > n_))) {
        failed_.push_back(op);
        if (kind_.err == kOutOfMemory) throw std::bad_alloc();
        return kind_.err;
      }
      return 0;
    });
  }
  void remove() { fs::clear_fault_hook(); }

  std::uint64_t seen() const { return seen_; }
  bool threw() const { return kind_.err == kOutOfMemory && !failed_.empty(); }
  // Whether memory ran out where an operation was to run (kMemoryFaults).
  bool ran_out_of_memory() const { return (kind_.err == kOutOfMemory || kind_.err == ENOMEM) && !failed_.empty(); }
  bool failed_any() const { return !failed_.empty(); }
  bool failed_a_sync() const {
    for (fs::Op op : failed_) {
      if (op == fs::Op::Sync || op == fs::Op::SyncDir || op == fs::Op::SyncFs) return true;
    }
    return false;
  }

 private:
  FaultKind kind_;
  std::uint64_t n_;
  std::uint64_t seen_ = 0;
  std::vector<fs::Op> failed_;
};

// Every case of a sweep: the fault kind and point, and a workspace prepared
// for it. The body returns the number of operations it saw.
using Body = std::function<std::uint64_t(const std::string& root, Injector& inj)>;

// Runs body for every fault kind and every point 1..total (total from a
// fault-free run of the same kind), or every fault_stride()-th point and the
// last one.
inline std::uint64_t sweep(const std::string& template_root, const Body& body,
                           std::span<const FaultKind> kinds = kFaults) {
  const std::uint64_t stride = fault_stride();
  TempDir dir;
  const std::string root = dir.sub("ws");
  std::uint64_t cases = 0;
  for (const FaultKind& kind : kinds) {
    copy_workspace(template_root, root);
    Injector counter(kind, 0);
    const std::uint64_t total = body(root, counter);
    // A workload may make no writes at all (recovery copies in the kernel).
    if (!kind.writes_only) {
      EXPECT_GT(total, 0u) << kind.name;
    }
    for (std::uint64_t n = 1; n <= total; ++n) {
      if (stride > 1 && n % stride != 0 && n != total) continue;
      SCOPED_TRACE(std::string(kind.name) + " at operation " + std::to_string(n) + " of " + std::to_string(total));
      copy_workspace(template_root, root);
      Injector inj(kind, n);
      body(root, inj);
      ++cases;
      if (::testing::Test::HasFatalFailure()) return cases;
    }
  }
  return cases;
}

// A failure must come with a last error.
inline void expect_reported() { EXPECT_STRNE(qo_last_error(), "") << "a failure without a last error"; }

}  // namespace qo::reliability
