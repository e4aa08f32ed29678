// The frame shared by the guarded qo_ functions: the fault guard and the one
// way to fail (store the reason, return the failure value).
// Invariants: nothing thrown inside run_guarded leaves it: a std::bad_alloc
// that no step of the body turned into its own out-of-memory error ends the
// call with the failure value and kOutOfMemoryText as the last error; an
// internal fault or anything else thrown ends it with the failure value and
// "panic in a Qorantis FFI call". Failing never throws: a reason that cannot
// be stored for want of memory leaves kOutOfMemoryText.
#pragma once

#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/errors.h"
#include "core/fault.h"
#include "core/result.h"
#include "ffi/last_error.h"

namespace qo::ffi {

// Makes the calling thread ready for calls that may run out of memory:
// everything it needs to throw and catch, and to hold the library's
// per-thread state, exists afterwards. In a host that loaded the library
// with dlopen, that state (the C++ runtime's exception globals, the
// library's thread-local block and the registration of its thread-exit
// destructors) is otherwise allocated at its first use in each thread, and
// the loader ends the process when that allocation fails. The first call
// on a thread needs a few hundred bytes for it; later calls cost one test.
// The thread that loads the library is made ready as it loads it.
void ready_thread() noexcept;

// Runs body() and returns its result; on anything thrown, stores the panic
// text and returns the failure value R{} (nullptr or 0; nothing for void).
// The thread is made ready first (ready_thread).
template <class Body, class R = std::invoke_result_t<Body&>>
R run_guarded(Body&& body) noexcept {
  ready_thread();
  try {
    return body();
  } catch (const std::bad_alloc&) {
    set_out_of_memory_error();
    if constexpr (!std::is_void_v<R>) return R{};
    else return;
  } catch (const Fault&) {
  } catch (...) {
  }
  set_panic_error();
  if constexpr (!std::is_void_v<R>) return R{};
}

// Stores the reason as the last error and returns R's failure value
// (nullptr or 0).
template <class R>
R fail(std::string_view message) noexcept {
  set_last_error(message);
  return R{};
}
template <class R>
R fail(const QoError& error) noexcept {
  try {
    set_last_error(error.display());
  } catch (const std::bad_alloc&) {
    set_out_of_memory_error();
  }
  return R{};
}


// Test seam: when set, the guarded functions call it with their own name
// inside the guard, after their argument checks (for qo_close: after it has
// taken ownership of the handle), so that a test can throw from there.
using GuardTestHook = std::function<void(std::string_view function)>;
void set_guard_test_hook(GuardTestHook hook);
void guard_test_point(std::string_view function);

}  // namespace qo::ffi
