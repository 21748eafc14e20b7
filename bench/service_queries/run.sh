#!/usr/bin/env bash
# The mesh queries of `korrin serve`: builds korrin, the Normal bake's pair maker and the client
# (configured with -DKORRIN_BENCH=ON), makes the Normal bake's benchmark pair (1,000,000-triangle
# high mesh) and a 4,000,000-triangle cube-sphere, then prints rays.hit rays per second next to
# plain Embree on the same rays (target within 1.5x), mesh.lod seconds per level and 8-thread
# speed-up, and cage.fields seconds on the pair.
# Usage: bench/service_queries/run.sh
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
"$build/bench/service_query_bench" "$build/korrin" "$out" "$out"
