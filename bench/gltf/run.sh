#!/usr/bin/env bash
# glTF reader benchmark: builds korrin_mesh and a small bench program, writes a wavy grid of
# about 1,000,000 triangles (normals, UVs, 32-bit indices) as GLB and as OBJ to tmpfs, and
# reads each in its own process: the GLB with the glTF reader, the OBJ with the OBJ reader on
# one thread. Prints seconds, nanoseconds per triangle and peak memory of each read, and the
# comparison with its target (glTF at least as fast per triangle as OBJ on one thread).
# Usage: bench/gltf/run.sh [quads per side, default 708]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
side=${1:-708}
build="${KORRIN_BENCH_BUILD_DIR:-$root/build-bench}"
out_dir=/dev/shm
[ -d "$out_dir" ] || out_dir="$root/bench/out"
mkdir -p "$out_dir"
glb="$out_dir/korrin-gltf-bench-$$.glb"
obj="$out_dir/korrin-gltf-bench-$$.obj"
trap 'rm -f "$glb" "$obj"' EXIT

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORRIN_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j 4 --target korrin_mesh >/dev/null
bench="$build/gltf_bench"
g++ -std=c++20 -O2 -ffp-contract=off -I"$root/src" "$root/bench/gltf/gltf_bench.cpp" \
  "$build/src/mesh/libkorrin_mesh.a" "$build/src/core/libkorrin_core.a" "$build/src/platform/libkorrin_platform.a" \
  -lz -pthread -o "$bench"

"$bench" make "$side" "$glb" "$obj"
gltf_line=$("$bench" gltf "$glb")
obj_line=$("$bench" obj "$obj")
echo "$gltf_line"
echo "$obj_line"
pick() { sed -n "s/.*\"$2\":\([0-9.]*\).*/\1/p" <<<"$1"; }
awk -v gs="$(pick "$gltf_line" seconds)" -v gn="$(pick "$gltf_line" ns_per_triangle)" -v gp="$(pick "$gltf_line" peak_bytes)" \
    -v os="$(pick "$obj_line" seconds)" -v on="$(pick "$obj_line" ns_per_triangle)" -v op="$(pick "$obj_line" peak_bytes)" \
    -v tris="$(pick "$gltf_line" triangles)" 'BEGIN {
  printf "summary: glTF %d triangles in %.3f s (%.1f ns/triangle), peak %.0f MiB\n", tris, gs, gn, gp / 1048576
  printf "summary: OBJ on 1 thread %.3f s (%.1f ns/triangle), peak %.0f MiB\n", os, on, op / 1048576
  printf "summary: glTF per triangle is %.2fx the OBJ reader'"'"'s time (target <= 1)\n", gn / on
}'
