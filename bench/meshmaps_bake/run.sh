#!/usr/bin/env bash
# Builds and runs the CPU mesh-maps bake benchmark (configured with -DKORRIN_BENCH=ON): one bake
# per line, all maps on, with one band and with small bands, on all threads and on one. The
# band lines show the memory bound of the bake: the peak above the start shrinks with the
# band while the maps stay the same. There is no time target; the figures are the CPU
# baseline of the bake.
# Usage: bench/meshmaps_bake/run.sh [size, default 512] [aa, default 2]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build="${KORRIN_BENCH_BUILD_DIR:-$root/build-bench}"
out="$root/bench/out/meshmaps_bake"
mkdir -p "$out"
build_log="$out/build.log"
if ! { cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORRIN_BUILD_TESTS=OFF -DKORRIN_BENCH=ON &&
       cmake --build "$build" -j 4 --target meshmaps_bake_bench; } >"$build_log" 2>&1; then
  tail -n 30 "$build_log" >&2
  echo "run.sh: the build failed; the whole log is $build_log" >&2
  exit 1
fi
size="${1:-512}"
aa="${2:-2}"
bench="$build/bench/meshmaps_bake_bench"
"$bench" "$size" "$aa" 0 0
"$bench" "$size" "$aa" 1048576 0
"$bench" "$size" "$aa" 65536 0
"$bench" "$size" "$aa" 1 0
"$bench" "$size" "$aa" 65536 1
