#!/usr/bin/env bash
# Image-output benchmark: builds korrin_image and a small bench program, then on an
# 8192 x 8192 16-bit RGB Normal map with about 30% gutter: pads it (ring mode with 32 rings on
# 1 thread and on all threads, and the infinite mode), encodes it as PNG on 1 thread and on all
# threads (and with LodePNG's own single-threaded encoder for the size comparison), and writes
# it as a float EXR to tmpfs. Prints the figures next to the targets.
# Usage: bench/image_out/run.sh [side, default 8192] [noreference]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
side=${1:-8192}
reference=${2:-reference}
build="${KORRIN_BENCH_BUILD_DIR:-$root/build-bench}"
out_dir=/dev/shm
[ -d "$out_dir" ] || out_dir="$root/bench/out"
mkdir -p "$out_dir"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORRIN_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j 4 --target korrin_image >/dev/null
bench="$build/image_out_bench"
g++ -std=c++20 -O2 -ffp-contract=off -I"$root/src" "$root/bench/image_out/image_out_bench.cpp" \
  "$build/src/image/libkorrin_image.a" "$build/src/core/libkorrin_core.a" "$build/src/platform/libkorrin_platform.a" \
  -llodepng -lz -pthread -o "$bench"

all=$(nproc)
echo "load average before the run: $(cut -d' ' -f1-3 /proc/loadavg)"
log=$("$bench" "$side" "$all" "$out_dir/korrin-image-out-bench-$$.exr" "$reference")
echo "$log"

pick() { grep "\"step\":\"$1\"" <<<"$log" | grep "${3:-}" | sed -n "s/.*\"$2\":\([0-9.]*\).*/\1/p" | tail -1; }
awk -v threads="$all" \
    -v pad1="$(pick pad_ring32 seconds '"threads":1,')" -v padn="$(pick pad_ring32 seconds '"run":"warm","threads":'"$all,")" \
    -v padcold="$(pick pad_ring32 seconds '"run":"cold"')" \
    -v inf="$(pick pad_infinite seconds)" \
    -v png1="$(pick png_encode seconds '"threads":1,')" -v pngn="$(pick png_encode seconds '"run":"warm","threads":'"$all,")" \
    -v pngmb="$(pick png_encode mb_per_s '"run":"warm","threads":'"$all,")" -v ratio="$(pick png_lodepng_own korrin_size_ratio)" \
    -v pngcold="$(pick png_encode seconds '"run":"cold"')" \
    -v exr="$(pick exr_write mb_per_s)" 'BEGIN {
  printf "summary: padding (ring, 32 rings) %.3f s on %d threads (target < 1 s; %.3f s on first touch of its memory), %.3f s on 1 thread, speed-up %.2fx; infinite mode %.3f s\n", padn, threads, padcold, pad1, pad1 / padn, inf
  printf "summary: PNG encode %.2f s on %d threads (%.0f MB/s; %.2f s on first touch), %.2f s on 1 thread, speed-up %.2fx (target >= 5)\n", pngn, threads, pngmb, pngcold, png1, png1 / pngn
  if (ratio != "") printf "summary: PNG size %.4f x LodePNG'"'"'s own single-threaded encoder (target <= 1.05)\n", ratio
  printf "summary: EXR write %.0f MB/s to tmpfs (target > 1000)\n", exr
}'
