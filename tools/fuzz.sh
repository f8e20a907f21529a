#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan+UBSan) and runs each one for a while, then prints
# one line per target: executions, coverage, findings.
#   tools/fuzz.sh [seconds per target] [target ...]
#   KORV_JOBS       build jobs (default: the cores, at most 8)
#   KORV_FUZZ_JOBS  targets fuzzed at once (default 1)
# Findings (crash-*, leak-*, timeout-*, oom-*) go to build-fuzz/findings/<target>/; any finding
# makes the run end with status 1 after every target has run.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-600}
shift || true
build=build-fuzz
jobs=${KORV_JOBS:-$(nproc)}
[ "$jobs" -gt 8 ] && jobs=8
parallel=${KORV_FUZZ_JOBS:-1}
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in fuzz/*_fuzz.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi
CC=clang CXX=clang++ cmake -S . -B $build -DKORV_FUZZ=ON -DKORV_TESTS=OFF \
    -DKORV_SANITIZE=address -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
# Only the fuzz programs and the code-set tables the ucx targets load: clang leaves the sanitizer
# runtime out of shared libraries, so the shared library does not link in this configuration
# (and is not needed).
cmake --build $build -j"$jobs" --target ucx_tables "${targets[@]}"

logs=$build/fuzz-logs
rm -rf "$logs"
mkdir -p "$logs"

# One target: its own scratch corpus (new inputs are not written into the tree), its findings
# under build-fuzz/findings/<target>/, its output in the log directory.
run_one() {
  local t=$1 work out
  work=$(mktemp -d)
  out=$build/findings/$t
  rm -rf "$out"
  mkdir -p "$out" "fuzz/corpus/$t"
  set +e
  "$build/fuzz/$t" -max_total_time="$secs" -print_final_stats=1 -artifact_prefix="$out/" \
      "$work" "fuzz/corpus/$t" >"$logs/$t.log" 2>&1
  echo $? >"$logs/$t.status"
  set -e
  rm -rf "$work"
}

running=0
for t in "${targets[@]}"; do
  echo "== $t for ${secs}s"
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait || true

failed=0
printf '%-22s %12s %8s %8s %8s  %s\n' target executions exec/s cov ft findings
for t in "${targets[@]}"; do
  log=$logs/$t.log
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  cov=$(grep -Eo 'cov: [0-9]+' "$log" | tail -n 1 | cut -d' ' -f2)
  ft=$(grep -Eo 'ft: [0-9]+' "$log" | tail -n 1 | cut -d' ' -f2)
  found=$(find "$build/findings/$t" -type f | wc -l)
  status=$(cat "$logs/$t.status")
  note=$found
  if [ "$found" -ne 0 ] || [ "$status" -ne 0 ]; then
    failed=1
    note="$found (exit $status, see $log)"
  fi
  printf '%-22s %12s %8s %8s %8s  %s\n' "$t" "${execs:-?}" "${rate:-?}" "${cov:-?}" "${ft:-?}" \
      "$note"
done
exit $failed
