#include "ffi/c_strings.h"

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

}  // namespace qo::ffi
