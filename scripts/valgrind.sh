#!/usr/bin/env bash
# make valgrind: installs the package into $BUILD/lib and runs the testthat
# suite under R -d valgrind (memcheck). Fails when memcheck reports any error
# (the sum of every "ERROR SUMMARY: N errors" line of the R process), and
# counts definite leaks of memory allocated from gaptimes.so as errors too.
# Then replays the fuzz inputs under memcheck as well. TEST_FILTER narrows
# the test files as for make test. Slow: minutes.
# Memory that is not the library's is suppressed through fuzz/valgrind.supp,
# with the reason beside each entry (fontconfig's font patterns, leaked while
# the plot tests measure text).
set -uo pipefail
BUILD=${BUILD:-build}
R=${R:-R}
RSCRIPT=${RSCRIPT:-Rscript}
export BUILD
cd "$(dirname "$0")/.."
command -v valgrind > /dev/null 2>&1 || { echo "valgrind: not installed" >&2; exit 1; }
"$RSCRIPT" scripts/deps.R testthat survival || exit 1
bash scripts/install.sh || exit 1
out="$BUILD/valgrind"
rm -rf "$out"; mkdir -p "$out"
supp=()
[ -s fuzz/valgrind.supp ] && supp=(--suppressions="$PWD/fuzz/valgrind.supp")
vg="valgrind --tool=memcheck --track-origins=yes --leak-check=full --show-leak-kinds=definite"
vg="$vg --errors-for-leak-kinds=definite --num-callers=30 --log-file=$PWD/$out/memcheck.%p.log"
vg="$vg ${supp[*]:-}"
echo "valgrind: running the test suite under memcheck; logs in $out/"
# The script is sourced rather than read with -f: the suite forks worker
# processes, which share the offset of an input file with the parent.
"$R" -d "$vg" --vanilla --no-echo -e 'source("scripts/run-tests.R")' \
  --args "$BUILD/lib" "$out/counts" > "$out/tests.log" 2>&1
rc=$?
tail -n 5 "$out/tests.log"
errors=0
for f in "$out"/memcheck.*.log; do
  [ -e "$f" ] || continue
  n=$(sed -n 's/.*ERROR SUMMARY: \([0-9]*\) errors.*/\1/p' "$f" | tail -1)
  errors=$(( errors + ${n:-0} ))
  if [ "${n:-0}" -gt 0 ]; then
    echo "valgrind: $f reports $n error(s):"
    grep -E '^==[0-9]+== (Invalid|Conditional|Use of|Syscall|Mismatched|Source|[0-9,]+ bytes in)|^==[0-9]+==    (at|by) ' "$f" | head -40
  fi
done
# The fuzz inputs under memcheck too, on the driver built without sanitizer:
# the seed corpus, the regression cases and what make fuzz has kept.
if bash fuzz/build.sh plain "$BUILD/sanitizers/gaptimes-plain" 2> "$out/plain-build.log"; then
  mapfile -t inputs < <(find fuzz/corpus fuzz/regressions "$BUILD/sanitizers/corpus" -type f 2> /dev/null)
  valgrind --tool=memcheck --track-origins=yes --leak-check=full --errors-for-leak-kinds=definite \
    --show-leak-kinds=definite --num-callers=30 --log-file="$PWD/$out/memcheck-fuzz.log" \
    "$BUILD/sanitizers/gaptimes-plain" "${inputs[@]}" > "$out/fuzz-inputs.log" 2>&1
  n=$(sed -n 's/.*ERROR SUMMARY: \([0-9]*\) errors.*/\1/p' "$out/memcheck-fuzz.log" | tail -1)
  echo "valgrind: ${#inputs[@]} fuzz inputs under memcheck: ${n:-?} errors"
  if [ "${n:-1}" != 0 ]; then
    grep -E '^==[0-9]+== (Invalid|Conditional|Use of|[0-9,]+ bytes in)|^==[0-9]+==    (at|by) ' "$out/memcheck-fuzz.log" | head -40
    errors=$(( errors + ${n:-1} ))
  fi
else
  echo "valgrind: fuzz driver not built (see $out/plain-build.log); fuzz inputs not replayed"
fi
read -r p fl s < "$out/counts" 2> /dev/null || { p=0; fl=0; s=0; }
echo "valgrind: tests under memcheck: $p passed, $fl failed, $s skipped (R exit $rc)"
echo "valgrind: ERROR SUMMARY total: $errors errors"
[ "$errors" -eq 0 ] && [ -s "$out/counts" ]
