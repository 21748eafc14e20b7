#!/usr/bin/env bash
# Sets everything up on a fresh machine, builds korrin and runs each of its three commands on the
# bundled samples: the Normal and Opacity maps and two mesh maps of a rippled high sphere on a
# low-poly sphere with a UV layout, and the transfer of a texture painted on another sphere's UV
# layout onto the low sphere's. The maps land in out/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
build="${KORRIN_BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target korrin
mkdir -p "$root/out"
samples="$root/samples"
"$build/korrin" --low "$samples/sphere_low.obj" --high "$samples/sphere_high.obj" --size 1024 \
  --out-normal "$root/out/sphere_normal.png" --out-opacity "$root/out/sphere_opacity.exr"
"$build/korrin" meshmaps --low "$samples/sphere_low.obj" --high "$samples/sphere_high.obj" --size 512 \
  --out-ao "$root/out/sphere_ao.exr" --out-curvature "$root/out/sphere_curvature.exr"
"$build/korrin" transfer --mode m2m --target "$samples/sphere_low.obj" --high "$samples/sphere_painted.obj" \
  --size 1024 --texture "$samples/sphere_painted.png" --out "$root/out/sphere_paint.png"
