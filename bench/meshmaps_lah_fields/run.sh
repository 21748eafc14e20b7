#!/usr/bin/env bash
# Peak memory of a resident low-as-high mesh-maps bake with a normal map: `korrin meshmaps
# --low-as-high --normal-map` on the GPU's resident path, with the normal-map AO field and the
# normal-map curvature field on (the two fields that keep per-texel positions, normals and
# triangles). The low mesh is a UV sphere of about 8,000 triangles, the normal map 512 x 512
# ripples, one AO ray per texel, so that the run is mostly the bake's own planes, not rays.
# For each korrin binary given (default: build/korrin) prints the wall time, the job report's
# peak_private_mb (the process's peak resident size, VmHWM) and the job's phase seconds, then
# whether every binary wrote the same map bytes, and the difference in peak per texel.
# Without a GPU the resident bands run on Mesa's lavapipe, a CPU device: its times say little
# of a real GPU, and its buffers count in the process's memory (the same for every binary).
# Usage: bench/meshmaps_lah_fields/run.sh [size, default 2048] [korrin binary ...]
# To compare with an earlier commit: git worktree add /tmp/korrin-before <commit>, configure and
# build its korrin target there, and pass both binaries (the earlier one first).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
size=${1:-2048}
shift || true
binaries=("$@")
[ ${#binaries[@]} -gt 0 ] || binaries=("$root/build/korrin")
out="$root/bench/out/meshmaps_lah_fields"
mkdir -p "$out"
lavapipe=/usr/share/vulkan/icd.d/lvp_icd.json
if [ -z "${VK_ICD_FILENAMES:-}" ] && [ -f "$lavapipe" ]; then export VK_ICD_FILENAMES="$lavapipe"; fi
export KORRIN_VK_ALLOW_CPU_DEVICE="${KORRIN_VK_ALLOW_CPU_DEVICE:-1}"

if [ ! -s "$out/sphere.obj" ] || [ ! -s "$out/ripples.png" ]; then
  python3 - "$out" <<'PY'
import math, struct, sys, zlib
out = sys.argv[1]
rings, segments = 64, 64
with open(f"{out}/sphere.obj", "w") as f:
    for i in range(rings + 1):
        for j in range(segments + 1):
            t, p = math.pi * i / rings, 2 * math.pi * j / segments
            n = (math.sin(t) * math.cos(p), math.cos(t), math.sin(t) * math.sin(p))
            f.write("v %.7f %.7f %.7f\nvn %.7f %.7f %.7f\nvt %.7f %.7f\n" % (*n, *n, j / segments, 1 - i / rings))
    row = segments + 1
    for i in range(rings):
        for j in range(segments):
            a = i * row + j + 1
            b, c, d = a + 1, a + row, a + row + 1
            f.write("f %d/%d/%d %d/%d/%d %d/%d/%d\n" % (a, a, a, d, d, d, c, c, c))
            f.write("f %d/%d/%d %d/%d/%d %d/%d/%d\n" % (a, a, a, b, b, b, d, d, d))
side = 512
raw = bytearray()
for y in range(side):
    raw.append(0)
    for x in range(side):
        a, b = 0.3 * math.sin(0.11 * x), 0.3 * math.cos(0.07 * y)
        length = math.sqrt(a * a + b * b + 1)
        raw += bytes(round((c / length * 0.5 + 0.5) * 255) for c in (a, b, 1.0))
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 2, 0, 0, 0))
png += chunk(b"IDAT", zlib.compress(bytes(raw), 6)) + chunk(b"IEND", b"")
open(f"{out}/ripples.png", "wb").write(png)
PY
fi

echo "cores: $(nproc); load average before the runs: $(cut -d' ' -f1-3 /proc/loadavg); size ${size} x ${size}"
peaks=()
index=0
for korrin in "${binaries[@]}"; do
  maps="$out/maps-$index"
  rm -rf "$maps"
  mkdir -p "$maps"
  /usr/bin/time -f "%e" -o "$out/time-$index.txt" "$korrin" meshmaps --low "$out/sphere.obj" --low-as-high \
    --normal-map "$out/ripples.png" --size "$size" --ao-rays 1 --curvature-method normal-map \
    --out-ao "$maps/ao.exr" --out-curvature "$maps/curvature.exr" --backend gpu --gpu-resident \
    --gpu-failure-policy fail-fast >"$out/report-$index.json"
  peak=$(python3 - "$out/report-$index.json" "$out/time-$index.txt" "$korrin" <<'PY'
import json, sys
r = json.loads(open(sys.argv[1]).read().splitlines()[-1])["meshmaps"]
wall = float(open(sys.argv[2]).read().split()[-1])
assert r.get("resident_low"), "the bake did not take the resident path: %s" % r.get("resident_fallback")
phases = " ".join("%s %.2f" % (p, r["seconds_" + p]) for p in ("setup", "primary", "secondary", "tonemap", "write"))
print(r["peak_private_mb"])
print("%s: wall %.2f s, peak %d MiB (%s)" % (sys.argv[3], wall, r["peak_private_mb"], phases), file=sys.stderr)
PY
)
  peaks+=("$peak")
  index=$((index + 1))
done 2>&1
if [ ${#binaries[@]} -gt 1 ]; then
  same=yes
  for ((i = 1; i < ${#binaries[@]}; ++i)); do
    for map in ao curvature; do
      cmp -s "$out/maps-0/$map.exr" "$out/maps-$i/$map.exr" || same=no
    done
  done
  echo "maps byte for byte the same: $same"
  for ((i = 1; i < ${#binaries[@]}; ++i)); do
    awk -v a="${peaks[0]}" -v b="${peaks[$i]}" -v n="$size" -v i="$i" \
      'BEGIN { printf "binary %d: peak %+d MiB against the first, %+.1f bytes per texel\n", i, b - a, (b - a) * 1048576 / (n * n) }'
  done
fi
