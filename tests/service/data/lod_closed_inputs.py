#!/usr/bin/env python3
"""The inputs of SimplifyLod.ClosedSurfacesStayClosedWhateverTheirTriangleOrder and
SimplifyLod.LargeSurfacesStayWholeWhereTheirPartsMeet (tests/service/simplify_lod_test.cpp),
worked out apart from korrin.

The script builds the same triangle lists the tests build (position indices only; the tests'
coordinates do not change which edges meet) and counts, for each, how its directed edges pair
up. A closed surface uses every directed edge exactly once and its reverse exactly once, and no
triangle names a vertex twice. The first table's surfaces are closed and have a vertex used by
more than 2,048 corners, so they take the simplifier's busy-vertex path. The second table's
have more than 400,000 triangles, so they are simplified in parts; its closed surfaces are
closed, and its open sphere is not: each of its directed edges is used once, and exactly its
rim of 5,100 edges has no reverse. A listing order changes none of this, so the shuffled rows
hold the same surfaces.

Run: python3 lod_closed_inputs.py   (no arguments; prints one line per surface, exit 1 if one
is not what the tests take it to be)
"""
import sys
from collections import Counter

RIM = 2100  # the test's size: above 2,048 and small enough to keep the test fast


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


def pinched_cones(n):
    """Tips 0, cap centres 1 (above) and 2 (below), rims 3 .. n + 2 and n + 3 .. 2n + 2."""
    up = lambda i: 3 + i % n
    down = lambda i: 3 + n + i % n
    tris = []
    for i in range(n):
        tris += [(0, up(i + 1), up(i)), (1, up(i), up(i + 1)), (0, down(i), down(i + 1)), (2, down(i + 1), down(i))]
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


def closed_and_manifold(tris):
    return edge_pairing(tris) == (0, 0, 0)


def main():
    ok = True
    for name, tris in (("pancake", pancake(RIM)), ("UV sphere", uv_sphere(RIM, 4)),
                       ("capped cylinder", capped_cylinder(RIM)), ("pinched cones", pinched_cones(RIM))):
        uses = Counter(v for t in tris for v in t)
        closed = closed_and_manifold(tris)
        ok = ok and closed and max(uses.values()) > 2048
        print(f"{name}: {len(tris)} triangles, {'closed and manifold' if closed else 'NOT CLOSED'}, "
              f"busiest vertex {max(uses.values())} corners")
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
