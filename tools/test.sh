#!/usr/bin/env bash
# Builds the library and runs the whole test suite, then the source checker.
# Extra arguments go to ctest (for example -R MessageTable or -L unit).
#   KORV_BUILD_DIR   build directory (default build)
#   KORV_CMAKE_ARGS  extra cmake arguments
#   KORV_JOBS        parallel build and test jobs (default: the cores, at most 8)
#   KORV_TEST_TIMEOUT  seconds allowed to each test (default 300)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${KORV_BUILD_DIR:-build}
jobs=${KORV_JOBS:-$(nproc)}
[ "$jobs" -gt 8 ] && jobs=8
# shellcheck disable=SC2086
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo ${KORV_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j"$jobs"
python3 tools/checksrc.py
ctest --test-dir "$build" --output-on-failure -j"$jobs" --timeout "${KORV_TEST_TIMEOUT:-300}" "$@"
