// A replacement of the global operator new / delete family for this test
// program only, counting the allocations of the calling thread and, when
// armed, refusing one of them: the n-th allocation after arming throws
// std::bad_alloc (the nothrow forms return nullptr), and either only that one
// (Once) or every one after it as well (FromThenOn).
//
// Every allocation still goes through malloc / free, so AddressSanitizer
// keeps checking the memory itself. The directory streams of the C library
// (opendir, fdopendir), which take their buffer from malloc, count as
// allocations too: a refused one fails with ENOMEM.
#pragma once

#include <cstdint>

namespace qo::testing {

enum class FailMode : std::uint8_t { Once, FromThenOn };

// Refuses the n-th allocation (n >= 1) of this thread from now on, as `mode`
// says. Resets the count.
void arm_allocation_failure(std::uint64_t n, FailMode mode);
// Stops refusing. The count keeps running.
void disarm_allocation_failure();
// Allocations of this thread since the last arm or reset_allocation_count.
std::uint64_t allocation_count();
void reset_allocation_count();
// Whether an allocation was refused since the last arm.
bool allocation_refused();
// Bytes requested by this thread's allocations since the last reset (the
// refused ones excluded).
std::uint64_t allocated_bytes();
void reset_allocated_bytes();

// The C heap's growth (realloc, which the texts handed to the caller grow
// by) refused as well, after `allowed` more reallocations of this thread,
// until allow_reallocations(). Only in programs built without a sanitizer
// (which has its own realloc): reallocations_refusable() says whether.
bool reallocations_refusable();
void refuse_reallocations_after(std::uint64_t allowed);
void allow_reallocations();

// Arms in its constructor and disarms in its destructor.
class FailingAllocations {
 public:
  FailingAllocations(std::uint64_t n, FailMode mode) { arm_allocation_failure(n, mode); }
  ~FailingAllocations() { disarm_allocation_failure(); }
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;
};

}  // namespace qo::testing
