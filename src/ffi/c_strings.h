// Texts and byte buffers that cross the C boundary, both ways.
// Outgoing: string_to_c hands the caller a malloc'd copy and c_buffer a
// malloc'd buffer to fill, which qo_string_free / qo_bytes_free release with
// free(). Incoming: text_arg
// accepts a pointer only when it is non-NULL and the bytes up to its first
// NUL are valid UTF-8, and then views the caller's memory without copying.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qo::ffi {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s) noexcept;

// The text at p, or nullopt when p is NULL or not valid UTF-8.
std::optional<std::string_view> text_arg(const char* p) noexcept;

// A heap copy of text with a terminating NUL, owned by the caller (release
// with qo_string_free). Throws std::bad_alloc when memory is exhausted.
char* string_to_c(std::string_view text);

// A heap buffer for n bytes, owned by the caller (release with
// qo_bytes_free). Never returns NULL, also for n = 0; throws std::bad_alloc
// when memory is exhausted.
std::uint8_t* c_buffer(std::size_t n);

}  // namespace qo::ffi
