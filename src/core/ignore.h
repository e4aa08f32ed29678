// The one way an error is dropped on purpose. Every call names why dropping
// it is safe; grep for ignore_error to find every such place.
#pragma once

#include "core/result.h"

namespace qo {

template <class T>
void ignore_error(const Result<T>& result, const char* why) noexcept {
  (void)result;
  (void)why;
}

}  // namespace qo
