#include "core/hash.h"

#include <blake3.h>

namespace qo {
namespace {

// The BLAKE3 library detects the CPU's features on first use and caches them
// in a plain global, unsynchronised: two threads hashing for the first time
// at once race on it. One hash under a function-local static runs that
// detection exactly once, and every later call is ordered after it.
void detect_cpu_features_once() {
  static const bool done = [] {
    blake3_hasher h;
    blake3_hasher_init(&h);
    std::uint8_t out[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&h, out, sizeof out);
    return true;
  }();
  (void)done;
}

}  // namespace

struct Blake3Hasher::State {
  blake3_hasher h;
};

Blake3Hasher::Blake3Hasher() : state_(std::make_unique<State>()) {
  detect_cpu_features_once();
  blake3_hasher_init(&state_->h);
}
Blake3Hasher::~Blake3Hasher() = default;

void Blake3Hasher::update(std::span<const std::uint8_t> data) {
  blake3_hasher_update(&state_->h, data.data(), data.size());
}

Digest Blake3Hasher::finalize() const {
  Digest d;
  blake3_hasher_finalize(&state_->h, d.data(), d.size());
  return d;
}

Digest blake3(std::span<const std::uint8_t> data) {
  detect_cpu_features_once();
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, data.data(), data.size());
  Digest d;
  blake3_hasher_finalize(&h, d.data(), d.size());
  return d;
}

}  // namespace qo
