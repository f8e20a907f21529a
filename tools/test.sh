#!/usr/bin/env bash
# Builds the library and runs the whole test suite. Extra arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${KORV_BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo ${KORV_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j"$(nproc)"
if [ -x tools/checksrc.py ]; then
  python3 tools/checksrc.py
fi
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" "$@"
