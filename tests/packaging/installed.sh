#!/usr/bin/env bash
# The installed library as a user meets it.
#   installed.sh install    install the build stripped into $QO_WORK/prefix and
#                           check what is there (header, library and its soname,
#                           no debug sections, pkg-config and CMake files)
#   installed.sh readme     extract the C sample of README.md, build and run it
#                           with the README's own commands against that prefix,
#                           and compare its output with the README's
#   installed.sh python     the same for the README's Python (ctypes) sample
#   installed.sh relocate   move a copy of the prefix elsewhere: pkg-config and
#                           find_package(Qorantis) must point into the new place
# Environment: QO_SOURCE, QO_BUILD, QO_WORK, QO_LIBDIR (relative library
# directory), QO_VERSION, QO_CMAKE, QO_GENERATOR, QO_CC, QO_CXX, QO_HOST_FLAGS
# (flags every host program needs, e.g. the sanitizers of the build).
# Exit status 77 means skipped.
set -euo pipefail

step=$1
prefix="$QO_WORK/prefix"
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Prints the fenced block that follows the line "<!-- checked: NAME -->".
extract() {
  awk -v mark="<!-- checked: $1 -->" '
    $0 == mark { armed = 1; next }
    armed && /^```/ { if (inside) exit; inside = 1; next }
    inside { print }
  ' "$QO_SOURCE/README.md"
}

# Extracts the named blocks into files of the same names in the current
# directory; an empty block means the README lost it.
extract_all() {
  for name in "$@"; do
    extract "$name" >"$name"
    [ -s "$name" ] || fail "README.md has no block marked <!-- checked: $name -->"
  done
}

# A `cc` and a `c++` first on PATH that add the flags the build needs.
host_compilers() {
  mkdir -p bin
  printf '#!/bin/sh\nexec %q %s "$@"\n' "$QO_CC" "$QO_HOST_FLAGS" >bin/cc
  printf '#!/bin/sh\nexec %q %s "$@"\n' "$QO_CXX" "$QO_HOST_FLAGS" >bin/c++
  chmod +x bin/cc bin/c++
  PATH="$PWD/bin:$PATH"
}

# Runs a README shell block and compares what it prints with a README block.
run_block() {
  local script=$1 expected=$2
  bash -e "$script" >"$script.out" 2>&1 || { cat "$script.out"; fail "$script failed"; }
  diff -u "$expected" "$script.out" || fail "$script printed something else than README.md shows"
}

case "$step" in
install)
  rm -rf "$prefix"
  "$QO_CMAKE" --install "$QO_BUILD" --prefix "$prefix" --strip >/dev/null
  lib="$prefix/$QO_LIBDIR"
  major=${QO_VERSION%%.*}
  [ -f "$prefix/include/qorantis.h" ] || fail "no include/qorantis.h"
  [ -f "$lib/libqorantis.so.$QO_VERSION" ] || fail "no libqorantis.so.$QO_VERSION"
  [ "$(readlink "$lib/libqorantis.so.$major")" = "libqorantis.so.$QO_VERSION" ] || fail "libqorantis.so.$major"
  [ "$(readlink "$lib/libqorantis.so")" = "libqorantis.so.$major" ] || fail "libqorantis.so"
  soname=$(readelf -d "$lib/libqorantis.so.$QO_VERSION" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
  [ "$soname" = "libqorantis.so.$major" ] || fail "soname is '$soname'"
  if readelf -S --wide "$lib/libqorantis.so.$QO_VERSION" | grep -qE '\.debug_|\.symtab'; then
    fail "the installed library is not stripped"
  fi
  [ -f "$lib/pkgconfig/qorantis.pc" ] || fail "no pkg-config file"
  for f in QorantisConfig.cmake QorantisConfigVersion.cmake QorantisTargets.cmake; do
    [ -f "$lib/cmake/Qorantis/$f" ] || fail "no $f"
  done
  ;;

readme)
  dir="$QO_WORK/readme"
  rm -rf "$dir" && mkdir -p "$dir/build" && cd "$dir"
  # The README's commands run from the source tree, where the example
  # command installed the library into build/install.
  ln -s "$prefix" build/install
  [ -d build/install/lib/pkgconfig ] || { echo "library directory is not lib/; skipped"; exit 77; }
  host_compilers
  extract_all app.c app.out run-app.sh run-app-rpath.sh
  run_block run-app.sh app.out
  run_block run-app-rpath.sh app.out
  ;;

python)
  command -v python3 >/dev/null || { echo "no python3; skipped"; exit 77; }
  # A sanitized library cannot be loaded into an interpreter built without.
  [ -z "$QO_HOST_FLAGS" ] || { echo "sanitizer build; skipped"; exit 77; }
  dir="$QO_WORK/python"
  rm -rf "$dir" && mkdir -p "$dir/build" && cd "$dir"
  ln -s "$prefix" build/install
  [ -d build/install/lib/pkgconfig ] || { echo "library directory is not lib/; skipped"; exit 77; }
  extract_all app.py app-py.out run-app-py.sh
  run_block run-app-py.sh app-py.out
  ;;

relocate)
  dir="$QO_WORK/relocate"
  rm -rf "$dir" && mkdir -p "$dir/first" "$dir/second" && cd "$dir"
  cp -a "$prefix" first/prefix
  mv first/prefix second/moved
  rmdir first
  moved=$(realpath second/moved)
  host_compilers
  export PKG_CONFIG_PATH="$moved/$QO_LIBDIR/pkgconfig"

  # Every directory pkg-config names lies in the moved prefix.
  flags=$(pkg-config --cflags --libs qorantis)
  for flag in $flags; do
    case "$flag" in
    -I* | -L*)
      path=$(realpath -m "${flag:2}")
      case "$path" in "$moved"/*) ;; *) fail "pkg-config gives $flag, outside $moved" ;; esac
      ;;
    esac
  done
  libdir=$(realpath "$(pkg-config --variable=libdir qorantis)")
  [ "$libdir" = "$moved/$QO_LIBDIR" ] || fail "libdir is $libdir"
  [ "$(pkg-config --modversion qorantis)" = "$QO_VERSION" ] || fail "pkg-config version"

  # A C host built through pkg-config with a run path.
  cc -o quickstart "$QO_SOURCE/examples/quickstart.c" $flags -Wl,-rpath,"$libdir"
  first_line=$(./quickstart | head -n 1)
  [ "$first_line" = "Qorantis $QO_VERSION" ] || fail "quickstart printed '$first_line'"

  # A C++ host built with CMake through find_package(Qorantis).
  "$QO_CMAKE" -S "$QO_SOURCE/examples/cmake" -B consumer -G "$QO_GENERATOR" \
    -DCMAKE_PREFIX_PATH="$moved" -DCMAKE_CXX_COMPILER="$PWD/bin/c++" >consumer.log 2>&1 ||
    { cat consumer.log; fail "configuring the CMake example"; }
  found=$(sed -n 's/^Qorantis_DIR:PATH=//p' consumer/CMakeCache.txt)
  case "$(realpath "$found")" in "$moved"/*) ;; *) fail "find_package found $found" ;; esac
  "$QO_CMAKE" --build consumer >>consumer.log 2>&1 || { cat consumer.log; fail "building the CMake example"; }
  out=$(consumer/qorantis_cmake_example)
  case "$out" in "Qorantis $QO_VERSION"*) ;; *) fail "the CMake example printed '$out'" ;; esac
  ;;

*)
  fail "unknown step $step"
  ;;
esac
