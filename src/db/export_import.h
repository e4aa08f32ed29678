// Image export into a buffer the caller allocates: the same bytes as
// Database::bake_to_bytes, written once into memory of the caller's choosing
// (for a C caller, memory it frees with free()), with no second copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "core/result.h"
#include "db/database.h"

namespace qo::db {

// Flushes, then asks allocate(n) for exactly n bytes, n being the image's
// length, and writes the image there. On success returns that buffer and
// stores n in len; on failure returns the error, having released the buffer
// with free() when it was already allocated (allocate must therefore hand
// out memory that free() releases, e.g. from malloc), and leaves len as it
// was. An allocate that returns nullptr for n > 0 is an internal fault.
Result<std::uint8_t*> bake_to_buffer(Database& db, std::size_t& len,
                                     const std::function<std::uint8_t*(std::size_t)>& allocate);

}  // namespace qo::db
