#!/usr/bin/env bash
# Builds the benchmarks in release mode and prints one side-by-side table
# against SQLite (and against the physical reference of the costs the design
# fixes): median time of each, their ratio, and each one's peak memory, every
# workload in its own process.
#   scripts/bench.sh                 every workload
#   scripts/bench.sh --reps 3        fewer repetitions per workload
#   scripts/bench.sh --only capi     workloads whose label or program match
# Scratch databases go to $QO_BENCH_DIR (default $TMPDIR or /tmp).
set -euo pipefail
cd "$(dirname "$0")/.."

"scripts/install-deps.sh" bench

build=${QO_BENCH_BUILD:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQO_BUILD_BENCH=ON \
  -DQO_BUILD_TESTS=OFF -DQO_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build" --target exec_bench capi_bench exec_write_bench workspace_bench
python3 bench/report/report.py "$build" "$@" | tee "$build/report.txt"
