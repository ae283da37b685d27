#!/usr/bin/env bash
# Builds the benchmarks in Release and runs them; extra arguments go to each
# benchmark program (for example --benchmark_filter=Seal). Every benchmark
# prints one "target:" line per performance target (figure, target, PASS or
# FAIL); they are gathered again at the end, after the load average.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
./tools/setup-debian.sh --tests

build="$root/build/bench"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSC_BUILD_TESTS=OFF -DSC_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
for program in "$build"/bench/sc_bench_*; do
  [[ -x "$program" ]] || continue
  echo "== $(basename "$program")" | tee -a "$log"
  "$program" "$@" 2>&1 | tee -a "$log"
done
echo
echo "== targets (load average: $(cut -d' ' -f1-3 /proc/loadavg))"
grep -E "^(target|beside):" "$log" || echo "no target lines (filtered out?)"
