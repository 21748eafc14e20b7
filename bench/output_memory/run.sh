#!/usr/bin/env bash
# Memory admission with the outputs on a disk and on a tmpfs, on a grid. A file on a tmpfs keeps
# its pages in the writer's memory group until it is removed, so a run counts the files it writes
# there as memory it holds. Each run is made once without a limit to find the most its own memory
# group holds (its peak: its tmpfs files and page cache included), then again in fresh groups
# limited to shares of that peak. At every share a run must finish or be refused (a command: exit
# 1 and "Not enough memory"; a service job: its "error" event with that text); it must never be
# ended by the kernel, and never be refused at 125 % of its peak or more. Every row runs with its
# outputs in a folder on a disk and in one on a tmpfs of the script's own (or in /dev/shm where it
# cannot mount one). The grid, on a pair (--pair, e.g. the monkey pair; the sample spheres
# otherwise):
# - the Normal bake: EXR Normal and Opacity at 2048 and 4096, PNG at 2048 and 4096, EXR with a
#   live preview, EXR with the mesh cache's folder beside the outputs; on the GPU (batched and
#   resident, EXR; PNG resident) at 4096;
# - the mesh maps: world normal and position at 2048 and 4096, AO with the raw planes at 2048,
#   every map at 1024; on the GPU, world normal and position at 4096 and AO at 2048;
# - the transfer: UV to UV to a texel file and to a PNG at 4096, mesh to mesh to a texel file with
#   a mask and with a hit dump at 2048; on the GPU, UV to UV to a texel file at 4096;
# - service jobs (`korrin serve`, the meshes loaded from their files first): a bake to EXR and to
#   PNG at 4096, mesh maps of world normal and position at 4096, a UV-to-UV transfer to a texel
#   file at 4096, and a bake with the service's mesh cache in the outputs' folder.
# GPU rows run with a filled shader cache (on lavapipe where there is no GPU).
# Prints a line per run: its peak, the shares at which it was refused, finished or was killed;
# the exit status is 1 when any run was killed or refused at 125 % or more.
#
# Usage: bench/output_memory/run.sh [-j JOBS] [--korrin PATH] [--shares "60 70 80 90 100 125 150"]
#          [--only REGEX] [--pair FOLDER] [--no-gpu]
#   -j JOBS        runs of the grid at once (each in groups of its own; default 1)
#   --korrin PATH  the program (default: build/korrin, built here when missing)
#   --only REGEX   only the rows whose name matches (grep -E), e.g. "tmpfs" or "serve"
#   --pair FOLDER  a folder holding low.obj and high.obj
#   --no-gpu       leave out the GPU rows
# Needs root (or a delegated memory cgroup) to make the groups, python3 for the texture.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
jobs=1; korrin=""; shares="60 70 80 90 100 125 150"; only=""; pair=""; gpu=1
while [[ $# -gt 0 ]]; do
  case $1 in
    -j) jobs=$2; shift 2 ;;
    --korrin) korrin=$2; shift 2 ;;
    --shares) shares=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    --pair) pair=$(realpath "$2"); shift 2 ;;
    --no-gpu) gpu=0; shift ;;
    *) sed -n '2,32p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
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
if [[ -n $pair ]]; then
  [[ -f $pair/low.obj && -f $pair/high.obj ]] || { echo "run.sh: $pair holds no low.obj and high.obj" >&2; exit 2; }
  low=$pair/low.obj; high=$pair/high.obj
else
  low=$root/samples/sphere_low.obj; high=$root/samples/sphere_high.obj
fi

# The memory cgroup this shell is in, v1 or v2, under which each run gets a group of its own.
own=$(sed -n 's/^[0-9]*:memory://p' /proc/self/cgroup)
if [[ -n $own && -w /sys/fs/cgroup/memory$own ]]; then cg=1; cgbase=/sys/fs/cgroup/memory$own
else cg=2; cgbase=/sys/fs/cgroup$(sed -n 's/^0:://p' /proc/self/cgroup); fi
[[ -w $cgbase ]] || { echo "run.sh: cannot make memory cgroups under $cgbase (run as root)" >&2; exit 2; }
if [[ $cg == 2 ]] && ! grep -qw memory "$cgbase/cgroup.subtree_control" 2>/dev/null; then
  echo "run.sh: the memory controller is not enabled for the groups under $cgbase" >&2; exit 2
fi

# The disk's folder (not /tmp, which may be a tmpfs) and the tmpfs's.
work=$(mktemp -d "${TMPDIR:-/var/tmp}/korrin-output-memory.XXXXXX")
mkdir -p "$work/tmpfs"
if mount -t tmpfs -o size=16g korrin-bench "$work/tmpfs" 2>/dev/null; then tmpfs=$work/tmpfs; unmount=1
else tmpfs=$(mktemp -d /dev/shm/korrin-output-memory.XXXXXX); unmount=0; fi
cleanup() {
  if (( unmount )); then umount "$tmpfs" 2>/dev/null || umount -l "$tmpfs"; else rm -rf "$tmpfs"; fi
  rm -rf "$work"
}
trap cleanup EXIT
[[ $(stat -f -c %T "$tmpfs") == tmpfs ]] || { echo "run.sh: no tmpfs to write to" >&2; exit 2; }
[[ $(stat -f -c %T "$work") != tmpfs ]] || echo "run.sh: warning: $work is a tmpfs too; set TMPDIR to a disk folder" >&2
lavapipe=/usr/share/vulkan/icd.d/lvp_icd.json
if [[ -z ${VK_ICD_FILENAMES:-} && -f $lavapipe ]]; then export VK_ICD_FILENAMES=$lavapipe; fi
export KORRIN_VK_ALLOW_CPU_DEVICE=${KORRIN_VK_ALLOW_CPU_DEVICE:-1}

# A 2048² RGBA8 texture of noise for the transfers: its outputs hardly deflate.
python3 - "$work/noise2048.png" <<'PY'
import random, struct, sys, zlib
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
rng, side, rows = random.Random(69), 2048, bytearray()
for y in range(side):
    rows.append(0)
    rows += rng.randbytes(4 * side)
with open(sys.argv[1], "wb") as f:
    f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(bytes(rows), 1)) + chunk(b"IEND", b""))
PY
texture=$work/noise2048.png

# The grid: a row is "name|kind|arguments", kind "cmd" (arguments to korrin) or "serve" (the job
# request's members after its op, with "op" first); OUT stands for the row's output folder.
base=()
bake="--low $low --high $high --threads 3"
base+=("bake EXR 2048|cmd|$bake --size 2048 --out-normal OUT/n.exr --out-opacity OUT/o.exr")
base+=("bake EXR 4096|cmd|$bake --size 4096 --out-normal OUT/n.exr --out-opacity OUT/o.exr")
base+=("bake PNG 2048|cmd|$bake --size 2048 --out-normal OUT/n.png --out-opacity OUT/o.png")
base+=("bake PNG 4096|cmd|$bake --size 4096 --out-normal OUT/n.png --out-opacity OUT/o.png")
base+=("bake EXR 4096 with a preview|cmd|$bake --size 4096 --out-normal OUT/n.exr --preview OUT/p.rgba")
base+=("bake EXR 4096 with the mesh cache|cmd|$bake --size 4096 --out-normal OUT/n.exr --cache-dir OUT/cache")
mm="meshmaps --low $low --high $high --threads 3"
base+=("meshmaps wn+pos 2048|cmd|$mm --size 2048 --out-world-normal OUT/wn.exr --out-position OUT/p.exr")
base+=("meshmaps wn+pos 4096|cmd|$mm --size 4096 --out-world-normal OUT/wn.exr --out-position OUT/p.exr")
base+=("meshmaps AO+raw 2048|cmd|$mm --size 2048 --ao-rays 4 --out-ao OUT/ao.exr --out-raw OUT/raw.exr")
base+=("meshmaps all maps 1024|cmd|$mm --size 1024 --ao-rays 4 --thickness-rays 4 --curvature-rays 2 --bent-rays 4 --out-opacity OUT/op.exr --out-ao OUT/ao.exr --out-thickness OUT/th.exr --out-curvature OUT/cv.exr --out-height OUT/h.exr --out-world-normal OUT/wn.exr --out-id OUT/id.exr --out-position OUT/p.exr --out-bent-normals OUT/bn.exr")
uv="transfer --mode uv2uv --target $low --source-uvs $low --threads 3 --texture $texture"
m2m="transfer --mode m2m --target $low --high $low --threads 3 --backend cpu --texture $texture"
base+=("transfer uv2uv .krt 4096|cmd|$uv --size 4096 --backend cpu --out OUT/t.krt")
base+=("transfer uv2uv PNG 4096|cmd|$uv --size 4096 --backend cpu --out OUT/t.png")
base+=("transfer m2m .krt and mask 2048|cmd|$m2m --size 2048 --out OUT/t.krt --out-mask OUT/m.krt")
base+=("transfer m2m with a hit dump 2048|cmd|$m2m --size 2048 --out OUT/t.krt --dump-hits OUT/h.bin")
if (( gpu )); then
  base+=("bake EXR 4096 gpu resident|cmd|$bake --size 4096 --backend gpu --gpu-pipeline resident --out-normal OUT/n.exr --out-opacity OUT/o.exr")
  base+=("bake EXR 4096 gpu batched|cmd|$bake --size 4096 --backend gpu --gpu-pipeline batched --out-normal OUT/n.exr --out-opacity OUT/o.exr")
  base+=("bake PNG 4096 gpu resident|cmd|$bake --size 4096 --backend gpu --gpu-pipeline resident --out-normal OUT/n.png --out-opacity OUT/o.png")
  base+=("meshmaps wn+pos 4096 gpu|cmd|$mm --size 4096 --backend gpu --out-world-normal OUT/wn.exr --out-position OUT/p.exr")
  base+=("meshmaps AO 2048 gpu|cmd|$mm --size 2048 --backend gpu --ao-rays 8 --out-ao OUT/ao.exr")
  base+=("transfer uv2uv .krt 4096 gpu|cmd|$uv --size 4096 --backend gpu --out OUT/t.krt")
fi
sizes='"--size","4096","--threads","3"'
base+=("serve bake EXR 4096|serve|\"op\":\"bake\",\"low\":[\"low\"],\"high\":[\"high\"],\"settings\":[$sizes],\"outputs\":{\"normal\":\"OUT/n.exr\",\"opacity\":\"OUT/o.exr\"}")
base+=("serve bake PNG 4096|serve|\"op\":\"bake\",\"low\":[\"low\"],\"high\":[\"high\"],\"settings\":[$sizes],\"outputs\":{\"normal\":\"OUT/n.png\",\"opacity\":\"OUT/o.png\"}")
base+=("serve meshmaps wn+pos 4096|serve|\"op\":\"meshmaps\",\"low\":[\"low\"],\"high\":[\"high\"],\"settings\":[$sizes],\"outputs\":{\"world_normal\":\"OUT/wn.exr\",\"position\":\"OUT/p.exr\"}")
base+=("serve transfer uv2uv .krt 4096|serve|\"op\":\"transfer\",\"target\":[\"low\"],\"source\":[\"low\"],\"settings\":[\"--mode\",\"uv2uv\",$sizes,\"--backend\",\"cpu\",\"--texture\",\"$texture\",\"--out\",\"OUT/t.krt\"]")
base+=("serve bake EXR 4096 with the mesh cache|serve-cache|\"op\":\"bake\",\"low\":[\"low\"],\"high\":[\"high\"],\"settings\":[$sizes],\"outputs\":{\"normal\":\"OUT/n.exr\"}")
rows=()
for row in "${base[@]}"; do
  rows+=("${row%%|*}, disk|${row#*|}")
  rows+=("${row%%|*}, tmpfs|${row#*|}")
done

# One row at its shares; prints its table line. Each run's group is made, limited, joined by
# the command and removed; a group's figures are read before it goes.
run_row() {
  local index=$1 row=$2
  local name=${row%%|*} rest=${row#*|}
  local kind=${rest%%|*} args=${rest#*|}
  local dir=$work/row$index out
  if [[ $name == *tmpfs ]]; then out=$tmpfs/row$index; else out=$dir/out; fi
  mkdir -p "$dir/warm" "$dir/xdg" "$out"
  args=${args//OUT/$out}
  local G=""
  enter() {
    G=$cgbase/korrin-om-$$-$index-$RANDOM; mkdir "$G"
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
  # The service's requests: its meshes from their files, the job, then shutdown, which waits for it.
  requests() {
    printf '{"id":1,"op":"mesh.load_file","key":"low","path":"%s"}\n' "$low"
    printf '{"id":2,"op":"mesh.load_file","key":"high","path":"%s"}\n' "$high"
    printf '{"id":3,%s}\n{"id":4,"op":"shutdown"}\n' "$args"
  }
  go() {  # go: the row's run in group $G; 0 finished, 1 refused, anything else its exit status
    rm -rf "${out:?}"/*
    local rc=0
    if [[ $kind == cmd ]]; then
      # shellcheck disable=SC2086
      MESA_SHADER_CACHE_DIR=$dir/warm XDG_CACHE_HOME=$dir/xdg sh -c 'echo $$ > "$0/cgroup.procs"; exec "$@"' "$G" \
        "$korrin" $args >/dev/null 2>"$dir/err" || rc=$?
      if (( rc == 1 )) && ! grep -q "Not enough memory" "$dir/err"; then rc=2; fi
      return $rc
    fi
    local cache=()
    [[ $kind == serve-cache ]] && cache=(--cache-dir "$out/cache")
    requests | MESA_SHADER_CACHE_DIR=$dir/warm XDG_CACHE_HOME=$dir/xdg \
      sh -c 'echo $$ > "$0/cgroup.procs"; exec "$@"' "$G" "$korrin" serve --parent-pid $$ "${cache[@]}" \
      >"$dir/out.txt" 2>"$dir/err" || rc=$?
    (( rc == 0 )) || return $rc
    if grep -q '"event":"done","job":3' "$dir/out.txt"; then return 0; fi
    grep '"event":"error","job":3' "$dir/out.txt" >"$dir/err" || true
    grep -q "Not enough memory" "$dir/err" && return 1
    return 2
  }
  local rc top
  enter 0; go || true; leave   # fills the shader cache; its figure is not kept
  enter 0; go && rc=0 || rc=$?; top=$(peak); leave
  if (( rc != 0 )); then
    printf '%-52s fails without a limit (exit %s): %s\n' "$name" "$rc" "$(head -c 160 "$dir/err" | tr '\n' ' ')"
    rm -rf "${out:?}"
    return
  fi
  local refused="" finished="" kills="" bad=""
  for s in $shares; do
    enter $(( top * s / 100 )); go && rc=0 || rc=$?
    if [[ $rc == 137 || $rc == 139 || $(killed) != 0 ]]; then kills+=" $s"; bad=" BAD"
    elif [[ $rc == 0 ]]; then finished+=" $s"
    elif [[ $rc == 1 ]]; then refused+=" $s"; (( s >= 125 )) && bad=" BAD"
    else kills+=" $s(exit $rc)"; bad=" BAD"; fi
    leave
  done
  rm -rf "${out:?}"
  printf '%-52s %5s MiB | refused:%-22s | finished:%-24s | killed:%s%s\n' "$name" $(( top >> 20 )) \
    "${refused:- -}" "${finished:- -}" "${kills:- -}" "$bad"
}

echo "korrin: $korrin; cgroup v$cg; $(nproc) CPUs; pair: ${pair:-the sample spheres}; tmpfs: $tmpfs; shares: $shares"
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
