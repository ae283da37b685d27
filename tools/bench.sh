#!/usr/bin/env bash
# Builds the benchmarks in Release and runs them; extra arguments go to each
# benchmark program (for example --benchmark_filter=Seal).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
./tools/setup-debian.sh

build="$root/build/bench"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSC_BUILD_TESTS=OFF -DSC_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)"
for program in "$build"/bench/sc_bench_*; do
  [[ -x "$program" ]] || continue
  echo "== $(basename "$program")"
  "$program" "$@"
done
