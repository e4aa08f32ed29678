#!/usr/bin/env bash
# Installs the Debian packages that a command needs, only those missing.
#   scripts/install-deps.sh build   compiler, CMake, Ninja, pkg-config and the
#                                   library's own dependencies (BLAKE3 sources,
#                                   ICU, fmt, Abseil): enough to build and
#                                   install the library and use it
#   scripts/install-deps.sh test    build + GoogleTest (also what the
#                                   AddressSanitizer and ThreadSanitizer runs need)
#   scripts/install-deps.sh bench   build + Google Benchmark, SQLite, Python
#   scripts/install-deps.sh fuzz    build + clang and its sanitizer runtime
#   scripts/install-deps.sh         every set above
# Several sets may be named at once. Packages go through apt-get, with sudo
# when not run as root.
set -euo pipefail

build=(g++ cmake ninja-build pkg-config librust-blake3-dev libicu-dev libfmt-dev libabsl-dev)
test=(libgtest-dev libgmock-dev)
bench=(libbenchmark-dev libsqlite3-dev python3)
fuzz=(clang libclang-rt-14-dev)

sets=("$@")
[ ${#sets[@]} -gt 0 ] || sets=(build test bench fuzz)

packages=("${build[@]}")
for s in "${sets[@]}"; do
  case "$s" in
    build) ;;
    test) packages+=("${test[@]}") ;;
    bench) packages+=("${bench[@]}") ;;
    fuzz) packages+=("${fuzz[@]}") ;;
    *) echo "install-deps.sh: unknown set '$s' (build, test, bench, fuzz)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
