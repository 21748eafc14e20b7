#!/usr/bin/env bash
# PNG read benchmark: builds the bench program (configured with -DKORRIN_BENCH=ON), writes a
# side x side 16-bit RGB PNG as korrin writes it, the same image data in 8 KiB IDAT chunks as
# libpng writes them, and a 64 x 64 RGB PNG with a 300 MB tEXt chunk (sparse), then reads each
# with png::read_file `runs` times in a process of its own and prints the median seconds and the
# peak memory.
# Usage: bench/png_read/run.sh [side, default 4096] [runs, default 5]
# KORRIN_BENCH_BUILD_DIR picks the build (default build-bench); the files go to a folder on disk
# (bench/out/png_read), since the sparse file would take its whole size on a memory file system.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
side=${1:-4096}
runs=${2:-5}
build="${KORRIN_BENCH_BUILD_DIR:-$root/build-bench}"
out="$root/bench/out/png_read"
work="$out/files-$$"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT

build_log="$out/build.log"
if ! { cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORRIN_BUILD_TESTS=OFF -DKORRIN_BENCH=ON &&
       cmake --build "$build" -j 4 --target png_read_bench; } >"$build_log" 2>&1; then
  tail -n 30 "$build_log" >&2
  echo "run.sh: the build failed; the whole log is $build_log" >&2
  exit 1
fi
bench="$build/bench/png_read_bench"

"$bench" make "$work" "$side"
echo "load average before the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
for file in korrin.png 8k-idat.png text-300mb.png; do
  "$bench" read "$work/$file" "$runs"
done
