#include "core/hash.h"

#include <blake3.h>

namespace qo {

struct Blake3Hasher::State {
  blake3_hasher h;
};

Blake3Hasher::Blake3Hasher() : state_(std::make_unique<State>()) { blake3_hasher_init(&state_->h); }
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
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, data.data(), data.size());
  Digest d;
  blake3_hasher_finalize(&h, d.data(), d.size());
  return d;
}

}  // namespace qo
