#!/usr/bin/env python3
"""The closed inputs of SimplifyLod.ClosedSurfacesStayClosedWhateverTheirTriangleOrder
(tests/service/simplify_lod_test.cpp), worked out apart from korrin.

The script builds the same triangle lists the test builds (position indices only; the test's
coordinates do not change which edges meet) and counts, for each, that every directed edge is
used by exactly one triangle and its reverse by exactly one other, that no triangle names a
vertex twice, and that some vertex is used by more than 2,048 corners, so the mesh takes the
simplifier's busy-vertex path. A listing order changes none of this, so the shuffled rows hold
the same surfaces.

Run: python3 lod_closed_inputs.py   (no arguments; prints one line per surface, exit 1 if one
is not closed)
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


def closed_and_manifold(tris):
    directed = Counter()
    for t in tris:
        if len(set(t)) != 3:
            return False
        for k in range(3):
            directed[(t[k], t[(k + 1) % 3])] += 1
    return all(count == 1 and directed.get((b, a), 0) == 1 for (a, b), count in directed.items())


def main():
    ok = True
    for name, tris in (("pancake", pancake(RIM)), ("UV sphere", uv_sphere(RIM, 4)),
                       ("capped cylinder", capped_cylinder(RIM)), ("pinched cones", pinched_cones(RIM))):
        uses = Counter(v for t in tris for v in t)
        closed = closed_and_manifold(tris)
        ok = ok and closed and max(uses.values()) > 2048
        print(f"{name}: {len(tris)} triangles, {'closed and manifold' if closed else 'NOT CLOSED'}, "
              f"busiest vertex {max(uses.values())} corners")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
