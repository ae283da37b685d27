#!/usr/bin/env bash
# Builds the benchmarks in Release and runs them; extra arguments go to each
# benchmark program (for example --benchmark_filter=Seal). Every benchmark
# prints one "target:" line per performance target (figure, target, PASS or
# FAIL); they are gathered again at the end, after the load average. Every
# program runs even when one before it failed (a missed target ends a program
# with a non-zero code); the command then ends with 1 and names them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
./tools/setup-debian.sh --tests

build="$root/build/bench"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSC_BUILD_TESTS=OFF -DSC_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
failed=()
for program in "$build"/bench/sc_bench_*; do
  [[ -x "$program" ]] || continue
  echo "== $(basename "$program")" | tee -a "$log"
  status=0
  "$program" "$@" 2>&1 | tee -a "$log" || status=$?
  [[ $status -eq 0 ]] || failed+=("$(basename "$program") (code $status)")
done
echo
echo "== targets (load average: $(cut -d' ' -f1-3 /proc/loadavg))"
grep -E "^(target|beside):" "$log" || echo "no target lines (filtered out?)"
if [[ ${#failed[@]} -gt 0 ]]; then
  echo "failed: ${failed[*]}"
  exit 1
fi
