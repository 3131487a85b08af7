#!/usr/bin/env bash
# Makes sure clang with its sanitizer and libFuzzer runtimes is there for the
# sanitized builds (fuzz/build.sh): when no libclang_rt.fuzzer archive is
# found and this runs as root with apt-get, installs clang-14 and
# libclang-rt-14-dev. Exits 0 when the runtimes are (now) present, 1 when
# they are missing and could not be installed. Used by make fuzz, make tsan
# and .ci/run. QUIET=1 keeps apt-get's output out of the way.
set -uo pipefail
runtimes() { ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-*.a > /dev/null 2>&1; }
if runtimes && { command -v clang++-14 || command -v clang++; } > /dev/null 2>&1; then exit 0; fi
if [ "$(id -u)" != 0 ] || ! command -v apt-get > /dev/null 2>&1; then
  echo "clang-runtime: clang's sanitizer runtimes are missing; install clang-14 and libclang-rt-14-dev" >&2
  exit 1
fi
echo "clang-runtime: installing clang-14 and libclang-rt-14-dev" >&2
log=$(mktemp)
if { timeout 600 apt-get update -qq &&
     DEBIAN_FRONTEND=noninteractive timeout 900 apt-get install -y -qq clang-14 libclang-rt-14-dev
   } > "$log" 2>&1; then
  rm -f "$log"
  runtimes && exit 0
fi
[ "${QUIET:-0}" = 1 ] || tail -5 "$log" >&2
rm -f "$log"
echo "clang-runtime: could not install clang-14 and libclang-rt-14-dev" >&2
exit 1
