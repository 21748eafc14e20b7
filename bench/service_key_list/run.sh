#!/usr/bin/env bash
# One mesh listed many times in a bake job of `korrin serve`: builds korrin (configured with
# -DKORRIN_BENCH=ON), loads a 2-triangle low and a 4-triangle high mesh once, then bakes a 16 x 16
# Normal map with the high key listed 20,000, 100,000 and 500,000 times, three rounds each.
# Prints each count's seconds from the request to the job's final event (the fastest round),
# and the seconds per 10,000 listings.
# Targets: 20,000 listings in well under a second (over half a minute when every append rebuilt
# the merged mesh's name indexes and copied its arrays); the seconds per 10,000 listings about
# the same at every count (the merge is linear).
# Usage: bench/service_key_list/run.sh [korrin binary to time, default the one built here]
#        [listing counts..., default 20000 100000 500000]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build="${KORRIN_BENCH_BUILD_DIR:-$root/build-bench}"
out="$root/bench/out/service_key_list"
mkdir -p "$out"
korrin="${1:-}"
shift $(( $# > 0 ? 1 : 0 ))
if [ -z "$korrin" ]; then
  build_log="$out/build.log"
  if ! { cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORRIN_BUILD_TESTS=OFF -DKORRIN_BENCH=ON &&
         cmake --build "$build" -j 4 --target korrin; } >"$build_log" 2>&1; then
    tail -n 30 "$build_log" >&2
    echo "run.sh: the build failed; the whole log is $build_log" >&2
    exit 1
  fi
  korrin="$build/korrin"
fi
# Mesh files are read as given, never from a mesh cache left by an earlier run.
export XDG_CACHE_HOME="$out/xdg-cache"
rm -rf "$XDG_CACHE_HOME"
echo "cores: $(nproc); load average: $(cut -d' ' -f1-3 /proc/loadavg); korrin: $korrin"
python3 "$root/bench/service_key_list/measure.py" "$korrin" "$out" "$@"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
