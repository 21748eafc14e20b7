#!/usr/bin/env bash
# Mesh-input benchmark: builds korrin_mesh and a small bench program, generates an OBJ of about
# 10 million triangles with UVs and normals (kept in bench/out/ between runs), then reads it with
# 1 thread and with all threads and takes it from the mesh cache. Prints MB/s, triangles/s,
# peak resident memory and the speed-ups, next to the targets. Last, the material pass of an OBJ
# whose one mtllib line names a 20 MB library 100 and 1,000 times (each library is read once:
# about the time of one naming, whatever their number).
# Usage: bench/mesh_input/run.sh [triangles, default 10000000]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
triangles=${1:-10000000}
build="${KORRIN_BENCH_BUILD_DIR:-$root/build-bench}"
out="$root/bench/out/mesh_input"
mkdir -p "$out"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORRIN_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j 4 --target korrin_mesh >/dev/null
bench="$build/mesh_input_bench"
g++ -std=c++20 -O2 -ffp-contract=off -I"$root/src" "$root/bench/mesh_input/mesh_input_bench.cpp" \
  "$build/src/mesh/libkorrin_mesh.a" "$build/src/core/libkorrin_core.a" "$build/src/platform/libkorrin_platform.a" \
  -lz -pthread -o "$bench"

obj="$out/grid_${triangles}.obj"
if [ ! -s "$obj" ]; then
  echo "generating $obj"
  "$bench" generate "$obj.part" "$triangles" && mv "$obj.part" "$obj"
fi
cat "$obj" >/dev/null  # every timed read starts from the page cache
all=$(nproc)

field() { sed -n "s/.*\"$2\":\([0-9.]*\).*/\1/p" <<<"$1"; }
one=$("$bench" read "$obj" 1); echo "$one"
many=$("$bench" read "$obj" "$all"); echo "$many"

rm -rf "$out/cache"
status=0
"$bench" cache "$obj" "$out/cache" "$all" >/dev/null || status=$?
hit=""
case $status in
  3) hit=$("$bench" cache "$obj" "$out/cache" "$all"); echo "$hit" ;;
  4) echo "cache: not available" ;;
  *) echo "cache: the store step failed (exit $status)" ;;
esac
rm -rf "$out/cache"

"$bench" libraries "$out/libraries" 100
"$bench" libraries "$out/libraries" 1000

awk -v one="$(field "$one" mb_per_s)" -v many="$(field "$many" mb_per_s)" \
    -v peak="$(field "$many" peak_rss_mb)" -v record="$(field "$many" mesh_record_mb)" \
    -v parse_s="$(field "$many" seconds)" -v hit_s="$(field "$hit" seconds)" -v threads="$all" 'BEGIN {
  printf "summary: %d threads %.0f MB/s (target >= 400), speed-up %.2fx over 1 thread (target >= 5)\n", threads, many, many / one
  printf "summary: peak %.0f MB = %.2fx the mesh record of %.0f MB (target < 1.5)\n", peak, peak / record, record
  if (hit_s != "" && hit_s > 0) printf "summary: cache hit %.3f s, %.1fx faster than parsing (target >= 5)\n", hit_s, parse_s / hit_s
}'
