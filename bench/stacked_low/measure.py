#!/usr/bin/env python3
"""Writes the stacked lows and their high plane into <folder> and bakes each with <korrin>, one
run at a time, printing the wall seconds and the child's peak resident memory (ru_maxrss).

Usage: measure.py <korrin> <folder> <size>
"""
import os
import subprocess
import sys
import time


def write_copies(path, copies, corners):
    with open(path, "w") as f:
        f.write("v 0 0 0\nv 1 0 0\nv 0 1 0\nvn 0 0 1\n")
        f.write("".join(f"vt {u} {v}\n" for u, v in corners))
        f.write("f 1/1/1 2/2/1 3/3/1\n" * copies)


def write_grid(path, n, copies):
    with open(path, "w") as f:
        for y in range(n + 1):
            f.write("".join(f"v {x / n} {y / n} 0\n" for x in range(n + 1)))
        for y in range(n + 1):
            f.write("".join(f"vt {0.05 + 0.9 * x / n} {0.05 + 0.9 * y / n}\n" for x in range(n + 1)))
        f.write("vn 0 0 1\n")
        faces = []
        for y in range(n):
            for x in range(n):
                a = y * (n + 1) + x + 1
                b, c, d = a + 1, a + n + 2, a + n + 1
                faces.append(f"f {a}/{a}/1 {b}/{b}/1 {c}/{c}/1\nf {a}/{a}/1 {c}/{c}/1 {d}/{d}/1\n")
        f.write("".join(faces) * copies)


def run(cmd):
    start = time.monotonic()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    _, status, usage = os.wait4(proc.pid, 0)
    seconds = time.monotonic() - start
    error = proc.stderr.read().strip()
    return seconds, usage.ru_maxrss / 1024, os.waitstatus_to_exitcode(status), error


def main():
    korrin, folder, size = sys.argv[1], sys.argv[2], sys.argv[3]
    high = os.path.join(folder, "plane.obj")
    with open(high, "w") as f:
        f.write("v -1 -1 0.01\nv 2 -1 0.01\nv 2 2 0.01\nv -1 2 0.01\nvn 0 0 1\nf 1//1 2//1 3//1\nf 1//1 3//1 4//1\n")
    half, whole = [(0, 0), (1, 0), (0, 1)], [(-0.1, -0.1), (2.2, -0.1), (-0.1, 2.2)]
    lows = {
        "one triangle x 30,000 over half the map": ("half30000.obj", lambda p: write_copies(p, 30000, half)),
        "one triangle x 50,000 over the whole map": ("wide50000.obj", lambda p: write_copies(p, 50000, whole)),
        "a grid of 800 triangles x 300": ("grid300.obj", lambda p: write_grid(p, 20, 300)),
    }
    out = os.path.join(folder, "out.exr")
    print(f"size {size}; load average {open('/proc/loadavg').read().split()[0:3]}")
    for name, (file, write) in lows.items():
        low = os.path.join(folder, file)
        if not os.path.exists(low):
            write(low)
        commands = (("Normal bake", ["--out-normal", out]), ("mesh maps", ["--ao-rays", "2", "--out-ao", out]))
        for command, extra in commands:
            cmd = [korrin] + (["meshmaps"] if command == "mesh maps" else [])
            cmd += ["--low", low, "--high", high, "--size", size] + extra
            seconds, peak_mib, code, error = run(cmd)
            note = "" if code == 0 else f"  (exit {code}: {error[:120]})"
            print(f"{name}, {command}: {seconds:.2f} s, peak {peak_mib:.0f} MiB{note}")


if __name__ == "__main__":
    main()
