#include "ffi/c_strings.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/types.h"

namespace qo::ffi {

bool is_valid_utf8(std::string_view s) noexcept {
  return utf8_valid({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

std::optional<std::string_view> text_arg(const char* p) noexcept {
  if (p == nullptr) return std::nullopt;
  std::string_view s(p);
  if (!is_valid_utf8(s)) return std::nullopt;
  return s;
}

char* string_to_c(std::string_view text) {
  auto* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) throw std::bad_alloc();
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

std::uint8_t* c_buffer(std::size_t n) {
  auto* out = static_cast<std::uint8_t*>(std::malloc(n == 0 ? 1 : n));
  if (out == nullptr) throw std::bad_alloc();
  return out;
}

CText::~CText() { std::free(data_); }

void CText::reserve(std::size_t n) {
  if (n <= capacity_) return;
  std::size_t grown = capacity_ < 64 ? 64 : capacity_;  // the short results take one small block
  while (grown < n) {
    if (grown > SIZE_MAX / 2) throw std::bad_alloc();
    grown *= 2;
  }
  auto* p = static_cast<char*>(std::realloc(data_, grown));
  if (p == nullptr) throw std::bad_alloc();
  data_ = p;
  capacity_ = grown;
}

void CText::append_growing(const char* s, std::size_t n) {
  if (n > SIZE_MAX - size_ - 1) throw std::bad_alloc();
  reserve(size_ + n + 1);  // room for the NUL that release() adds
  if (n != 0) std::memcpy(data_ + size_, s, n);
  size_ += n;
}

char* CText::release() {
  reserve(size_ + 1);
  data_[size_] = '\0';
  // Give back the room the doubling left when it is worth a call; keeping
  // it is harmless when even that cannot be done.
  if (capacity_ - (size_ + 1) > 4096) {
    if (auto* p = static_cast<char*>(std::realloc(data_, size_ + 1))) data_ = p;
  }
  char* out = data_;
  data_ = nullptr;
  size_ = capacity_ = 0;
  return out;
}

}  // namespace qo::ffi
