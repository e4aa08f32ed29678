// The physical reference of handing out a new copy of n bytes: each
// iteration allocates a fresh buffer (not zero-filled) and fills it with one
// memcpy from a warm source, then releases it.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

inline void copy_into_fresh_buffers(benchmark::State& state, std::size_t n) {
  std::vector<std::uint8_t> src(n, 7);
  for (auto _ : state) {
    auto dst = std::make_unique_for_overwrite<std::uint8_t[]>(n);
    std::memcpy(dst.get(), src.data(), n);
    benchmark::DoNotOptimize(dst.get());
    benchmark::ClobberMemory();
  }
}
