// The calling thread's last error: empty, or one owned NUL-terminated text.
// Invariant: last_error() returns the same pointer until the next set or
// clear on the same thread; the text never contains a NUL byte (each one is
// stored as '?'); the text is freed when the thread ends.
#pragma once

#include <string>
#include <string_view>

namespace qo::ffi {

// Stores a copy of message as the thread's last error, each NUL byte
// replaced by '?', freeing the previous text.
void set_last_error(std::string_view message);
// The same, taking over an owned text.
void set_last_error(std::string&& message);
// Frees the held text; the last error is empty afterwards.
void clear_last_error() noexcept;
// The held text, or nullptr when empty.
const char* last_error() noexcept;

// The text a caught internal fault leaves as the last error.
inline constexpr const char* kPanicText = "panic in a Qorantis FFI call";
// Stores kPanicText; cannot fail (falls back to a static copy when memory
// is exhausted).
void set_panic_error() noexcept;

}  // namespace qo::ffi
