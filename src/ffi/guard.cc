#include "ffi/guard.h"

namespace qo::ffi {

namespace {

GuardTestHook& test_hook() {
  static GuardTestHook hook;
  return hook;
}

}  // namespace

void set_guard_test_hook(GuardTestHook hook) { test_hook() = std::move(hook); }

void guard_test_point(std::string_view function) {
  const GuardTestHook& hook = test_hook();
  if (hook) hook(function);
}

}  // namespace qo::ffi
