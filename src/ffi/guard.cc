#include "ffi/guard.h"

#include <exception>

#include "storage/btree_stock.h"

namespace qo::ffi {

namespace {

// Every thread_local of the library lies in one thread-local block, which
// the first access on a thread allocates whole (in a library loaded with
// dlopen); reading this flag is that access.
thread_local bool tl_ready = false;

[[gnu::cold, gnu::noinline]] void make_ready() noexcept {
  // The thread_locals with destructors: the first use of each registers its
  // destructor for the thread's end, which allocates. One that a call may
  // reach, added anywhere in the library, is to be used here too.
  static_cast<void>(last_error());
  static_cast<void>(storage::btree_stock::count());
  // The C++ runtime's exception globals, which every throw and catch reads.
  // The function is declared pure, so its result is kept, or the call would
  // go.
  tl_ready = std::uncaught_exceptions() >= 0;
}

[[gnu::constructor]] void ready_loading_thread() { ready_thread(); }

GuardTestHook& test_hook() {
  static GuardTestHook hook;
  return hook;
}

}  // namespace

void ready_thread() noexcept {
  if (!tl_ready) [[unlikely]] make_ready();
}

void set_guard_test_hook(GuardTestHook hook) { test_hook() = std::move(hook); }

void guard_test_point(std::string_view function) {
  const GuardTestHook& hook = test_hook();
  if (hook) hook(function);
}

}  // namespace qo::ffi
