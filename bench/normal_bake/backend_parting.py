#!/usr/bin/env python3
"""How far the GPU's Normal and Opacity maps part from the CPU's as a pair of meshes moves away
from the origin: for each axis and distance, moves both meshes there (every OBJ `v` line's
coordinate on that axis plus the distance, written with 6 decimals), bakes them with
`--backend cpu` and with `--backend gpu` into 16-bit PNGs, once with the default padding and
once with none, and prints, per position, the float step at the meshes' largest coordinate, the
front/rear window in those steps, and the share of the covered texels on which the maps differ:
  normal%     the Normal with the default padding, which also fills the covered texels whose
              ray missed, from their neighbours, so a hit found by one bake alone can change
              the Normal of missed texels around it
  >1 step%    of those, the texels whose Normal differs by more than one 16-bit step
  hit normal% the Normal where both bakes found a hit (no padding involved)
  opacity%    the Opacity (padding does not change a covered texel's Opacity)
  map%        the Normal anywhere in the padded map, as a share of the covered texels
A covered texel is one that either unpadded Normal does not leave at 0, the code the bake writes
outside the UV islands when there is no padding; far from the origin the two bakes can cover a
few texels differently (the last column counts them).

Without a GPU it runs on Mesa's lavapipe when that is installed.

Usage: backend_parting.py <korrin> <low.obj> <high.obj> <scratch folder> [options]
  --size N            map width (default 512)
  --axes xyz          the axes to move along (default xyz)
  --distances a,b,... the distances from the origin (default 0,30000,60000,100000,200000,500000,1000000);
                      0 bakes the meshes where they are, once
  --args "..."        further options for every bake (e.g. "--aa 4")
  --gpu-args "..."    further options for the GPU bakes (e.g. "--gpu-pipeline batched")
"""
import argparse
import decimal
import json
import math
import os
import shlex
import struct
import subprocess
import sys
import zlib


def read_png(path):
    """Width, height, channel count and one bytes object per row of an 8- or 16-bit PNG."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        sys.exit(f"backend_parting: {path} is no PNG")
    pos, idat = 8, []
    while pos < len(data):
        n, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        if kind == b"IHDR":
            w, h, depth, ctype, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if interlace:
                sys.exit(f"backend_parting: {path} is interlaced")
        elif kind == b"IDAT":
            idat.append(body)
        pos += 12 + n
    chans = {0: 1, 2: 3, 4: 2, 6: 4}[ctype]
    bpp = chans * depth // 8
    stride = w * bpp
    raw = zlib.decompress(b"".join(idat))
    prev = bytearray(stride)
    rows = []
    for y in range(h):
        at = y * (stride + 1)
        f, line = raw[at], bytearray(raw[at + 1:at + 1 + stride])
        if f == 1:
            for i in range(bpp, stride):
                line[i] = (line[i] + line[i - bpp]) & 255
        elif f == 2:
            for i in range(stride):
                line[i] = (line[i] + prev[i]) & 255
        elif f == 3:
            for i in range(stride):
                line[i] = (line[i] + ((line[i - bpp] if i >= bpp else 0) + prev[i]) // 2) & 255
        elif f == 4:
            for i in range(stride):
                a = line[i - bpp] if i >= bpp else 0
                b, c = prev[i], (prev[i - bpp] if i >= bpp else 0)
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        prev = line
    return w, h, chans, rows


def moved_obj(src, dst, axis, distance):
    """Copies an OBJ with `distance` added to the axis's coordinate of every `v` line; returns the
    largest coordinate magnitude of the result."""
    shift = decimal.Decimal(distance)
    six = decimal.Decimal("0.000001")
    largest = 0.0
    with open(src) as fin, open(dst, "w") as fout:
        for line in fin:
            if line.startswith("v "):
                parts = line.split()
                if distance:
                    parts[1 + axis] = str((decimal.Decimal(parts[1 + axis]) + shift).quantize(six))
                largest = max(largest, *(abs(float(p)) for p in parts[1:4]))
                line = " ".join(parts) + "\n"
            fout.write(line)
    return largest


def bake(korrin, folder, tag, extra):
    normal, opacity = os.path.join(folder, f"n_{tag}.png"), os.path.join(folder, f"o_{tag}.png")
    cmd = [korrin, "--low", os.path.join(folder, "low.obj"), "--high", os.path.join(folder, "high.obj"),
           "--out-normal", normal, "--out-opacity", opacity] + extra
    run = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if run.returncode != 0:
        sys.exit(f"backend_parting: {' '.join(cmd)} failed ({run.returncode}): {run.stderr.strip()}")
    summary = json.loads(run.stdout.strip().splitlines()[-1])
    return summary, read_png(normal)[3], read_png(opacity)[3]


def compare(width, cpu, gpu, cpu_bare, gpu_bare):
    """Counts over the texels, given each bake's (summary, Normal rows, Opacity rows); the bare
    bakes are the unpadded ones."""
    zero = b"\0" * 6
    n = {"covered": 0, "normal": 0, "beyond": 0, "hit_normal": 0, "opacity": 0, "map": 0, "one_side": 0}
    for y in range(len(cpu[1])):
        rows = [b[1][y] for b in (cpu, gpu, cpu_bare, gpu_bare)] + [b[2][y] for b in (cpu, gpu, cpu_bare, gpu_bare)]
        if rows[0] == rows[1] and rows[4] == rows[5] and rows[2] == rows[3] and rows[6] == rows[7]:
            n["covered"] += sum(rows[2][6 * x:6 * x + 6] != zero for x in range(width))
            continue
        for x in range(width):
            cn, gn, cb, gb = (r[6 * x:6 * x + 6] for r in rows[:4])
            co, go, cbo, gbo = (r[2 * x:2 * x + 2] for r in rows[4:])
            n["map"] += cn != gn
            if cb == zero and gb == zero:
                continue
            n["covered"] += 1
            n["one_side"] += cb == zero or gb == zero
            if cn != gn:
                n["normal"] += 1
                if max(abs(p - q) for p, q in zip(struct.unpack(">3H", cn), struct.unpack(">3H", gn))) > 1:
                    n["beyond"] += 1
            n["hit_normal"] += cbo == gbo == b"\xff\xff" and cb != gb
            n["opacity"] += co != go
    return n


def main():
    ap = argparse.ArgumentParser(add_help=True)
    ap.add_argument("korrin")
    ap.add_argument("low")
    ap.add_argument("high")
    ap.add_argument("scratch")
    ap.add_argument("--size", type=int, default=512)
    ap.add_argument("--axes", default="xyz")
    ap.add_argument("--distances", default="0,30000,60000,100000,200000,500000,1000000")
    ap.add_argument("--args", default="")
    ap.add_argument("--gpu-args", default="")
    a = ap.parse_args()

    lavapipe = "/usr/share/vulkan/icd.d/lvp_icd.json"
    if not os.environ.get("VK_ICD_FILENAMES") and os.path.isfile(lavapipe):
        os.environ["VK_ICD_FILENAMES"] = lavapipe
    os.environ.setdefault("KORRIN_VK_ALLOW_CPU_DEVICE", "1")
    os.makedirs(a.scratch, exist_ok=True)

    positions = []
    for d in (int(x) for x in a.distances.split(",")):
        if d == 0:
            positions.append(("-", 0, 0))
        else:
            positions += [(axis, "xyz".index(axis), d) for axis in a.axes]
    print("axis  distance  step       window/step  covered  normal%  >1 step%  hit normal%  opacity%  map%     one side")
    for name, axis, d in positions:
        largest = max(moved_obj(a.low, os.path.join(a.scratch, "low.obj"), axis, d),
                      moved_obj(a.high, os.path.join(a.scratch, "high.obj"), axis, d))
        step = 2.0 ** (math.floor(math.log2(largest)) - 23)
        common = ["--size", str(a.size)] + shlex.split(a.args)
        gpu_args = ["--backend", "gpu"] + shlex.split(a.gpu_args)
        cpu = bake(a.korrin, a.scratch, "cpu", common + ["--backend", "cpu"])
        gpu = bake(a.korrin, a.scratch, "gpu", common + gpu_args)
        cpu_bare = bake(a.korrin, a.scratch, "cpu_bare", common + ["--backend", "cpu", "--dilation", "0"])
        gpu_bare = bake(a.korrin, a.scratch, "gpu_bare", common + gpu_args + ["--dilation", "0"])
        for g in (gpu, gpu_bare):
            if not g[0]["backend"].startswith("vulkan"):
                sys.exit(f"backend_parting: the GPU bake ran on {g[0]['backend']}")
        n = compare(a.size, cpu, gpu, cpu_bare, gpu_bare)
        pct = lambda k: 100.0 * n[k] / n["covered"]
        print(f"{name:4}  {d:8}  {step:.7f}  {cpu[0]['front'] / step:11.2f}  {n['covered']:7}  {pct('normal'):7.3f}  "
              f"{pct('beyond'):8.3f}  {pct('hit_normal'):11.3f}  {pct('opacity'):8.3f}  {pct('map'):7.3f}  "
              f"{n['one_side']:8}", flush=True)


main()
