#!/usr/bin/env bash
# A low-as-high mesh-maps bake resident on the GPU next to the same bake on the CPU: a bumpy
# sphere of about 102,000 triangles baked onto itself with a normal map at 2048 x 2048
# (position, world normal, height, ambient occlusion with the normal map's AO field, bent
# normals). Prints both wall times, the GPU pass times, the host check-and-unpack time and the
# host's field passes, their share of the resident run (target at most 10 %, the unpack of each
# band and the field passes behind it overlapping the next band on the GPU) and the band heights.
# Without a GPU it runs on Mesa's lavapipe, a CPU device: its GPU times say nothing of a real
# GPU, only how the host work compares with the device work.
# Usage: bench/meshmaps_resident/run.sh [size, default 2048] [aa, default 1] [rings, default 160]
# KORRIN_BENCH_BUILD_DIR names a build configured with -DKORRIN_BENCH=ON to use as it is;
# without it build-bench is configured and built.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out="$root/bench/out/meshmaps_resident"
mkdir -p "$out"
if [ -n "${KORRIN_BENCH_BUILD_DIR:-}" ]; then
  build="$KORRIN_BENCH_BUILD_DIR"
else
  build="$root/build-bench"
  build_log="$out/build.log"
  if ! { cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORRIN_BUILD_TESTS=OFF -DKORRIN_BENCH=ON &&
         cmake --build "$build" -j 4 --target meshmaps_resident_bench; } >"$build_log" 2>&1; then
    tail -n 30 "$build_log" >&2
    echo "run.sh: the build failed; the whole log is $build_log" >&2
    exit 1
  fi
fi
lavapipe=/usr/share/vulkan/icd.d/lvp_icd.json
if [ -z "${VK_ICD_FILENAMES:-}" ] && [ -f "$lavapipe" ]; then export VK_ICD_FILENAMES="$lavapipe"; fi
export KORRIN_VK_ALLOW_CPU_DEVICE="${KORRIN_VK_ALLOW_CPU_DEVICE:-1}"
echo "cores: $(nproc); load average before the run: $(cut -d' ' -f1-3 /proc/loadavg)"
"$build/bench/meshmaps_resident_bench" "${1:-2048}" "${2:-1}" "${3:-160}"
