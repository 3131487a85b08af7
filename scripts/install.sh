#!/usr/bin/env bash
# Installs the package from a copy of the working tree into $BUILD/lib, so
# that compiled objects never land in src/ and several builds can run side by
# side with different BUILD folders.
set -euo pipefail
BUILD=${BUILD:-build}
R=${R:-R}
root=$(cd "$(dirname "$0")/.." && pwd)
# the packages the package imports that are not part of R (generics), from
# CRAN when the machine lacks them
"${RSCRIPT:-Rscript}" "$root/scripts/deps.R" generics
pkg="$BUILD/pkg/gaptimes"
rm -rf "$pkg"
mkdir -p "$pkg" "$BUILD/lib"
bash "$root/scripts/copy-tree.sh" "$pkg" DESCRIPTION NAMESPACE LICENSE configure cleanup R src \
  inst man data tests
"$R" CMD INSTALL --no-multiarch -l "$BUILD/lib" "$pkg" > "$BUILD/install.log" 2>&1 || {
  cat "$BUILD/install.log"; echo "installation failed" >&2; exit 1; }
echo "installed gaptimes into $BUILD/lib"
