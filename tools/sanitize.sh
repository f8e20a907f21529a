#!/usr/bin/env bash
# Runs the test suite under a sanitizer: "address" (ASan+UBSan, the default) or "thread".
# Extra arguments go to ctest. Builds in build-<kind>.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-address}
shift || true
export KORV_BUILD_DIR=build-$kind
# GCC's flow analysis gives false maybe-uninitialized reports inside the standard library's
# headers (std::function, std::regex) once sanitizer instrumentation is on.
export KORV_CMAKE_ARGS="-DKORV_SANITIZE=$kind -DCMAKE_CXX_FLAGS=-Wno-maybe-uninitialized ${KORV_CMAKE_ARGS:-}"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tools/lsan.supp}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
exec ./tools/test.sh "$@"
