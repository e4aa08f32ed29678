#include "ffi/last_error.h"

#include <algorithm>
#include <new>
#include <utility>

namespace qo::ffi {

namespace {

// `text` points into `owned`, at a static text, or is nullptr (empty).
// The thread_local destructor frees `owned` at thread exit.
struct Slot {
  std::string owned;
  const char* text = nullptr;
};

thread_local Slot slot;

// Needs no memory: the held text is freed and the static one pointed at.
void store_static(const char* text) noexcept {
  std::string().swap(slot.owned);
  slot.text = text;
}

void store(std::string&& s) noexcept {
  std::replace(s.begin(), s.end(), '\0', '?');
  slot.owned = std::move(s);
  slot.text = slot.owned.c_str();
}

}  // namespace

void set_last_error(std::string_view message) noexcept {
  std::string copy;
  try {
    copy.assign(message);
  } catch (const std::bad_alloc&) {
    store_static(kOutOfMemoryText);
    return;
  }
  store(std::move(copy));
}

void set_last_error(std::string&& message) noexcept { store(std::move(message)); }

void clear_last_error() noexcept { store_static(nullptr); }

const char* last_error() noexcept { return slot.text; }

void set_panic_error() noexcept { store_static(kPanicText); }

void set_out_of_memory_error() noexcept { store_static(kOutOfMemoryText); }

}  // namespace qo::ffi
