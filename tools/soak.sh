#!/usr/bin/env bash
# The bounded soak run: builds korv_soak and runs it for the given seconds (default 120): 32
# threads on 4 handles against a slapd that is killed and restarted and a scripted server that
# misbehaves. Fails when a call returns a code outside the table or memory or descriptors do not
# return to their baseline. Not part of the suite (tools/test.sh).
#   tools/soak.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${KORV_BUILD_DIR:-build}
jobs=${KORV_JOBS:-$(nproc)}
[ "$jobs" -gt 8 ] && jobs=8
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$jobs" --target korv_soak
exec "$build/tests/korv_soak" "${1:-120}"
