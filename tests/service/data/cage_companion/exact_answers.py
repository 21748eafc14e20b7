#!/usr/bin/env python3
"""The answers of tests/service/cage_companion_test.cpp, worked out apart from korrin.

Every position is the float32 nearest to the number written in the file (as the OBJ reader
reads it), or the float32 the test builds; from there all geometry is exact: rational
arithmetic on those values, triangles closed (edges and corners included), square roots to
40 digits. A low vertex looks along the angle-weighted average of the face normals around it
(taken in double, as the cage queries do), a high triangle from its exact centre along its own
unit normal.

For every query the script prints what it meets and, where it meets nothing, how far the
query's ray passes from the nearest triangle whose plane it crosses within its reach, in float
steps at the crossing: the margin by which the answer must stay "no surface".

Run: python3 exact_answers.py   (no arguments; prints the table the test holds)
"""
import math
import os
import struct
from decimal import Decimal, getcontext
from fractions import Fraction

getcontext().prec = 40
HERE = os.path.dirname(os.path.abspath(__file__))
INF = None  # no surface


def f32(value):
    """The float32 nearest to the exact value (ties to even), as an exact fraction."""
    x = Fraction(value)
    if x == 0:
        return Fraction(0)
    sign = -1 if x < 0 else 1
    x = abs(x)
    e = math.floor(math.log2(x))
    while Fraction(2) ** e > x:
        e -= 1
    while Fraction(2) ** (e + 1) <= x:
        e += 1
    step = Fraction(2) ** (max(e, -126) - 23)
    q, r = divmod(x, step)
    if r * 2 > step or (r * 2 == step and q % 2 == 1):
        q += 1
    return sign * q * step


def float_step(magnitude):
    """The spacing of float32 values at `magnitude` (a fraction)."""
    m = abs(magnitude)
    e = math.floor(math.log2(m)) if m > 0 else -126
    return 2.0 ** (max(e, -126) - 23)


def read_obj(name):
    positions, triangles = [], []
    with open(os.path.join(HERE, name)) as f:
        for line in f:
            parts = line.split()
            if not parts:
                continue
            if parts[0] == 'v':
                positions.append(tuple(f32(Fraction(p)) for p in parts[1:4]))
            elif parts[0] == 'f':
                idx = [int(p.split('/')[0]) - 1 for p in parts[1:]]
                assert len(idx) == 3, 'the fixtures hold triangles only'
                triangles.append(tuple(idx))
    return positions, triangles


def sub(a, b):
    return (a[0] - b[0], a[1] - b[1], a[2] - b[2])


def add(a, b):
    return (a[0] + b[0], a[1] + b[1], a[2] + b[2])


def scale(a, s):
    return (a[0] * s, a[1] * s, a[2] * s)


def dot(a, b):
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]


def cross(a, b):
    return (a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0])


def length(a):
    return Decimal(dot(a, a).numerator).sqrt() / Decimal(dot(a, a).denominator).sqrt()


def unit_in_double(a):
    """`a` normalised in double, then taken as exact: the direction a query would use."""
    x = [float(c) for c in a]
    n = math.sqrt(sum(c * c for c in x))
    return tuple(Fraction(c / n) for c in x)


def vertex_normal(mesh, vertex):
    """Angle-weighted average of the unit face normals at the vertex (welded by position)."""
    positions, triangles = mesh
    at = positions[vertex]
    total = [0.0, 0.0, 0.0]
    for tri in triangles:
        for k in range(3):
            if positions[tri[k]] != at:
                continue
            a, b, c = (positions[tri[(k + j) % 3]] for j in range(3))
            n = [float(v) for v in cross(sub(b, a), sub(c, a))]
            nl = math.sqrt(sum(v * v for v in n))
            e1 = [float(v) for v in sub(b, a)]
            e2 = [float(v) for v in sub(c, a)]
            cosine = sum(p * q for p, q in zip(e1, e2)) / math.sqrt(sum(p * p for p in e1) * sum(q * q for q in e2))
            angle = math.acos(max(-1.0, min(1.0, cosine)))
            for i in range(3):
                total[i] += n[i] / nl * angle
    return unit_in_double(total)


def crossing(mesh, t, origin, direction):
    """Where the line origin + s direction crosses triangle t's plane: (s, barycentrics, point),
    or None when it runs along the plane."""
    positions, triangles = mesh
    p0, p1, p2 = (positions[i] for i in triangles[t])
    e1, e2 = sub(p1, p0), sub(p2, p0)
    pvec = cross(direction, e2)
    det = dot(e1, pvec)
    if det == 0:
        return None
    tvec = sub(origin, p0)
    qvec = cross(tvec, e1)
    u = dot(tvec, pvec) / det
    v = dot(direction, qvec) / det
    s = dot(e2, qvec) / det
    return s, (1 - u - v, u, v), add(origin, scale(direction, s))


def facing(mesh, t, direction):
    """The sign of triangle t's face normal along `direction`."""
    positions, triangles = mesh
    p0, p1, p2 = (positions[i] for i in triangles[t])
    d = dot(cross(sub(p1, p0), sub(p2, p0)), direction)
    return (d > 0) - (d < 0)


def distance_outside(mesh, t, point):
    """How far a point in triangle t's plane lies outside the closed triangle (double)."""
    positions, triangles = mesh
    corners = [[float(c) for c in positions[i]] for i in triangles[t]]
    p = [float(c) for c in point]
    best = math.inf
    for i in range(3):
        a, b = corners[i], corners[(i + 1) % 3]
        ab = [b[j] - a[j] for j in range(3)]
        ap = [p[j] - a[j] for j in range(3)]
        w = max(0.0, min(1.0, sum(x * y for x, y in zip(ab, ap)) / sum(x * x for x in ab)))
        q = [a[j] + w * ab[j] for j in range(3)]
        best = min(best, math.sqrt(sum((p[j] - q[j]) ** 2 for j in range(3))))
    return best


def nearest(mesh, origin, direction, lo, hi, skip_facing=None):
    """The nearest triangle the ray meets with lo <= s <= hi (s along the unit direction), closed;
    a triangle whose facing along the direction is `skip_facing` or 0 is stepped over. Returns
    (s, triangle) or (None, margin in float steps of the nearest miss)."""
    hit, margin = None, math.inf
    for t in range(len(mesh[1])):
        c = crossing(mesh, t, origin, direction)
        if c is None or not (lo <= c[0] <= hi):
            continue
        if skip_facing is not None and facing(mesh, t, direction) in (skip_facing, 0):
            continue
        if min(c[1]) >= 0:
            if hit is None or c[0] < hit[0]:
                hit = (c[0], t)
        else:
            steps = distance_outside(mesh, t, c[2]) / float_step(max(abs(x) for x in c[2]))
            margin = min(margin, steps)
    return hit if hit is not None else (None, margin)


def fields_of_vertex(low, high, vertex, reach, ignore_backface=True):
    """(outward, inward) distance from a low vertex to the high along its cage direction."""
    p = low[0][vertex]
    n = vertex_normal(low, vertex)
    out = nearest(high, p, n, 0, reach, -1 if ignore_backface else None)
    into = nearest(high, p, scale(n, -1), 0, reach, 1 if ignore_backface else None)
    return out, into


def low_missed(low, high, vertex, front, rear, ignore_backface=True):
    """The bake's ray from front outside the vertex to rear inside it, both ends open."""
    p = low[0][vertex]
    n = vertex_normal(low, vertex)
    origin = add(p, scale(n, f32(front)))
    s, _ = nearest(high, origin, scale(n, -1), 0, f32(front) + f32(rear), 1 if ignore_backface else None)
    return s is None or s == 0 or s == f32(front) + f32(rear)


def high_outside(low, high, t, front, rear):
    """Whether high triangle t's centre finds no low surface within front behind it nor within
    rear in front of it, along its own normal."""
    positions, triangles = high
    p0, p1, p2 = (positions[i] for i in triangles[t])
    g = scale(add(add(p0, p1), p2), Fraction(1, 3))
    n = unit_in_double(cross(sub(p1, p0), sub(p2, p0)))
    behind, _ = nearest(low, g, scale(n, -1), 0, f32(front))
    ahead, _ = nearest(low, g, n, 0, f32(rear))
    return behind is None and ahead is None


def squared_distance_to_triangle(mesh, t, p):
    """The squared distance from p to the closed triangle t, exact."""
    positions, triangles = mesh
    a, b, c = (positions[i] for i in triangles[t])
    e1, e2 = sub(b, a), sub(c, a)
    n = cross(e1, e2)
    nn = dot(n, n)
    w = sub(p, a)
    if nn != 0:
        u = dot(cross(w, e2), n) / nn
        v = dot(cross(e1, w), n) / nn
        if u >= 0 and v >= 0 and u + v <= 1:
            return dot(w, n) ** 2 / nn
    best = None
    for q0, q1 in ((a, b), (b, c), (c, a)):
        e, tp = sub(q1, q0), sub(p, q0)
        span = dot(e, e)
        k = min(max(dot(e, tp) / span, Fraction(0)), Fraction(1)) if span != 0 else Fraction(0)
        off = sub(tp, scale(e, k))
        d2 = dot(off, off)
        best = d2 if best is None or d2 < best else best
    return best


def print_touching(title, mesh, samples):
    """Samples whose point lies within four float steps of the surface: distance 0 both ways."""
    print('cage.fields samples, %s:' % title)
    for p in samples:
        p = tuple(f32(Fraction(x)) for x in p)
        step = Fraction(float_step(max(abs(x) for x in p)))
        # A corner of a triangle is on the surface; else the nearest triangle tells.
        corners = {mesh[0][i] for tri in mesh[1] for i in tri}
        d2 = 0 if p in corners else min(squared_distance_to_triangle(mesh, t, p) for t in range(len(mesh[1])))
        steps = math.sqrt(d2) / float(step)
        print('  (%s): %.3f float steps from the surface: %s' % (
            ', '.join(repr(float(x)) for x in p), steps, '(0, 0)' if d2 <= (4 * step) ** 2 else 'not touching'))


def shown(answer):
    s, what = answer
    if s is None:
        return 'inf (nearest miss %.1f float steps out)' % what if what != math.inf else 'inf (no plane within reach)'
    return '%s (triangle %d)' % (Decimal(s.numerator) / Decimal(s.denominator), what)


def moved(positions, dx, dy, dz):
    """The tests' `moved`: each coordinate plus the offset, rounded to float32."""
    return [(f32(p[0] + dx), f32(p[1] + dy), f32(p[2] + dz)) for p in positions]


def grid(n, half, z):
    """The tests' `plane(n, half, z)`: n x n quads from -half to half, facing +z."""
    positions, triangles = [], []
    for y in range(n + 1):
        for x in range(n + 1):
            positions.append((f32(-half + Fraction(2 * half * x, n)), f32(-half + Fraction(2 * half * y, n)), f32(z)))
    for y in range(n):
        for x in range(n):
            a = y * (n + 1) + x
            b, c, d = a + 1, a + n + 2, a + n + 1
            triangles += [(a, b, c), (a, c, d)]
    return positions, triangles


def ledge():
    """The test's ledge at 1e5: a square at z = 0.5 from x = -0.5 to 0.5 and from y = 0.2265625
    (29 float steps there) to 1, and a roof at z = 1.5 from -4 to 4, both facing +z, moved by
    (1e5, 1e5, 0); the low is plane(2, 1, 0) moved the same way, its centre vertex (4) 0.2265625
    outside the square's edge."""
    square = [(-0.5, 0.2265625), (0.5, 0.2265625), (0.5, 1), (-0.5, 1)]
    roof = [(-4, -4), (4, -4), (4, 4), (-4, 4)]
    positions = [(f32(x), f32(y), f32(0.5)) for x, y in square] + [(f32(x), f32(y), f32(1.5)) for x, y in roof]
    triangles = [(0, 1, 2), (0, 2, 3), (4, 5, 6), (4, 6, 7)]
    low = grid(2, 1, 0)
    return (moved(low[0], 100000, 100000, 0), low[1]), (moved(positions, 100000, 100000, 0), triangles)


def box():
    """The tests' `cube()`: corners at +-1, quads split as the OBJ reader splits them."""
    positions = [(f32(x), f32(y), f32(z)) for x in (-1, 1) for y in (-1, 1) for z in (-1, 1)]
    quads = [(4, 6, 7, 5), (0, 1, 3, 2), (2, 3, 7, 6), (0, 4, 5, 1), (1, 5, 7, 3), (0, 2, 6, 4)]
    triangles = []
    for q in quads:
        triangles += [(q[0], q[1], q[3]), (q[1], q[2], q[3])]
    return positions, triangles


def crate(bevel):
    """The tests' `bevelled_crate(bevel)`: the cube's flat faces shrunk by the bevel, their corners
    joined by edge strips and corner triangles, every polygon fanned from its first corner and
    turned to face away from the centre."""
    inner = f32(1 - f32(Fraction(bevel)))
    positions = []
    for a in range(3):
        for s in (-1, 1):
            for u in (-1, 1):
                for v in (-1, 1):
                    c = [0, 0, 0]
                    c[a] = Fraction(s)
                    c[(a + 1) % 3] = inner * u
                    c[(a + 2) % 3] = inner * v
                    positions.append(tuple(c))

    def index(a, s, u, v):
        return 8 * a + 4 * (s > 0) + 2 * (u > 0) + (v > 0)

    triangles = []

    def polygon(ring):
        for k in range(1, len(ring) - 1):
            tri = [ring[0], ring[k], ring[k + 1]]
            a, b, c = (positions[i] for i in tri)
            if dot(cross(sub(b, a), sub(c, a)), a) < 0:
                tri[1], tri[2] = tri[2], tri[1]
            triangles.append(tuple(tri))

    for a in range(3):
        for s in (-1, 1):
            polygon([index(a, s, -1, -1), index(a, s, 1, -1), index(a, s, 1, 1), index(a, s, -1, 1)])
    for a in range(3):
        b = (a + 1) % 3
        for s in (-1, 1):
            for t in (-1, 1):
                polygon([index(a, s, t, -1), index(a, s, t, 1), index(b, t, 1, s), index(b, t, -1, s)])
    for sx in (-1, 1):
        for sy in (-1, 1):
            for sz in (-1, 1):
                signs = (sx, sy, sz)
                polygon([index(a, signs[a], signs[(a + 1) % 3], signs[(a + 2) % 3]) for a in range(3)])
    return positions, triangles


def print_fields(title, low, high, reach, vertices):
    print('cage.fields, max_distance %s: %s' % (reach, title))
    for v in vertices:
        out, into = fields_of_vertex(low, high, v, Fraction(reach))
        plain = fields_of_vertex(low, high, v, Fraction(reach), ignore_backface=False)
        assert (out[0], into[0]) == (plain[0][0], plain[1][0]), 'back faces change the answer'
        print('  vertex %d: out %s, in %s' % (v, shown(out), shown(into)))


def print_check(title, low, high, front, rear):
    front, rear = Fraction(front), Fraction(rear)
    missed = [v for v in range(len(low[0])) if low_missed(low, high, v, front, rear)]
    outside = [t for t in range(len(high[1])) if high_outside(low, high, t, front, rear)]
    print('cage.check front %s rear %s, %s: missed %s, high outside %d %s' %
          (float(front), float(rear), title, missed, len(outside), outside))


def main():
    chamfer = read_obj('chamfer_low.obj'), read_obj('chamfer_high.obj')
    hole = read_obj('hole_low.obj'), read_obj('hole_high.obj')
    strip = read_obj('strip_low.obj'), read_obj('strip_high.obj')
    ledge_pair = ledge()
    cube, bevelled = box(), crate('0.2')
    far_crate = (moved(cube[0], 10000, 20000, 0), cube[1]), (moved(bevelled[0], 10000, 20000, 0), bevelled[1])

    print_fields('the chamfer pair, every corner', *chamfer, '0.5', range(8))
    print_fields('the hole pair', *hole, '4', range(5))
    print_fields('the strip pair', *strip, '0.5', range(4))
    print_fields('the ledge at 1e5 (centre vertex 4)', *ledge_pair, '2', range(9))
    print_fields('a cube over the bevelled crate at (1e4, 2e4, 0)', *far_crate, '0.5', range(8))

    # Samples on the surface: on vertices of the sample sphere's high, and five low vertices of the
    # monkey pair moved to (1e4, 2e4, 0) over the cut of its high around them.
    sphere = ([], [])
    with open(os.path.join(HERE, '../../../../samples/sphere_high.obj')) as f:
        for line in f:
            parts = line.split()
            if parts and parts[0] == 'v':
                sphere[0].append(tuple(f32(Fraction(x)) for x in parts[1:4]))
            elif parts and parts[0] == 'f':
                sphere[1].append(tuple(int(x.split('/')[0]) - 1 for x in parts[1:4]))
    print_touching('on the sphere high', sphere, [('0.92388', '0', '0.382683'), ('0.382683', '-0.92388', '0'),
                                                  ('-0.55557', '0', '-0.83147'), ('0.69352', '-0.19509', '0.69352')])
    print_touching('over the monkey cut at (1e4, 2e4, 0)', read_obj('monkey_cut.obj'),
                   [('10000.2578125', '20000.126953125', '0.7513020038604736'),
                    ('9999.7421875', '20000.126953125', '0.7513020038604736'),
                    ('9999.7919921875', '20000.173828125', '0.7513020038604736'),
                    ('9999.419921875', '20000.150390625', '0.5714520215988159'),
                    ('10000.3095703125', '20000.107421875', '0.7415369749069214')])

    print_check('the chamfer', *chamfer, '0.003', '0.003')
    print_check('the chamfer', *chamfer, '0.006', '0.006')
    print_check('the hole', *hole, '2', '2')
    print_check('the strip', *strip, '0.1', '0.1')
    print_check('the ledge', *ledge_pair, '1', '0.1')
    print_check('the ledge', *ledge_pair, '2', '0.1')
    print_check('the crate at (1e4, 2e4, 0)', *far_crate, '0.2', '0.2')
    print_check('the crate at (1e4, 2e4, 0)', *far_crate, '0.25', '0.25')


if __name__ == '__main__':
    main()
