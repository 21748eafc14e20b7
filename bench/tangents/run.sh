#!/usr/bin/env bash
# Builds and runs the tangent-space benchmark; prints the seconds for a 500,000-triangle low
# mesh (or the triangle count given as the first argument). Built with korrin's Release flags.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out="$root/bench/out"
mkdir -p "$out"
g++ -std=c++20 -O3 -DNDEBUG -ffp-contract=off -fno-fast-math -I"$root/src" \
  "$root/bench/tangents/tangent_bench.cpp" "$root"/src/bake/tangent_space*.cpp -o "$out/tangent_bench"
"$out/tangent_bench" "$@"
