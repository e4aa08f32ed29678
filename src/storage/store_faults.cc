// Store faults: the calling thread's hook.
#include "storage/store_faults.h"

#include <utility>

namespace qo::storage {

namespace {

// Null while the thread has no hook; otherwise it points at the copy set_store_fault_hook keeps,
// so store_fault tests only this pointer.
thread_local StoreFaultHook* tl_hook = nullptr;

}  // namespace

void set_store_fault_hook(StoreFaultHook hook) {
  thread_local StoreFaultHook held;
  held = std::move(hook);
  // An empty hook leaves the pointer null, which is how it is removed.
  tl_hook = held ? &held : nullptr;
}

Status store_fault(StoreStep step) {
  if (tl_hook == nullptr) return ok_status();
  if (std::optional<QoError> e = (*tl_hook)(step)) return std::move(*e);
  return ok_status();
}

}  // namespace qo::storage
