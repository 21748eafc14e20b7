#!/usr/bin/env bash
# Normal bake benchmark: builds korrin and the bench programs (configured with -DKORRIN_BENCH=ON),
# generates a cube-sphere pair (about 3,000 low triangles with a 3 x 2 UV atlas, about 1,000,000
# displaced high triangles; kept in bench/out/normal_bake/ between runs), bakes it at 2048 x 2048
# with --aa 1 and --aa 4 on all threads and on 1 thread, and traces the same rays through a
# plain Embree scene (embree_ceiling). Prints the summary's seconds per phase, rays per second,
# peak resident memory, the ceiling's figures, the ratio (bake bvh + trace) / (plain Embree
# bvh + trace), the all-vs-1 thread speed-ups and the memory ratio, next to the targets.
# Other work on the machine shows in the "cores busy" figures (CPU seconds over wall seconds);
# CPU time per ray compares the bake with plain Embree even when the cores are shared.
# Usage: bench/normal_bake/run.sh [size, default 2048] [extra korrin options...]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
size=${1:-2048}
shift || true
build="${KORRIN_BENCH_BUILD_DIR:-$root/build-bench}"
out="$root/bench/out/normal_bake"
maps_dir=/dev/shm
[ -d "$maps_dir" ] || maps_dir="$out"
mkdir -p "$out"

build_log="$out/build.log"
if ! { cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORRIN_BUILD_TESTS=OFF -DKORRIN_BENCH=ON &&
       cmake --build "$build" -j 4 --target korrin embree_ceiling normal_bake_pair; } >"$build_log" 2>&1; then
  tail -n 30 "$build_log" >&2
  echo "run.sh: the build failed; the whole log is $build_log" >&2
  exit 1
fi

if [ ! -s "$out/high.obj" ] || [ ! -s "$out/low.obj" ]; then
  "$build/bench/normal_bake_pair" "$out"
fi
cat "$out/low.obj" "$out/high.obj" >/dev/null  # every timed read starts from the page cache

all=$(nproc)
log="$out/run-$$.jsonl"
: >"$log"
map="$maps_dir/korrin-normal-bake-bench-$$.exr"
trap 'rm -f "$map"' EXIT

echo "cores: $all; load average before the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
for aa in 1 4; do
  for threads in "$all" 1; do
    echo "aa $aa, $threads thread(s): load average $(cut -d' ' -f1-3 /proc/loadavg)"
    bake=$(python3 "$root/bench/normal_bake/measure_bake.py" "$build/korrin" --low "$out/low.obj" \
      --high "$out/high.obj" --size "$size" --aa "$aa" --threads "$threads" --out-normal "$map" "$@")
    ceiling=$("$build/bench/embree_ceiling" "$out/low.obj" "$out/high.obj" "$size" "$aa" "$threads" decompose)
    printf '{"run":"bake","aa":%s,"threads":%s,"figures":%s}\n' "$aa" "$threads" "$bake" >>"$log"
    printf '{"run":"ceiling","aa":%s,"threads":%s,"figures":%s}\n' "$aa" "$threads" "$ceiling" >>"$log"
  done
done

python3 - "$log" "$size" "$all" <<'PY'
import json, sys
rows = [json.loads(line) for line in open(sys.argv[1])]
size, cores = int(sys.argv[2]), int(sys.argv[3])
bake = {(r["aa"], r["threads"]): r["figures"] for r in rows if r["run"] == "bake"}
ceil = {(r["aa"], r["threads"]): r["figures"] for r in rows if r["run"] == "ceiling"}
phases = ["load", "bvh", "setup", "trace", "padding", "write", "total"]
# The maps a bake holds: Normal (3 x u16), mask (u16), hit and empty flags (u8 each).
maps_mb = size * size * (6 + 2 + 1 + 1) / 2**20
ns = lambda seconds, rays: 1e9 * seconds / rays if rays else 0.0
for (aa, threads), b in sorted(bake.items(), key=lambda kv: (kv[0][0], -kv[0][1])):
    s, c = b["summary"], ceil[(aa, threads)]
    sec, rays = s["seconds"], s["rays"]
    bake_cpu, bake_wall = b.get("bake_cpu_seconds", 0.0), b.get("bake_wall_seconds", 0.0)
    print(f"bake aa {aa}, {threads} thread(s): " + ", ".join(f"{p} {sec[p]:.3f}" for p in phases) + " s")
    print(f"  rays {rays}, hits {s['hits']}, {rays / sec['trace'] / 1e6:.2f} M rays/s over the trace phase "
          f"(sampling, rays, tracing, resolve); from the bake event to padding (preparation, map set-up, "
          f"trace) {ns(bake_cpu, rays):.0f} ns CPU per ray, {bake_cpu / bake_wall if bake_wall else 0:.1f} cores busy; "
          f"peak RSS {b['peak_rss_kb'] / 1024:.0f} MB")
    print(f"  plain Embree: bvh {c['bvh_seconds']:.3f} s, trace {c['trace_seconds']:.3f} s, "
          f"{c['rays_per_second'] / 1e6:.2f} M rays/s, {ns(c['trace_cpu_seconds'], c['rays']):.0f} ns CPU per ray, "
          f"{c['trace_cpu_seconds'] / c['trace_seconds']:.1f} cores busy; {c['hits']} hits; BVH {c['bvh_bytes'] / 2**20:.0f} MB")
    if "korrin_trace_seconds" in c:
        print(f"  same rays, CPU per ray: korrin's Embree tracer {ns(c['korrin_trace_cpu_seconds'], c['rays']):.0f} ns "
              f"({c['korrin_trace_seconds']:.3f} s wall, {c['korrin_hits']} hits), sampling + make_ray + storing the "
              f"query {ns(c['generate_cpu_seconds'], c['rays']):.0f} ns; korrin's tracer build {c['korrin_bvh_seconds']:.3f} s")
    if c["rays"] != rays:
        print(f"  WARNING: the ceiling traced {c['rays']} rays, the bake {rays}")
    ratio = (sec["bvh"] + sec["trace"]) / (c["bvh_seconds"] + c["trace_seconds"])
    print(f"  (bake bvh + trace) / (plain Embree bvh + trace) = {ratio:.2f} (target <= 1.5 on {cores} threads); "
          f"trace alone {sec['trace'] / c['trace_seconds']:.2f}, in CPU per ray {bake_cpu / c['trace_cpu_seconds']:.2f}")
    mem = b["peak_rss_kb"] / 1024 / (c["bvh_bytes"] / 2**20 + maps_mb)
    print(f"  peak RSS / (BVH + maps of {maps_mb:.0f} MB) = {mem:.2f} (target < 2)")
for aa in sorted({k[0] for k in bake}):
    many, one = bake.get((aa, cores)), bake.get((aa, 1))
    if not many or not one or cores == 1:
        continue
    m, o = many["summary"]["seconds"], one["summary"]["seconds"]
    cm, co = ceil[(aa, cores)], ceil[(aa, 1)]
    print(f"speed-up aa {aa}, {cores} vs 1 thread: trace {o['trace'] / m['trace']:.2f}x (target >= 6), "
          f"bvh + trace {(o['bvh'] + o['trace']) / (m['bvh'] + m['trace']):.2f}x, total {o['total'] / m['total']:.2f}x; "
          f"plain Embree trace {co['trace_seconds'] / cm['trace_seconds']:.2f}x on the same machine; "
          f"CPU per ray {many.get('bake_cpu_seconds', 0) / max(one.get('bake_cpu_seconds', 0), 1e-9):.2f}x the 1-thread run's")
PY
echo "load average after the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "raw figures: $log"
