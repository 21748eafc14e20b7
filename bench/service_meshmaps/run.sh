#!/usr/bin/env bash
# Service mesh-maps benchmark: five AO bakes at 2048 x 2048 through one `korrin serve`, the low
# and high meshes sent once with mesh.load_file, against five `korrin meshmaps` commands on the
# same files. Uses the Normal bake benchmark's cube-sphere pair (about 3,000 low and 1,000,000
# high triangles; made once into bench/out/meshmaps_job/ and shared with that benchmark).
# Prints each bake's seconds (with the report's BVH, trace and write seconds) and the ratio of
# the service's second to fifth bakes to the commands'. Target: at most 0.6.
# Usage: bench/service_meshmaps/run.sh [size, default 2048] [AO rays, default 64]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
size=${1:-2048}
rays=${2:-64}
build="${KORRIN_BENCH_BUILD_DIR:-$root/build-bench}"
pairs="$root/bench/out/meshmaps_job"
out="$root/bench/out/service_meshmaps"
mkdir -p "$pairs" "$out"

build_log="$out/build.log"
if ! { cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORRIN_BUILD_TESTS=OFF -DKORRIN_BENCH=ON &&
       cmake --build "$build" -j 4 --target korrin normal_bake_pair; } >"$build_log" 2>&1; then
  tail -n 30 "$build_log" >&2
  echo "run.sh: the build failed; the whole log is $build_log" >&2
  exit 1
fi
if [ ! -s "$pairs/high.obj" ] || [ ! -s "$pairs/low.obj" ]; then
  "$build/bench/normal_bake_pair" "$pairs"
fi
maps_dir=/dev/shm
[ -d "$maps_dir" ] || maps_dir="$out"
maps="$maps_dir/korrin-service-meshmaps-bench-$$"
mkdir -p "$maps"
trap 'rm -rf "$maps"' EXIT
# The page cache holds the files for both sides alike.
cat "$pairs/low.obj" "$pairs/high.obj" >/dev/null
XDG_CACHE_HOME="$out/cache" python3 "$root/bench/service_meshmaps/measure.py" "$build/korrin" "$pairs/low.obj" \
  "$pairs/high.obj" "$maps" "$size" "$rays"
