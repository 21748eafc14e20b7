#!/usr/bin/env bash
# Builds and runs the tangent-space benchmark; prints the seconds for a 500,000-triangle low
# mesh (or the triangle count given as the first argument). Built with korrin's Release flags.
#
# Each run takes about 160 MB of working memory for 500,000 triangles. glibc returns such blocks
# to the system on free, so every run pays first-touch page faults again; on virtual machines
# with slow faults these dominate. The second line keeps the freed heap (glibc tunables) to
# show the generator's own time.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out="$root/bench/out"
mkdir -p "$out"
g++ -std=c++20 -O3 -DNDEBUG -ffp-contract=off -fno-fast-math -I"$root/src" \
  "$root/bench/tangents/tangent_bench.cpp" "$root"/src/bake/tangent_space*.cpp -o "$out/tangent_bench"
echo "fresh memory every run:"
"$out/tangent_bench" "$@"
echo "freed heap kept between runs:"
GLIBC_TUNABLES=glibc.malloc.mmap_threshold=4294967295:glibc.malloc.trim_threshold=4294967295 \
  "$out/tangent_bench" "$@"
