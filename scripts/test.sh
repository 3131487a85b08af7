#!/usr/bin/env bash
# make test: installs what is missing, installs the package into $BUILD/lib,
# runs the testthat suite and every extra suite in scripts/suites/, and ends
# with a line that says what was counted, then one line "N passed, N failed"
# (", N skipped" when something was skipped). The exit status is non-zero
# when anything failed.
set -uo pipefail
BUILD=${BUILD:-build}
RSCRIPT=${RSCRIPT:-Rscript}
export BUILD
cd "$(dirname "$0")/.."
"$RSCRIPT" scripts/deps.R testthat survival generics || exit 1
# The suggested packages whose tests skip without them (ggplot2 graphics, the
# futureverse backend, child processes for the edited-fit checks): installed
# when missing and possible; a failure only makes those tests skip.
"$RSCRIPT" scripts/deps.R ggplot2 future.apply callr ||
  echo "test: could not install every suggested package; their tests will skip"
bash scripts/install.sh || exit 1
counts="$BUILD/counts"
rm -rf "$counts"; mkdir -p "$counts"
"$RSCRIPT" scripts/run-tests.R "$BUILD/lib" "$counts/testthat" ||
  echo "0 1 0 run that did not finish" > "$counts/testthat"
# Extra suites (native replays and the like): each prints its own report and
# writes "passed failed skipped" to the file named by COUNTS, optionally
# followed by the unit counted (e.g. "inputs"); without one, a suite counts
# as one run.
for s in scripts/suites/*.sh; do
  [ -e "$s" ] || continue
  name=$(basename "$s" .sh)
  COUNTS="$counts/$name" bash "$s" || { [ -s "$counts/$name" ] || echo "0 1 0" > "$counts/$name"; }
done
# What was counted, then the totals.
p=0; f=0; s=0; what=()
files=("$counts/testthat")
for c in "$counts"/*; do [ "$c" = "$counts/testthat" ] || files+=("$c"); done
for c in "${files[@]}"; do
  read -r cp cf cs unit < "$c" || true
  cp=${cp:-0}; cf=${cf:-0}; cs=${cs:-0}
  n=$((cp + cf + cs))
  if [ -z "${unit:-}" ]; then unit="suite run"; [ "$n" -eq 1 ] || unit="suite runs"; fi
  state=""
  [ "$cf" -gt 0 ] && state="$state, $cf failing"
  [ "$cs" -gt 0 ] && { if [ "$cs" -eq "$n" ]; then state="$state, skipped"; else state="$state, $cs skipped"; fi; }
  what+=("$(basename "$c") $n $unit$state")
  p=$((p + cp)); f=$((f + cf)); s=$((s + cs))
done
echo
(IFS=';'; echo "counted: ${what[*]}" | sed 's/;/; /g')
if [ "$s" -gt 0 ]; then echo "$p passed, $f failed, $s skipped"; else echo "$p passed, $f failed"; fi
[ "$f" -eq 0 ]
