#!/usr/bin/env bash
# The GPU transfer beside the CPU transfer, UV to UV and mesh to mesh, four RGBA outputs, on the
# Normal bake benchmark's low cube-sphere (kept in bench/out/normal_bake/). Prints each GPU
# run's wall time split into set-up, upload, GPU busy and the host side (band unpacking,
# padding, writing the outputs), next to the CPU run. Without a GPU it runs on Mesa's lavapipe,
# a CPU device: its GPU time says nothing about a real GPU; the host side's share is the figure
# to watch (target: at most 15% of the GPU run's wall time).
# Usage: bench/transfer_gpu/run.sh [size, default 4096] [aa, default 1]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
size=${1:-4096}
aa=${2:-1}
build="${KORRIN_BENCH_BUILD_DIR:-$root/build-bench}"
out="$root/bench/out/transfer_gpu"
pair="$root/bench/out/normal_bake"
mkdir -p "$out" "$pair"

build_log="$out/build.log"
if ! { cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORRIN_BENCH=ON &&
       cmake --build "$build" -j 4 --target transfer_bench normal_bake_pair; } >"$build_log" 2>&1; then
  tail -n 30 "$build_log" >&2
  echo "run.sh: the build failed; the whole log is $build_log" >&2
  exit 1
fi
if [ ! -s "$pair/low.obj" ]; then "$build/bench/normal_bake_pair" "$pair"; fi

lavapipe=/usr/share/vulkan/icd.d/lvp_icd.json
if [ -z "${VK_ICD_FILENAMES:-}" ] && [ -f "$lavapipe" ]; then export VK_ICD_FILENAMES="$lavapipe"; fi
export KORRIN_VK_ALLOW_CPU_DEVICE="${KORRIN_VK_ALLOW_CPU_DEVICE:-1}"

echo "cores: $(nproc); load average before the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
"$build/bench/transfer_bench" "$pair/low.obj" "$size" "$out" "$aa" | while read -r line; do
  python3 - "$line" <<'PY'
import json, sys
f = json.loads(sys.argv[1])
host = f["unpack"] + f["padding"] + f["write"]
print(f"{f['mode']} {f['size']} x {f['size']}, aa {f['aa']}, 4 outputs, on {f['device']}:")
print(f"  CPU: {f['cpu_wall']:.2f} s (transfer {f['cpu_transfer']:.2f}, padding {f['cpu_padding']:.2f}, write {f['cpu_write']:.2f})")
print(f"  GPU: {f['gpu_wall']:.2f} s = set-up {f['gpu_setup']:.2f} (upload {f['gpu_upload']:.2f}) + transfer "
      f"{f['gpu_transfer']:.2f} (GPU busy {f['gpu_busy']:.2f}, {f['bands']} bands) + padding {f['padding']:.2f} + write {f['write']:.2f}")
print(f"  host side: unpack {f['unpack']:.2f} (overlapping the next band) + padding {f['padding']:.2f} + write "
      f"{f['write']:.2f} = {host:.2f} s = {100 * host / f['gpu_wall']:.1f}% of the GPU run (target 15%); "
      f"same bytes as the CPU: {f['same_bytes']}")
PY
done
echo "load average after the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
