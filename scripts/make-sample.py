#!/usr/bin/env python3
"""Writes the bundled sample pair: a low-poly UV sphere with smooth normals and an unwrapped layout and a dense,
rippled high sphere of the same size. Deterministic, so the files never change between runs."""
import math
import pathlib

out = pathlib.Path(__file__).resolve().parent.parent / "samples"


def sphere(path, rings, segments, radius, with_uv):
    lines = [f"# korrin sample: {rings} x {segments} sphere\n", "o sphere\n"]
    for i in range(rings + 1):
        theta = math.pi * i / rings
        for j in range(segments + 1):
            phi = 2.0 * math.pi * j / segments
            r = radius(theta, phi)
            x = r * math.sin(theta) * math.cos(phi)
            y = r * math.cos(theta)
            z = -r * math.sin(theta) * math.sin(phi)
            lines.append(f"v {x:.6f} {y:.6f} {z:.6f}\n")
            if with_uv:
                lines.append(f"vt {j / segments:.6f} {1.0 - i / rings:.6f}\n")
                nx, ny, nz = math.sin(theta) * math.cos(phi), math.cos(theta), -math.sin(theta) * math.sin(phi)
                lines.append(f"vn {nx:.6f} {ny:.6f} {nz:.6f}\n")
    for i in range(rings):
        for j in range(segments):
            a = i * (segments + 1) + j + 1
            b = a + segments + 1
            if with_uv:
                if i != 0:
                    lines.append(f"f {a}/{a}/{a} {b}/{b}/{b} {a + 1}/{a + 1}/{a + 1}\n")
                if i != rings - 1:
                    lines.append(f"f {a + 1}/{a + 1}/{a + 1} {b}/{b}/{b} {b + 1}/{b + 1}/{b + 1}\n")
            else:
                if i != 0:
                    lines.append(f"f {a} {b} {a + 1}\n")
                if i != rings - 1:
                    lines.append(f"f {a + 1} {b} {b + 1}\n")
    path.write_text("".join(lines))


out.mkdir(exist_ok=True)
sphere(out / "sphere_low.obj", 16, 32, lambda t, p: 1.0, True)
sphere(out / "sphere_high.obj", 128, 256,
       lambda t, p: 1.0 + 0.008 * math.sin(12 * p) * math.sin(10 * t) ** 2, False)
