#!/usr/bin/env bash
# Builds the thread and exclusion tests under ThreadSanitizer and runs them:
# independent databases used from several threads at once, per-thread last
# errors, and the workspace lock between handles and processes.
set -euo pipefail
cd "$(dirname "$0")/.."

"scripts/install-deps.sh" test

build=build-tsan
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQO_WERROR=ON \
  -DCMAKE_C_FLAGS="-fsanitize=thread" -DCMAKE_CXX_FLAGS="-fsanitize=thread" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=thread"
cmake --build "$build" --target qo_exclusion_tests
# halt_on_error: any reported race fails the run.
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
ctest --test-dir "$build" --output-on-failure -L exclusion -j "$(nproc)"
