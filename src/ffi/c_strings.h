// Texts and byte buffers that cross the C boundary, both ways.
// Outgoing: string_to_c hands the caller a malloc'd copy and c_buffer a
// malloc'd buffer to fill, and CText a text written in place, which
// qo_string_free / qo_bytes_free release with free(). Incoming: text_arg
// accepts a pointer only when it is non-NULL and the bytes up to its first
// NUL are valid UTF-8, and then views the caller's memory without copying.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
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

// A text written straight into the buffer handed to the caller: appended to
// (doubling its room with realloc, which grows a large buffer in place
// instead of holding two copies), then released with its terminating NUL
// as a heap C string owned by the caller (qo_string_free). An append that
// cannot allocate throws std::bad_alloc and leaves the text as it was; the
// buffer is freed with the CText unless it was released.
class CText {
 public:
  CText() = default;
  ~CText();
  CText(const CText&) = delete;
  CText& operator=(const CText&) = delete;

  void append(const char* s, std::size_t n) {
    if (capacity_ - size_ > n) {  // room for the text and the NUL that release() adds
      std::memcpy(data_ + size_, s, n);
      size_ += n;
      return;
    }
    append_growing(s, n);
  }
  void push_back(char c) { append(&c, 1); }
  // Room for n bytes of text and the NUL from now on; throws std::bad_alloc
  // when it cannot be had.
  void reserve(std::size_t n);
  std::size_t size() const { return size_; }
  // The text, NUL-terminated (more than a page of unused room is given
  // back); the CText is empty afterwards.
  char* release();

 private:
  void append_growing(const char* s, std::size_t n);
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace qo::ffi
