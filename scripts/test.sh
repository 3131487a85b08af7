#!/usr/bin/env bash
# make test: installs what is missing, installs the package into $BUILD/lib,
# runs the testthat suite and every extra suite in scripts/suites/, and ends
# with one line "N passed, N failed".
set -uo pipefail
BUILD=${BUILD:-build}
RSCRIPT=${RSCRIPT:-Rscript}
export BUILD
cd "$(dirname "$0")/.."
"$RSCRIPT" scripts/deps.R testthat survival || exit 1
bash scripts/install.sh || exit 1
counts="$BUILD/counts"
rm -rf "$counts"; mkdir -p "$counts"
"$RSCRIPT" scripts/run-tests.R "$BUILD/lib" "$counts/testthat" || echo "0 1 0" > "$counts/testthat"
# Extra suites (native replays and the like): each prints its own report and
# writes "passed failed skipped" to the file named by COUNTS.
for s in scripts/suites/*.sh; do
  [ -e "$s" ] || continue
  name=$(basename "$s" .sh)
  COUNTS="$counts/$name" bash "$s" || { [ -s "$counts/$name" ] || echo "0 1 0" > "$counts/$name"; }
done
read -r p f s < <(cat "$counts"/* | awk '{p+=$1; f+=$2; s+=$3} END {print p+0, f+0, s+0}')
echo
if [ "$s" -gt 0 ]; then echo "$p passed, $f failed, $s skipped"; else echo "$p passed, $f failed"; fi
[ "$f" -eq 0 ]
