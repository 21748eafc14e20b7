#!/usr/bin/env bash
# PNG write benchmark: the `seconds.write` figure of korrin's own reports for PNG outputs on
# both sides of the size where the encoder used to change paths (8 MiB of samples). The sample
# sphere pair is baked as a 16-bit RGB Normal map at 1024, 1160, 1200 and 2048 texels a side,
# and an 8-bit RGB texture is transferred (uv2uv, the sample low onto itself) at 1600 and 1700.
# Each size runs `runs` times (default 3); the median is printed. A smaller map must never be
# slower to write than a larger one.
# Usage: bench/png_write/run.sh [runs] [extra korrin options, e.g. --threads 1]
# KORRIN_BENCH_BUILD_DIR picks the build (default build-bench, configured and built here).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
runs=${1:-3}
shift || true
build="${KORRIN_BENCH_BUILD_DIR:-$root/build-bench}"
out_dir=/dev/shm
[ -d "$out_dir" ] || out_dir="$root/bench/out"
work="$out_dir/korrin-png-write-bench-$$"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT

if [ ! -x "$build/korrin" ] || [ -z "${KORRIN_BENCH_BUILD_DIR:-}" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORRIN_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" -j 4 --target korrin >/dev/null
fi
korrin="$build/korrin"
low="$root/samples/sphere_low.obj"
high="$root/samples/sphere_high.obj"

# A 512 x 512 8-bit RGB texture with gradients and noise, written with zlib: the transfer's
# output has the texture's layout.
python3 - "$work/texture.png" <<'PY'
import random, struct, sys, zlib
w = h = 512
rng = random.Random(5)
rows = bytearray()
for y in range(h):
    rows.append(0)
    for x in range(w):
        rows += bytes(((x * 255 // w + rng.randrange(4)) & 255, (y * 255 // h) & 255, ((x ^ y) & 255)))
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
png += chunk(b"IDAT", zlib.compress(bytes(rows), 6)) + chunk(b"IEND", b"")
open(sys.argv[1], "wb").write(png)
PY

# The Normal command's report has seconds.write; transfer's has transfer.seconds_write.
write_seconds() {
  python3 -c 'import json,sys; r = json.load(open(sys.argv[1]))
print(r["seconds"]["write"] if "seconds" in r else r["transfer"]["seconds_write"])' "$1"
}
median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

echo "load average before the runs: $(cut -d' ' -f1-3 /proc/loadavg); options: ${*:-none}"
for size in 1024 1160 1200 2048; do
  figures=$(for ((r = 0; r < runs; ++r)); do
    "$korrin" --low "$low" --high "$high" --size "$size" --out-normal "$work/normal.png" --report "$work/normal.json" "$@" \
      >/dev/null 2>&1
    write_seconds "$work/normal.json"
  done | median)
  printf 'normal   %4d x %4d RGB16  %.2f MiB of samples: seconds.write %.3f\n' "$size" "$size" \
    "$(echo "$size * $size * 6 / 1048576" | bc -l)" "$figures"
done
for size in 1600 1700; do
  figures=$(for ((r = 0; r < runs; ++r)); do
    "$korrin" transfer --mode uv2uv --target "$low" --source-uvs "$low" --size "$size" --texture "$work/texture.png" \
      --backend cpu --out "$work/transfer.png" --report "$work/transfer.json" "$@" >/dev/null 2>&1
    write_seconds "$work/transfer.json"
  done | median)
  printf 'transfer %4d x %4d RGB8   %.2f MiB of samples: seconds_write %.3f\n' "$size" "$size" \
    "$(echo "$size * $size * 3 / 1048576" | bc -l)" "$figures"
done
