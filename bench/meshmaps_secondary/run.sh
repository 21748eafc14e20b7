#!/usr/bin/env bash
# Builds and runs the CPU secondary-evaluator benchmark of the mesh maps (configured with
# -DKORRIN_BENCH=ON): rays per second of ambient occlusion, thickness and curvature on one
# thread and on all, and the speed-up. No target is set by the evaluator itself; the figures
# are the CPU baseline the GPU evaluators and the bake are compared with.
# Usage: bench/meshmaps_secondary/run.sh [jobs, default 200000]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build="${KORRIN_BENCH_BUILD_DIR:-$root/build-bench}"
out="$root/bench/out/meshmaps_secondary"
mkdir -p "$out"
build_log="$out/build.log"
if ! { cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORRIN_BUILD_TESTS=OFF -DKORRIN_BENCH=ON &&
       cmake --build "$build" -j 4 --target meshmaps_secondary_bench; } >"$build_log" 2>&1; then
  tail -n 30 "$build_log" >&2
  echo "run.sh: the build failed; the whole log is $build_log" >&2
  exit 1
fi
"$build/bench/meshmaps_secondary_bench" "$@"
