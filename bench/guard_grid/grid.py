#!/usr/bin/env python3
"""The allocation guard's grid (see run.sh for what it runs and how to read its table)."""
import argparse
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import inputs  # noqa: E402
import service_requests  # noqa: E402
from groups import Groups  # noqa: E402
from runs import MiB, Outcome, run_command, run_session  # noqa: E402

SERVICE_FLOOR = 10 * MiB  # what a service row's group keeps free beyond its request's share


class Row:
    def __init__(self, name, kind, outputs=(), gpu=False, cold=False, quick=False, argv=None, spec=None, needs=()):
        self.name, self.kind, self.outputs = name, kind, list(outputs)
        self.gpu, self.cold, self.quick = gpu, cold, quick
        self.argv, self.spec, self.needs = argv, spec, list(needs)
        self.index, self.dir = 0, ""

    def service(self, ctx, row, session):
        return service_requests.Request(ctx, row, session)


def command_rows(gpu):
    low, high = "--low low.obj", "--high high.obj"
    rows = []

    def add(name, args, outputs, on_gpu=False, cold=False, quick=False):
        words = args.split()
        needs = [w for w in words if re.search(r"\.(obj|glb|gltf|fbx|krm)$", w)]
        rows.append(Row(name, "cmd", outputs, on_gpu, cold, quick, argv=words, needs=needs))

    # The Normal bake at 4096 on the CPU: each mesh format, the PNG and EXR writers, the Opacity map,
    # the mesh cache, a low stacked eight times over the same UVs.
    bake = f"--size 4096 --backend cpu"
    add("bake obj 4096 exr", f"{low} {high} {bake} --out-normal OUT/n.exr", ["n.exr"], quick=True)
    add("bake obj 4096 png16", f"{low} {high} {bake} --out-normal OUT/n.png", ["n.png"])
    add("bake obj 4096 exr + opacity png", f"{low} {high} {bake} --out-normal OUT/n.exr --out-opacity OUT/o.png",
        ["n.exr", "o.png"])
    for ext in ("glb", "gltf", "fbx", "krm"):
        add(f"bake {ext} 4096 exr", f"--low low.{ext} --high high.{ext} {bake} --out-normal OUT/n.exr", ["n.exr"])
    add("bake obj 4096 from the mesh cache", f"{low} {high} {bake} --cache-dir ROW/krc --out-normal OUT/n.exr",
        ["n.exr"])
    add("bake stacked low x8 4096 exr", f"--low low_stacked8.obj {high} {bake} --out-normal OUT/n.exr", ["n.exr"])
    add("bake obj 2048 aa4 png16", f"{low} {high} --size 2048 --aa 4 --backend cpu --out-normal OUT/n.png", ["n.png"])

    # The mesh maps at 1024 on the CPU: every kind with a high, all together low as high and with a
    # high (also at 2048), a normal map, noise, the raw planes, a stacked low.
    rays = "--ao-rays 8 --thickness-rays 8 --curvature-rays 4 --bent-rays 8"
    kinds = {"opacity": "op", "ao": "ao", "thickness": "th", "curvature": "cv", "height": "h",
             "world-normal": "wn", "position": "p", "id": "id", "bent-normals": "bn"}
    outs = lambda names: " ".join(f"--out-{k} OUT/{kinds[k]}.exr" for k in names)
    files = lambda names: [f"{kinds[k]}.exr" for k in names]
    mm = f"meshmaps {low} {high} --size 1024 {rays}"
    for kind in kinds:
        add(f"meshmaps 1024 {kind}", f"{mm} {outs([kind])}", files([kind]))
    add("meshmaps 1024 all maps", f"{mm} {outs(kinds)}", files(kinds), quick=True)
    add("meshmaps 2048 all maps", f"meshmaps {low} {high} --size 2048 {rays} {outs(kinds)}", files(kinds))
    add("meshmaps 1024 all maps low-as-high", f"meshmaps {low} --low-as-high --size 1024 {rays} {outs(kinds)}",
        files(kinds))
    add("meshmaps 1024 low-as-high normal map, ao+curvature",
        f"meshmaps {low} --low-as-high --normal-map normal1024.png --size 1024 {rays} {outs(['ao', 'curvature'])}",
        files(["ao", "curvature"]))
    add("meshmaps 1024 low-as-high curvature from the normal map",
        f"meshmaps {low} --low-as-high --normal-map normal1024.png --curvature-method normal-map --size 1024 "
        f"{outs(['curvature'])}", files(["curvature"]))
    add("meshmaps 1024 all maps with noise", f"{mm} --noise noise256.png {outs(kinds)}", files(kinds))
    add("meshmaps 1024 raw planes", f"{mm} --out-raw OUT/raw.exr {outs(['ao'])}", ["raw.exr"] + files(["ao"]))
    add("meshmaps 1024 stacked low x8, ray maps",
        f"meshmaps --low low_stacked8.obj {high} --size 1024 {rays} {outs(['ao', 'thickness', 'curvature', 'bent-normals'])}",
        files(["ao", "thickness", "curvature", "bent-normals"]))

    # The transfer at 2048 on the CPU, each mode: the PNG layouts a user hands over, a .krt in and
    # out, three outputs at once, a mask, and 4096.
    for mode in ("m2m", "uv2uv"):
        meshes = ("--mode m2m --target low.obj --high high.obj" if mode == "m2m"
                  else "--mode uv2uv --target low.obj --source-uvs low_other_uvs.obj")
        tr = f"transfer {meshes} --backend cpu"
        for texture in ("rgba8", "rgb16", "palette", "grey_alpha"):
            add(f"transfer {mode} 2048 {texture} png", f"{tr} --size 2048 --texture {texture}.png --out OUT/t.png",
                ["t.png"], quick=mode == "m2m" and texture == "rgba8")
        add(f"transfer {mode} 2048 krt in, png out", f"{tr} --size 2048 --texture tex.krt --out OUT/t.png", ["t.png"])
        add(f"transfer {mode} 2048 png in, krt out", f"{tr} --size 2048 --texture rgba8.png --out OUT/t.krt", ["t.krt"])
        add(f"transfer {mode} 2048 three outputs",
            f"{tr} --size 2048 --texture rgba8.png --out OUT/a.png --texture rgb16.png --out OUT/b.png "
            f"--texture tex.krt --out OUT/c.krt", ["a.png", "b.png", "c.krt"])
        add(f"transfer {mode} 2048 with a mask", f"{tr} --size 2048 --texture rgba8.png --out OUT/t.png --out-mask OUT/m.png",
            ["t.png", "m.png"])
        add(f"transfer {mode} 4096 rgba8 png", f"{tr} --size 4096 --texture rgba8.png --out OUT/t.png", ["t.png"])

    if gpu:
        for cold in (False, True):
            c = " cold" if cold else " warm"
            g = dict(on_gpu=True, cold=cold)
            add("gpu bake 2048 resident" + c, f"{low} {high} --size 2048 --backend gpu --out-normal OUT/n.png",
                ["n.png"], quick=not cold, **g)
            add("gpu bake 2048 batched" + c,
                f"{low} {high} --size 2048 --backend gpu --gpu-pipeline batched --out-normal OUT/n.png", ["n.png"], **g)
            add("gpu bake 2048 auto" + c, f"{low} {high} --size 2048 --backend auto --out-normal OUT/n.exr", ["n.exr"], **g)
            add("gpu meshmaps 512 all maps" + c,
                f"meshmaps {low} {high} --size 512 --backend gpu {rays} {outs(kinds)}", files(kinds), **g)
            add("gpu meshmaps 512 all maps low-as-high resident" + c,
                f"meshmaps {low} --low-as-high --gpu-resident --size 512 --backend gpu {rays} {outs(kinds)}",
                files(kinds), **g)
            add("gpu meshmaps 512 all maps fail-fast" + c,
                f"meshmaps {low} {high} --size 512 --backend gpu --gpu-failure-policy fail-fast {rays} {outs(kinds)}",
                files(kinds), **g)
            add("gpu transfer m2m 2048" + c,
                f"transfer --mode m2m --target low.obj --high high.obj --size 2048 --backend gpu "
                f"--texture rgba8.png --out OUT/t.png", ["t.png"], **g)
            add("gpu transfer uv2uv 2048" + c,
                f"transfer --mode uv2uv --target low.obj --source-uvs low_other_uvs.obj --size 2048 --backend gpu "
                f"--texture rgb16.png --out OUT/t.png", ["t.png"], **g)
            add("gpu transfer m2m 2048 auto" + c,
                f"transfer --mode m2m --target low.obj --high high.obj --size 2048 --backend auto "
                f"--texture rgba8.png --out OUT/t.png", ["t.png"], **g)
    return rows


def service_rows(gpu):
    rows = []
    for name, spec, outputs, on_gpu, quick in service_requests.rows(gpu):
        rows.append(Row(name, "svc", outputs, on_gpu, spec.get("cold", False), quick, spec=spec,
                        needs=spec.get("needs", []) + list(spec.get("meshes", {}).values())))
    return rows


class Context:
    pass


def fresh_cache(row):
    return tempfile.mkdtemp(prefix="cold-", dir=row.dir)


def one_run(ctx, row, cache, share=None, peak=0):
    """One run of the row; with `share`, limited to it. Returns (outcome, peak or added peak)."""
    if row.kind == "cmd":
        group = ctx.groups.make(f"r{row.index}", peak * share // 100 if share else 0)
        try:
            outcome = run_command(ctx, row, group, cache)
            return outcome, group.peak()
        finally:
            group.remove()
    group = ctx.groups.make(f"r{row.index}")
    try:
        room = SERVICE_FLOOR + peak * share // 100 if share is not None else None
        return run_session(ctx, row, group, cache, room, ctx.fill_bytes)
    finally:
        group.remove()


def run_row(ctx, row):
    """The row at its shares: a line of the table and its notes, and whether it fails the grid."""
    for sub in ("out", "xdg", "warm"):
        os.makedirs(f"{row.dir}/{sub}", exist_ok=True)
    warm = f"{row.dir}/warm"
    label = f"{row.name:<52}"
    try:
        if row.gpu:
            one_run(ctx, row, warm)  # fills the shader cache and its note; its figure is not kept
        first, peak = one_run(ctx, row, warm)
        if row.cold and ctx.figures_on:
            # As users run it, a cold run needs what its compiles from nothing take: its shares
            # are of its own peak, measured cold too.
            cold = fresh_cache(row)
            first, peak = one_run(ctx, row, cold)
            shutil.rmtree(cold, ignore_errors=True)
    except Exception as e:  # noqa: BLE001  (a row the runner could not run is reported, not fatal)
        return f"{label} could not run: {e}", True, [], []
    if first.cell not in ("ok", "fb"):
        return f"{label} fails without a limit: {first.cell} {'; '.join(first.notes)}", True, [], []
    unit = "+" if row.kind == "svc" else " "
    cells, notes, bad, kills = [], [], False, []
    for share in ctx.shares:
        cache = fresh_cache(row) if row.cold else warm
        try:
            outcome, _ = one_run(ctx, row, cache, share, peak)
        except Exception as e:  # noqa: BLE001
            outcome = Outcome("error", f"the runner: {e}", bad=True)
        if row.cold:
            shutil.rmtree(cache, ignore_errors=True)
        if ctx.figures_on and share >= 125 and outcome.cell.startswith("ref"):
            outcome.cell, outcome.bad = "REF" + outcome.cell[3:], True
            outcome.notes.append(f"refused at {share} % of its peak")
        bad |= outcome.bad
        if outcome.cell.startswith("KILL"):
            kills.append(share)
        cells.append(f"{outcome.cell:<6}")
        if outcome.notes and (ctx.notes or outcome.bad):
            notes.append(f"    {share:>3}%: " + "; ".join(outcome.notes))
    if first.notes:
        notes.insert(0, "    peak: " + "; ".join(first.notes))
    line = f"{label} {unit}{peak // MiB:>4} MiB  " + " ".join(cells) + ("  BAD" if bad else "")
    return line, bad, notes, [c.strip() for c in cells]


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(os.path.dirname(here))
    ap = argparse.ArgumentParser(prog="bench/guard_grid/run.sh", add_help=True)
    ap.add_argument("-j", type=int, default=1, dest="jobs")
    ap.add_argument("--korrin", default=f"{root}/build/korrin")
    ap.add_argument("--only", default="")
    ap.add_argument("--shares", default="30 50 70 90 100")
    ap.add_argument("--cpus", default="")
    ap.add_argument("--no-gpu", action="store_true")
    ap.add_argument("--no-service", action="store_true")
    ap.add_argument("--no-commands", action="store_true")
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--figures-on", action="store_true")
    ap.add_argument("--fill-mb", type=int, default=48)
    ap.add_argument("--timeout", type=int, default=900)
    ap.add_argument("--pair", default="/work/shared/fixtures/monkey-pair")
    ap.add_argument("--notes", action="store_true")
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()

    ctx = Context()
    ctx.korrin = os.path.realpath(args.korrin)
    ctx.groups = Groups()
    ctx.shares = [int(s) for s in args.shares.split()]
    ctx.pin = ["taskset", "-c", args.cpus] if args.cpus else []
    ctx.timeout, ctx.figures_on, ctx.notes = args.timeout, args.figures_on, args.notes
    ctx.fill_bytes = args.fill_mb * MiB
    ctx.env = dict(os.environ, KORRIN_VK_ALLOW_CPU_DEVICE=os.environ.get("KORRIN_VK_ALLOW_CPU_DEVICE", "1"))
    lavapipe = "/usr/share/vulkan/icd.d/lvp_icd.json"
    if not ctx.env.get("VK_ICD_FILENAMES") and os.path.exists(lavapipe):
        ctx.env["VK_ICD_FILENAMES"] = lavapipe
    # Outputs and inputs on a real file system (a tmpfs's pages could never be given back).
    ctx.work = tempfile.mkdtemp(prefix="korrin-guard-grid.", dir=os.environ.get("TMPDIR", "/var/tmp"))
    fill_section = service_requests.Sections("fill")
    try:
        with open(f"{ctx.work}/inputs.log", "wb") as log:
            missing = inputs.prepare(ctx.work, ctx.korrin, args.pair, ctx.env, log)
        for note in missing:
            print(f"note: {note}")
        data, desc = inputs.grid_arena(60)  # 6,962 triangles a kept grid
        ctx.grid = (fill_section.make("grid", data), len(data), desc)
        ctx.high_arena = inputs.arena_of("high", inputs.read_obj_arrays(f"{ctx.work}/high.obj"))
        ctx.rays_count = 1 << 20
        ctx.rays_bytes = service_requests._rays(ctx.rays_count)

        rows = []
        if not args.no_commands:
            rows += command_rows(not args.no_gpu)
        if not args.no_service:
            rows += service_rows(not args.no_gpu)
        rows = [r for r in rows if (not args.quick or r.quick) and (not args.only or re.search(args.only, r.name))
                and all(os.path.exists(f"{ctx.work}/{n}") for n in r.needs)]
        for i, row in enumerate(rows):
            row.index = i + 1
            row.dir = f"{ctx.work}/row{row.index}"

        print(f"korrin: {ctx.korrin}; cgroup v{ctx.groups.v}; {os.cpu_count()} CPUs"
              f"{', runs pinned to ' + args.cpus if args.cpus else ''}; shares: {' '.join(map(str, ctx.shares))}; "
              f"{len(rows)} rows; service fill {args.fill_mb} MiB of kept grids, room {SERVICE_FLOOR // MiB} MiB "
              f"+ the share of the request's own added peak")
        print(f"load average before: {' '.join(open('/proc/loadavg').read().split()[:3])}")
        sys.stdout.flush()
        start = time.monotonic()
        results = [None] * len(rows)
        lock = threading.Lock()

        def work(i):
            results[i] = run_row(ctx, rows[i])
            with lock:
                print(f"[{time.monotonic() - start:6.0f} s] {results[i][0]}", file=sys.stderr, flush=True)

        with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
            list(pool.map(work, range(len(rows))))

        header = f"{'row':<52} {'peak':>9}  " + " ".join(f"{str(s) + '%':<6}" for s in ctx.shares)
        print(header)
        for kind, title in (("cmd", "commands (peak: the run's own group peak)"),
                            ("svc", "service (+peak: the request's added peak; room left: 10 MiB + the share of it)")):
            chosen = [i for i, r in enumerate(rows) if r.kind == kind]
            if not chosen:
                continue
            print(f"-- {title}")
            for i in chosen:
                line, _, notes, _ = results[i]
                print(line)
                for note in notes:
                    print(note)
        print(f"load average after: {' '.join(open('/proc/loadavg').read().split()[:3])}; "
              f"{(time.monotonic() - start) / 60:.0f} min")
        tally = {}
        for c in (c for r in results for c in r[3]):
            tally[c] = tally.get(c, 0) + 1
        print("runs: " + ", ".join(f"{k} {v}" for k, v in sorted(tally.items())))
        killed = [rows[i].name for i, r in enumerate(results) if any(c.startswith("KILL") for c in r[3])]
        if killed:
            print("rows with a killed run: " + "; ".join(killed))
        if any(r[1] for r in results):
            print("some runs were killed, crashed, failed otherwise, lost an old output or a kept mesh"
                  + (", or were refused at 125 % or more" if ctx.figures_on else ""))
            return 1
        print("no run killed, crashed or failed otherwise; every old output and kept mesh kept"
              + ("; none refused at 125 % or more" if ctx.figures_on else ""))
        return 0
    finally:
        fill_section.remove()
        if not args.keep:
            shutil.rmtree(ctx.work, ignore_errors=True)
        else:
            print(f"work folder kept: {ctx.work}")


if __name__ == "__main__":
    sys.exit(main())
