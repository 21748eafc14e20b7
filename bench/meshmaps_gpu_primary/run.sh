#!/usr/bin/env bash
# The mesh-maps primary rays on the GPU beside Embree: `korrin meshmaps` baking the height map
# alone (a map of primary rays only) of the benchmark's cube-sphere pair (bench/out/
# meshmaps_gpu_primary/) at the given size and antialiasing, once with --backend cpu (Embree)
# and once per GPU primary path (KR_MESHMAPS_GPU_PRIMARY=1, exact, exact3).
# Prints per path the share of undecided primary rays (traced again on the CPU; target below
# 0.1 % on this smooth pair), the primary phase's time, and the host time per batch of primary
# rays (the wall time of one batch call: query fill, submission and wait, hit copy; exact-v3's
# first batch holds its box-structure build too, which it prints apart).
# Without a GPU it runs on Mesa's lavapipe, a CPU device: its times say nothing of a real GPU.
# Usage: bench/meshmaps_gpu_primary/run.sh [size, default 2048] [aa, default 2]
#        [paths, default "1 exact exact3"]. KORRIN_BENCH_BUILD_DIR names a build to use as it is (it
# must hold korrin and bench/normal_bake_pair or tests' korrin_sphere_pair); without it
# build-bench is configured with -DKORRIN_BENCH=ON and built.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
size=${1:-2048}
aa=${2:-2}
paths=${3:-"1 exact exact3"}
out="$root/bench/out/meshmaps_gpu_primary"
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
for path in $paths; do
  case "$path" in
    1|exact|exact3) ;;
    *) echo "run.sh: a path is 1, exact or exact3, not '$path'" >&2; exit 2 ;;
  esac
done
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
echo "size $size, aa $aa; cores: $(nproc); load average before the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
for path in cpu $paths; do
  backend=gpu
  primary=$path
  if [ "$path" = cpu ]; then backend=cpu; primary=0; fi
  echo "primary $path: load average $(cut -d' ' -f1-3 /proc/loadavg)"
  report=$(KR_MESHMAPS_GPU_PRIMARY=$primary "$build/korrin" meshmaps --low "$out/low.obj" --high "$out/high.obj" \
    --size "$size" --antialias "$aa" --out-height "$maps/height.exr" --backend "$backend")
  printf '{"path":"%s","report":%s}\n' "$path" "$report" >>"$log"
done

python3 - "$log" "$size" <<'PY'
import json, math, sys
rows = [json.loads(line) for line in open(sys.argv[1])]
height = int(sys.argv[2])
for r in rows:
    m = r["report"].get("meshmaps", r["report"])
    rays = m["work"]["primary_rays_actual"]
    line = f"{r['path']:7} primary {m['seconds_primary']:8.3f} s, {rays / 1e6:7.2f} M rays"
    if r["path"] != "cpu":
        mode = m.get("primary_mode", "?")
        undecided = m.get("primary_ambiguous", 0)
        batches = max(1, math.ceil(height / max(1, m["band_rows"])))
        gpu = m["seconds_primary_gpu"]
        line += (f"; mode {mode}, undecided {undecided} = {100.0 * undecided / max(rays, 1):.4f}% (target < 0.1%), "
                 f"certified {m.get('primary_certified', 0)}, misses traced again {m.get('primary_miss_traced', 0)}; "
                 f"{batches} batches, host time per batch {1e3 * gpu / batches:.1f} ms; "
                 f"fallback {m['gpu_fallback']['occurred']} ({m['gpu_fallback']['cause']})")
    print(line)
    if "v3_builds" in m:
        print(f"        exact-v3 boxes: {m['v3_builds']} build(s) of {m['v3_boxes']} boxes, {m['v3_seconds_build']:.3f} s "
              f"(box pass {m['v3_seconds_aabb']:.3f}, BLAS {m['v3_seconds_blas']:.3f}, compaction "
              f"{m['v3_seconds_compact']:.3f}, TLAS {m['v3_seconds_tlas']:.3f}); BLAS {m['v3_blas_bytes'] / 2**20:.1f} MiB, "
              f"compacted {m['v3_blas_compacted_bytes'] / 2**20:.1f} MiB; fallback {m['v3_fallback']}")
PY
echo "raw figures: $log"
