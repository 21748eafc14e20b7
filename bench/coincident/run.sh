#!/usr/bin/env bash
# Coincident-triangle benchmark: a high mesh of one triangle repeated N times (every copy with
# its own three vertices, all at the same place) under a low quad, traced by `korrin transfer
# --mode m2m` at 64 x 64 and `korrin meshmaps` AO at 64 x 64 with 16 rays, for N = 1, 100 and
# 10,000. Prints the wall seconds of each run and its ratio to one copy's.
# Target: 10,000 copies within a few times (at most 5x) the time of one copy.
# Usage: bench/coincident/run.sh [korrin binary, default build/korrin]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
korrin=${1:-$root/build/korrin}
out="$root/bench/out/coincident"
mkdir -p "$out"

python3 - "$out" <<'PY'
import struct, sys, zlib
out = sys.argv[1]
# The low quad covers the high triangle; its UVs fill the map.
with open(f"{out}/low.obj", "w") as f:
    f.write("o low\nv -0.1 -0.1 0\nv 1.1 -0.1 0\nv 1.1 1.1 0\nv -0.1 1.1 0\n")
    f.write("vt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\nvn 0 0 1\nf 1/1/1 2/2/1 3/3/1\nf 1/1/1 3/3/1 4/4/1\n")
for n in (1, 100, 10000):
    with open(f"{out}/high_{n}.obj", "w") as f:
        f.write("o high\n")
        for i in range(n):
            f.write("v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nvt 1 0\nvt 0 1\n")
        for i in range(n):
            a = 3 * i
            f.write(f"f {a+1}/{a+1} {a+2}/{a+2} {a+3}/{a+3}\n")
w = h = 16
raw = b"".join(b"\0" + bytes((x * 16 + y) % 256 for x in range(w)) for y in range(h))
def chunk(t, d):
    return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xFFFFFFFF)
with open(f"{out}/tex.png", "wb") as f:
    f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 0, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))
PY

seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
for job in transfer ao; do
  base=""
  for n in 1 100 10000; do
    high="$out/high_$n.obj"
    if [ "$job" = transfer ]; then
      s=$(seconds "$korrin" transfer --mode m2m --target "$out/low.obj" --high "$high" --size 64 \
            --texture "$out/tex.png" --out "$out/t_$n.png")
    else
      s=$(seconds "$korrin" meshmaps --low "$out/low.obj" --high "$high" --size 64 --ao-rays 16 \
            --out-ao "$out/ao_$n.png")
    fi
    [ -z "$base" ] && base=$s
    printf '%-8s copies %6d: %6.3f s  (%.1fx one copy)\n' "$job" "$n" "$s" "$(echo "$s / $base" | bc -l)"
  done
done
