#!/usr/bin/env bash
# Large request lines through `korrin serve`: builds korrin and the client (configured with
# -DKORRIN_BENCH=ON), makes or reuses the Normal bake benchmark's 1,000,000-triangle pair, then
# times a hello carrying 800,000 empty objects, one 60 MiB mesh.release line of one-letter keys
# on the idle service (with the bytes the reader states it needs and the service's peak), and a
# cancel written behind five such lines while a bake of the pair runs.
# Targets: the hello answered well under 3 s; the bake ended within about three times one
# line's idle cost.
# Usage: bench/service_request/run.sh [korrin binary to time, default the one built here]
#        [objects, default 800000] [key line MiB, default 60] [bake settings..., default --size 8192]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build="${KORRIN_BENCH_BUILD_DIR:-$root/build-bench}"
pair="$root/bench/out/normal_bake"
out="$root/bench/out/service_request"
mkdir -p "$out" "$pair"
build_log="$out/build.log"
if ! { cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORRIN_BUILD_TESTS=OFF -DKORRIN_BENCH=ON &&
       cmake --build "$build" -j 4 --target korrin normal_bake_pair service_request_bench; } >"$build_log" 2>&1; then
  tail -n 30 "$build_log" >&2
  echo "run.sh: the build failed; the whole log is $build_log" >&2
  exit 1
fi
if [ ! -s "$pair/high.obj" ] || [ ! -s "$pair/low.obj" ]; then
  "$build/bench/normal_bake_pair" "$pair"
fi
korrin="${1:-$build/korrin}"
objects="${2:-800000}"
mib="${3:-60}"
shift $(( $# > 3 ? 3 : $# ))
settings=("$@")
[ ${#settings[@]} -eq 0 ] && settings=(--size 8192)
export XDG_CACHE_HOME="$out/xdg-cache"
rm -rf "$XDG_CACHE_HOME"
echo "cores: $(nproc); load average: $(cut -d' ' -f1-3 /proc/loadavg); korrin: $korrin"
"$build/bench/service_request_bench" "$korrin" "$objects" "$mib" "$pair/low.obj" "$pair/high.obj" "${settings[@]}"
