#!/usr/bin/env bash
# The bounded soak run: builds korv_soak and runs it for the given seconds (default 120): 32
# threads on 4 handles against a slapd that is killed and restarted and a scripted server that
# misbehaves. Prints calls, resident memory and descriptors once warmed up, every minute and at
# the end; fails when a call returns a code outside the table, when memory or descriptors grow
# under load beyond a small bound, or when they do not return to their baseline. Not part of the
# suite (tools/test.sh). KORV_BUILD_DIR=build-address runs it in the AddressSanitizer build of
# tools/sanitize.sh.
#   tools/soak.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${KORV_BUILD_DIR:-build}
jobs=${KORV_JOBS:-$(nproc)}
[ "$jobs" -gt 8 ] && jobs=8
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# A sanitizer build keeps a small quarantine and hands freed pages back, so that resident memory
# follows the memory in use.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:quarantine_size_mb=16:allocator_release_to_os_interval_ms=1000}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tools/lsan.supp}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cmake --build "$build" -j"$jobs" --target korv_soak
exec "$build/tests/korv_soak" "${1:-120}"
