#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan+UBSan) and runs each one for a while.
#   tools/fuzz.sh [seconds per target] [target ...]
# A finding is left in the current directory (crash-*, leak-*, timeout-*) and ends the run
# with a non-zero status.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-600}
shift || true
build=build-fuzz
jobs=$(( $(nproc) > 8 ? 8 : $(nproc) ))
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in fuzz/*_fuzz.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi
CC=clang CXX=clang++ cmake -S . -B $build -DKORV_FUZZ=ON -DKORV_TESTS=OFF \
    -DKORV_SANITIZE=address -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
# Only the fuzz programs: clang leaves the sanitizer runtime out of shared libraries, so the
# shared library does not link in this configuration (and is not needed).
cmake --build $build -j"$jobs" --target "${targets[@]}"
for t in "${targets[@]}"; do
  mkdir -p fuzz/corpus/$t
  work=$(mktemp -d)
  echo "== $t for ${secs}s"
  "$build/fuzz/$t" -max_total_time="$secs" -print_final_stats=1 "$work" fuzz/corpus/$t
  rm -rf "$work"
done
