#!/usr/bin/env bash
# make fuzz: builds the sanitized libFuzzer driver (fuzz/driver.cpp) and runs
# it for FUZZ_SECONDS (default 60) on the seed corpus, the regression cases
# and what earlier runs found. FUZZ_JOBS > 1 fuzzes in that many processes
# (libFuzzer's fork mode). Prints executions, coverage and findings; exits 1
# on a finding. A finding's input is kept in $BUILD/sanitizers/artifacts/;
# copy it to fuzz/regressions/ to replay it in every test run.
set -uo pipefail
BUILD=${BUILD:-build}
secs=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-1}
cd "$(dirname "$0")/.."
out="$BUILD/sanitizers"
bin="$out/gaptimes-fuzz"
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
[ -n "$rate" ] || rate=$(sed -E -n 's/.*exec\/s:? ([0-9]+).*/\1/p' <<< "$last")
found=$(( $(ls "$art" | wc -l) - before ))
echo "fuzz: ${execs:-?} executions (${rate:-?}/s), coverage ${cov:-?} edges, ${ft:-?} features, corpus ${corp:-?} inputs"
if [ "$found" -gt 0 ] || [ "$rc" -ne 0 ]; then
  grep -E '==gaptimes-fuzz==|ERROR: |SUMMARY: |runtime error|^    #[0-9]+ .* in (Jnt|sort_)' "$log" | head -40
  echo "fuzz: $found finding(s) in $art (exit $rc)"
  exit 1
fi
echo "fuzz: 0 findings"
