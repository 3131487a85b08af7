#!/usr/bin/env bash
# Copies the working tree into DEST, as the make helpers build from it:
# without .git, the build folders, check folders, tarballs and compiled
# objects. With further arguments, only those top-level files and folders.
# Usage: bash scripts/copy-tree.sh DEST [ITEM ...]
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: copy-tree.sh DEST [ITEM ...]" >&2; exit 2; }
dest=$1; shift
root=$(cd "$(dirname "$0")/.." && pwd)
items=("$@")
if [ ${#items[@]} -eq 0 ]; then items=(.); fi
present=()
for f in "${items[@]}"; do [ -e "$root/$f" ] && present+=("$f"); done
mkdir -p "$dest"
(cd "$root" && tar --exclude=./.git --exclude=./build --exclude='*.o' --exclude='*.so' \
  --exclude=./gaptimes.Rcheck --exclude='./gaptimes_*.tar.gz' --exclude=src/Makevars \
  -cf - "${present[@]}") | (cd "$dest" && tar -xf -)
