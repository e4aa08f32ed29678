// The calling thread's last error: empty, one owned NUL-terminated text, or
// one of the library's static texts.
// Invariants: last_error() returns the same pointer until the next set or
// clear on the same thread; the text never contains a NUL byte (each one is
// stored as '?'); an owned text is freed when the thread ends (the first use
// on a thread registers that, see ready_thread in guard.h). Storing a
// text never fails: when memory is too short to copy it, the static
// kOutOfMemoryText is stored in its place.
#pragma once

#include <string>
#include <string_view>

namespace qo::ffi {

// Stores a copy of message as the thread's last error, each NUL byte
// replaced by '?', freeing the previous text.
void set_last_error(std::string_view message) noexcept;
// The same, taking over an owned text.
void set_last_error(std::string&& message) noexcept;
// Frees the held text; the last error is empty afterwards.
void clear_last_error() noexcept;
// The held text, or nullptr when empty.
const char* last_error() noexcept;

// The text a caught internal fault leaves as the last error.
inline constexpr const char* kPanicText = "panic in a Qorantis FFI call";
void set_panic_error() noexcept;

// The text of a call that ran out of memory where no step named what it was
// doing, and of a text that could not be stored for want of memory: the
// display text of out_of_memory("running the call").
inline constexpr const char* kOutOfMemoryText = "query resource limit exceeded: out of memory while running the call";
void set_out_of_memory_error() noexcept;

}  // namespace qo::ffi
