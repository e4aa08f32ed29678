#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs them all
# for a given time, spreading the cores over the targets.
#   scripts/fuzz.sh [seconds per target] [targets...]
#     seconds  wall time per target (default 600); 0 builds the targets
#              and runs none (what CI does, so that a change that breaks
#              them cannot land)
#     targets  names from fuzz/targets.cmake (default: all)
#   Environment: JOBS (total worker processes, default nproc),
#                BUILD (build directory, absolute or relative to the top of
#                the repository, default build-fuzz).
# Each target's new inputs go to $BUILD/fuzz-work/<target>/corpus (the
# committed seeds in fuzz/corpus are only read); crashes go to
# $BUILD/fuzz-work/<target>/ as crash-*/leak-*/timeout-* files; the
# summary gives each target's executions and CPU-minutes (workers included). To keep
# a finding, minimise it (-minimize_crash=1) into fuzz/crashers/<target>/;
# to refresh a seed corpus, merge (-merge=1) into an empty directory.
set -euo pipefail
cd "$(dirname "$0")/.."

"scripts/install-deps.sh" fuzz

seconds=${1:-600}
shift || true
build=${BUILD:-build-fuzz}
# Absolute from here on: each target runs from its own work directory.
case "$build" in /*) ;; *) build="$PWD/$build" ;; esac
jobs=${JOBS:-$(nproc)}
if [ "$#" -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < <(sed -n 's/^  \([a-z_]*\)$/\1/p; s/^  \([a-z_]*\))$/\1/p' fuzz/targets.cmake)
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQO_BUILD_FUZZ=ON \
  -DQO_BUILD_TESTS=OFF -DQO_BUILD_EXAMPLES=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
cmake --build "$build" --target "${targets[@]/#/fuzz_}"
if [ "$seconds" -eq 0 ]; then
  echo "built ${#targets[@]} fuzz targets in $build"
  exit 0
fi

per=$(( jobs / ${#targets[@]} ))
[ "$per" -ge 1 ] || per=1
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# CPU time per target, when GNU time is installed.
timer=()
[ -x /usr/bin/time ] && timer=(/usr/bin/time -f "%U %S" -o cpu)
pids=()
for t in "${targets[@]}"; do
  work="$build/fuzz-work/$t"
  mkdir -p "$work/corpus"
  dict=()
  [ -f "fuzz/dict/$t.dict" ] && dict=(-dict="fuzz/dict/$t.dict")
  (cd "$work" && exec "${timer[@]}" "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -fork="$per" -ignore_crashes=1 -ignore_ooms=1 -ignore_timeouts=1 \
     -timeout=10 -rss_limit_mb=2048 -max_len=16384 -print_final_stats=1 "${dict[@]/#-dict=/-dict=$OLDPWD/}" \
     corpus "$OLDPWD/fuzz/corpus/$t" >"fuzz.log" 2>&1) &
  pids+=($!)
  echo "started $t ($per workers), log $work/fuzz.log"
done
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
for t in "${targets[@]}"; do
  work="$build/fuzz-work/$t"
  runs=$(grep -ohE '^#[0-9]+:' "$work/fuzz.log" | tail -1 | tr -d '#:')
  found=$(find "$work" -maxdepth 1 \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
  cpu=$(awk '{printf "%.1f", ($1 + $2) / 60}' "$work/cpu" 2>/dev/null || echo "?")
  echo "$t: ${runs:-0} executions, ${cpu} CPU-minutes, $found findings"
done
exit "$status"
