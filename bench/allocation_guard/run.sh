#!/usr/bin/env bash
# What the allocation guard costs small allocations: the bench program (configured with
# -DKORRIN_BENCH=ON) built with korrin's allocator entry points and without them, run in turn,
# pinned to the same CPUs, `runs` times each, at 1, 2 and 4 threads; prints the median
# nanoseconds per allocation of each and their ratio (guarded / plain).
# Usage: bench/allocation_guard/run.sh [runs, default 7] [rounds, default 20000000] [cpus, default 0-3]
# KORRIN_BENCH_BUILD_DIR picks the build (default build-bench).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
runs=${1:-7}
rounds=${2:-20000000}
cpus=${3:-0-3}
build="${KORRIN_BENCH_BUILD_DIR:-$root/build-bench}"
mkdir -p "$root/bench/out"
build_log="$root/bench/out/allocation_guard_build.log"
if ! { cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORRIN_BUILD_TESTS=OFF -DKORRIN_BENCH=ON &&
       cmake --build "$build" -j 4 --target small_allocations small_allocations_plain; } >"$build_log" 2>&1; then
  tail -n 30 "$build_log" >&2
  echo "run.sh: the build failed; the whole log is $build_log" >&2
  exit 1
fi
median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
echo "load average before the runs: $(cut -d' ' -f1-3 /proc/loadavg); CPUs $cpus"
printf '%-8s %14s %14s %8s\n' threads guarded_ns plain_ns ratio
for threads in 1 2 4; do
  guarded=(); plain=()
  for ((r = 0; r < runs; ++r)); do
    guarded+=("$(taskset -c "$cpus" "$build/bench/small_allocations" "$threads" "$rounds" | awk '{print $3}')")
    plain+=("$(taskset -c "$cpus" "$build/bench/small_allocations_plain" "$threads" "$rounds" | awk '{print $3}')")
  done
  g=$(printf '%s\n' "${guarded[@]}" | median); p=$(printf '%s\n' "${plain[@]}" | median)
  printf '%-8s %14s %14s %8.3f\n' "$threads" "$g" "$p" "$(echo "$g / $p" | bc -l)"
done
