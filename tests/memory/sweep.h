// The allocation-failure sweep: a call is run once for each n = 1, 2, ...
// with the n-th allocation refused, on a database made afresh each time,
// until a run refuses none (the call then ran whole). Each failed run is
// checked against a clean run of the same call.
//
// Pieces: Outcome (what a call gave, read after the allocator is disarmed),
// observe() (everything a caller can see of a handle), Origin (the starting
// database, in memory or a workspace) and Findings (what went wrong, kept
// per kind of problem with its first example, so that a fault shows as one
// readable line instead of one per run).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "core/bounded_child.h"
#include "ffi/handles.h"
#include "ffi/last_error.h"
#include "memory/counting_allocator.h"
#include "qorantis.h"
#include "reliability/lost_texts.h"

namespace qo::testing {

// The texts a handle that cannot be restored answers with.
inline bool is_lost_text(std::string_view text) { return reliability::is_lost_refusal(text); }

// The text of the call that lost its handle to memory running out: it says
// that the handle is lost, and that memory ran out. While every allocation
// is refused (FailMode::FromThenOn) no text can be made at all, and the C
// boundary's own static text stands for it.
inline bool tells_loss_to_memory(std::string_view text, FailMode mode) {
  if (mode == FailMode::FromThenOn && text == ffi::kOutOfMemoryText) return true;
  return reliability::tells_loss(text) && reliability::names_out_of_memory(text);
}

inline bool is_out_of_memory_text(std::string_view text) {
  return text.starts_with("query resource limit exceeded: out of memory while ");
}

// What one call gave. The call stores raw results here; describe() reads
// them (and the last error) once the allocator is disarmed.
struct Outcome {
  bool failed = false;
  std::string text;  // the result text, or the last error

  static Outcome of_text(char* s) {
    if (s == nullptr) return failure();
    Outcome o{false, s};
    qo_string_free(s);
    return o;
  }
  static Outcome of_status(int ok) {
    if (ok == 0) return failure();
    return {false, "ok"};
  }
  static Outcome of_bytes(std::uint8_t* bytes, std::size_t len) {
    if (bytes == nullptr) return failure();
    Outcome o{false, std::string(reinterpret_cast<const char*>(bytes), len)};
    qo_bytes_free(bytes, len);
    return o;
  }
  static Outcome failure() {
    const char* e = qo_last_error();
    return {true, e == nullptr ? "<no last error>" : e};
  }
  std::string show() const { return (failed ? "error: " : "ok: ") + text.substr(0, 300); }
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

inline Outcome query(QoDb* db, const std::string& sql) { return Outcome::of_text(qo_query(db, sql.c_str())); }

// Everything a caller can read of a handle: the version counter, whether a
// transaction is open, and for each table its schema, its rows in chain
// order and, through each index, its rows in index order (an ordered index
// walk, so an index that disagrees with the rows shows here).
inline std::string observe(QoDb* db) {
  if (db == nullptr) {  // an open that failed just before
    return std::string("open failed: ") + (qo_last_error() != nullptr ? qo_last_error() : "?");
  }
  const std::uint64_t clock = qo_current_tx(db);
  if (qo_last_error() != nullptr) return std::string("refuses: ") + qo_last_error();
  std::string out = "clock " + std::to_string(clock) + " tx " + std::to_string(qo_in_transaction(db)) + "\n";
  for (const auto& [name, table] : db->database.tables) {
    out += "table " + name + " (";
    for (const std::string& c : table.columns) out += c + " ";
    out += ") unique {";
    for (const std::string& c : table.unique_columns) out += c + " ";
    out += "} not null {";
    for (const std::string& c : table.not_null_columns) out += c + " ";
    out += "}\n  " + query(db, "SELECT * FROM " + name).show() + "\n";
    for (const auto& [column, index] : table.indexes) {
      out += "  index " + column + ": " + query(db, "SELECT * FROM " + name + " ORDER BY " + column).show() + "\n";
    }
  }
  return out;
}

// `state` (an observe() text) with its version counter one step on: what a
// workspace shows after a lost handle's one-row DELETE, whose manifest with
// the advanced counter reached the files before the failure (as a DELETE
// that matched no row leaves it).
inline std::string clock_stepped(const std::string& state) {
  constexpr std::string_view kClock = "clock ";
  if (!state.starts_with(kClock)) return state;
  const std::size_t end = state.find(' ', kClock.size());
  const std::uint64_t clock = std::stoull(state.substr(kClock.size(), end - kClock.size()));
  return std::string(kClock) + std::to_string(clock + 1) + state.substr(end);
}

// Where two observations first differ, as the two lines (cut to a readable
// length).
inline std::string first_difference(const std::string& want, const std::string& got) {
  std::size_t a = 0;
  std::size_t b = 0;
  for (int line = 1;; ++line) {
    const std::size_t ea = std::min(want.find('\n', a), want.size());
    const std::size_t eb = std::min(got.find('\n', b), got.size());
    const std::string_view wa(want.data() + a, ea - a);
    const std::string_view gb(got.data() + b, eb - b);
    if (wa != gb) {
      return "line " + std::to_string(line) + ": wanted `" + std::string(wa.substr(0, 200)) + "`, got `" +
             std::string(gb.substr(0, 200)) + "`";
    }
    if (ea == want.size() || eb == got.size()) return "no difference";
    a = ea + 1;
    b = eb + 1;
  }
}

// The database each run starts from.
class Origin {
 public:
  enum class Kind { Memory, Workspace };

  // Runs `setup` on a new database of that kind; every open() then gives a
  // handle on a fresh copy of what it left (an image imported again, or the
  // workspace directory copied again).
  Origin(Kind kind, const std::vector<std::string>& setup) : kind_(kind) {
    QoDb* db = kind == Kind::Memory ? qo_open_memory() : qo_open_dev(sub("origin").c_str());
    if (db == nullptr) std::abort();
    for (const std::string& sql : setup) {
      const Outcome o = query(db, sql);
      if (o.failed) ADD_FAILURE() << "setup `" << sql << "`: " << o.text;
    }
    if (kind == Kind::Memory) {
      std::size_t len = 0;
      std::uint8_t* bytes = qo_export(db, &len);
      if (bytes == nullptr) std::abort();
      image_.assign(bytes, bytes + len);
      qo_bytes_free(bytes, len);
    }
    qo_close(db);
  }

  Kind kind() const { return kind_; }
  const std::vector<std::uint8_t>& image() const { return image_; }
  const std::string& run_dir() const { return run_dir_; }

  QoDb* open() const {
    prepare();
    return open_prepared();
  }
  // open() in two halves: the fresh copy of the workspace, then the one call
  // that opens it (qo_open_dev, or qo_import for a database in memory).
  void prepare() const {
    if (kind_ == Kind::Memory) return;
    std::filesystem::remove_all(run_dir());
    std::filesystem::copy(sub("origin"), run_dir(), std::filesystem::copy_options::recursive);
  }
  QoDb* open_prepared() const {
    if (kind_ == Kind::Memory) return qo_import(image_.data(), image_.size());
    return qo_open_dev(run_dir().c_str());
  }
  // A workspace handle closed and opened again on the same directory; an
  // in-memory handle as it is.
  QoDb* reopen(QoDb* db) const {
    if (kind_ == Kind::Memory) return db;
    qo_close(db);
    return qo_open_dev(run_dir().c_str());
  }

 private:
  // A scratch directory in memory when the system has one (/dev/shm): a
  // workspace sweep copies, writes and syncs a workspace thousands of times.
  struct Scratch {
    Scratch() {
      std::error_code ec;
      const bool shm = std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0;
      const char* env = std::getenv("TMPDIR");
      std::string tmpl = shm ? std::string("/dev/shm") : (env != nullptr && *env != '\0' ? env : "/tmp");
      tmpl += "/qo_sweep_XXXXXX";
      if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
      path = tmpl;
    }
    ~Scratch() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
    std::string path;
  };
  std::string sub(const char* name) const { return scratch_.path + "/" + name; }

  Kind kind_;
  Scratch scratch_;
  std::string run_dir_ = sub("run");  // built once: opening allocates nothing of the test's own
  std::vector<std::uint8_t> image_;
};

inline const char* kind_name(Origin::Kind k) { return k == Origin::Kind::Memory ? "in memory" : "workspace"; }
inline const char* mode_name(FailMode m) { return m == FailMode::Once ? "once" : "from then on"; }

// Problems of one sweep, by kind: how many runs showed it and the first one.
class Findings {
 public:
  void add(const std::string& kind, std::uint64_t n, const std::string& detail) {
    auto [it, fresh] = seen_.try_emplace(kind, Seen{0, n, detail});
    ++it->second.count;
  }
  bool empty() const { return seen_.empty(); }
  std::string summary() const {
    std::string out;
    for (const auto& [kind, s] : seen_) {
      out += "  " + kind + ": " + std::to_string(s.count) + " run(s), first with allocation " +
             std::to_string(s.first_n) + ":\n" + s.detail + "\n";
    }
    return out;
  }

 private:
  struct Seen {
    std::uint64_t count;
    std::uint64_t first_n;
    std::string detail;
  };
  std::map<std::string, Seen> seen_;
};

// Runs body() in a forked child and gives what it returns; a child that
// ends by a signal or an abort gives "<child died>", one that runs out of
// time nothing. Findings of a sanitizer build include its leaks.
inline std::optional<std::string> in_child(const std::function<std::string()>& body) {
  return run_bounded(
      [&] {
        std::string out = body();
#if defined(__SANITIZE_ADDRESS__)
        if (__lsan_do_recoverable_leak_check() != 0) out += "  leaks (see the sanitizer's report)\n";
#endif
        return out;
      },
      std::chrono::minutes(5));
}

// Runs attempt(n) for n = 1, 2, ... with the n-th allocation refused in
// `mode` around each call that attempt() makes through `armed`, until an
// attempt refuses none. Returns the number of attempts that refused one.
// attempt(n, armed) calls armed(call) exactly once for the call under test.
// Gives the number of attempts that refused one, or nullopt when the call
// never ran whole within `limit` attempts.
using Armed = std::function<void(const std::function<void()>&)>;
inline std::optional<std::uint64_t> sweep(FailMode mode,
                                          const std::function<void(std::uint64_t, const Armed&)>& attempt,
                                          std::uint64_t limit = 1'000'000) {
  for (std::uint64_t n = 1; n <= limit; ++n) {
    bool refused = false;
    attempt(n, [&](const std::function<void()>& call) {
      arm_allocation_failure(n, mode);
      call();
      disarm_allocation_failure();
      refused = allocation_refused();
    });
    if (!refused) return n - 1;
  }
  return std::nullopt;
}

}  // namespace qo::testing
