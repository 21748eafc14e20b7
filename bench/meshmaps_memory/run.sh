#!/usr/bin/env bash
# The mesh maps' memory admission on the GPU on a grid: each run is made without a limit with a
# filled shader cache to find the most its own memory group holds (its warm peak, page cache
# included), then again in fresh groups limited to shares of that peak, with the shader cache
# filled (warm rows) or empty (cold rows: a new MESA_SHADER_CACHE_DIR for every limited run, as
# on a machine where the kernels were never compiled). At every share a run must finish (on the
# GPU, or on the CPU where the fall-back policy leaves the GPU out) or be refused before any work
# (exit 1, "Not enough memory"); it must never be ended by the kernel, and never be refused at
# 125 % of its peak or more. A cold run's kernels compiled from nothing may take more than its
# whole warm run: every cold row is also measured without a limit on an empty cache (its cold
# peak), and one whose cold peak is a quarter above its warm peak or more is run at 125 % of its
# cold peak, where it must finish on the GPU, and its refusals at 125 % of its warm peak and more
# are allowed below 125 % of its cold peak. The grid, on the sample spheres at 256:
# - every map that traces rays alone (ambient occlusion, thickness, curvature, bent normals) and
#   every other (height, world normals, position, ID), and all of them together;
# - each with a high mesh, and low as high on resident bands and batched;
# - at --antialias 1 and 2; cold, and warm for all maps together;
# - all maps together under --gpu-failure-policy fail-fast too, cold and warm, refused where the
#   fall-back runs on the CPU;
# - with --pair, the pair's low as high: curvature by one ray at 256 and --antialias 2 (also on
#   resident bands at --antialias 1, under fail-fast, and reading a normal map baked from the
#   pair's high), and ambient occlusion, thickness, curvature and bent normals at 2048 (--largest
#   1024 for 1024), cold and warm;
# - after another job: the cache of every run (the one its peak is measured with, and a new one
#   for every limited run) filled only by another command run before it without a limit, whose
#   device has other features (a job of ambient occlusion alone has no 64-bit shader arithmetic,
#   one with curvature rays has it, a batched Normal bake has 64-bit floats alone) and which
#   compiled some of the run's kernels or none: the mesh maps low as high, batched and on resident
#   bands, after one another, and with the high mesh and the GPU primary tracer after a Normal
#   bake on the GPU, and a batched Normal bake after such a job.
# - with --pair and --bands, the pair's low as high in bands of every width: at 256, 512 and 1024
#   and --antialias 1, 2 and 4 (256 at 1 and 4, 512 at 2, 1024 at 1, 2 and 4), ambient occlusion
#   by one ray a sub-sample, batched and on resident bands, under the fall-back policy and
#   fail-fast, cold and warm, and on the CPU; its maps written to a tmpfs too (at 512 and at 1024
#   --antialias 4: batched and fail-fast cold, resident and warm, and on the CPU); and all eight
#   maps by one ray each at 512 --antialias 2 and 1024 --antialias 4.
# Prints a line per run: its warm peak (and cold peak; after another job, its peak there), the
# shares at which it was refused, finished on the GPU (g) or on the CPU (c) (a Normal bake
# resident, r, or batched, b), or was killed; the exit status is 1 when any run was killed or
# refused where it must not be.
#
# Usage: bench/meshmaps_memory/run.sh [-j JOBS] [--korrin PATH] [--shares "60 70 80 90 100 125 150 200"]
#          [--only REGEX] [--cpus LIST] [--pair FOLDER] [--largest SIDE] [--bands] [--tmpfs FOLDER]
#   -j JOBS        runs of the grid at once (each in groups of its own; default 1)
#   --korrin PATH  the program (default: build/korrin, built here when missing)
#   --only REGEX   only the rows whose name matches (grep -E)
#   --cpus LIST    pin every run to these CPUs (taskset -c), e.g. 0,1 for a 2-core machine
#   --pair FOLDER  a folder holding low.obj and high.obj for the rows of a modelled pair
#   --largest SIDE the size of the pair's largest row (default 2048)
#   --bands        with --pair, the rows of the pair in bands of every width
#   --tmpfs FOLDER a folder on a tmpfs for the rows whose maps are written there (default /dev/shm)
# Needs root (or a delegated memory cgroup) to make the groups, and a Vulkan device (lavapipe:
# VK_ICD_FILENAMES is set to it where there is no other, and KORRIN_VK_ALLOW_CPU_DEVICE=1).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
jobs=1; korrin=""; shares="60 70 80 90 100 125 150 200"; only=""; cpus=""; pair=""; largest=2048; bands=0
tmpfs=/dev/shm
while [[ $# -gt 0 ]]; do
  case $1 in
    -j) jobs=$2; shift 2 ;;
    --korrin) korrin=$2; shift 2 ;;
    --shares) shares=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --pair) pair=$(realpath "$2"); shift 2 ;;
    --largest) largest=$2; shift 2 ;;
    --bands) bands=1; shift ;;
    --tmpfs) tmpfs=$2; shift 2 ;;
    *) sed -n '2,45p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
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
if [[ -n $pair && ! ( -f $pair/low.obj && -f $pair/high.obj ) ]]; then
  echo "run.sh: $pair holds no low.obj and high.obj" >&2; exit 2
fi
if (( bands )) && [[ $(stat -f -c %T "$tmpfs" 2>/dev/null) != tmpfs ]]; then
  echo "run.sh: $tmpfs is not on a tmpfs (--tmpfs)" >&2; exit 2
fi

# The memory cgroup this shell is in, v1 or v2, under which each run gets a group of its own.
own=$(sed -n 's/^[0-9]*:memory://p' /proc/self/cgroup)
if [[ -n $own && -w /sys/fs/cgroup/memory$own ]]; then cg=1; cgbase=/sys/fs/cgroup/memory$own
else cg=2; cgbase=/sys/fs/cgroup$(sed -n 's/^0:://p' /proc/self/cgroup); fi
[[ -w $cgbase ]] || { echo "run.sh: cannot make memory cgroups under $cgbase (run as root)" >&2; exit 2; }
if [[ $cg == 2 ]] && ! grep -qw memory "$cgbase/cgroup.subtree_control" 2>/dev/null; then
  echo "run.sh: the memory controller is not enabled for the groups under $cgbase" >&2; exit 2
fi

# Output files land on a real file system (not tmpfs, whose pages the group could never give back).
work=$(mktemp -d "${TMPDIR:-/var/tmp}/korrin-meshmaps-memory.XXXXXX")
# Rows whose maps go to a tmpfs write them there (SHM in a row's arguments), where each page
# written stays charged to the run's group until the file is removed.
shm=""
(( bands )) && shm=$(mktemp -d "$tmpfs/korrin-meshmaps-memory.XXXXXX")
trap 'rm -rf "$work" ${shm:+"$shm"}' EXIT
lavapipe=/usr/share/vulkan/icd.d/lvp_icd.json
if [[ -z ${VK_ICD_FILENAMES:-} && -f $lavapipe ]]; then export VK_ICD_FILENAMES=$lavapipe; fi
export KORRIN_VK_ALLOW_CPU_DEVICE=${KORRIN_VK_ALLOW_CPU_DEVICE:-1}

low=$root/samples/sphere_low.obj
high=$root/samples/sphere_high.obj
rays="--ao-rays 8 --thickness-rays 8 --curvature-rays 4 --bent-rays 8"
declare -A outputs=(
  [ao]="--out-ao OUT/ao.exr" [thickness]="--out-thickness OUT/th.exr" [curvature]="--out-curvature OUT/cv.exr"
  [bent]="--out-bent-normals OUT/bn.exr" [height]="--out-height OUT/h.exr"
  [world-normal]="--out-world-normal OUT/wn.exr" [position]="--out-position OUT/p.exr" [id]="--out-id OUT/id.exr"
)
all="${outputs[*]}"

# The grid: a row is "name|cold (0 or 1)|arguments", or "name|2|arguments|the other command run
# before it"; OUT stands for the row's output folder.
rows=()
for mode in high resident batched; do
  case $mode in
    high) meshes="--low $low --high $high" ;;
    resident) meshes="--low $low --low-as-high --gpu-resident" ;;
    batched) meshes="--low $low --low-as-high --no-gpu-resident" ;;
  esac
  for aa in 1 2; do
    base="meshmaps $meshes --size 256 --antialias $aa --backend gpu $rays --threads 2"
    for map in ao thickness curvature bent height world-normal position id; do
      rows+=("$mode aa$aa $map|1|$base ${outputs[$map]}")
    done
    rows+=("$mode aa$aa all maps|1|$base $all")
    rows+=("$mode aa$aa all maps|0|$base $all")
    rows+=("$mode aa$aa all maps, fail-fast|1|$base $all --gpu-failure-policy fail-fast")
    rows+=("$mode aa$aa all maps, fail-fast|0|$base $all --gpu-failure-policy fail-fast")
  done
done
lah="meshmaps --low $low --low-as-high --size 256 --backend gpu --threads 2"
four="${outputs[ao]} ${outputs[thickness]} ${outputs[curvature]} ${outputs[bent]}"
primary="meshmaps --low $low --high $high --size 256 --backend gpu --gpu-primary --threads 2"
normal="--low $low --high $high --size 256 --backend gpu --threads 2 --out-normal OUT/n.png"
for aa in 1 2; do
  rows+=("after ao: four maps batched aa$aa|2|$lah --antialias $aa --no-gpu-resident $rays $four|$lah --antialias $aa --no-gpu-resident --ao-rays 8 ${outputs[ao]}")
  rows+=("after ao: four maps resident aa$aa|2|$lah --antialias $aa --gpu-resident $rays $four|$lah --antialias $aa --no-gpu-resident --ao-rays 8 ${outputs[ao]}")
  rows+=("after curvature: ao batched aa$aa|2|$lah --antialias $aa --no-gpu-resident --ao-rays 8 ${outputs[ao]}|$lah --antialias $aa --no-gpu-resident --curvature-rays 4 ${outputs[curvature]}")
  rows+=("after ao: all maps fail-fast aa$aa|2|$lah --antialias $aa --no-gpu-resident $rays $all --gpu-failure-policy fail-fast|$lah --antialias $aa --no-gpu-resident --ao-rays 8 ${outputs[ao]}")
  rows+=("after bent: four maps batched aa$aa|2|$lah --antialias $aa --no-gpu-resident $rays $four|$lah --antialias $aa --no-gpu-resident --bent-rays 8 ${outputs[bent]}")
done
rows+=("after a batched bake: primary ao|2|$primary $rays ${outputs[ao]}|$normal --gpu-pipeline batched")
rows+=("after a resident bake: primary all maps|2|$primary $rays $all|$normal")
rows+=("after primary ao: batched bake|2|$normal --gpu-pipeline batched|$primary $rays ${outputs[ao]}")
rows+=("after primary ao: resident bake|2|$normal|$primary $rays ${outputs[ao]}")
if [[ -n $pair ]]; then
  lah="meshmaps --low $pair/low.obj --low-as-high --backend gpu"
  for cold in 1 0; do
    cv="--size 256 --antialias 2 --curvature-rays 1 --out-curvature OUT/cv.exr"
    rows+=("pair curvature 256 aa2|$cold|$lah $cv")
    rows+=("pair curvature 256 aa1 resident|$cold|$lah --gpu-resident ${cv/--antialias 2/--antialias 1}")
    rows+=("pair curvature 256 aa2 fail-fast|$cold|$lah $cv --gpu-failure-policy fail-fast")
    rows+=("pair curvature 256 aa2 normal map|$cold|$lah $cv --normal-map $work/pair_normal.png")
    rows+=("pair four maps $largest aa2|$cold|$lah --size $largest --antialias 2 $rays ${outputs[ao]} ${outputs[thickness]} ${outputs[curvature]} ${outputs[bent]}")
  done
fi
if [[ -n $pair ]] && (( bands )); then
  one="--ao-rays 1 --thickness-rays 1 --curvature-rays 1 --bent-rays 1"
  ao="--ao-rays 1 --out-ao OUT/ao.exr"
  for shape in "256 1" "256 4" "512 2" "1024 1" "1024 2" "1024 4"; do
    read -r side aa <<<"$shape"
    at="--size $side --antialias $aa --threads 2"
    lah_cpu="meshmaps --low $pair/low.obj --low-as-high --backend cpu $at"
    for way in batched resident; do
      mode=--no-gpu-resident; [[ $way == resident ]] && mode=--gpu-resident
      for policy in fallback fail-fast; do
        for cold in 1 0; do
          rows+=("bands $side aa$aa ao $way $policy|$cold|$lah $mode $at --gpu-failure-policy $policy $ao")
        done
      done
    done
    rows+=("bands $side aa$aa ao cpu|0|$lah_cpu $ao")
    if [[ $shape == "512 2" || $shape == "1024 4" ]]; then
      rows+=("bands $side aa$aa ao batched fail-fast tmpfs|1|$lah --no-gpu-resident $at --gpu-failure-policy fail-fast ${ao//OUT/SHM}")
      rows+=("bands $side aa$aa ao resident fallback tmpfs|0|$lah --gpu-resident $at ${ao//OUT/SHM}")
      rows+=("bands $side aa$aa ao cpu tmpfs|0|$lah_cpu ${ao//OUT/SHM}")
      rows+=("bands $side aa$aa all maps batched fail-fast|1|$lah --no-gpu-resident $at --gpu-failure-policy fail-fast $one $all")
      rows+=("bands $side aa$aa all maps batched fallback|1|$lah --no-gpu-resident $at $one $all")
      rows+=("bands $side aa$aa all maps resident fail-fast|1|$lah --gpu-resident $at --gpu-failure-policy fail-fast $one $all")
      rows+=("bands $side aa$aa all maps resident|0|$lah --gpu-resident $at $one $all")
      rows+=("bands $side aa$aa all maps cpu|0|$lah_cpu $one $all")
    fi
  done
fi

# The pair's normal map for its rows that read one, baked from its high mesh.
if [[ -n $pair ]]; then
  "$korrin" --low "$pair/low.obj" --high "$pair/high.obj" --size 1024 --backend cpu --out-normal "$work/pair_normal.png" \
    >/dev/null
fi

# One row at its shares; prints its table line. Each run's group is made, limited, joined by
# the command and removed; a group's figures are read before it goes.
run_row() {
  local index=$1 row=$2
  local name=${row%%|*} rest=${row#*|}
  local cold=${rest%%|*} args=${rest#*|} first=""
  if [[ $cold == 2 ]]; then first=${args#*|}; args=${args%%|*}; fi
  local dir=$work/row$index; mkdir -p "$dir/out" "$dir/first" "$dir/warm" "$dir/xdg"
  local shm_out=${shm:-$work}/row$index; mkdir -p "$shm_out"
  args=${args//OUT/$dir/out}
  args=${args//SHM/$shm_out}
  first=${first//OUT/$dir/first}
  local G=""
  enter() {
    G=$cgbase/korrin-mm-$$-$index-$RANDOM; mkdir "$G"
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
    rm -rf "$dir/out"/* "$shm_out"/*
    # shellcheck disable=SC2086
    MESA_SHADER_CACHE_DIR=$1 XDG_CACHE_HOME=$dir/xdg sh -c 'echo $$ > "$0/cgroup.procs"; exec "$@"' "$G" \
      "${pin[@]}" "$korrin" $args >"$dir/out.txt" 2>"$dir/err"
  }
  # The way a run went: the mesh maps on the GPU (g) or the CPU (c); a Normal bake resident (r),
  # batched (b) or on the CPU (c).
  way() {
    if grep -q '"meshmaps"' "$dir/out.txt"; then grep -q '"backend_effective":"gpu"' "$dir/out.txt" && echo g || echo c
    elif grep -q '"gpu_pipeline":"resident"' "$dir/out.txt"; then echo r
    elif grep -q '"gpu_pipeline":"batched"' "$dir/out.txt"; then echo b
    else echo c; fi
  }
  fresh() { local c=$dir/cold-$RANDOM$RANDOM; mkdir -p "$c"; echo "$c"; }
  # A new cache filled only by the other command, run without a limit.
  after_first() {
    local c; c=$(fresh)
    # shellcheck disable=SC2086
    MESA_SHADER_CACHE_DIR=$c XDG_CACHE_HOME=$dir/xdg "$korrin" $first >/dev/null 2>>"$dir/first.err" || true
    echo "$c"
  }
  local rc top cold_top=0
  if [[ $cold == 2 ]]; then
    enter 0; go "$(after_first)" && rc=0 || rc=$?; top=$(peak); leave
  else
    enter 0; go "$dir/warm" || true; leave   # fills the shader cache and the note; its figure is not kept
    enter 0; go "$dir/warm" && rc=0 || rc=$?; top=$(peak); leave
  fi
  if (( rc != 0 )); then
    printf '%-40s fails without a limit (exit %s): %s\n' "$name" "$rc" "$(head -c 160 "$dir/err" | tr '\n' ' ')"
    return
  fi
  if [[ $cold == 1 ]]; then enter 0; go "$(fresh)" || true; cold_top=$(peak); leave; fi
  # A compile from nothing that outgrows the warm run: the run is held to its cold peak instead.
  local outgrown=0
  [[ $cold == 1 ]] && (( cold_top * 4 >= top * 5 )) && outgrown=1
  local refused="" finished="" kills="" bad="" share_rc
  run_at() {  # run_at LIMIT: one limited run; sets share_rc to finished (g or c), refused or killed
    local cache=$dir/warm
    [[ $cold == 1 ]] && cache=$(fresh)
    [[ $cold == 2 ]] && cache=$(after_first)
    enter "$1"; go "$cache" && rc=0 || rc=$?
    if [[ $rc == 137 || $rc == 139 || $(killed) != 0 ]]; then share_rc=killed
    elif [[ $rc == 0 ]]; then share_rc=$(way)
    elif grep -q "Not enough memory" "$dir/err"; then share_rc=refused
    else share_rc="exit$rc"; fi
    leave
  }
  for s in $shares; do
    run_at $(( top * s / 100 ))
    case $share_rc in
      g|c|r|b) finished+=" $s$share_rc" ;;
      refused)
        refused+=" $s"
        if (( s >= 125 )) && ! (( outgrown && top * s / 100 < cold_top * 125 / 100 )); then bad=" BAD"; fi ;;
      *) kills+=" $s($share_rc)"; bad=" BAD" ;;
    esac
  done
  local above=""
  if (( outgrown )); then
    run_at $(( cold_top * 125 / 100 ))
    above=" | 125% of cold: $share_rc"
    [[ $share_rc == g ]] || bad=" BAD"
  fi
  printf '%-40s %4s MiB%s | refused:%-24s | finished:%-34s | killed:%s%s%s\n' "$name" $(( top >> 20 )) \
    "$( [[ $cold == 1 ]] && printf ', cold %4s MiB' $(( cold_top >> 20 )) || printf '%15s' '' )" \
    "${refused:- -}" "${finished:- -}" "${kills:- -}" "$above" "$bad"
}

echo "korrin: $korrin; cgroup v$cg; $(nproc) CPUs${cpus:+, runs pinned to $cpus}; shares: $shares"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
running=0; index=0
for row in "${rows[@]}"; do
  index=$(( index + 1 ))
  name=${row%%|*}; rest=${row#*|}
  case ${rest%%|*} in 1) label="$name, cold" ;; 2) label=$name ;; *) label="$name, warm" ;; esac
  [[ -n $only ]] && ! grep -qE -- "$only" <<<"$label" && continue
  run_row "$index" "${row/#$name/$label}" >"$work/line$index" 2>>"$work/log" &
  running=$(( running + 1 ))
  if (( running >= jobs )); then wait -n || true; running=$(( running - 1 )); fi
done
wait
for (( i = 1; i <= index; ++i )); do cat "$work/line$i" 2>/dev/null || true; done >"$work/table"
cat "$work/table"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
if grep -q ' BAD$\|fails without' "$work/table"; then echo "some runs were killed, or refused where they must not be"; exit 1; fi
echo "no run killed, none refused at 125 % of its peak or more (a cold compile's at 125 % of its cold peak)"
