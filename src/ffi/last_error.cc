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

void store(std::string&& s) {
  std::replace(s.begin(), s.end(), '\0', '?');
  slot.owned = std::move(s);
  slot.text = slot.owned.c_str();
}

}  // namespace

void set_last_error(std::string_view message) { store(std::string(message)); }

void set_last_error(std::string&& message) { store(std::move(message)); }

void clear_last_error() noexcept {
  std::string().swap(slot.owned);  // release the buffer, not just the length
  slot.text = nullptr;
}

const char* last_error() noexcept { return slot.text; }

void set_panic_error() noexcept {
  try {
    store(std::string(kPanicText));
  } catch (const std::bad_alloc&) {
    std::string().swap(slot.owned);
    slot.text = kPanicText;
  }
}

}  // namespace qo::ffi
