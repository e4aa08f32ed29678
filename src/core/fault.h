// qo::Fault: an internal invariant that failed (a bug, never user input).
// Thrown, and caught only at the C boundary, which turns it into
// "panic in a Qorantis FFI call".
#pragma once

#include <stdexcept>
#include <string>

namespace qo {

class Fault : public std::logic_error {
 public:
  explicit Fault(const std::string& what) : std::logic_error(what) {}
};

// Throws Fault with the location when cond is false.
#define QO_CHECK(cond)                                                                      \
  do {                                                                                      \
    if (!(cond)) ::qo::fault_at(__FILE__, __LINE__, #cond);                                  \
  } while (0)

[[noreturn]] void fault_at(const char* file, int line, const char* what);

}  // namespace qo
