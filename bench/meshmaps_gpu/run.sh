#!/usr/bin/env bash
# The GPU secondary evaluator beside the CPU: `korrin meshmaps` with AO at 64 rays and thickness
# at 64 rays on the benchmark's cube-sphere pair (bench/out/meshmaps_gpu/), once with --backend
# cpu and once with --backend gpu (with and without the ring, KR_MESHMAPS_GPU_RING=2). Prints
# the secondary phase's wall time and, for the GPU jobs, its split per batch into host fill
# (packing jobs), upload, GPU busy time and readback, and the host side's share of the phase.
# Target: host fill, upload and readback together at most 10 % of the secondary phase.
# Without a GPU it runs on Mesa's lavapipe, a CPU device: its GPU times say nothing of a real
# GPU, only how the host work compares with the device work.
# Usage: bench/meshmaps_gpu/run.sh [size, default 1024]
# KORRIN_BENCH_BUILD_DIR names a build to use as it is (it must hold korrin and
# bench/normal_bake_pair or tests' korrin_sphere_pair); without it build-bench is configured
# with -DKORRIN_BENCH=ON and built.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
size=${1:-1024}
out="$root/bench/out/meshmaps_gpu"
mkdir -p "$out"
if [ -n "${KORRIN_BENCH_BUILD_DIR:-}" ]; then
  build="$KORRIN_BENCH_BUILD_DIR"
else
  build="$root/build-bench"
  build_log="$out/build.log"
  if ! { cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORRIN_BUILD_TESTS=OFF -DKORRIN_BENCH=ON &&
         cmake --build "$build" -j 4 --target korrin normal_bake_pair; } >"$build_log" 2>&1; then
    tail -n 30 "$build_log" >&2
    echo "run.sh: the build failed; the whole log is $build_log" >&2
    exit 1
  fi
fi
pair="$build/bench/normal_bake_pair"
[ -x "$pair" ] || pair="$build/tests/korrin_sphere_pair"
if [ ! -s "$out/high.obj" ] || [ ! -s "$out/low.obj" ]; then
  "$pair" "$out"
fi

lavapipe=/usr/share/vulkan/icd.d/lvp_icd.json
if [ -z "${VK_ICD_FILENAMES:-}" ] && [ -f "$lavapipe" ]; then export VK_ICD_FILENAMES="$lavapipe"; fi
export KORRIN_VK_ALLOW_CPU_DEVICE="${KORRIN_VK_ALLOW_CPU_DEVICE:-1}"

maps=$(mktemp -d)
trap 'rm -rf "$maps"' EXIT
log="$out/run-$$.jsonl"
: >"$log"
echo "cores: $(nproc); load average before the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
for map in ao thickness; do
  for backend in cpu gpu gpu-ring; do
    ring=0
    [ "$backend" = gpu-ring ] && ring=2
    echo "$map on $backend: load average $(cut -d' ' -f1-3 /proc/loadavg)"
    report=$(KR_MESHMAPS_GPU_RING=$ring "$build/korrin" meshmaps --low "$out/low.obj" --high "$out/high.obj" \
      --size "$size" --"$map"-rays 64 --out-"$map" "$maps/$map.exr" --backend "${backend%-ring}")
    printf '{"map":"%s","backend":"%s","report":%s}\n' "$map" "$backend" "$report" >>"$log"
  done
done

python3 - "$log" <<'PY'
import json, sys
rows = [json.loads(line) for line in open(sys.argv[1])]
for r in rows:
    m = r["report"].get("meshmaps", r["report"])
    sec = m["seconds_secondary"]
    line = f"{r['map']:9} {r['backend']:8} secondary {sec:8.3f} s, {m['secondary_rays'] / 1e6:8.2f} M rays"
    if r["backend"] != "cpu":
        batches = max(m["gpu_batches"], 1)
        fill, upload = m["seconds_gpu_pack"], m["seconds_gpu_upload"] - m["seconds_gpu_pack"]
        busy, readback = m["seconds_gpu_busy"], m["seconds_gpu_readback"] + m["seconds_gpu_decode"]
        host = fill + upload + readback
        line += (f"; {batches} batches, per batch: fill {1e3 * fill / batches:.3f} ms, upload "
                 f"{1e3 * upload / batches:.3f} ms, GPU busy {1e3 * busy / batches:.2f} ms, readback "
                 f"{1e3 * readback / batches:.3f} ms; host side {100 * host / sec:.2f}% of the phase (target <= 10%)"
                 f"; ring slots {m['gpu_ring_slots']}, fallback {m['gpu_fallback']['occurred']}")
    print(line)
PY
echo "raw figures: $log"
