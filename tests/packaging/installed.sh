#!/usr/bin/env bash
# The installed library as a user meets it.
#   installed.sh install    install the build stripped into $QO_WORK/prefix and
#                           check what is there (header, library and its soname,
#                           no debug sections, pkg-config and CMake files)
#   installed.sh readme     extract the C sample of README.md, build and run it
#                           with the README's own commands against that prefix,
#                           and compare its output with the README's; the same
#                           for the README's commands that build examples/cmake
#   installed.sh sql        run every SQL session of README.md (the blocks
#                           marked <!-- checked: sql -->) against that prefix
#                           and compare each result with the one shown
#   installed.sh python     the same as readme for the Python (ctypes) sample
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

# Prints the fenced block that follows each line "<!-- checked: NAME -->": one
# for a sample, many for the SQL sessions. With a second argument, each block
# begins with a line "## README.md line N" that names where it starts.
extract() {
  awk -v mark="<!-- checked: $1 -->" -v headers="${2:-}" '
    $0 == mark { armed = 1; next }
    armed && /^```/ {
      if (inside) { armed = 0; inside = 0; next }
      inside = 1
      if (headers) print "## README.md line " NR
      next
    }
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

# Runs a README shell block and compares what it prints with a README block;
# with "tail", only the last lines, as many as the README block has (what
# follows the output of the tools the block runs first).
run_block() {
  local script=$1 expected=$2 part=${3:-all}
  bash -e "$script" >"$script.out" 2>&1 || { cat "$script.out"; fail "$script failed"; }
  local got="$script.out"
  if [ "$part" = tail ]; then
    tail -n "$(wc -l <"$expected")" "$script.out" >"$script.tail"
    got="$script.tail"
  fi
  diff -u "$expected" "$got" || { cat "$script.out"; fail "$script printed something else than README.md shows"; }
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
  ln -s "$QO_SOURCE/examples" examples
  host_compilers
  export CXX="$PWD/bin/c++"
  extract_all app.c app.out run-app.sh run-app-rpath.sh run-cmake-example.sh cmake-example.out
  run_block run-app.sh app.out
  run_block run-app-rpath.sh app.out
  run_block run-cmake-example.sh cmake-example.out tail
  ;;

sql)
  dir="$QO_WORK/sql"
  rm -rf "$dir" && mkdir -p "$dir" && cd "$dir"
  host_compilers
  export PKG_CONFIG_PATH="$prefix/$QO_LIBDIR/pkgconfig"
  cc -o readme_sql "$QO_SOURCE/tests/packaging/readme_sql.c" $(pkg-config --cflags --libs qorantis) \
    -Wl,-rpath,"$(pkg-config --variable=libdir qorantis)"
  # A block of statements without the mark would go unchecked.
  unmarked=$(awk '
    $0 == "<!-- checked: sql -->" { marked = NR; next }
    /^```/ { inside = !inside; start = NR; next }
    inside && NR == start + 1 && /^> / && marked != start - 1 { print "README.md line " start }
  ' "$QO_SOURCE/README.md")
  [ -z "$unmarked" ] || fail "SQL sessions without <!-- checked: sql -->: $unmarked"
  extract sql headers >sessions.txt
  grep -q '^> ' sessions.txt || fail "README.md has no block marked <!-- checked: sql -->"
  # The README wraps a long JSON result over lines that begin with a blank.
  awk '
    json && /^ / { sub(/^ +/, ""); printf "%s", $0; next }
    json { print ""; json = 0 }
    /^\{/ { printf "%s", $0; json = 1; next }
    { print }
    END { if (json) print "" }
  ' sessions.txt >expected.txt
  ./readme_sql <sessions.txt >actual.txt
  diff -u expected.txt actual.txt || fail "a SQL session of README.md gives other results than it shows"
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
