#!/usr/bin/env bash
# Inline round trips of `korrin serve`: builds korrin and the client (configured with
# -DKORRIN_BENCH=ON), then sends 100,000 hello lines pipelined and 10,000 one at a time.
# Prints requests per second for both, the median and p99 round trip, and the service's
# resident memory. Targets on this machine: pipelined at least 50,000 per second, median round
# trip under 100 microseconds.
# Usage: bench/service_hello/run.sh [pipelined count, default 100000] [round trips, default 10000]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build="${KORRIN_BENCH_BUILD_DIR:-$root/build-bench}"
out="$root/bench/out/service_hello"
mkdir -p "$out"
build_log="$out/build.log"
if ! { cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORRIN_BUILD_TESTS=OFF -DKORRIN_BENCH=ON &&
       cmake --build "$build" -j 4 --target korrin service_hello_bench; } >"$build_log" 2>&1; then
  tail -n 30 "$build_log" >&2
  echo "run.sh: the build failed; the whole log is $build_log" >&2
  exit 1
fi
echo "cores: $(nproc); load average: $(cut -d' ' -f1-3 /proc/loadavg)"
"$build/bench/service_hello_bench" "$build/korrin" "${1:-100000}" "${2:-10000}"
