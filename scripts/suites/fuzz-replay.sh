#!/usr/bin/env bash
# Test-run suite: builds the sanitized fuzz driver and replays the seed corpus
# (fuzz/corpus/) and the regression cases (fuzz/regressions/) once each.
# Writes "passed failed skipped inputs" to $COUNTS: the inputs replayed
# cleanly, those with a finding, none skipped (0 1 0 when it cannot run)
# or a build failure, 0 0 1 when clang or its sanitizer runtime is missing.
set -uo pipefail
BUILD=${BUILD:-build}
COUNTS=${COUNTS:-/dev/null}
cd "$(dirname "$0")/../.."
out="$BUILD/sanitizers"
bin="$out/gaptimes-fuzz"
mkdir -p "$out"
bash fuzz/build.sh fuzz "$bin" 2> "$out/build.log"
rc=$?
if [ "$rc" -eq 2 ]; then
  echo "fuzz-replay: skipped: $(grep -m1 'fuzz/build.sh' "$out/build.log")"
  echo "0 0 1" > "$COUNTS"; exit 0
elif [ "$rc" -ne 0 ]; then
  cat "$out/build.log"; echo "fuzz-replay: FAILED to build the driver"
  echo "0 1 0" > "$COUNTS"; exit 0
fi
mapfile -t inputs < <(find fuzz/corpus fuzz/regressions -type f | sort)
log="$out/replay.log"
: > "$log"
failed=()
rest=("${inputs[@]}")
# One process for all inputs; after a finding, go on after the failing input.
while [ "${#rest[@]}" -gt 0 ]; do
  "$bin" -timeout=10 -rss_limit_mb=2048 "${rest[@]}" > "$log.part" 2>&1
  rc=$?
  cat "$log.part" >> "$log"
  [ "$rc" -eq 0 ] && break
  bad=$(sed -n 's/^Running: //p' "$log.part" | tail -1)
  [ -n "$bad" ] || { failed+=("(driver exit $rc)"); break; }
  failed+=("$bad")
  if [ "${#failed[@]}" -le 10 ]; then
    echo "fuzz-replay: finding in $bad:"
    grep -E '==gaptimes-fuzz==|SUMMARY: |runtime error' "$log.part" | head -2 | sed 's/^/    /'
  fi
  next=()
  seen=0
  for f in "${rest[@]}"; do
    [ "$seen" = 1 ] && next+=("$f")
    [ "$f" = "$bad" ] && seen=1
  done
  rest=("${next[@]}")
done
rm -f "$log.part"
if [ "${#failed[@]}" -gt 0 ]; then
  [ "${#failed[@]}" -gt 10 ] && printf 'fuzz-replay: also %s\n' "${failed[@]:10}" | head -20
  echo "fuzz-replay: ${#inputs[@]} inputs, ${#failed[@]} finding(s); log in $log"
  echo "$((${#inputs[@]} - ${#failed[@]})) ${#failed[@]} 0 inputs" > "$COUNTS"
else
  echo "fuzz-replay: ${#inputs[@]} inputs replayed under ASan/UBSan/LSan, no finding"
  echo "${#inputs[@]} 0 0 inputs" > "$COUNTS"
fi
