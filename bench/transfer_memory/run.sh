#!/usr/bin/env bash
# The transfer's memory admission on a grid: each run is made once without a limit to find the
# most its own memory group holds (its peak, page cache included), then again in fresh groups
# limited to shares of that peak. At every share a run must be refused before any work (exit 1,
# "Not enough memory") or finish; it must never be ended by the kernel, and never be refused at
# 125 % of its peak or more. The grid varies one thing at a time around the largest runs:
# - m2m and uv2uv at 512, 1024, 2048, 4096 and 8192 texels a side from a 2048² texture of
#   noise (which does not deflate: the PNG writer's worst case), a .png output, on the CPU;
# - at 4096, each mode: textures of 1024² and 4096², a smooth texture, three outputs from three
#   textures at once, a .krt output, a mask, source UVs of another layout, a target of 3,968
#   triangles;
# - at 2048 and 4096, each mode: --backend gpu and auto, with the shader cache warm and cold
#   (an empty MESA_SHADER_CACHE_DIR for every limited run), on lavapipe where there is no GPU;
#   at 512 and 1024, --backend gpu warm from a 256² texture;
# - the sample pair's m2m at 512 from a 1024² texture, onto the 65,024-triangle high sphere;
# - m2m at 2048 and 4096 from 4096² textures of noise in the layouts the decoder converts or
#   widens: palette (256 opaque colours, and with alpha), grey with a colour key, 1- and 2-bit
#   grey, grey and alpha, 16-bit RGB and grey; uv2uv at 2048 from the palette; a palette on
#   the GPU at 2048, warm and cold.
# Prints a line per run: its peak and the shares at which it was refused, finished or was
# killed; the exit status is 1 when any run was killed or refused at 125 % or more.
#
# Usage: bench/transfer_memory/run.sh [-j JOBS] [--korrin PATH] [--shares "60 70 80 90 100 125 150 200"]
#          [--only REGEX] [--cpus LIST] [--no-gpu] [--largest SIDE] [--cold-inputs]
#   -j JOBS        runs of the grid at once (each in groups of its own; default 1)
#   --korrin PATH  the program (default: build/korrin, built here when missing)
#   --only REGEX   only the rows whose name matches (grep -E)
#   --cpus LIST    pin every run to these CPUs (taskset -c), e.g. 0,1 for a 2-core machine
#   --no-gpu       leave out the GPU and auto rows
#   --largest SIDE the largest size of the size rows (default 8192; 4096 on a small machine)
#   --cold-inputs  drop the pages of a run's input files before each of its runs, the one
#                  without a limit too, as on the first run after they were copied: the run's
#                  group is then charged for the page cache its reads bring in
# Needs root (or a delegated memory cgroup) to make the groups, python3 for the inputs.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
jobs=1; korrin=""; shares="60 70 80 90 100 125 150 200"; only=""; cpus=""; gpu=1; largest=8192; cold_inputs=0
while [[ $# -gt 0 ]]; do
  case $1 in
    -j) jobs=$2; shift 2 ;;
    --korrin) korrin=$2; shift 2 ;;
    --shares) shares=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --no-gpu) gpu=0; shift ;;
    --largest) largest=$2; shift 2 ;;
    --cold-inputs) cold_inputs=1; shift ;;
    *) sed -n '2,34p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
  esac
done
if [[ -z $korrin ]]; then
  korrin=$root/build/korrin
  if [[ ! -x $korrin ]]; then
    cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$root/build" -j 4 --target korrin >/dev/null
  fi
fi
korrin=$(realpath "$korrin")

# The memory cgroup this shell is in, v1 or v2, under which each run gets a group of its own.
own=$(sed -n 's/^[0-9]*:memory://p' /proc/self/cgroup)
if [[ -n $own && -w /sys/fs/cgroup/memory$own ]]; then cg=1; cgbase=/sys/fs/cgroup/memory$own
else cg=2; cgbase=/sys/fs/cgroup$(sed -n 's/^0:://p' /proc/self/cgroup); fi
[[ -w $cgbase ]] || { echo "run.sh: cannot make memory cgroups under $cgbase (run as root)" >&2; exit 2; }
if [[ $cg == 2 ]] && ! grep -qw memory "$cgbase/cgroup.subtree_control" 2>/dev/null; then
  echo "run.sh: the memory controller is not enabled for the groups under $cgbase" >&2; exit 2
fi

# Output files land on a real file system (not tmpfs, whose pages the group could never give back).
work=$(mktemp -d "${TMPDIR:-/var/tmp}/korrin-transfer-memory.XXXXXX")
trap 'rm -rf "$work"' EXIT
lavapipe=/usr/share/vulkan/icd.d/lvp_icd.json
if [[ -z ${VK_ICD_FILENAMES:-} && -f $lavapipe ]]; then export VK_ICD_FILENAMES=$lavapipe; fi
export KORRIN_VK_ALLOW_CPU_DEVICE=${KORRIN_VK_ALLOW_CPU_DEVICE:-1}

# Inputs: RGBA8 textures of noise at 1024, 2048 and 4096, a smooth one at 2048, 4096² textures
# of noise in the other layouts (palette indices, grey samples), the sample low sphere with
# another UV layout (the same triangles, corners and order: the u and v of every UV swapped and
# shrunk into 0.05..0.95), and a sphere of 3,968 triangles.
python3 - "$work" "$root/samples/sphere_low.obj" <<'PY'
import math, random, struct, sys, zlib
work, low = sys.argv[1], sys.argv[2]
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
def png(path, side, texel, depth=8, colour=6, extra=b""):
    rows = bytearray()
    for y in range(side):
        rows.append(0)
        rows += texel(y, side)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, depth, colour, 0, 0, 0)) +
                extra + chunk(b"IDAT", zlib.compress(bytes(rows), 1)) + chunk(b"IEND", b""))
rng = random.Random(69)
for side in (256, 1024, 2048, 4096):
    png(f"{work}/noise{side}.png", side, lambda y, s: rng.randbytes(4 * s))
noise = lambda bytes_per_texel: (lambda y, s: rng.randbytes(int(bytes_per_texel * s)))
palette = chunk(b"PLTE", rng.randbytes(768))
png(f"{work}/palette4096.png", 4096, noise(1), 8, 3, palette)
png(f"{work}/palette_alpha4096.png", 4096, noise(1), 8, 3, palette + chunk(b"tRNS", rng.randbytes(256)))
png(f"{work}/grey_key4096.png", 4096, noise(1), 8, 0, chunk(b"tRNS", b"\x00\x07"))
png(f"{work}/grey1bit4096.png", 4096, noise(1 / 8), 1, 0)
png(f"{work}/grey2bit4096.png", 4096, noise(1 / 4), 2, 0)
png(f"{work}/grey_alpha4096.png", 4096, noise(2), 8, 4)
png(f"{work}/rgb16bit4096.png", 4096, noise(6), 16, 2)
png(f"{work}/grey16bit4096.png", 4096, noise(2), 16, 0)
png(f"{work}/smooth2048.png", 2048,
    lambda y, s: bytes(v for x in range(s) for v in (x * 255 // s, y * 255 // s, (x + y) * 127 // s, 255)))
with open(low) as f, open(f"{work}/sphere_alt_uvs.obj", "w") as out:
    for line in f:
        if line.startswith("vt "):
            u, v = (float(t) for t in line.split()[1:3])
            line = f"vt {0.05 + 0.9 * v:.6f} {0.05 + 0.9 * u:.6f}\n"
        out.write(line)
rings, segments = 32, 64
with open(f"{work}/sphere_3968.obj", "w") as out:
    for r in range(rings + 1):
        for s in range(segments + 1):
            t, p = math.pi * r / rings, 2 * math.pi * s / segments
            out.write(f"v {math.sin(t) * math.cos(p):.6f} {math.cos(t):.6f} {math.sin(t) * math.sin(p):.6f}\n")
            out.write(f"vt {0.01 + 0.98 * s / segments:.6f} {0.01 + 0.98 * (1 - r / rings):.6f}\n")
    idx = lambda r, s: r * (segments + 1) + s + 1
    for r in range(rings):
        for s in range(segments):
            a, b, c, d = idx(r, s), idx(r, s + 1), idx(r + 1, s + 1), idx(r + 1, s)
            if r > 0: out.write(f"f {a}/{a} {c}/{c} {b}/{b}\n")
            if r < rings - 1: out.write(f"f {a}/{a} {d}/{d} {c}/{c}\n")
PY

low=$root/samples/sphere_low.obj
alt=$work/sphere_alt_uvs.obj
dense=$work/sphere_3968.obj
tex() { echo "--texture $work/$1.png"; }

# The grid: a row is "name|backend|cold (0 or 1)|arguments"; OUT stands for the row's output folder.
rows=()
for mode in m2m uv2uv; do
  if [[ $mode == m2m ]]; then meshes() { echo "--mode m2m --target ${1:-$low} --high ${2:-${1:-$low}}"; }
  else meshes() { echo "--mode uv2uv --target ${1:-$low} --source-uvs ${2:-${1:-$low}}"; }; fi
  for size in 512 1024 2048 4096 8192; do
    (( size <= largest )) || continue
    rows+=("$mode $size|cpu|0|$(meshes) --size $size $(tex noise2048) --out OUT/t.png")
  done
  base="$(meshes) --size 4096"
  rows+=("$mode 4096 texture 1024²|cpu|0|$base $(tex noise1024) --out OUT/t.png")
  rows+=("$mode 4096 texture 4096²|cpu|0|$base $(tex noise4096) --out OUT/t.png")
  rows+=("$mode 4096 smooth texture|cpu|0|$base $(tex smooth2048) --out OUT/t.png")
  rows+=("$mode 4096 three textures|cpu|0|$base $(tex noise2048) --out OUT/a.png $(tex noise1024) --out OUT/b.png $(tex noise4096) --out OUT/c.png")
  rows+=("$mode 4096 .krt out|cpu|0|$base $(tex noise2048) --out OUT/t.krt")
  rows+=("$mode 4096 with a mask|cpu|0|$base $(tex noise2048) --out OUT/t.png --out-mask OUT/m.png")
  rows+=("$mode 4096 other source UVs|cpu|0|$(meshes "$low" "$alt") --size 4096 $(tex noise2048) --out OUT/t.png")
  rows+=("$mode 4096 target of 3968 triangles|cpu|0|$(meshes "$dense") --size 4096 $(tex noise2048) --out OUT/t.png")
  if (( gpu )); then
    # Small runs on the GPU, whose driver's start-up and kernel are most of their peak, warm
    # only: compiled from nothing their kernel takes more than twice their whole run (75 MiB and
    # more on lavapipe), so a cold one is refused at any share of its warm peak below that.
    for size in 512 1024; do
      rows+=("$mode $size gpu warm, texture 256²|gpu|0|$(meshes) --size $size $(tex noise256) --out OUT/t.png")
    done
    for size in 2048 4096; do
      for backend in gpu auto; do
        rows+=("$mode $size $backend warm|$backend|0|$(meshes) --size $size $(tex noise2048) --out OUT/t.png")
        rows+=("$mode $size $backend cold|$backend|1|$(meshes) --size $size $(tex noise2048) --out OUT/t.png")
      done
    done
  fi
done
rows+=("m2m 512 onto the high sphere, texture 1024²|cpu|0|--mode m2m --target $low --high $root/samples/sphere_high.obj --size 512 $(tex noise1024) --out OUT/t.png")
for layout in palette palette_alpha grey_key grey1bit grey2bit grey_alpha rgb16bit grey16bit; do
  for size in 2048 4096; do
    rows+=("m2m $size from a 4096² $layout|cpu|0|--mode m2m --target $low --high $low --size $size $(tex ${layout}4096) --out OUT/t.png")
  done
done
rows+=("uv2uv 2048 from a 4096² palette|cpu|0|--mode uv2uv --target $low --source-uvs $low --size 2048 $(tex palette4096) --out OUT/t.png")
if (( gpu )); then
  for cold in 0 1; do
    rows+=("m2m 2048 gpu $( ((cold)) && echo cold || echo warm ) from a 4096² palette|gpu|$cold|--mode m2m --target $low --high $low --size 2048 $(tex palette4096) --out OUT/t.png")
  done
fi

# Drops the page cache of the files among the arguments (a texture's section or an output not
# yet there is no file), so that the run reads them from the disk.
drop_pages() {
  local files=()
  for a in "$@"; do [[ -f $a ]] && files+=("$a"); done
  (( ${#files[@]} )) || return 0
  python3 -c 'import os, sys
for f in sys.argv[1:]:
    fd = os.open(f, os.O_RDONLY); os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED); os.close(fd)' "${files[@]}"
}

# One row at its shares; prints its table line. Each run's group is made, limited, joined by
# the command and removed; a group's figures are read before it goes.
run_row() {
  local index=$1 row=$2
  local name=${row%%|*} rest=${row#*|}
  local backend=${rest%%|*}; rest=${rest#*|}
  local cold=${rest%%|*} args=${rest#*|}
  local dir=$work/row$index; mkdir -p "$dir/out" "$dir/warm" "$dir/xdg"
  args=${args//OUT/$dir/out}
  local G=""
  enter() {
    G=$cgbase/korrin-tm-$$-$index-$RANDOM; mkdir "$G"
    if (( $1 > 0 )); then
      if [[ $cg == 1 ]]; then echo "$1" >"$G/memory.limit_in_bytes"; else echo "$1" >"$G/memory.max"; fi
    fi
  }
  leave() {
    [[ $cg == 1 ]] && echo 0 >"$G/memory.force_empty" 2>/dev/null
    rmdir "$G" 2>/dev/null || true
  }
  peak() { if [[ $cg == 1 ]]; then cat "$G/memory.max_usage_in_bytes"; else cat "$G/memory.peak"; fi; }
  killed() {
    if [[ $cg == 1 ]]; then awk '/oom_kill /{print $2}' "$G/memory.oom_control"
    else awk '/oom_kill /{print $2}' "$G/memory.events"; fi
  }
  go() {  # go CACHE: the row's command in group $G; its exit status
    local pin=()
    [[ -n $cpus ]] && pin=(taskset -c "$cpus")
    rm -rf "$dir/out"/*
    (( cold_inputs )) && drop_pages $args
    # shellcheck disable=SC2086
    MESA_SHADER_CACHE_DIR=$1 XDG_CACHE_HOME=$dir/xdg sh -c 'echo $$ > "$0/cgroup.procs"; exec "$@"' "$G" \
      "${pin[@]}" "$korrin" transfer $args --backend "$backend" >/dev/null 2>"$dir/err"
  }
  local rc top
  enter 0; go "$dir/warm" || true; leave   # fills the shader cache; its figure is not kept
  enter 0; go "$dir/warm" && rc=0 || rc=$?; top=$(peak); leave
  if (( rc != 0 )); then
    printf '%-48s fails without a limit (exit %s): %s\n' "$name" "$rc" "$(head -c 160 "$dir/err" | tr '\n' ' ')"
    return
  fi
  local refused="" finished="" kills="" bad=""
  for s in $shares; do
    local limit=$(( top * s / 100 )) cache=$dir/warm
    if (( cold )); then cache=$dir/cold-$s; mkdir -p "$cache"; fi
    enter "$limit"; go "$cache" && rc=0 || rc=$?
    if [[ $rc == 137 || $rc == 139 || $(killed) != 0 ]]; then kills+=" $s"; bad=" BAD"
    elif [[ $rc == 0 ]]; then finished+=" $s"
    else
      refused+=" $s"
      grep -q "Not enough memory" "$dir/err" || { kills+=" $s(exit $rc)"; bad=" BAD"; }
      (( s >= 125 )) && bad=" BAD"
    fi
    leave
  done
  printf '%-48s %6s MiB | refused:%-22s | finished:%-26s | killed:%s%s\n' "$name" $(( top >> 20 )) \
    "${refused:- -}" "${finished:- -}" "${kills:- -}" "$bad"
}

echo "korrin: $korrin; cgroup v$cg; $(nproc) CPUs${cpus:+, runs pinned to $cpus}; shares: $shares$( ((cold_inputs)) && echo "; inputs read cold")"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
running=0; index=0
for row in "${rows[@]}"; do
  index=$(( index + 1 ))
  [[ -n $only ]] && ! grep -qE -- "$only" <<<"${row%%|*}" && continue
  run_row "$index" "$row" >"$work/line$index" 2>>"$work/log" &
  running=$(( running + 1 ))
  if (( running >= jobs )); then wait -n || true; running=$(( running - 1 )); fi
done
wait
for (( i = 1; i <= index; ++i )); do cat "$work/line$i" 2>/dev/null || true; done >"$work/table"
cat "$work/table"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
if grep -q ' BAD$\|fails without' "$work/table"; then echo "some runs were killed, or refused at 125 % or more"; exit 1; fi
echo "no run killed, none refused at 125 % or more"
