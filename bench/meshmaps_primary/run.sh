#!/usr/bin/env bash
# The GPU primary tracers of the mesh-maps bake beside Embree: a height-map bake (primary rays
# only) at the given size and antialiasing 2 on the benchmark's cube-sphere pair
# (bench/out/meshmaps_primary/), once on the CPU and once per GPU primary path that
# KR_MESHMAPS_GPU_PRIMARY names (1: plain, exact: exact hybrid, exact3: exact-v3; a path this
# build lacks shows as a fall-back). Prints per path the share of undecided rays (traced again
# on the CPU; target below 0.1 % on this smooth pair), the primary phase's time and the host
# time per GPU batch (one batch per band), and for exact-v3 its box-structure build.
# Without a GPU it runs on Mesa's lavapipe, a CPU device: its times say nothing of a real GPU.
# Usage: bench/meshmaps_primary/run.sh [size, default 2048] [paths, default "1 exact exact3"]
#        [threads, default all]
# KORRIN_BENCH_BUILD_DIR names a build to use as it is (it must hold korrin and
# bench/normal_bake_pair or tests' korrin_sphere_pair); without it build-bench is configured
# with -DKORRIN_BENCH=ON and built.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
size=${1:-2048}
paths=${2:-"1 exact exact3"}
threads=${3:-0}
out="$root/bench/out/meshmaps_primary"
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
echo "cores: $(nproc); load average before the runs: $(cut -d' ' -f1-3 /proc/loadavg); size $size, aa 2"
for path in cpu $paths; do
  echo "$path: load average $(cut -d' ' -f1-3 /proc/loadavg)"
  if [ "$path" = cpu ]; then
    report=$("$build/korrin" meshmaps --low "$out/low.obj" --high "$out/high.obj" --size "$size" --antialias 2 \
      --out-height "$maps/height.exr" --threads "$threads" --backend cpu)
  else
    report=$(KR_MESHMAPS_GPU_PRIMARY=$path "$build/korrin" meshmaps --low "$out/low.obj" --high "$out/high.obj" \
      --size "$size" --antialias 2 --out-height "$maps/height.exr" --threads "$threads" --backend gpu)
  fi
  printf '{"path":"%s","size":%s,"report":%s}\n' "$path" "$size" "$report" >>"$log"
done

python3 - "$log" <<'PY'
import json, math, sys
rows = [json.loads(line) for line in open(sys.argv[1])]
print(f"{'path':<8} {'primary':>10} {'rays':>10} {'undecided':>10} {'share':>8} {'primary s':>10} "
      f"{'batches':>7} {'host s/batch':>12}")
for row in rows:
    r = row["report"]["meshmaps"]
    rays = r["work"]["primary_rays_actual"]
    mode = r.get("primary_mode", "cpu") if row["path"] != "cpu" else "embree"
    undecided = r.get("primary_ambiguous", 0)
    share = 100.0 * undecided / rays if rays else 0.0
    bands = math.ceil(row["size"] / r["band_rows"]) if r.get("band_rows") else 0
    gpu_s = r.get("seconds_primary_gpu", 0.0)
    per_batch = gpu_s / bands if bands and gpu_s else 0.0
    print(f"{row['path']:<8} {mode:>10} {rays:>10} {undecided:>10} {share:>7.3f}% {r['seconds_primary']:>10.2f} "
          f"{bands if gpu_s else 0:>7} {per_batch:>12.3f}")
    if row["path"] != "cpu" and r.get("gpu_fallback", {}).get("occurred"):
        print(f"         fell back to the CPU: {r['gpu_fallback']['cause']}")
    if "v3_builds" in r:
        print(f"         v3: builds {r['v3_builds']}, boxes {r['v3_boxes']}, build {r['v3_seconds_build']:.2f} s "
              f"(boxes {r['v3_seconds_aabb']:.3f}, BLAS {r['v3_seconds_blas']:.2f}, compaction "
              f"{r['v3_seconds_compact']:.3f}, TLAS {r['v3_seconds_tlas']:.3f}), BLAS {r['v3_blas_bytes'] >> 20} MiB "
              f"-> {r['v3_blas_compacted_bytes'] >> 20} MiB, fallback {r['v3_fallback']}")
PY
echo "reports: $log"
