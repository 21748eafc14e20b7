#!/usr/bin/env bash
# The allocation guard's grid: every kind of run a user makes, each once without a limit to find
# its peak, then in fresh memory cgroups at shares of that peak. A run must finish (ok), fall back
# (fb: the GPU left for the CPU or another pipeline, as its summary or done event says) or be
# refused (ref: exit 1 with "Not enough memory" / "out of memory", or "out_of_memory" from the
# service); it must never be ended by the kernel (KILL), crash or fail otherwise, and must keep
# every old output (an old file is put at each output path before each run: a run that did not
# finish leaves it as it was, one that finished replaced it, and none leaves a temporary file
# beside it) and, in the service, every kept mesh (cache.status after the request lists them).
# - commands on the CPU: the Normal bake at 4096 (OBJ, glTF .glb and .gltf, FBX and .krm meshes,
#   the mesh cache's .krc, a low stacked eight times; 16-bit PNG and EXR writers, the Opacity
#   map; 2048 at --aa 4), the mesh maps at 1024 (every kind with a high, all of them at 1024 and
#   2048, low as high, a normal map, noise, the raw planes, a stacked low), the transfer at 2048
#   (uv2uv and m2m; RGBA8, RGB16, palette and grey-alpha PNGs and a .krt in; PNG and .krt out;
#   three outputs, a mask; 4096);
# - GPU commands on lavapipe, warm and cold (an empty MESA_SHADER_CACHE_DIR for every limited
#   run; the peak is the warm one, and with --figures-on a cold row's own, measured cold): the Normal bake resident, batched and auto at 2048, the mesh
#   maps at 512 with a high, low as high resident and under fail-fast, the transfer m2m, uv2uv and
#   auto at 2048;
# - service requests of every kind, each in a `korrin serve --threads 2` of its own (its parent
#   the runner) that first answers a hello (which opens the Vulkan drivers) and keeps the row's
#   meshes, then holds --fill-mb MiB more of kept grids (mesh.load_shm of 6,962-triangle grids
#   from a section of the runner's): each mesh load (OBJ, .glb, .gltf, FBX, .krm, the mesh
#   cache, a section, the client's memory), mesh.objects, bake, scene.prepare, meshmaps,
#   transfer, mesh.lod, rays.hit, cage.check, cage.fields, memory.estimate, a line of 3M keys
#   and one past 64 MiB, the first hello, and the GPU jobs warm and cold. A service row's peak
#   (+) is what its request added to the group's peak over the group's usage before it, measured
#   with the same fill; at a share the group is limited so that 10 MiB plus that share of it is
#   left once the fill is in (the issue's groups full of kept meshes to within 10 to 30 MiB, and
#   a room that grows with the request so that a share means the same as for a command).
# Prints a line per row: its peak and a cell per share (ok, fb, ref, KILL, crash, exitN, error,
# hung; REF: refused at 125 % or more with --figures-on; "!" when an output or kept-mesh check
# failed), notes under the rows that fail, a tally
# and the rows with a killed run. Exit status 1 when any run was killed, crashed, failed
# otherwise or lost an old output or a kept mesh, or, with --figures-on, was refused at 125 % of
# its peak or more; 2 when it cannot run.
#
# Usage: bench/guard_grid/run.sh [-j JOBS] [--korrin PATH] [--shares "30 50 70 90 100"] [--only REGEX]
#          [--cpus LIST] [--no-gpu] [--no-service] [--no-commands] [--quick] [--figures-on]
#          [--fill-mb MIB] [--timeout SECONDS] [--pair FOLDER] [--notes] [--keep]
#   -j JOBS          rows at once (each run in a group of its own; default 1)
#   --korrin PATH    the program (default: build/korrin, built here when missing); copy a binary
#                    that may be rebuilt meanwhile to a place of its own first
#   --shares LIST    shares of each row's peak, in % (add 125 150 with --figures-on)
#   --only REGEX     only the rows whose name matches (Python re.search)
#   --cpus LIST      pin every run to these CPUs (taskset -c)
#   --no-gpu, --no-service, --no-commands   leave those rows out
#   --quick          a few rows of each kind, for iteration
#   --figures-on     the binary's admission figures are on, as users run it: a refusal at 125 %
#                    of the peak or more fails the grid
#   --fill-mb MIB    kept grids a service row holds beside its request (default 48)
#   --timeout S      a run or a request with no end after S seconds is "hung" (default 900)
#   --pair FOLDER    the monkey pair's low.obj.xz and high.obj.xz (default the shared fixture)
#   --notes          print every run's notes (fallback causes, meshes kept, room left)
#   --keep           keep the scratch folder (inputs, each row's last outputs and errors)
# Needs root (or a delegated memory cgroup), python3, xz's fixtures; assimp's command for the glTF
# and FBX rows (left out without it); lavapipe for the GPU rows.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
korrin=""
args=("$@")
for (( i = 0; i < ${#args[@]}; ++i )); do
  case ${args[i]} in
    --korrin) korrin=${args[i+1]:-} ;;
    -h|--help) sed -n '2,54p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  esac
done
if [[ -z $korrin && ! -x $root/build/korrin ]]; then
  cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$root/build" -j 4 --target korrin >/dev/null
fi
exec python3 -B "$here/grid.py" "$@"
