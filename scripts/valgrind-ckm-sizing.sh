#!/usr/bin/env bash
# JntDistCKM copies every counted subject with a nonzero event1 (and, without
# NaN, a second gap not above y) into its two selection blocks. Sized by the
# number of such subjects the blocks always hold the copy; sized by the sum
# of their event1 they hold it only for 0/1 indicators. This script runs JntDistCKM under valgrind on a sample with
# first-gap indicators 2 and -1 (11 nonzero, summing to 1), twice:
#   current    the library as it is in the working tree;
#   sum-sized  a copy of it whose blocks are sized by the event1 sum.
# It prints valgrind's invalid accesses inside the library and the error
# summary of each run, and exits 0 when the current build is clean and the
# sum-sized one is not.
#
# Usage: BUILD=build/<name> bash scripts/valgrind-ckm-sizing.sh
set -euo pipefail
BUILD=${BUILD:-build/valgrind-ckm}
R=${R:-R}
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$BUILD"
work=$(cd "$BUILD" && pwd)/valgrind-ckm-sizing
rm -rf "$work"; mkdir -p "$work"

# The two builds.
BUILD="$work/current" bash "$root/scripts/install.sh" >/dev/null
tree="$work/sum-sized-tree"
bash "$root/scripts/copy-tree.sh" "$tree" DESCRIPTION NAMESPACE LICENSE configure cleanup R src \
  inst scripts
sed -i -e '/^void JntDistCKM/,/^}/ s/      ++nsel;/      nsel += event1[k];/' \
  -e 's/      below += gap2\[k\] <= y;/      below += gap2[k] <= y ? event1[k] : 0;/' \
  "$tree/src/ckm/ckm.cpp"
grep -q 'nsel += event1\[k\];' "$tree/src/ckm/ckm.cpp" &&
  grep -q 'below += gap2\[k\] <= y ? event1\[k\] : 0;' "$tree/src/ckm/ckm.cpp" || {
  echo "could not derive the sum-sized variant" >&2; exit 2; }
BUILD="$work/sum-sized" bash "$tree/scripts/install.sh" >/dev/null

# The call: 12 subjects whose 11 nonzero first-gap indicators (2 and -1)
# sum to 1.
cat > "$work/call.R" <<'EOF'
so <- Sys.getenv("CKM_SO")
dyn.load(so)
gap1 <- as.double(1:12)
event1 <- c(2L, -1L, -1L, 2L, -1L, -1L, 2L, -1L, -1L, 2L, -1L, 0L)
stopifnot(sum(event1 != 0L) == 11L, sum(event1) == 1L)
gap2 <- as.double(c(3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8))
event2 <- rep(c(1L, 0L), 6)
r <- .C("JntDistCKM", gap1, event1, gap2, event2, 12L, 12, 9, result = 0,
        NAOK = TRUE, PACKAGE = "gaptimes")$result
cat("JntDistCKM(x = 12, y = 9) =", format(r, digits = 17), "\n")
EOF

status=0
for variant in current sum-sized; do
  so="$work/$variant/lib/gaptimes/libs/gaptimes.so"
  log="$work/$variant.valgrind.log"
  CKM_SO="$so" "$R" -d "valgrind --log-file=$log" --vanilla --slave -f "$work/call.R" \
    > "$work/$variant.out" 2>&1 || true
  errors=$(grep -c -E 'Invalid (read|write)' "$log" || true)
  echo "== $variant: $(grep -h 'JntDistCKM' "$work/$variant.out" || echo 'no result (call failed)')"
  summary=$(grep -h 'ERROR SUMMARY' "$log" | sed 's/^==[0-9]*== //' || true)
  [ -n "$summary" ] || summary="no error summary: $(grep -h -m1 -E 'INTERNAL ERROR|impossible' "$log" |
    sed 's/^--[0-9]*-- //' || echo 'the run stopped early')"
  echo "   invalid accesses: $errors; $summary"
  grep -A14 -E 'Invalid (read|write)' "$log" | grep -E 'Invalid|at 0x|Address' | head -12 |
    sed 's/^==[0-9]*== /   /' || true
  case "$variant" in
    current)   [ "$errors" -eq 0 ] || status=1 ;;
    sum-sized) [ "$errors" -gt 0 ] || status=1 ;;
  esac
done
exit $status
