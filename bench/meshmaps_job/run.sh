#!/usr/bin/env bash
# Mesh-maps job benchmark: builds korrin and the ceiling program (configured with
# -DKORRIN_BENCH=ON), generates the Normal bake benchmark's cube-sphere pair (about 3,000 low and
# 1,000,000 high triangles; kept in bench/out/meshmaps_job/ between runs) and runs `korrin
# meshmaps` at 2048 x 2048, aa 1, on all threads and on one, for three jobs: AO with 64 rays,
# thickness with 64 rays, and every map at once. Prints the report's seconds per phase,
# secondary rays per second, the job's measured peak next to the admission's estimate
# (measure_job.py), and, on the same secondary rays, the throughput of plain Embree
# rtcIntersect1 / rtcOccluded1 calls (meshmaps_secondary_ceiling) beside korrin's evaluator.
# Targets (8 cores): korrin's secondary rays within 1.5x of plain Embree's; all threads at least
# 6x faster than one; the estimate at or above the measured peak and within 1.5x of it.
# Other work on the machine shows in the load average printed before each run.
# Usage: bench/meshmaps_job/run.sh [size, default 2048] [ceiling jobs, default 100000] [skip-single]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
size=${1:-2048}
ceiling_jobs=${2:-100000}
single=${3:-}
build="${KORRIN_BENCH_BUILD_DIR:-$root/build-bench}"
out="$root/bench/out/meshmaps_job"
maps_dir=/dev/shm
[ -d "$maps_dir" ] || maps_dir="$out"
mkdir -p "$out"

build_log="$out/build.log"
if ! { cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORRIN_BUILD_TESTS=OFF -DKORRIN_BENCH=ON &&
       cmake --build "$build" -j 4 --target korrin meshmaps_secondary_ceiling normal_bake_pair; } >"$build_log" 2>&1; then
  tail -n 30 "$build_log" >&2
  echo "run.sh: the build failed; the whole log is $build_log" >&2
  exit 1
fi
if [ ! -s "$out/high.obj" ] || [ ! -s "$out/low.obj" ]; then
  "$build/bench/normal_bake_pair" "$out"
fi
cat "$out/low.obj" "$out/high.obj" >/dev/null

all=$(nproc)
log="$out/run-$$.jsonl"
: >"$log"
maps="$maps_dir/korrin-meshmaps-job-bench-$$"
mkdir -p "$maps"
trap 'rm -rf "$maps"' EXIT

declare -A jobs
jobs[ao]="--ao-rays 64 --out-ao $maps/ao.exr"
jobs[thickness]="--thickness-rays 64 --out-thickness $maps/thickness.exr"
jobs[all]="--out-opacity $maps/o.exr --out-ao $maps/ao.exr --out-thickness $maps/t.exr --out-curvature $maps/c.exr
  --out-height $maps/h.exr --out-world-normal $maps/wn.exr --out-id $maps/id.exr --out-position $maps/p.exr
  --out-bent-normals $maps/bn.exr"
thread_counts="$all"
[ -n "$single" ] || thread_counts="$all 1"

echo "cores: $all; load average before the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
for job in ao thickness all; do
  for threads in $thread_counts; do
    echo "$job, $threads thread(s): load average $(cut -d' ' -f1-3 /proc/loadavg)"
    # shellcheck disable=SC2086
    figures=$(python3 "$root/bench/meshmaps_job/measure_job.py" "$build/korrin" meshmaps --low "$out/low.obj" \
      --high "$out/high.obj" --size "$size" --threads "$threads" ${jobs[$job]})
    printf '{"run":"job","job":"%s","threads":%s,"figures":%s}\n' "$job" "$threads" "$figures" >>"$log"
  done
done
for map in ao thickness; do
  echo "ceiling, $map: load average $(cut -d' ' -f1-3 /proc/loadavg)"
  figures=$("$build/bench/meshmaps_secondary_ceiling" "$out/low.obj" "$out/high.obj" "$size" "$map" 64 \
    "$ceiling_jobs" "$all")
  printf '{"run":"ceiling","map":"%s","figures":%s}\n' "$map" "$figures" >>"$log"
done

python3 - "$log" "$all" <<'PY'
import json, sys
rows = [json.loads(line) for line in open(sys.argv[1])]
cores = int(sys.argv[2])
jobs = {(r["job"], r["threads"]): r["figures"] for r in rows if r["run"] == "job"}
ceil = {r["map"]: r["figures"] for r in rows if r["run"] == "ceiling"}
phases = ["load", "bvh", "setup", "primary", "secondary", "tonemap", "write"]
print("\njob        threads  " + "  ".join(f"{p:>9}" for p in phases) + "     wall  Mrays/s  est MB  peak MB  est/peak")
for (job, threads), f in sorted(jobs.items(), key=lambda kv: (kv[0][0], -kv[0][1])):
    r = f["report"]
    secs = "  ".join(f"{r['seconds_' + p]:9.3f}" for p in phases)
    mrays = r["secondary_rays"] / r["seconds_secondary"] / 1e6 if r["seconds_secondary"] > 0 else 0
    peak = f.get("job_peak_mb")
    ratio = f["need_mb"] / peak if peak else float("nan")
    print(f"{job:10} {threads:7}  {secs}  {f['wall_seconds']:7.2f}  {mrays:7.2f}  {f['need_mb']:6}  {peak:7.0f}  {ratio:8.2f}")
print()
for job in ("ao", "thickness", "all"):
    if (job, cores) in jobs and (job, 1) in jobs:
        a, b = jobs[(job, cores)]["report"], jobs[(job, 1)]["report"]
        print(f"{job}: {cores} threads vs 1, secondary phase {b['seconds_secondary'] / a['seconds_secondary']:.2f}x "
              f"(target >= 6), whole job {jobs[(job, 1)]['wall_seconds'] / jobs[(job, cores)]['wall_seconds']:.2f}x")
for job, f in sorted(jobs.items()):
    peak = f.get("job_peak_mb")
    if peak:
        ratio = f["need_mb"] / peak
        ok = 1.0 <= ratio <= 1.5
        print(f"{job[0]} ({job[1]} threads): estimate {f['need_mb']} MiB, measured peak {peak:.0f} MiB, "
              f"ratio {ratio:.2f} (target 1.0 to 1.5{'' if ok else ', MISSED'})")
print()
for m, c in sorted(ceil.items()):
    for suffix, label in (("_1", "1 thread"), ("", f"{c['threads']} threads")):
        k, i, o = c["korrin_rays_per_s" + suffix], c["intersect_rays_per_s" + suffix], c["occluded_rays_per_s" + suffix]
        print(f"{m}, {label}: korrin {k / 1e6:.2f} Mrays/s, plain rtcIntersect1 {i / 1e6:.2f}, rtcOccluded1 "
              f"{o / 1e6:.2f}; intersect / korrin {i / k:.2f}x (target <= 1.5)")
PY
echo "raw figures: $log"
