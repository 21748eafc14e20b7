#!/usr/bin/env python3
"""Writes the bundled samples: a low-poly UV sphere with smooth normals and an unwrapped layout, a dense,
rippled high sphere of the same size, and a painted sphere for the transfer: a sphere of the same size with
a UV layout of its own (its seam a quarter turn from the low sphere's) and a texture painted on that layout.
Deterministic, so the files never change between runs."""
import math
import pathlib
import struct
import zlib

out = pathlib.Path(__file__).resolve().parent.parent / "samples"


def sphere(path, rings, segments, radius, with_uv, with_normals=None, turn=0.0):
    with_normals = with_uv if with_normals is None else with_normals
    lines = [f"# korrin sample: {rings} x {segments} sphere\n", "o sphere\n"]
    for i in range(rings + 1):
        theta = math.pi * i / rings
        for j in range(segments + 1):
            phi = 2.0 * math.pi * (j / segments + turn)
            r = radius(theta, phi)
            x = r * math.sin(theta) * math.cos(phi)
            y = r * math.cos(theta)
            z = -r * math.sin(theta) * math.sin(phi)
            lines.append(f"v {x:.6f} {y:.6f} {z:.6f}\n")
            if with_uv:
                lines.append(f"vt {j / segments:.6f} {1.0 - i / rings:.6f}\n")
            if with_normals:
                nx, ny, nz = math.sin(theta) * math.cos(phi), math.cos(theta), -math.sin(theta) * math.sin(phi)
                lines.append(f"vn {nx:.6f} {ny:.6f} {nz:.6f}\n")
    corner = "{0}/{0}/{0}" if with_normals else "{0}/{0}" if with_uv else "{0}"
    for i in range(rings):
        for j in range(segments):
            a = i * (segments + 1) + j + 1
            b = a + segments + 1
            if i != 0:
                lines.append("f " + " ".join(corner.format(k) for k in (a, b, a + 1)) + "\n")
            if i != rings - 1:
                lines.append("f " + " ".join(corner.format(k) for k in (a + 1, b, b + 1)) + "\n")
    path.write_text("".join(lines))


def png_rgb8(path, width, height, texel):
    """An 8-bit RGB PNG; each row filtered by its left neighbour (filter 1), which a gradient deflates best."""
    rows = bytearray()
    for y in range(height):
        rows.append(1)
        left = (0, 0, 0)
        for x in range(width):
            rgb = texel(x, y)
            rows.extend((c - l) & 0xFF for c, l in zip(rgb, left))
            left = rgb

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(rows), 9))
                     + chunk(b"IEND", b""))


def paint(x, y, width=256, height=128):
    """Red rises with u, green with v; blue marks the squares of an 8 x 4 checker."""
    u, v = (x + 0.5) / width, 1.0 - (y + 0.5) / height
    checker = (x * 8 // width + y * 4 // height) % 2
    return round(255 * u), round(255 * v), 255 * checker


out.mkdir(exist_ok=True)
sphere(out / "sphere_low.obj", 16, 32, lambda t, p: 1.0, True)
sphere(out / "sphere_high.obj", 128, 256,
       lambda t, p: 1.0 + 0.008 * math.sin(12 * p) * math.sin(10 * t) ** 2, False)
sphere(out / "sphere_painted.obj", 32, 64, lambda t, p: 1.0, True, with_normals=False, turn=0.25)
png_rgb8(out / "sphere_painted.png", 256, 128, paint)
