#!/usr/bin/env bash
# make fuzz: builds the sanitized libFuzzer driver (fuzz/driver.cpp) and runs
# it for FUZZ_SECONDS (default 60) on the seed corpus, the regression cases
# and what earlier runs found. FUZZ_JOBS > 1 fuzzes in that many processes
# (libFuzzer's fork mode). Prints executions, coverage and findings; exits 1
# on a finding. A finding's input is kept in $BUILD/sanitizers/artifacts/;
# copy it to fuzz/regressions/ to replay it in every test run. Installs
# clang-14 and its runtimes first when they are missing (scripts/clang-runtime.sh).
set -uo pipefail
BUILD=${BUILD:-build}
secs=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-1}
cd "$(dirname "$0")/.."
out="$BUILD/sanitizers"
bin="$out/gaptimes-fuzz"
bash scripts/clang-runtime.sh || true
bash fuzz/build.sh fuzz "$bin" || { echo "fuzz: could not build the driver" >&2; exit 1; }
work="$out/corpus"
art="$out/artifacts"
log="$out/fuzz.log"
mkdir -p "$work" "$art"
before=$(ls "$art" | wc -l)
mode=()
if [ "$jobs" -gt 1 ]; then mode=(-fork="$jobs"); fi
echo "fuzz: running for ${secs}s in ${jobs} process(es); log in $log"
"$bin" "${mode[@]}" -max_total_time="$secs" -print_final_stats=1 -timeout=10 \
  -rss_limit_mb=2048 -max_len=8192 -artifact_prefix="$art/" \
  "$work" fuzz/corpus fuzz/regressions > "$log" 2>&1
rc=$?
# Executions and coverage: the final statistics, or the last status line.
execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
last=$(grep -E '^#[0-9]+' "$log" | tail -1)
[ -n "$execs" ] || execs=$(sed -E -n 's/^#([0-9]+).*/\1/p' <<< "$last")
cov=$(sed -E -n 's/.*cov: ([0-9]+).*/\1/p' <<< "$last")
ft=$(sed -E -n 's/.*ft: ([0-9]+).*/\1/p' <<< "$last")
corp=$(sed -E -n 's/.*corp: ([0-9]+).*/\1/p' <<< "$last")
rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
if [ "$jobs" -gt 1 ] && [ -n "$execs" ]; then  # fork mode: total over all processes
  el=$(sed -E -n 's/.* time: ([0-9]+)s.*/\1/p' <<< "$last")
  rate=$(( execs / ${el:-$secs} ))
fi
found=$(( $(ls "$art" | wc -l) - before ))
echo "fuzz: ${execs:-?} executions (${rate:-?}/s), coverage ${cov:-?} edges, ${ft:-?} features, corpus ${corp:-?} inputs"
if [ "$found" -gt 0 ] || [ "$rc" -ne 0 ]; then
  grep -E '==gaptimes-fuzz==|ERROR: |SUMMARY: |runtime error|^    #[0-9]+ .* in (Jnt|sort_)' "$log" | head -40
  echo "fuzz: $found finding(s) in $art (exit $rc)"
  exit 1
fi
echo "fuzz: 0 findings"
# Source coverage of the library by the corpus (seeds, regressions and what
# this and earlier runs kept), when llvm-profdata and llvm-cov are present.
prof=$(command -v llvm-profdata-14 || command -v llvm-profdata || true)
lcov=$(command -v llvm-cov-14 || command -v llvm-cov || true)
if [ -n "$prof" ] && [ -n "$lcov" ] && bash fuzz/build.sh cov "$out/gaptimes-cov" 2> /dev/null; then
  rm -rf "$out/profiles"; mkdir -p "$out/profiles"
  find "$work" fuzz/corpus fuzz/regressions -type f > "$out/cov-inputs"
  split -l 2000 "$out/cov-inputs" "$out/profiles/list."
  for l in "$out"/profiles/list.*; do
    LLVM_PROFILE_FILE="$out/profiles/$(basename "$l").profraw" \
      xargs -a "$l" "$out/gaptimes-cov" > /dev/null 2>&1
  done
  "$prof" merge -sparse "$out"/profiles/*.profraw -o "$out/cov.profdata" &&
  "$lcov" report "$out/gaptimes-cov" -instr-profile="$out/cov.profdata" \
    $(grep -o '[A-Za-z0-9_/.-]*\.o' src/Makevars.in | sed 's/\.o$/.cpp/; s|^|src/|') src/*/*.h \
    > "$out/coverage.txt" 2>/dev/null &&
  awk '/^TOTAL/ {print "fuzz: library source coverage: regions " $4 ", functions " $7 ", lines " $10}' "$out/coverage.txt"
fi
