#!/usr/bin/env bash
# Test-run suite: the figures that the documentation quotes are those of the
# results. Regenerates them from validation/results/ (validation/figures.R)
# into a temporary folder and compares them with the committed files, then
# checks that README.md holds the committed table. Writes "passed failed
# skipped" to $COUNTS, one count a file.
set -uo pipefail
COUNTS=${COUNTS:-/dev/null}
RSCRIPT=${RSCRIPT:-Rscript}
cd "$(dirname "$0")/../.."
tmp=$(mktemp -d "${TMPDIR:-/tmp}/gaptimes-figures.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
if ! "$RSCRIPT" validation/figures.R "$tmp" > "$tmp/log" 2>&1; then
  cat "$tmp/log"; echo "doc-figures: validation/figures.R failed"; echo "0 1 0" > "$COUNTS"; exit 0
fi
pass=0; fail=0
for f in validation/results/methods.md vignettes/validation-methods.md man/macros/validation.Rd; do
  if cmp -s "$f" "$tmp/$f"; then pass=$((pass + 1)); else
    fail=$((fail + 1)); echo "doc-figures: $f is not what validation/figures.R makes of the results (run it)"
    diff "$f" "$tmp/$f" | head -10
  fi
done
# README.md is knitted from README.Rmd, whose table is a child of methods.md
if grep -qF -- "$(sed -n 3p validation/results/methods.md)" README.md; then pass=$((pass + 1)); else
  fail=$((fail + 1)); echo "doc-figures: README.md does not hold the table of validation/results/methods.md (knit README.Rmd)"
fi
echo "doc-figures: $pass files current, $fail stale"
echo "$pass $fail 0 files" > "$COUNTS"
