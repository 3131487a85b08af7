#!/usr/bin/env bash
# Instruction counts of the native routines under callgrind, reproducible
# from run to run (unlike wall time): every entry point once on a simulated
# sample of N subjects (default 10^5) with an M x M grid (default 50), the
# counts inclusive of what each calls (the host sorts, sort_dd, sort_ddd,
# the companion Shell sort). Usage: BUILD=build/bench bash bench/profile.sh [N] [M]
# Writes $BUILD/profile/callgrind.out and prints the counts per routine.
set -euo pipefail
BUILD=${BUILD:-build/bench}
R=${R:-R}
cd "$(dirname "$0")/.."
N=${1:-100000}
M=${2:-50}
command -v valgrind > /dev/null || { echo "valgrind is needed" >&2; exit 1; }
[ -d "$BUILD/lib/gaptimes" ] || bash scripts/install.sh
out="$BUILD/profile"
mkdir -p "$out"
root=$(pwd)
cat > "$out/run.R" <<EOR
.libPaths(c("$root/$BUILD/lib", .libPaths())); suppressMessages(library(gaptimes))
nat <- function(name, ...) .C(name, ..., NAOK = TRUE, PACKAGE = "gaptimes")
source("$root/bench/alternative.R")
h <- new.env(); sys.source("$root/bench/harness.R", envir = h)
s <- h\$simulate_sample($N, seed = 2L); pts <- h\$eval_points(s, $M, $M)
cf <- censoring_curves(s)
environment(h\$native_method)\$nat <- nat
for (m in c("kmw", "kmpw", "ckm", "ipcw1", "ipcw2")) {
  nm <- h\$native_method(m, s, pts, cf)
  nm\$point(); nm\$marginal(); nm\$grid()
}
EOR
# Collect only inside the entry points (each is entered from R, never from
# another entry point, so the toggle switches on at entry and off at exit).
"$R" -d "valgrind --tool=callgrind --callgrind-out-file=$out/callgrind.out --toggle-collect=Jnt*" \
  --no-echo --no-restore -f "$out/run.R" > "$out/valgrind.log" 2>&1 || {
  tail -20 "$out/valgrind.log"; exit 1; }
echo "instructions (inclusive) per routine, n = $N, grids $M x $M:"
callgrind_annotate --inclusive=yes --threshold=100 "$out/callgrind.out" 2>/dev/null |
  sed -nE 's/^ *([0-9,]+) .*:(Jnt[A-Za-z0-9]+|rsort_with_index|R_rsort|sort_dd|sort_ddd)( \[.*)?$/\1 \2/p' |
  tr -d , | awk '{ if ($1 > best[$2]) best[$2] = $1 } END { for (f in best) printf "%16d  %s\n", best[f], f }' |
  sort -k2
