#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan+UBSan) and runs each one for a while.
#   tools/fuzz.sh [seconds per target] [target ...]
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-600}
shift || true
build=build-fuzz
CC=clang CXX=clang++ cmake -S . -B $build -DKORV_FUZZ=ON -DKORV_TESTS=OFF \
    -DKORV_SANITIZE=address -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
cmake --build $build -j"$(nproc)"
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in fuzz/*_fuzz.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi
for t in "${targets[@]}"; do
  mkdir -p fuzz/corpus/$t
  work=$(mktemp -d)
  echo "== $t for ${secs}s"
  "$build/fuzz/$t" -max_total_time="$secs" -print_final_stats=1 "$work" fuzz/corpus/$t
  rm -rf "$work"
done
