#!/usr/bin/env bash
# The Normal bake's GPU pipelines beside Embree: the resident bake in its exact, fp32-resolve and
# fp32 precisions, the batched GPU bake and the Embree bake, on the benchmark's cube-sphere pair
# (kept in bench/out/normal_bake/) at --aa 1 and --aa 4. Prints per-band GPU time, rays per second and
# the resident bake's host work (unpacking bands, region callbacks) as a share of its time.
# Without a GPU it runs on Mesa's lavapipe, a CPU device: its figures say nothing of a real
# GPU's speed, only how the pipelines' host work compares with their device work.
# Usage: bench/normal_bake/run_gpu.sh [size, default 2048] [band ms, default 8]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
size=${1:-2048}
band_ms=${2:-8}
build="${KORRIN_BENCH_BUILD_DIR:-$root/build-bench}"
out="$root/bench/out/normal_bake"
mkdir -p "$out"

build_log="$out/build-gpu.log"
if ! { cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORRIN_BUILD_TESTS=OFF -DKORRIN_BENCH=ON &&
       cmake --build "$build" -j 4 --target gpu_bake normal_bake_pair; } >"$build_log" 2>&1; then
  tail -n 30 "$build_log" >&2
  echo "run_gpu.sh: the build failed; the whole log is $build_log" >&2
  exit 1
fi
if [ ! -s "$out/high.obj" ] || [ ! -s "$out/low.obj" ]; then
  "$build/bench/normal_bake_pair" "$out"
fi

# A machine without a GPU uses lavapipe when it is installed.
lavapipe=/usr/share/vulkan/icd.d/lvp_icd.json
if [ -z "${VK_ICD_FILENAMES:-}" ] && [ -f "$lavapipe" ]; then export VK_ICD_FILENAMES="$lavapipe"; fi
export KORRIN_VK_ALLOW_CPU_DEVICE="${KORRIN_VK_ALLOW_CPU_DEVICE:-1}"

echo "cores: $(nproc); load average before the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
for aa in 1 4; do
  line=$("$build/bench/gpu_bake" "$out/low.obj" "$out/high.obj" "$size" "$aa" "$band_ms")
  python3 - "$line" "$size" "$aa" "$band_ms" <<'PY'
import json, sys
f, size, aa, band_ms = json.loads(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
print(f"{size} x {size}, aa {aa}, on {f['device']} (scene {f['resident_scene_seconds']:.2f} s):")
for name in ("resident_exact", "resident_fp32_resolve", "resident_fp32"):
    r = f[name]
    host = r["unpack_seconds"] + r["callback_seconds"]
    print(f"  {name}: {r['total_seconds']:.3f} s for {r['rays'] / 1e6:.2f} M rays = "
          f"{r['rays'] / r['total_seconds'] / 1e6:.2f} M rays/s; {r['bands']} bands, {r['gpu_ms_per_band']:.2f} ms GPU "
          f"per band (target {band_ms:g}), GPU {r['gpu_seconds']:.3f} s; set-up {r['setup_seconds']:.3f} s (tables "
          f"{r['upload_seconds']:.3f} s, pipeline, band buffers); host work "
          f"{host:.3f} s = {100 * host / r['total_seconds']:.1f}% (unpack {r['unpack_seconds']:.3f} s, "
          f"{r['regions']} region callbacks {r['callback_seconds']:.4f} s)")
b, e = f["batched"], f["embree"]
print(f"  batched GPU: {b['bake_seconds']:.3f} s = {b['rays'] / b['bake_seconds'] / 1e6:.2f} M rays/s "
      f"(build {b['build_seconds']:.2f} s; fill {b['fill_seconds']:.3f}, submit {b['submit_seconds']:.3f}, busy "
      f"{b['busy_seconds']:.3f}, copy {b['copy_seconds']:.3f} s; {b['dispatches']} dispatches)")
print(f"  Embree: {e['bake_seconds']:.3f} s = {e['rays'] / e['bake_seconds'] / 1e6:.2f} M rays/s (build {e['build_seconds']:.2f} s)")
PY
done
echo "load average after the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
