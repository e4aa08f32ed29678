// Shared helpers of the fuzz targets: cutting one input into parts, running
// a statement through the C interface and releasing what it returns.
// Invariant: every helper only reads within the given bytes, and every text
// handed to the C interface is NUL-terminated by a std::string copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qorantis.h"

namespace qo::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Splits text at every occurrence of sep, keeping at most max_parts parts
// (the remainder of the text is dropped).
inline std::vector<std::string> split(std::string_view text, char sep, std::size_t max_parts) {
  std::vector<std::string> parts;
  while (!text.empty() && parts.size() < max_parts) {
    const std::size_t at = text.find(sep);
    parts.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return parts;
}

// After a C interface call that failed: a failure always leaves a reason
// behind, and that reason is never the guard's catch-all for an internal
// fault (which the C interface turns into an ordinary failure).
inline void check_failure() {
  const char* reason = qo_last_error();
  if (reason == nullptr) __builtin_trap();
  if (std::string_view(reason).starts_with("panic in a Qorantis FFI call")) __builtin_trap();
}

// Exports the database; a refusal must follow the failure rules above.
inline void export_checked(QoDb* db) {
  std::size_t len = 0;
  std::uint8_t* image = qo_export(db, &len);
  if (image == nullptr) check_failure();
  qo_bytes_free(image, len);
}

// Runs one statement; the result text, if any, is read to its end and freed.
// Returns whether the statement succeeded.
inline bool run(QoDb* db, const std::string& sql) {
  char* out = qo_query(db, sql.c_str());
  if (out == nullptr) {
    check_failure();
    return false;
  }
  volatile std::size_t n = std::char_traits<char>::length(out);
  (void)n;
  qo_string_free(out);
  return true;
}

}  // namespace qo::fuzz
