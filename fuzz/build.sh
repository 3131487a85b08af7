#!/usr/bin/env bash
# Builds a sanitized harness over the library's sources.
#   fuzz/build.sh fuzz  OUT   libFuzzer driver, address + undefined sanitizers
#   fuzz/build.sh cov   OUT   the same driver with source coverage, no sanitizer
#   fuzz/build.sh plain OUT   the same driver without sanitizer (for memcheck)
#   fuzz/build.sh tsan  OUT   thread checker, thread sanitizer
#   fuzz/build.sh seeds OUT   seed corpus writer (no sanitizer)
# The library sources are the objects listed in src/Makevars.in. The host
# services come from R's libR.so. Exit status 2 means the toolchain (clang
# with its sanitizer and libFuzzer runtimes) or libR.so is not available;
# 1 a build failure. An unchanged build is not redone.
set -euo pipefail
kind=${1:?usage: fuzz/build.sh fuzz|cov|plain|tsan|seeds OUT}
out=${2:?usage: fuzz/build.sh fuzz|cov|plain|tsan|seeds OUT}
root=$(cd "$(dirname "$0")/.." && pwd)
R=${R:-R}

CXX=${FUZZ_CXX:-}
if [ -z "$CXX" ]; then
  for c in clang++-14 clang++; do
    if command -v "$c" > /dev/null 2>&1; then CXX=$c; break; fi
  done
fi
if [ -z "$CXX" ]; then echo "fuzz/build.sh: clang++ not found" >&2; exit 2; fi
if ! command -v "$R" > /dev/null 2>&1; then echo "fuzz/build.sh: R not found" >&2; exit 2; fi
rhome=$("$R" RHOME)
rinc=$("$rhome/bin/Rscript" -e 'cat(R.home("include"))')
if [ ! -e "$rhome/lib/libR.so" ]; then
  echo "fuzz/build.sh: $rhome/lib/libR.so not found (R built without its shared library)" >&2
  exit 2
fi

case $kind in
  fuzz) san=(-fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all)
        main=fuzz/driver.cpp
        extra=(-Wl,--wrap=R_chk_calloc -Wl,--wrap=R_chk_free) ;;
  cov)  san=(-fsanitize=fuzzer -fprofile-instr-generate -fcoverage-mapping)
        main=fuzz/driver.cpp
        extra=(-Wl,--wrap=R_chk_calloc -Wl,--wrap=R_chk_free) ;;
  plain) san=(-fsanitize=fuzzer -gdwarf-4); main=fuzz/driver.cpp
        extra=(-Wl,--wrap=R_chk_calloc -Wl,--wrap=R_chk_free) ;;
  tsan) san=(-fsanitize=thread); main=fuzz/tsan.cpp; extra=(-pthread) ;;
  seeds) san=(); main=fuzz/seeds.cpp; extra=() ;;
  *) echo "fuzz/build.sh: unknown kind $kind" >&2; exit 1 ;;
esac

cd "$root"
mapfile -t srcs < <(grep -o '[A-Za-z0-9_/.-]*\.o' src/Makevars.in | sed 's/\.o$/.cpp/; s|^|src/|')
for s in "${srcs[@]}"; do
  [ -f "$s" ] || { echo "fuzz/build.sh: $s listed in src/Makevars.in is missing" >&2; exit 1; }
done
flags=(-std=c++17 -ffp-contract=off -g -O1 -fno-omit-frame-pointer "${san[@]}"
       -Isrc -Iinst/include "-I$rinc")
libs=("-L$rhome/lib" -lR "-Wl,-rpath,$rhome/lib" "${extra[@]}")

# The toolchain probe: a trivial program with the same sanitizers.
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
if [ "$kind" = fuzz ] || [ "$kind" = cov ] || [ "$kind" = plain ]; then
  printf '#include <cstdint>\n#include <cstddef>\nextern "C" int LLVMFuzzerTestOneInput(const uint8_t *, size_t) { return 0; }\n' > "$probe/p.cpp"
else
  printf 'int main() { return 0; }\n' > "$probe/p.cpp"
fi
if ! "$CXX" "${san[@]}" "$probe/p.cpp" -o "$probe/p" > "$probe/log" 2>&1; then
  echo "fuzz/build.sh: $CXX cannot build with ${san[*]:-no sanitizer} (runtime missing?)" >&2
  sed 's/^/  /' "$probe/log" | head -5 >&2
  exit 2
fi

stamp=$( { echo "$CXX ${flags[*]} ${libs[*]}"; cat "${srcs[@]}" inst/include/gaptimes.h \
           fuzz/harness.h fuzz/literal.h "$main"; find src -name '*.h' | sort | xargs -r cat; } |
         sha1sum | cut -c1-40)
if [ -x "$out" ] && [ -f "$out.stamp" ] && [ "$(cat "$out.stamp")" = "$stamp" ]; then
  exit 0
fi

mkdir -p "$(dirname "$out")"
objdir=$(mktemp -d "$(dirname "$out")/.obj.XXXXXX")
trap 'rm -rf "$probe" "$objdir"' EXIT
pids=()
objs=()
for s in "${srcs[@]}" "$main"; do
  o="$objdir/$(echo "$s" | tr '/' '_').o"
  objs+=("$o")
  "$CXX" "${flags[@]}" -c "$s" -o "$o" 2> "$o.log" &
  pids+=($!)
done
ok=1
for i in "${!pids[@]}"; do
  if ! wait "${pids[$i]}"; then ok=0; cat "${objs[$i]}.log" >&2; fi
done
[ "$ok" = 1 ] || { echo "fuzz/build.sh: compilation failed" >&2; exit 1; }
"$CXX" "${flags[@]}" "${objs[@]}" "${libs[@]}" -o "$out.tmp" || {
  echo "fuzz/build.sh: link failed" >&2; exit 1; }
mv "$out.tmp" "$out"
echo "$stamp" > "$out.stamp"
