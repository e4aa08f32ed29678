#!/usr/bin/env bash
# Installs what is missing, builds the library in release mode (in
# build-release, apart from the test build in build/), installs it stripped
# into build/install, then compiles the quickstart against the installed
# header and library through pkg-config and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."

"scripts/install-deps.sh" build

prefix="$PWD/build/install"
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DQO_BUILD_TESTS=OFF -DQO_BUILD_EXAMPLES=OFF
cmake --build build-release --target qorantis
cmake --install build-release --strip > /dev/null

libdir=$(cmake -L -N build-release 2>/dev/null | sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p')
export PKG_CONFIG_PATH="$prefix/${libdir:-lib}/pkgconfig"
cc -std=c11 -Wall -Wextra -o build-release/quickstart examples/quickstart.c $(pkg-config --cflags --libs qorantis)
LD_LIBRARY_PATH="$(pkg-config --variable=libdir qorantis)" build-release/quickstart
