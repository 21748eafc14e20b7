#!/usr/bin/env bash
# Client mesh loads of `korrin serve`: builds korrin and the client (configured with
# -DKORRIN_BENCH=ON), then loads a 4,000,000-triangle mesh from the client's memory, from a
# section and from an OBJ file. Prints GB/s of client bytes next to the plain-copy ceilings, the
# OBJ load's time, and the service's private memory before, after and after release + trim; then
# a one-quad load with 200,000 distinct material slots.
# Targets on 8 cores: memory loads within 2x of their ceilings, at least 10x faster than the
# OBJ load, private memory back within 10% after mesh.release and memory.trim, the material slots
# well under a second.
# Usage: bench/service_mesh_load/run.sh [rounds of the two memory loads, default 1]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build="${KORRIN_BENCH_BUILD_DIR:-$root/build-bench}"
out="$root/bench/out/service_mesh_load"
mkdir -p "$out"
build_log="$out/build.log"
if ! { cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORRIN_BUILD_TESTS=OFF -DKORRIN_BENCH=ON &&
       cmake --build "$build" -j 4 --target korrin service_mesh_load_bench; } >"$build_log" 2>&1; then
  tail -n 30 "$build_log" >&2
  echo "run.sh: the build failed; the whole log is $build_log" >&2
  exit 1
fi
echo "cores: $(nproc); load average: $(cut -d' ' -f1-3 /proc/loadavg)"
"$build/bench/service_mesh_load_bench" "$build/korrin" "$out" "${1:-1}"
