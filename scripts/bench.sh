#!/usr/bin/env bash
# make bench: installs the package into $BUILD/lib, builds the floor library
# from bench/floor.cpp and the previous algorithms from bench/literal.cpp
# into $BUILD with the library's compiler flags, runs every benchmark script
# and writes bench/results/, then redraws bench/results/scale.png and the
# table of targets bench/results/targets.md. Each step's start and length go
# to the log.
#
# Settings (environment):
#   BENCH_CPUS   a CPU list for taskset (for instance 0-3): every script runs
#                on those CPUs only; the threads benchmark first, alone, so
#                that its 4 threads have them to themselves
#   BENCH_BIG    the n of the large fit (default 1e7, about 5 GB at its peak;
#                0 skips it)
#   BENCH_JOBS   how many scripts run at once after the threads benchmark
#                (default 1; at most 3 keeps the memory of a run within
#                about 5 GB with BENCH_BIG = 1e7)
#   BENCH_ONLY   a space-separated subset of the steps below (default all)
# Steps: threads scale replicates analytic gaptest-cost points ckm
#        ipcw-masses native fast-paths (then the figure and the targets,
#        always).
set -euo pipefail
BUILD=${BUILD:-build/bench}
R=${R:-R}
RSCRIPT=${RSCRIPT:-Rscript}
export BUILD
cd "$(dirname "$0")/.."
steps=${BENCH_ONLY:-"threads scale replicates analytic gaptest-cost points ckm ipcw-masses native fast-paths"}
jobs=${BENCH_JOBS:-1}
big=${BENCH_BIG:-1e7}
log_dir="$BUILD/bench-logs"
pin=()
if [ -n "${BENCH_CPUS:-}" ]; then pin=(taskset -c "$BENCH_CPUS"); export BENCH_CPUS; fi
started=$(date +%s)
say() { printf '[%s +%4ds] %s\n' "$(date +%H:%M:%S)" "$(( $(date +%s) - started ))" "$*"; }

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
mkdir -p bench/results "$log_dir"
lib="$BUILD/lib"
res=bench/results

# One step: its script(s), output to the terminal and to its log.
run_step() {
  local s=$1
  case "$s" in
    # 1, 2 and 4 threads at n = 10^6 (bench/results/threads.md)
    threads) "${pin[@]}" "$RSCRIPT" bench/threads.R "$lib" "$res" ;;
    # evaluation at scale, the stages of the fit, the fit and one grid at
    # BENCH_BIG in fresh processes with their peak memory
    scale) "${pin[@]}" "$RSCRIPT" bench/scale.R "$lib" "$res" 1e6 "$big" ;;
    # a bootstrap replicate against its compiled calls (n = 10^3 to 10^5)
    replicates) "${pin[@]}" "$RSCRIPT" bench/replicates.R "$lib" "$res" ;;
    # analytic standard errors against cdf() at the same points
    analytic) "${pin[@]}" "$RSCRIPT" bench/analytic.R "$lib" "$res" ;;
    # the cost of a gaptest() permutation
    gaptest-cost) "${pin[@]}" "$RSCRIPT" bench/gaptest-cost.R "$lib" "$res" ;;
    # the reported values at many points
    points) "${pin[@]}" "$RSCRIPT" bench/points.R "$lib" "$res" ;;
    # the reported ckm surface formed at fit time, and the IPCW masses
    ckm | ipcw-masses)
      if [ -f "bench/$s.R" ]; then "${pin[@]}" "$RSCRIPT" "bench/$s.R" "$lib" "$res"
      else echo "bench/$s.R is not in this tree"; fi ;;
    # the native routines at n = 10^3 to 10^6 beside their floors and plain
    # R: first the memory run (large blocks mapped and unmapped by glibc, so
    # that the peak resident set of a call is not hidden by memory that
    # earlier calls freed), then the timing run with glibc's defaults
    native)
      MALLOC_MMAP_THRESHOLD_=65536 "${pin[@]}" "$RSCRIPT" bench/bench.R "$lib" \
        "$floor/floor.so" "$res" memory
      "${pin[@]}" "$RSCRIPT" bench/bench.R "$lib" "$floor/floor.so" "$res" ;;
    # the native fast paths against the previous algorithms (n up to 10^7
    # unless BENCH_BIG = 0)
    fast-paths)
      FAST_LARGE=$([ "$big" = 0 ] && echo 0 || echo 1) "${pin[@]}" "$RSCRIPT" \
        bench/fast-paths.R "$lib" "$floor/floor.so" "$literal/literal.so" "$res" ;;
    *) echo "unknown step $s" >&2; return 1 ;;
  esac
}
step() {
  local s=$1 t0
  t0=$(date +%s)
  say "start $s"
  if run_step "$s" > "$log_dir/$s.log" 2>&1; then
    say "done  $s ($(( $(date +%s) - t0 )) s)"
  else
    say "FAILED $s (see $log_dir/$s.log)"; tail -20 "$log_dir/$s.log"; return 1
  fi
}

failed=0
rest=()
for s in $steps; do
  if [ "$s" = threads ]; then step threads || failed=1; else rest+=("$s"); fi
done
if [ "$jobs" -le 1 ]; then
  for s in "${rest[@]}"; do step "$s" || failed=1; done
else
  # at most $jobs steps at once; the largest first
  pids=()
  for s in "${rest[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 2; done
    step "$s" &
    pids+=($!)
  done
  for p in "${pids[@]}"; do wait "$p" || failed=1; done
fi
# The figure of speed at scale (bench/results/scale.png) and the targets.
"$RSCRIPT" bench/plot-scale.R "$res"
"$RSCRIPT" bench/targets.R "$res" > "$log_dir/targets.log"
say "bench/results/targets.md written"
if [ "$failed" -ne 0 ]; then echo "make bench: some steps failed" >&2; exit 1; fi
say "make bench: done"
