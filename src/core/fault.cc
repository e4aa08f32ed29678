/*
 * Throws a Fault whose text names the failed check's file and line.
 */
#include "core/fault.h"

#include <string>

namespace qo {

void fault_at(const char* file, int line, const char* what) {
  throw Fault(std::string(file) + ":" + std::to_string(line) + ": check failed: " + what);
}

}  // namespace qo
