#!/usr/bin/env bash
# make bench: installs the package into $BUILD/lib, builds the floor library
# from bench/floor.cpp into $BUILD/floor with the library's compiler flags,
# and runs bench/bench.R, which writes bench/results/ and the Performance
# section of README.md. Settings: see the header of bench/bench.R.
set -euo pipefail
BUILD=${BUILD:-build/bench}
R=${R:-R}
RSCRIPT=${RSCRIPT:-Rscript}
export BUILD
cd "$(dirname "$0")/.."
"$RSCRIPT" scripts/deps.R survival
bash scripts/install.sh
floor="$BUILD/floor"
rm -rf "$floor"; mkdir -p "$floor"
cp bench/floor.cpp "$floor/"
printf 'CXX_STD = CXX17\nPKG_CXXFLAGS = -ffp-contract=off\n' > "$floor/Makevars"
( cd "$floor" && "$R" CMD SHLIB -o floor.so floor.cpp > shlib.log 2>&1 ) || {
  cat "$floor/shlib.log"; echo "could not build the floor library" >&2; exit 1; }
# The previous algorithms (the literal steps of fuzz/literal.h), for the
# fast-path rows.
literal="$BUILD/literal"
rm -rf "$literal"; mkdir -p "$literal"
cp bench/literal.cpp "$literal/"
printf 'CXX_STD = CXX17\nPKG_CPPFLAGS = -I%s/fuzz\nPKG_CXXFLAGS = -ffp-contract=off\nPKG_LIBS = -ldl\n' \
  "$(pwd)" > "$literal/Makevars"
( cd "$literal" && "$R" CMD SHLIB -o literal.so literal.cpp > shlib.log 2>&1 ) || {
  cat "$literal/shlib.log"; echo "could not build the literal library" >&2; exit 1; }
mkdir -p bench/results
# Evaluation at scale (n = 10^6; BENCH_BIG = 1e7 adds the fit at 10^7, which
# needs about 5 GB): before bench.R, whose report summarises it.
"$RSCRIPT" bench/scale.R "$BUILD/lib" bench/results 1e6 "${BENCH_BIG:-0}"
# A bootstrap replicate against its compiled calls (n = 10^3 to 10^5).
"$RSCRIPT" bench/replicates.R "$BUILD/lib" bench/results
# Analytic standard errors, the cost of a gaptest() permutation and the
# reported values at many points, where their scripts are present (each:
# Rscript bench/X.R LIB RESULTS).
for b in analytic gaptest-cost points; do
  if [ -f "bench/$b.R" ]; then "$RSCRIPT" "bench/$b.R" "$BUILD/lib" bench/results; fi
done
# The figure of speed at scale (bench/results/scale.png).
"$RSCRIPT" bench/plot-scale.R bench/results
# The memory run: large blocks mapped and unmapped by glibc, so that the
# peak resident set of a call is not hidden by memory that earlier calls
# freed. The timing run then keeps glibc's defaults.
MALLOC_MMAP_THRESHOLD_=65536 "$RSCRIPT" bench/bench.R "$BUILD/lib" "$floor/floor.so" \
  bench/results memory
"$RSCRIPT" bench/bench.R "$BUILD/lib" "$floor/floor.so" bench/results
# The fast paths against the previous algorithms and the KMW grid; prints
# each target as met or missed.
"$RSCRIPT" bench/fast-paths.R "$BUILD/lib" "$floor/floor.so" "$literal/literal.so" bench/results
