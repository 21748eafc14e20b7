#!/usr/bin/env bash
# Sets everything up on a fresh machine, builds korrin and bakes the bundled sample pair: a
# low-poly sphere with a UV layout and a rippled high sphere. The maps land in out/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
build="${KORRIN_BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target korrin
mkdir -p "$root/out"
"$build/korrin" --low "$root/samples/sphere_low.obj" --high "$root/samples/sphere_high.obj" --size 1024 \
  --out-normal "$root/out/sphere_normal.png" --out-opacity "$root/out/sphere_opacity.exr"
