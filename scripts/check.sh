#!/usr/bin/env bash
# make check: builds the source tarball from a copy of the working tree and
# runs R CMD check --as-cran on it, all inside a temporary folder, so the tree
# stays clean. The checks that need the internet (CRAN incoming feasibility,
# URL checks, the system clock against a time server) are turned off. The
# check folder is kept as $BUILD/check/gaptimes.Rcheck; the summary lines of
# check's output are printed at the end, and the exit status is non-zero when
# check reports an ERROR or a WARNING.
set -euo pipefail
BUILD=${BUILD:-build}
R=${R:-R}
root=$(cd "$(dirname "$0")/.." && pwd)
case "$BUILD" in /*) out="$BUILD/check" ;; *) out="$root/$BUILD/check" ;; esac

work=$(mktemp -d "${TMPDIR:-/tmp}/gaptimes-check.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Copy what R CMD build would see; .Rbuildignore prunes the rest.
bash "$root/scripts/copy-tree.sh" "$work/src/gaptimes"

# The tools that a complete --as-cran check runs: checkbashisms (for the
# configure script), qpdf, tidy (HTML help) and LaTeX (the PDF manual). On a
# machine that lacks them they are installed from Debian's packages when that
# is possible (root with apt-get); otherwise check reports them missing.
tools=()
command -v checkbashisms > /dev/null 2>&1 || tools+=(devscripts)
command -v qpdf > /dev/null 2>&1 || tools+=(qpdf)
command -v tidy > /dev/null 2>&1 || tools+=(tidy)
command -v pandoc > /dev/null 2>&1 || tools+=(pandoc)
command -v pdflatex > /dev/null 2>&1 ||
  tools+=(texlive-latex-base texlive-latex-recommended texlive-fonts-recommended)
if [ "${#tools[@]}" -gt 0 ] && [ "$(id -u)" = 0 ] && command -v apt-get > /dev/null 2>&1; then
  echo "check: installing ${tools[*]}"
  { apt-get update -qq &&
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${tools[@]}"
  } > "${TMPDIR:-/tmp}/gaptimes-check-apt.log" 2>&1 ||
    echo "check: could not install ${tools[*]}" >&2
fi

# The suggested packages: the vignette is built with knitr and rmarkdown, and
# check runs every test and example that uses the others.
"${RSCRIPT:-Rscript}" "$root/scripts/deps.R" generics survival testthat callr future future.apply future.callr ggplot2 \
  knitr rmarkdown || echo "check: could not install every suggested package" >&2

# The PDF manual needs pdflatex; without it the manual is skipped (and said so).
manual=()
if ! command -v pdflatex > /dev/null 2>&1; then
  manual=(--no-manual)
  echo "check: no pdflatex on this machine, the PDF manual is not checked" >&2
fi
# Only the standard fonts: the manual then builds without the inconsolata package.
export R_RD4PDF=${R_RD4PDF:-times,hyper}

export _R_CHECK_CRAN_INCOMING_=false
export _R_CHECK_CRAN_INCOMING_REMOTE_=false
export _R_CHECK_CRAN_INCOMING_USE_ASPELL_=false
export _R_CHECK_SYSTEM_CLOCK_=0
export _R_CHECK_FUTURE_FILE_TIMESTAMPS_=false

cd "$work"
"$R" CMD build "${manual[@]}" src/gaptimes > build.log 2>&1 || {
  cat build.log; echo "R CMD build failed" >&2; exit 1; }
tarball=$(ls gaptimes_*.tar.gz)
echo "built $tarball"

status=0
"$R" CMD check --as-cran "${manual[@]}" "$tarball" > check.log 2>&1 || status=$?

mkdir -p "$out"
rm -rf "$out/gaptimes.Rcheck"
cp -R gaptimes.Rcheck "$out/"
cp check.log "$out/check.log"
cp "$tarball" "$out/"

# Every check that did not end in OK, with the text that follows it (a
# check's verdict can also stand on a line of its own, as for the tests,
# after the time taken).
awk 'function flush() { if (bad) printf "%s", block; block = ""; bad = 0 }
     /^\* / { flush() }
     { block = block $0 "\n" }
     /^\* .*(NOTE|WARNING|ERROR)$/ || /^ *(\[[^]]*\] *)?(NOTE|WARNING|ERROR)$/ { bad = 1 }
     END { flush() }' check.log
echo
grep -E '^Status: ' check.log || tail -n 3 check.log
echo "check folder: $out/gaptimes.Rcheck"
if [ "$status" -ne 0 ] || grep -Eq '^Status: .*(ERROR|WARNING)' check.log; then
  exit 1
fi
