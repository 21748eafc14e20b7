#!/usr/bin/env bash
# The mesh queries of `korrin serve`: builds korrin, the Normal bake's pair maker and the client
# (configured with -DKORRIN_BENCH=ON), makes the Normal bake's benchmark pair (1,000,000-triangle
# high mesh) and a 4,000,000-triangle cube-sphere, then prints rays.hit rays per second next to
# plain Embree on the same rays (target within 1.5x), mesh.lod seconds per level and 8-thread
# speed-up, cage.fields seconds on the pair, and mesh.lod of closed meshes simplified in parts
# (seconds, peak memory, and whether the level stays closed) beside meshoptimizer's own answer,
# and mesh.lod of a sphere whose first triangle is listed a million times more beside a grid of
# its size.
# Usage: bench/service_queries/run.sh [all | levels | awkward | closed | repeated] [korrin binary to measure]
# (another binary, such as an older build, is measured with this build's client)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build="${KORRIN_BENCH_BUILD_DIR:-$root/build-bench}"
out="$root/bench/out/service_queries"
mkdir -p "$out/big"
build_log="$out/build.log"
if ! { cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORRIN_BENCH=ON &&
       cmake --build "$build" -j 4 --target korrin normal_bake_pair service_query_bench; } >"$build_log" 2>&1; then
  tail -n 30 "$build_log" >&2
  echo "run.sh: the build failed; the whole log is $build_log" >&2
  exit 1
fi
[ -f "$out/high.obj" ] || "$build/bench/normal_bake_pair" "$out"
[ -f "$out/big/high.obj" ] || "$build/bench/normal_bake_pair" "$out/big" 16 577
echo "cores: $(nproc); load average: $(cut -d' ' -f1-3 /proc/loadavg)"
mode=${1:-all}
korrin=${2:-$build/korrin}
if [ "$mode" = all ]; then
  "$build/bench/service_query_bench" "$korrin" "$out" "$out"
else
  "$build/bench/service_query_bench" "$korrin" "$out" "$out" "$mode"
fi
