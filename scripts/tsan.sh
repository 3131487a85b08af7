#!/usr/bin/env bash
# make tsan: builds the ThreadSanitizer checker (fuzz/tsan.cpp), which calls
# every entry point from 8 threads at once on distinct data and compares each
# result bit for bit with a single-threaded run. TSAN_ROUNDS (default 20)
# sets how often each thread runs all of its calls. Installs clang-14 and its
# runtimes first when they are missing (scripts/clang-runtime.sh).
set -uo pipefail
BUILD=${BUILD:-build}
cd "$(dirname "$0")/.."
bin="$BUILD/sanitizers/gaptimes-tsan"
bash scripts/clang-runtime.sh || true
bash fuzz/build.sh tsan "$bin" || { echo "tsan: could not build the checker" >&2; exit 1; }
TSAN_OPTIONS="halt_on_error=1 exitcode=66 ${TSAN_OPTIONS:-}" "$bin" "${TSAN_ROUNDS:-20}"
rc=$?
if [ "$rc" -ne 0 ]; then echo "tsan: FAILED (exit $rc)"; exit 1; fi
echo "tsan: clean"
