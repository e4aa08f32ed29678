#!/usr/bin/env bash
# Installs what is missing, builds and installs the library into
# build/install, then compiles the quickstart against the installed header
# and library (through pkg-config) and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."

"scripts/install-deps.sh"

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX="$PWD/build/install"
cmake --build build --target qorantis
cmake --install build --component Unspecified > /dev/null

prefix="$PWD/build/install"
libdir=$(cmake -L -N build 2>/dev/null | sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p')
export PKG_CONFIG_PATH="$prefix/${libdir:-lib}/pkgconfig"
cc -std=c11 -Wall -Wextra -o build/quickstart examples/quickstart.c $(pkg-config --cflags --libs qorantis)
LD_LIBRARY_PATH="$prefix/${libdir:-lib}" build/quickstart
