#!/usr/bin/env bash
# Builds bench/faster.cpp (and the floor library, for the timer) into $BUILD
# and runs bench/faster.R: the alternative grid routines against the
# installed library, identical() and times. Usage: BUILD=build/bench bash bench/faster.sh
set -euo pipefail
BUILD=${BUILD:-build/bench}
R=${R:-R}
RSCRIPT=${RSCRIPT:-Rscript}
cd "$(dirname "$0")/.."
[ -d "$BUILD/lib/gaptimes" ] || bash scripts/install.sh
for lib in floor faster; do
  d="$BUILD/$lib"
  [ "$lib" = floor ] && [ -f "$d/floor.so" ] && continue
  rm -rf "$d"; mkdir -p "$d"
  cp "bench/$lib.cpp" "$d/"
  printf 'CXX_STD = CXX17\nPKG_CXXFLAGS = -ffp-contract=off\n' > "$d/Makevars"
  ( cd "$d" && "$R" CMD SHLIB -o "$lib.so" "$lib.cpp" > shlib.log 2>&1 ) || {
    cat "$d/shlib.log"; exit 1; }
done
"$RSCRIPT" bench/faster.R "$BUILD/lib" "$BUILD/faster/faster.so"
