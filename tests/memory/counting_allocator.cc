// The replaced operator new / delete family (see counting_allocator.h).
#include "memory/counting_allocator.h"

#include <dirent.h>
#include <dlfcn.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace qo::testing {

namespace {

struct State {
  std::uint64_t count = 0;
  std::uint64_t fail_at = 0;  // 0: not armed
  FailMode mode = FailMode::Once;
  bool refused = false;
  std::uint64_t bytes = 0;
  bool reallocations_limited = false;
  std::uint64_t reallocations_left = 0;
};

// Plain data, so that it is usable before any constructor has run.
thread_local State state;

// Whether this allocation is the one (or one of those) to refuse.
bool refuse_next() {
  State& s = state;
  ++s.count;
  if (s.fail_at == 0) return false;
  if (s.count == s.fail_at || (s.mode == FailMode::FromThenOn && s.count > s.fail_at)) {
    s.refused = true;
    return true;
  }
  return false;
}

void* allocate(std::size_t n, std::size_t align, bool nothrow) {
  if (!refuse_next()) {
    if (n == 0) n = 1;
    void* p = align <= alignof(std::max_align_t) ? std::malloc(n)
                                                  : std::aligned_alloc(align, (n + align - 1) / align * align);
    if (p != nullptr) {
      state.bytes += n;
      return p;
    }
  }
  if (nothrow) return nullptr;
  throw std::bad_alloc();
}

}  // namespace

void arm_allocation_failure(std::uint64_t n, FailMode mode) {
  state.count = 0;
  state.fail_at = n;
  state.mode = mode;
  state.refused = false;
}

void disarm_allocation_failure() { state.fail_at = 0; }
std::uint64_t allocation_count() { return state.count; }
void reset_allocation_count() { state.count = 0; }
bool allocation_refused() { return state.refused; }
std::uint64_t allocated_bytes() { return state.bytes; }
void reset_allocated_bytes() { state.bytes = 0; }

void refuse_reallocations_after(std::uint64_t allowed) {
  state.reallocations_left = allowed;
  state.reallocations_limited = true;
}

void allow_reallocations() { state.reallocations_limited = false; }

#if defined(__SANITIZE_ADDRESS__)
bool reallocations_refusable() { return false; }
#else
bool reallocations_refusable() { return true; }

namespace {

// Whether this reallocation is refused.
bool refuse_reallocation() {
  State& s = state;
  if (!s.reallocations_limited) return false;
  if (s.reallocations_left == 0) return true;
  --s.reallocations_left;
  return false;
}

}  // namespace
#endif

}  // namespace qo::testing

#if !defined(__SANITIZE_ADDRESS__)
extern "C" void* __libc_realloc(void* p, std::size_t n);

// Every realloc of the program comes here; the C library's does the work.
extern "C" void* realloc(void* p, std::size_t n) {
  if (qo::testing::refuse_reallocation()) return nullptr;
  return __libc_realloc(p, n);
}
#endif

// The C library's directory streams take their buffer from malloc, which
// the operator new below does not see: each opendir and fdopendir of the
// program counts as one allocation of the calling thread and is refused as
// one is, with ENOMEM, the way the C library refuses a stream it has no
// memory for. The C library's own calls to them are not seen.
namespace {

template <class Fn>
Fn next_definition(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" DIR* opendir(const char* name) {
  static const auto real = next_definition<DIR* (*)(const char*)>("opendir");
  if (qo::testing::refuse_next()) {
    errno = ENOMEM;
    return nullptr;
  }
  return real(name);
}

extern "C" DIR* fdopendir(int fd) {
  static const auto real = next_definition<DIR* (*)(int)>("fdopendir");
  if (qo::testing::refuse_next()) {
    errno = ENOMEM;
    return nullptr;
  }
  return real(fd);
}

using qo::testing::allocate;

void* operator new(std::size_t n) { return allocate(n, 0, false); }
void* operator new[](std::size_t n) { return allocate(n, 0, false); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, 0, true); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, 0, true); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate(n, static_cast<std::size_t>(a), false); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate(n, static_cast<std::size_t>(a), false); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(n, static_cast<std::size_t>(a), true);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(n, static_cast<std::size_t>(a), true);
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
