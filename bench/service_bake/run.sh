#!/usr/bin/env bash
# Repeated Normal bakes through `korrin serve` against separate `korrin` commands: builds korrin
# and the benchmark pair's generator (configured with -DKORRIN_BENCH=ON), makes or reuses the
# Normal bake benchmark's 1,000,000-triangle pair (bench/out/normal_bake/), then bakes it five
# times through one service (meshes loaded once) and five times as commands, at 2048 x 2048 on
# all threads. Prints each bake's seconds split into prepare, BVH, bake and write, the scene
# cache's answer per service bake, and the ratio of the service's 2nd to 5th bakes to the
# commands. Targets: no scene built on the repeats, ratio at most 0.6x.
# Usage: bench/service_bake/run.sh [size, default 2048] [extra bake settings...]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
size=${1:-2048}
shift || true
build="${KORRIN_BENCH_BUILD_DIR:-$root/build-bench}"
pair="$root/bench/out/normal_bake"
out="$root/bench/out/service_bake"
maps_dir=/dev/shm
[ -d "$maps_dir" ] || maps_dir="$out"
mkdir -p "$out" "$pair"

build_log="$out/build.log"
if ! { cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORRIN_BUILD_TESTS=OFF -DKORRIN_BENCH=ON &&
       cmake --build "$build" -j 4 --target korrin normal_bake_pair; } >"$build_log" 2>&1; then
  tail -n 30 "$build_log" >&2
  echo "run.sh: the build failed; the whole log is $build_log" >&2
  exit 1
fi
if [ ! -s "$pair/high.obj" ] || [ ! -s "$pair/low.obj" ]; then
  "$build/bench/normal_bake_pair" "$pair"
fi
cat "$pair/low.obj" "$pair/high.obj" >/dev/null  # every timed read starts from the page cache

map="$maps_dir/korrin-service-bake-bench-$$.exr"
trap 'rm -f "$map"' EXIT
# Mesh files are read as given, never from a mesh cache left by an earlier run.
export XDG_CACHE_HOME="$out/xdg-cache"
rm -rf "$XDG_CACHE_HOME"
echo "cores: $(nproc); size $size; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 "$root/bench/service_bake/measure.py" "$build/korrin" "$pair/low.obj" "$pair/high.obj" "$size" "$map" "$@"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
