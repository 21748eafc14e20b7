/*
 * Checks the polygon triangulator from two directions: small shapes against fixed triples, larger
 * ones against properties that a correct triangulation must have. Plane points become positions
 * and corners, go through the triangulator, and come back as a flat list of corner indices, three
 * per triangle, plus a flag that is expected true for simple polygons and false for crossing or
 * collinear ones. Random and degenerate inputs are held only to the triangle count and index
 * range. The last tests call the monotone fallback directly, where a false result must leave the
 * output list untouched.
 */
#include "mesh/triangulate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <vector>

#include "mesh/triangulate_monotone.h"

namespace {

using Tris = std::vector<uint32_t>;
// Kept in double so the property checks can measure more finely than the float positions handed to
// the triangulator.
struct P2 {
    double u, v;
};

struct Polygon {
    std::vector<kr::Vec3f> positions;
    std::vector<kr::Corner> corners;
};

// Lays the points in the plane z = 0 with corner i naming position i, so output indices can be
// read directly as indices into the point list. The -1 entries leave a corner without a UV or
// normal.
Polygon flat(const std::vector<P2>& pts) {
    Polygon poly;
    for (uint32_t i = 0; i < pts.size(); ++i) {
        poly.positions.push_back({float(pts[i].u), float(pts[i].v), 0.0f});
        poly.corners.push_back({i, -1, -1});
    }
    return poly;
}

// Returns the triangulator's own flag and passes `out` through uncleared, so callers can see
// whether earlier contents survive.
bool run(const Polygon& poly, Tris& out) {
    return kr::triangulate_polygon(poly.positions, poly.corners.data(), poly.corners.size(), out);
}

struct Case {
    const char* name;
    std::vector<P2> points;
    Tris expected;
    // The expected return value, not a choice of comparison: the triples are compared element by
    // element in every case.
    bool exact;
};

TEST(TriangulatePolygon, ExactTriplesOfSmallPolygons) {
    const double s = std::sin(2 * M_PI / 5), c = std::cos(2 * M_PI / 5);
    // Order and rotation of the triples count, so a change in the order of ear clipping fails here
    // even if the triangles stay valid. With the repeated corner, 1 and 2 coincide, so triangle 4
    // 1 2 has no area, yet the result keeps n - 2 = 3 triangles and counts as exact. The bow-tie's
    // signed area sums to 0 and its triples are a fan from corner 0.
    const std::vector<Case> cases = {
        {"triangle", {{0, 0}, {1, 0}, {0, 1}}, {0, 1, 2}, true},
        {"one corner", {{0, 0}}, {}, true},
        {"two corners", {{0, 0}, {1, 0}}, {}, true},
        {"convex quad ccw", {{0, 0}, {1, 0}, {1, 1}, {0, 1}}, {3, 0, 1, 1, 2, 3}, true},
        {"convex quad cw", {{0, 0}, {0, 1}, {1, 1}, {1, 0}}, {3, 0, 1, 1, 2, 3}, true},
        {"convex pentagon", {{1, 0}, {c, s}, {-0.8, 0.6}, {-0.8, -0.6}, {c, -s}}, {4, 0, 1, 1, 2, 3, 3, 4, 1}, true},
        {"convex pentagon cw", {{1, 0}, {c, -s}, {-0.8, -0.6}, {-0.8, 0.6}, {c, s}}, {4, 0, 1, 1, 2, 3, 3, 4, 1}, true},
        {"repeated second corner",
         {{0, 0}, {1, 0}, {1, 0}, {1, 1}, {0, 1}},
         {4, 0, 1, 2, 3, 4, 4, 1, 2},
         true},
        {"corner in the middle of a side",
         {{0, 0}, {1, 0}, {2, 0}, {2, 2}, {0, 2}},
         {4, 0, 1, 1, 2, 3, 3, 4, 1},
         true},
        {"L hexagon",
         {{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}},
         {0, 1, 2, 3, 4, 5, 0, 2, 3, 3, 5, 0},
         true},
        {"crossing pentagon", {{0, 0}, {2, 2}, {2, 0}, {0, 2}, {-1, 1}}, {4, 0, 1, 2, 3, 4, 4, 1, 2}, false},
        {"symmetric bow-tie", {{0, 0}, {1, 1}, {1, 0}, {0, 1}}, {0, 1, 2, 0, 2, 3}, false},
        {"all corners coincide", {{3, 3}, {3, 3}, {3, 3}, {3, 3}, {3, 3}}, {0, 1, 2, 0, 2, 3, 0, 3, 4}, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Tris out;
        EXPECT_EQ(run(flat(k.points), out), k.exact);
        EXPECT_EQ(out, k.expected);
    }
}

// All points are multiples of (1, 2, 3), so the polygon spans no plane and has no normal. The
// result must still be n - 2 = 3 triangles, fanned from corner 0.
TEST(TriangulatePolygon, CollinearInSpaceIsFannedAndInexact) {
    Polygon poly;
    for (uint32_t i = 0; i < 5; ++i) {
        poly.positions.push_back({float(i), float(2 * i), float(3 * i)});
        poly.corners.push_back({i, -1, -1});
    }
    Tris out;
    EXPECT_FALSE(run(poly, out));
    EXPECT_EQ(out, (Tris{0, 1, 2, 0, 2, 3, 0, 3, 4}));
}

TEST(TriangulatePolygon, OnlyAppendsAndReadsPositionIndices) {
    // Corners point at scattered mesh positions; the output still names corner positions.
    std::vector<kr::Vec3f> positions = {{9, 9, 9}, {1, 1, 0}, {7, 7, 7}, {0, 0, 0}, {0, 1, 0}, {1, 0, 0}};
    // Followed through the positions, these corners trace the unit square (0,0), (1,0), (1,1),
    // (0,1), so the triples equal those of the counter-clockwise quad above. The mixed second and
    // third indices must make no difference.
    std::vector<kr::Corner> corners = {{3, 5, 2}, {5, -1, -1}, {1, 0, 0}, {4, -1, -1}};
    // The 42 stands for triangles already collected from other polygons; it must still be first
    // afterwards.
    Tris out = {42};
    EXPECT_TRUE(kr::triangulate_polygon(positions, corners.data(), 4, out));
    EXPECT_EQ(out, (Tris{42, 3, 0, 1, 1, 2, 3}));
}

// ----- properties of larger polygons -----

double orient2(const std::vector<P2>& p, uint32_t a, uint32_t b, uint32_t c) {
    // Twice the signed area of triangle a b c, positive when it turns counter-clockwise: (0,0),
    // (1,0), (0,1) gives 1 * 1 - 0 * 0 = 1.
    return (p[b].u - p[a].u) * (p[c].v - p[a].v) - (p[b].v - p[a].v) * (p[c].u - p[a].u);
}

// A triangulation of a simple counter-clockwise polygon: n - 2 positive triangles covering the
// polygon's area, glued into a disc whose boundary is the polygon: every polygon edge is used
// once in its own direction and every other edge once in each direction. Positive triangles
// glued that way cover each interior point exactly once, so they cannot overlap.
void expect_proper_triangulation(const std::vector<P2>& p, const Tris& tris) {
    // Needs n of at least 3, since n - 2 is unsigned and would wrap, and indices below n, since
    // they are used to look up points unchecked. A failed ASSERT leaves only this helper, not the
    // calling test.
    const size_t n = p.size();
    ASSERT_EQ(tris.size(), 3 * (n - 2));
    double area = 0, sum = 0;
    // The shoelace sum is twice the area, the same scale as orient2, so the two totals compare
    // without halving.
    for (size_t i = 0; i < n; ++i) area += p[i].u * p[(i + 1) % n].v - p[(i + 1) % n].u * p[i].v;
    std::map<std::pair<uint32_t, uint32_t>, int> directed;
    for (size_t t = 0; t < tris.size(); t += 3) {
        const double o = orient2(p, tris[t], tris[t + 1], tris[t + 2]);
        ASSERT_GT(o, 0) << "triangle " << t / 3;
        sum += o;
        // Keyed by direction, so two neighbouring triangles that wind the same way enter their
        // shared edge as a-b and b-a, one use each.
        for (int e = 0; e < 3; ++e) ++directed[{tris[t + e], tris[t + (e + 1) % 3]}];
    }
    EXPECT_NEAR(sum, area, 1e-9 * area);
    for (const auto& [edge, uses] : directed) {
        ASSERT_EQ(uses, 1) << edge.first << "-" << edge.second;
        // Polygon edges run from i to i + 1, with the last one closing from n - 1 to 0; only these
        // may lack a partner in the opposite direction.
        const bool boundary = edge.second == (edge.first + 1) % n;
        if (!boundary) {
            ASSERT_EQ(directed.count({edge.second, edge.first}), 1u) << edge.first << "-" << edge.second;
        }
    }
    // The loop above sees only edges that occur, so a polygon edge used by no triangle has to be
    // looked for separately.
    for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(directed.count({i, uint32_t((i + 1) % n)}), 1u) << "edge " << i;
}

std::vector<P2> star(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> radius(0.2, 1.0);
    std::vector<P2> p;
    for (int i = 0; i < n; ++i) {
        // Angles grow steadily and the radius stays at 0.2 or more, so the outline circles the
        // origin once, counter-clockwise, and cannot cross itself however the radii fall.
        const double a = 2 * M_PI * i / n, r = radius(rng);
        p.push_back({r * std::cos(a), r * std::sin(a)});
    }
    return p;
}

// Teeth pointing up from a base bar: every tooth's gap holds reflex corners that block the
// ears next to it, so wrong narrowing of candidates shows up as overlapping triangles.
std::vector<P2> comb(int teeth) {
    // Gives 3 * teeth + 2 corners, counter-clockwise: comb(22) has 68 and comb(120) has 362. The
    // teeth are added from right to left to keep that direction.
    std::vector<P2> p;
    p.push_back({0, 0});
    p.push_back({double(2 * teeth), 0});
    for (int t = teeth - 1; t >= 0; --t) {
        p.push_back({2.0 * t + 1.0, 5.0});
        p.push_back({2.0 * t + 0.5, 1.0});
        // The left tip rises by 0.1 per tooth, so these tips do not all share one height.
        p.push_back({2.0 * t + 0.0, 5.0 + 0.1 * t});
    }
    return p;
}

TEST(TriangulatePolygon, LargeSimplePolygonsTriangulateExactly) {
    // The 10000-corner star's spikes make the ear tests exceed their work limit; the monotone
    // fallback finishes it, still exactly.
    std::vector<std::vector<P2>> shapes = {star(64, 1), star(65, 2), star(300, 3), comb(22), comb(120), star(10000, 1)};
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.size());
        Tris out;
        EXPECT_TRUE(run(flat(shape), out));
        // Measured on the double coordinates, although the triangulator saw them rounded to float.
        expect_proper_triangulation(shape, out);
    }
}

TEST(TriangulatePolygon, TrianglesFollowTheNewellNormalInAnyPlane) {
    const std::vector<P2> shape = comb(30);  // 92 corners: the z-ordered path
    // Places a plane point (u, v) at o + u * a + v * b, so the counter-clockwise shape faces along
    // a x b. For the first frame that is (0,1,0) x (0,0,1) = (1,0,0).
    struct Frame {
        kr::Vec3f o, a, b;
    };
    const std::vector<Frame> frames = {
        {{0, 0, 0}, {0, 1, 0}, {0, 0, 1}},         // dominant x, positive
        {{1, 2, 3}, {0, 0, 1}, {0, 1, 0}},         // dominant x, negative
        {{0, 0, 0}, {0.6f, 0, 0.8f}, {0, 1, 0}},   // dominant z or x after tilt
        {{5, 5, 5}, {1, 0, 0}, {0, 0.3f, 0.95f}},  // dominant y
        {{0, 0, 0}, {0, 0, 1}, {1, 0, 0}},         // dominant y, other sign
    };
    for (size_t f = 0; f < frames.size(); ++f) {
        for (int reversed = 0; reversed < 2; ++reversed) {
            SCOPED_TRACE(testing::Message() << "frame " << f << " reversed " << reversed);
            Polygon poly;
            for (uint32_t i = 0; i < shape.size(); ++i) {
                // Walking the shape backwards flips its normal, so each frame is tested facing
                // both ways. Positions are renumbered along the walk, which keeps corner i at
                // position i.
                const P2 q = shape[reversed ? shape.size() - 1 - i : i];
                const Frame& fr = frames[f];
                poly.positions.push_back({fr.o.x + float(q.u) * fr.a.x + float(q.v) * fr.b.x,
                                          fr.o.y + float(q.u) * fr.a.y + float(q.v) * fr.b.y,
                                          fr.o.z + float(q.u) * fr.a.z + float(q.v) * fr.b.z});
                poly.corners.push_back({i, -1, -1});
            }
            // Newell's sum over the edges, giving a vector along the normal with twice the
            // polygon's area as its length. Swapping p and q in any term would flip that
            // component's sign.
            double nx = 0, ny = 0, nz = 0;
            const size_t n = poly.positions.size();
            for (size_t i = 0; i < n; ++i) {
                const kr::Vec3f p = poly.positions[i], q = poly.positions[(i + 1) % n];
                nx += (double(p.z) + q.z) * (double(p.y) - q.y);
                ny += (double(p.x) + q.x) * (double(p.z) - q.z);
                nz += (double(p.x) - q.x) * (double(p.y) + q.y);
            }
            Tris out;
            EXPECT_TRUE(run(poly, out));
            // Must stop the test here: with an empty result the loop below would check nothing and
            // pass.
            ASSERT_EQ(out.size(), 3 * (n - 2));
            for (size_t t = 0; t < out.size(); t += 3) {
                const kr::Vec3f a = poly.positions[out[t]], b = poly.positions[out[t + 1]],
                                c = poly.positions[out[t + 2]];
                const double ex = double(b.x) - a.x, ey = double(b.y) - a.y, ez = double(b.z) - a.z;
                const double gx = double(c.x) - a.x, gy = double(c.y) - a.y, gz = double(c.z) - a.z;
                const double fx = ey * gz - ez * gy, fy = ez * gx - ex * gz, fz = ex * gy - ey * gx;
                // The cross product of two triangle sides must lie on the same side as the
                // polygon's normal; zero fails too, so slivers without area are not accepted.
                EXPECT_GT(fx * nx + fy * ny + fz * nz, 0) << "triangle " << t / 3;
            }
        }
    }
}

TEST(TriangulatePolygon, AnyInputGivesNMinusTwoTrianglesInRange) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> coord(-3, 3);  // a coarse grid: many repeats and collinear runs
    std::uniform_real_distribution<float> real(-1, 1);
    for (int round = 0; round < 400; ++round) {
        // Runs through sizes 3 to 92, on both sides of the 64-corner limit where the crossing
        // check changes method.
        const uint32_t n = 3 + round % 90;
        Polygon poly;
        for (uint32_t i = 0; i < n; ++i) {
            if (round % 3 == 0) {
                poly.positions.push_back({real(rng), real(rng), real(rng)});
            } else {
                // The grid has 7 x 7 = 49 places, so any larger polygon must repeat some in x and
                // y. One round in three also lifts each corner by 0.01 * i, which makes the
                // repeats distinct in space and the polygon not flat.
                poly.positions.push_back({float(coord(rng)), float(coord(rng)), round % 3 == 1 ? 0.0f : 0.01f * i});
            }
            poly.corners.push_back({i, -1, -1});
        }
        Tris out = {7, 7, 7};
        // The flag is ignored because either answer may be right for such input; only the shape of
        // the output is promised.
        run(poly, out);
        // The three leading sevens are counted in: a triangle gives 3 + 3 * 1 = 6 entries.
        ASSERT_EQ(out.size(), 3 + 3 * size_t(n - 2)) << "round " << round;
        EXPECT_EQ(out[0], 7u);
        for (size_t i = 3; i < out.size(); ++i) ASSERT_LT(out[i], n) << "round " << round;
    }
}

TEST(TriangulatePolygon, CrossingEdgesAreNeverExact) {
    // A simple 70-corner star with two neighbouring outer corners swapped: its edges cross, and
    // the grid check (over 64 corners) must find it just like the all-pairs check below 64.
    for (int n : {12, 70, 200}) {
        SCOPED_TRACE(n);
        std::vector<P2> p;
        for (int i = 0; i < n; ++i) {
            const double a = 2 * M_PI * i / n, r = i % 2 ? 0.5 : 1.0;
            p.push_back({r * std::cos(a), r * std::sin(a)});
        }
        // The outline now runs 1, old 4, 3, old 2, 5. The edges 1 to old 4 and old 2 to 5 mirror
        // each other across the ray through corner 3, so they meet on it.
        std::swap(p[2], p[4]);
        Tris out;
        EXPECT_FALSE(run(flat(p), out));
        // An inexact result still has the full number of triangles.
        EXPECT_EQ(out.size(), 3 * size_t(n - 2));
    }
}

// ----- the monotone fallback on its own -----

struct MonotoneCase {
    const char* name;
    std::vector<P2> points;
    Tris expected;
};

// Hands over the points as one ring in the given order. The ring has to be counter-clockwise,
// unlike the input of run, which may go either way.
bool run_monotone(const std::vector<P2>& pts, Tris& out) {
    std::vector<float> u, v;
    std::vector<uint32_t> ring;
    double lo_u = 1e300, hi_u = -1e300, lo_v = 1e300, hi_v = -1e300;
    for (uint32_t i = 0; i < pts.size(); ++i) {
        u.push_back(float(pts[i].u));
        v.push_back(float(pts[i].v));
        ring.push_back(i);
        lo_u = std::min(lo_u, pts[i].u), hi_u = std::max(hi_u, pts[i].u);
        lo_v = std::min(lo_v, pts[i].v), hi_v = std::max(hi_v, pts[i].v);
    }
    const double size = std::max(hi_u - lo_u, hi_v - lo_v);
    // The last argument grows with the square of the larger extent, as an area does, so scaling a
    // shape keeps it in proportion: 1e-14 for the unit square, 1.6e-13 for an extent of 4.
    return kr::triangulate_monotone(ring, u.data(), v.data(), size * 1e-14 * size, out);
}

TEST(TriangulateMonotone, ExactTriples) {
    std::vector<P2> pentagon;
    for (int i = 0; i < 5; ++i) pentagon.push_back({std::cos(2 * M_PI * i / 5), std::sin(2 * M_PI * i / 5)});
    // These lists differ from those of triangulate_polygon because the method differs: the unit
    // square is cut along 0-2 here and along 1-3 there. The M and split shapes have a reflex
    // corner whose neighbours both lie above it or both below it.
    const std::vector<MonotoneCase> cases = {
        {"unit square", {{0, 0}, {1, 0}, {1, 1}, {0, 1}}, {0, 2, 3, 1, 2, 0}},
        {"regular pentagon", pentagon, {0, 1, 2, 3, 0, 2, 4, 0, 3}},
        {"L hexagon", {{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}}, {3, 4, 5, 0, 3, 5, 0, 2, 3, 1, 2, 0}},
        {"M heptagon (merge vertex)",
         {{0, 0}, {4, 0}, {4, 3}, {3, 3}, {2, 1}, {1, 3}, {0, 3}},
         {4, 2, 3, 1, 2, 4, 1, 4, 0, 4, 5, 6, 0, 4, 6}},
        {"split pentagon", {{0, 0}, {2, 1}, {4, 0}, {4, 3}, {0, 3}}, {1, 3, 4, 0, 1, 4, 2, 3, 1}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Tris out;
        EXPECT_TRUE(run_monotone(k.points, out));
        EXPECT_EQ(out, k.expected);
    }
}

TEST(TriangulateMonotone, RefusedRingsAppendNothing) {
    // The last two rings have positive signed areas, 2 and 38 when doubled, so a check of
    // direction alone would let them through.
    const std::vector<std::vector<P2>> bad = {
        {{0, 0}, {0, 1}, {1, 1}, {1, 0}},                  // clockwise: the area check fails
        {{0, 0}, {2, 2}, {2, 0}, {0, 2}, {-1, 1}},          // crossing edges
        {{0, 0}, {4, 0}, {4, 4}, {0, 4}, {2, -1}, {2, 6}},  // edges overlapping the hull
    };
    for (size_t i = 0; i < bad.size(); ++i) {
        SCOPED_TRACE(i);
        Tris out = {1, 2, 3};
        EXPECT_FALSE(run_monotone(bad[i], out));
        // A caller can therefore try this method and carry on with the same list after a refusal.
        EXPECT_EQ(out, (Tris{1, 2, 3}));
    }
}

TEST(TriangulateMonotone, LargeRingsAreValidWhenAccepted) {
    for (const auto& shape : {star(200, 11), comb(50)}) {
        Tris out;
        // Acceptance is asserted first, since a refused ring leaves no triangles to examine.
        ASSERT_TRUE(run_monotone(shape, out));
        expect_proper_triangulation(shape, out);
    }
}

}  // namespace
