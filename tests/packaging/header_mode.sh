#!/usr/bin/env bash
# Compiles header_modes.c in one language mode with every warning an error,
# links it against the library and runs it.
#   header_mode.sh COMPILER LANG STD INCLUDE_DIR LIBRARY OUT [FLAGS...]
set -euo pipefail
compiler=$1 lang=$2 std=$3 include=$4 library=$5 out=$6
shift 6
"$compiler" -x "$lang" -std="$std" -Wall -Wextra -pedantic -Werror "$@" -I"$include" \
  "$(dirname "$0")/header_modes.c" -x none "$library" -Wl,-rpath,"$(dirname "$library")" -o "$out"
"$out"
