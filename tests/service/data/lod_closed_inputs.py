#!/usr/bin/env python3
"""The inputs of SimplifyLod.LevelsHoldAgainstMeshoptimizerOnTheWholeMesh and
SimplifyLod.LargeSurfacesStayWholeWhereTheirPartsMeet (tests/service/simplify_lod_test.cpp),
worked out apart from korrin.

The script builds the same triangle lists the tests build (position indices only; the tests'
coordinates do not change which edges meet) and counts, for each, how its directed edges pair
up. A closed surface uses every directed edge exactly once and its reverse exactly once, and no
triangle names a vertex twice. The first table's surfaces are closed but for the strips, each of
whose directed edges is used once and whose rim (its two long sides and two ends of two edges each) has no reverse;
each has the triangle count the issue gives it, and the table's notes on its busiest vertex
(more than 32,768 corners: handed over as copies) and its path (above 400,000 triangles: made in
parts) hold. The second table's have more than 400,000 triangles, so they are simplified in
parts; its closed surfaces are closed, and its open sphere is not: each of its directed edges is
used once, and exactly its rim of 5,100 edges has no reverse. A listing order changes none of
this, so the shuffled rows hold the same surfaces.

Run: python3 lod_closed_inputs.py   (no arguments; prints one line per surface, exit 1 if one
is not what the tests take it to be)
"""
import sys
from collections import Counter

BUSY = 32768  # a vertex used by more corners is handed over as copies
PARTS = 400000  # a source of more triangles is simplified in parts


def pancake(n):
    """A closed disc: apexes 0 (top) and 1 (bottom), rim 2 .. n + 1."""
    tris = []
    for i in range(n):
        a, b = 2 + i, 2 + (i + 1) % n
        tris += [(0, a, b), (1, b, a)]
    return tris


def uv_sphere(segments, rings):
    """Pole 0, rings 1 .. rings - 1 of `segments` vertices, pole 1 + (rings - 1) * segments."""
    ring = lambda r, s: 1 + (r - 1) * segments + s % segments
    south = 1 + (rings - 1) * segments
    tris = [(0, ring(1, s), ring(1, s + 1)) for s in range(segments)]
    for r in range(1, rings - 1):
        for s in range(segments):
            a, b, c, d = ring(r, s), ring(r + 1, s), ring(r + 1, s + 1), ring(r, s + 1)
            tris += [(a, b, c), (a, c, d)]
    tris += [(south, ring(rings - 1, s + 1), ring(rings - 1, s)) for s in range(segments)]
    return tris


def capped_cylinder(n):
    """Bottom ring 0 .. n - 1, top ring n .. 2n - 1; each cap an n-gon split into the fan of
    its first corner, as a polygon reader splits it."""
    tris = []
    for i in range(n):
        j = (i + 1) % n
        tris += [(i, j, n + j), (i, n + j, n + i)]
    for cap in (list(range(n - 1, -1, -1)), list(range(n, 2 * n))):
        tris += [(cap[0], cap[k], cap[k + 1]) for k in range(1, n - 1)]
    return tris


def cone(segments, rings):
    """Tip 0, rings 1 .. rings of `segments` vertices, the cap's centre last."""
    at = lambda r, i: 1 + (r - 1) * segments + i % segments
    centre = 1 + rings * segments
    tris = [(0, at(1, i), at(1, i + 1)) for i in range(segments)]
    for r in range(1, rings):
        for i in range(segments):
            tris += [(at(r, i), at(r + 1, i), at(r + 1, i + 1)), (at(r, i), at(r + 1, i + 1), at(r, i + 1))]
    tris += [(centre, at(rings, i + 1), at(rings, i)) for i in range(segments)]
    return tris


def cones_tip_to_tip(segments, rings):
    """The cone turned over (each triangle's turn reversed), then the cone again with every vertex
    but the tip (0) moved past the first one's."""
    one = cone(segments, rings)
    n = 2 + rings * segments
    tris = [(a, c, b) for (a, b, c) in one]
    tris += [tuple(0 if v == 0 else v + n - 1 for v in t) for t in one]
    return tris


def fan_capped_cylinder(segments, bands):
    """Rings 0 .. bands of `segments` vertices, then the bottom and the top cap's centres."""
    at = lambda r, i: r * segments + i % segments
    bottom, top = (bands + 1) * segments, (bands + 1) * segments + 1
    tris = []
    for r in range(bands):
        for i in range(segments):
            tris += [(at(r, i), at(r, i + 1), at(r + 1, i + 1)), (at(r, i), at(r + 1, i + 1), at(r + 1, i))]
    for i in range(segments):
        tris += [(bottom, at(0, i + 1), at(0, i)), (top, at(bands, i), at(bands, i + 1))]
    return tris


def wavy_strip(length):
    """Rows 0 .. 2 of length + 1 vertices, two triangles a quad."""
    row = length + 1
    tris = []
    for y in range(2):
        for x in range(length):
            a, b, c, d = y * row + x, y * row + x + 1, y * row + x + row + 1, y * row + x + row
            tris += [(a, b, c), (a, c, d)]
    return tris


def open_sphere(segments, rings):
    """The UV sphere without the triangles around its north pole (its first `segments`)."""
    return uv_sphere(segments, rings)[segments:]


def edge_pairing(tris):
    """(directed edges used more than once, directed edges whose reverse no triangle uses,
    triangles naming a vertex twice)."""
    directed = Counter()
    degenerate = 0
    for t in tris:
        degenerate += len(set(t)) != 3
        for k in range(3):
            directed[(t[k], t[(k + 1) % 3])] += 1
    repeated = sum(1 for count in directed.values() if count > 1)
    unpaired = sum(1 for (a, b) in directed if (b, a) not in directed)
    return repeated, unpaired, degenerate


def main():
    ok = True
    # The first table: (name, triangles, the count the issue gives, its rim, busy, in parts).
    for name, tris, count, rim, busy, parts in (
            ("cone 3,000 x 10", cone(3000, 10), 60000, 0, False, False),
            ("cylinder 2,100 x 4", fan_capped_cylinder(2100, 4), 21000, 0, False, False),
            ("cylinder 4,096 x 16", fan_capped_cylinder(4096, 16), 139264, 0, False, False),
            ("cones 1,500 x 10 tip to tip", cones_tip_to_tip(1500, 10), 60000, 0, False, False),
            ("cone 40,000 x 2", cone(40000, 2), 160000, 0, True, False),
            ("disc of 40,000 rim vertices", pancake(40000), 80000, 0, True, False),
            ("strip of 399,996", wavy_strip(99999), 399996, 2 * 99999 + 4, False, False),
            ("strip of 400,004", wavy_strip(100001), 400004, 2 * 100001 + 4, False, True),
            ("cylinder 30,000 x 8", fan_capped_cylinder(30000, 8), 540000, 0, False, True),
            ("cones 30,000 x 8 tip to tip", cones_tip_to_tip(30000, 8), 960000, 0, True, True)):
        uses = Counter(v for t in tris for v in t)
        repeated, unpaired, degenerate = edge_pairing(tris)
        right = ((repeated, unpaired, degenerate) == (0, rim, 0) and len(tris) == count and
                 (max(uses.values()) > BUSY) == busy and (len(tris) > PARTS) == parts)
        ok = ok and right
        print(f"{name}: {len(tris)} triangles, {repeated} directed edges used more than once, "
              f"{unpaired} without a reverse, {degenerate} degenerate, busiest vertex {max(uses.values())} "
              f"corners: {'as taken' if right else 'NOT AS TAKEN'}")
    # The large table: (name, triangles, the rim its level keeps open).
    for name, tris, rim in (("UV sphere 5,001 x 41", uv_sphere(5001, 41), 0),
                            ("capped cylinder 100,002", capped_cylinder(100002), 0),
                            ("pancake 200,001", pancake(200001), 0),
                            ("open UV sphere 5,100 x 41", open_sphere(5100, 41), 5100)):
        repeated, unpaired, degenerate = edge_pairing(tris)
        right = len(tris) > 400000 and (repeated, unpaired, degenerate) == (0, rim, 0)
        ok = ok and right
        print(f"{name}: {len(tris)} triangles, {repeated} directed edges used more than once, "
              f"{unpaired} without a reverse, {degenerate} degenerate: {'as taken' if right else 'NOT AS TAKEN'}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
