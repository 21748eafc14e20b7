#!/usr/bin/env bash
# Stacked-low benchmark: bakes low meshes that stack their triangles over the same UVs and prints,
# for the Normal bake and the mesh maps of each, the wall seconds and the peak resident memory.
# - one triangle given 30,000 times over half the map: every edge is shared by all the copies,
#   which the tangent frames pair in one pass, and every texel lists every copy;
# - one triangle over the whole map given 50,000 times: the UV raster references every copy from
#   every cell and the stacked-triangle search marks each copy once;
# - an unwrapped grid of 800 triangles given 300 times: the probe traces seven rays a copy.
# Usage: bench/stacked_low/run.sh [korrin binary, default build/korrin] [size, default 64]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
korrin=${1:-$root/build/korrin}
size=${2:-64}
out="$root/bench/out/stacked_low"
mkdir -p "$out"
python3 "$root/bench/stacked_low/measure.py" "$korrin" "$out" "$size"
