// Levels of detail: targets, chaining, errors and the parallel parts of large meshes.
#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>

#include <gtest/gtest.h>
#include <meshoptimizer.h>

#include "core/error.h"
#include "service/busy_vertices.h"
#include "service/edge_pairs.h"
#include "service/flat_triangles.h"
#include "service/simplify_lod.h"

namespace kr::service {
namespace {

// A height field of w x h quads over [0, w] x [0, h], two triangles each.
Mesh grid(int w, int h, float bump) {
    Mesh m;
    m.objects = {"grid"};
    for (int y = 0; y <= h; ++y)
        for (int x = 0; x <= w; ++x)
            m.positions.push_back({static_cast<float>(x), static_cast<float>(y),
                                   bump * std::sin(0.05f * static_cast<float>(x)) * std::cos(0.07f * static_cast<float>(y))});
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint32_t a = static_cast<uint32_t>(y * (w + 1) + x), b = a + 1, c = a + w + 2, d = a + w + 1;
            Triangle t;
            t.corners[0].position = a, t.corners[1].position = b, t.corners[2].position = c;
            m.triangles.push_back(t);
            t.corners[0].position = a, t.corners[1].position = c, t.corners[2].position = d;
            m.triangles.push_back(t);
        }
    return m;
}

// `triangles` triangles around position 0, their far corners on the unit circle.
Mesh fan(int triangles) {
    Mesh m;
    m.objects = {"fan"};
    m.positions.push_back({0, 0, 0});
    for (int i = 0; i < triangles; ++i) {
        const double a = 2 * 3.14159265358979 * i / triangles;
        m.positions.push_back({static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a)), 0});
    }
    for (int i = 0; i < triangles; ++i) {
        Triangle t;
        t.corners[0].position = 0;
        t.corners[1].position = static_cast<uint32_t>(i + 1);
        t.corners[2].position = static_cast<uint32_t>((i + 1) % triangles + 1);
        m.triangles.push_back(t);
    }
    return m;
}

// One triangle given `copies` times.
Mesh copies_of_one(int copies) {
    Mesh m;
    m.objects = {"copies"};
    m.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    Triangle t;
    t.corners[0].position = 0, t.corners[1].position = 1, t.corners[2].position = 2;
    m.triangles.assign(static_cast<size_t>(copies), t);
    return m;
}

std::vector<uint32_t> indices_of(const Mesh& m) {
    std::vector<uint32_t> out;
    for (const Triangle& t : m.triangles)
        for (const Corner& c : t.corners) out.push_back(c.position);
    return out;
}

// Closed surfaces around busy vertices, and larger ones. tests/service/data/lod_closed_inputs.py
// builds the same triangles and counts that each surface is closed and manifold, or open only
// along its rim.
Mesh with_triangles(const char* name, std::vector<Vec3f> positions, const std::vector<uint32_t>& indices) {
    Mesh m;
    m.objects = {name};
    m.positions = std::move(positions);
    for (size_t i = 0; i + 2 < indices.size(); i += 3) {
        Triangle t;
        for (int c = 0; c < 3; ++c) t.corners[c].position = indices[i + c];
        m.triangles.push_back(t);
    }
    return m;
}

Vec3f on_circle(int i, int n, float z) {
    const double a = 2 * 3.14159265358979 * i / n;
    return {static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a)), z};
}

// A closed disc: two apexes (0 above, 1 below) that each take every one of the `rim` vertices.
Mesh pancake(int rim) {
    std::vector<Vec3f> p = {{0, 0, 0.05f}, {0, 0, -0.05f}};
    std::vector<uint32_t> t;
    for (int i = 0; i < rim; ++i) {
        p.push_back(on_circle(i, rim, 0));
        const uint32_t a = static_cast<uint32_t>(2 + i), b = static_cast<uint32_t>(2 + (i + 1) % rim);
        t.insert(t.end(), {0, a, b, 1, b, a});
    }
    return with_triangles("pancake", p, t);
}

// A unit sphere: pole 0, `rings` - 1 rings of `segments` vertices, the other pole last.
Mesh uv_sphere(int segments, int rings) {
    std::vector<Vec3f> p = {{0, 0, 1}};
    for (int r = 1; r < rings; ++r)
        for (int s = 0; s < segments; ++s) {
            const Vec3f c = on_circle(s, segments, 0);
            const double th = 3.14159265358979 * r / rings;
            p.push_back({c.x * static_cast<float>(std::sin(th)), c.y * static_cast<float>(std::sin(th)),
                         static_cast<float>(std::cos(th))});
        }
    p.push_back({0, 0, -1});
    const auto ring = [&](int r, int s) { return static_cast<uint32_t>(1 + (r - 1) * segments + s % segments); };
    const uint32_t south = static_cast<uint32_t>(p.size() - 1);
    std::vector<uint32_t> t;
    for (int s = 0; s < segments; ++s) t.insert(t.end(), {0, ring(1, s), ring(1, s + 1)});
    for (int r = 1; r + 1 < rings; ++r)
        for (int s = 0; s < segments; ++s)
            t.insert(t.end(), {ring(r, s), ring(r + 1, s), ring(r + 1, s + 1),  //
                               ring(r, s), ring(r + 1, s + 1), ring(r, s + 1)});
    for (int s = 0; s < segments; ++s) t.insert(t.end(), {south, ring(rings - 1, s + 1), ring(rings - 1, s)});
    return with_triangles("sphere", p, t);
}

// A cylinder whose two n-gon caps are split into the fans of their first corners, as a polygon
// reader splits them: bottom ring 0 .. n - 1, top ring n .. 2n - 1.
Mesh capped_cylinder(int n) {
    std::vector<Vec3f> p;
    for (int i = 0; i < 2 * n; ++i) p.push_back(on_circle(i % n, n, i < n ? 0.0f : 1.0f));
    std::vector<uint32_t> t;
    const uint32_t u = static_cast<uint32_t>(n);
    for (uint32_t i = 0; i < u; ++i) {
        const uint32_t j = (i + 1) % u;
        t.insert(t.end(), {i, j, u + j, i, u + j, u + i});
    }
    for (uint32_t k = 1; k + 1 < u; ++k) t.insert(t.end(), {u - 1, u - 1 - k, u - 2 - k});
    for (uint32_t k = 1; k + 1 < u; ++k) t.insert(t.end(), {u, u + k, u + k + 1});
    return with_triangles("cylinder", p, t);
}

// A cone of `segments` sides: its tip (vertex 0) above, then `rings` rings of `segments` vertices
// widening to the unit circle at height 0, closed there by a flat cap fanned from its centre (the
// last vertex). Tip fan, rings - 1 bands and cap: 2 x segments x rings triangles.
Mesh cone(int segments, int rings) {
    std::vector<Vec3f> p = {{0, 0, 1}};
    for (int r = 1; r <= rings; ++r)
        for (int i = 0; i < segments; ++i) {
            const float f = static_cast<float>(r) / static_cast<float>(rings);
            const Vec3f c = on_circle(i, segments, 1 - f);
            p.push_back({c.x * f, c.y * f, c.z});
        }
    p.push_back({0, 0, 0});
    const auto at = [&](int r, int i) { return static_cast<uint32_t>(1 + (r - 1) * segments + i % segments); };
    const uint32_t centre = static_cast<uint32_t>(p.size() - 1);
    std::vector<uint32_t> t;
    for (int i = 0; i < segments; ++i) t.insert(t.end(), {0, at(1, i), at(1, i + 1)});
    for (int r = 1; r < rings; ++r)
        for (int i = 0; i < segments; ++i)
            t.insert(t.end(), {at(r, i), at(r + 1, i), at(r + 1, i + 1), at(r, i), at(r + 1, i + 1), at(r, i + 1)});
    for (int i = 0; i < segments; ++i) t.insert(t.end(), {centre, at(rings, i + 1), at(rings, i)});
    return with_triangles("cone", p, t);
}

// Two such cones tip to tip: the first turned over (its tip at the origin, its cap at height 1,
// its triangles turned to face out again), the second lowered by 1; vertex 0 is both tips.
Mesh cones_tip_to_tip(int segments, int rings) {
    const Mesh one = cone(segments, rings);
    const uint32_t n = static_cast<uint32_t>(one.positions.size());
    std::vector<Vec3f> p;
    for (const Vec3f& v : one.positions) p.push_back({v.x, v.y, 1 - v.z});
    for (uint32_t v = 1; v < n; ++v) p.push_back({one.positions[v].x, one.positions[v].y, one.positions[v].z - 1});
    std::vector<uint32_t> t;
    for (const Triangle& tri : one.triangles)
        t.insert(t.end(), {tri.corners[0].position, tri.corners[2].position, tri.corners[1].position});
    for (const Triangle& tri : one.triangles)
        for (const Corner& c : tri.corners) t.push_back(c.position == 0 ? 0 : c.position + n - 1);
    return with_triangles("cones", p, t);
}

// A cylinder of `segments` sides and `bands` bands of height 1 in all, each cap fanned from its
// centre: 2 x segments x (bands + 1) triangles.
Mesh fan_capped_cylinder(int segments, int bands) {
    std::vector<Vec3f> p;
    for (int r = 0; r <= bands; ++r)
        for (int i = 0; i < segments; ++i)
            p.push_back(on_circle(i, segments, static_cast<float>(r) / static_cast<float>(bands)));
    const uint32_t bottom = static_cast<uint32_t>(p.size()), top = bottom + 1;
    p.push_back({0, 0, 0});
    p.push_back({0, 0, 1});
    const auto at = [&](int r, int i) { return static_cast<uint32_t>(r * segments + i % segments); };
    std::vector<uint32_t> t;
    for (int r = 0; r < bands; ++r)
        for (int i = 0; i < segments; ++i)
            t.insert(t.end(), {at(r, i), at(r, i + 1), at(r + 1, i + 1), at(r, i), at(r + 1, i + 1), at(r + 1, i)});
    for (int i = 0; i < segments; ++i) {
        t.insert(t.end(), {bottom, at(0, i + 1), at(0, i)});
        t.insert(t.end(), {top, at(bands, i), at(bands, i + 1)});
    }
    return with_triangles("cylinder", p, t);
}

// An open strip of `length` x 2 quads, 100 long and 1 wide, waving up and down along its length:
// 4 x length triangles.
Mesh wavy_strip(int length) {
    std::vector<Vec3f> p;
    for (int y = 0; y <= 2; ++y)
        for (int x = 0; x <= length; ++x)
            p.push_back({100.0f * static_cast<float>(x) / static_cast<float>(length), 0.5f * static_cast<float>(y),
                         2.0f * std::sin(0.01f * static_cast<float>(x))});
    std::vector<uint32_t> t;
    const uint32_t row = static_cast<uint32_t>(length + 1);
    for (uint32_t y = 0; y < 2; ++y)
        for (uint32_t x = 0; x < static_cast<uint32_t>(length); ++x) {
            const uint32_t a = y * row + x, b = a + 1, c = a + row + 1, d = a + row;
            t.insert(t.end(), {a, b, c, a, c, d});
        }
    return with_triangles("strip", p, t);
}

enum class Order { listed, shuffled };

// The same triangles as listed or shuffled with a fixed seed.
Mesh reordered(Mesh m, Order order) {
    if (order == Order::shuffled) {
        std::mt19937 random(61);
        for (size_t i = m.triangles.size() - 1; i > 0; --i) std::swap(m.triangles[i], m.triangles[random() % (i + 1)]);
    }
    return m;
}

std::string in_order(const std::string& what, Order order) {
    return what + (order == Order::listed ? ", listed" : ", shuffled");
}

// meshoptimizer's own answer for the whole mesh, as a level is made from it.
LodLevel direct(const Mesh& m, uint64_t target, double max_error) {
    const std::vector<uint32_t> indices = indices_of(m);
    const float* positions = &m.positions[0].x;
    const float scale = meshopt_simplifyScale(positions, m.positions.size(), sizeof(Vec3f));
    const float limit = static_cast<float>(max_error) * scale;
    LodLevel level;
    level.indices.resize(indices.size());
    float relative = 0;
    level.indices.resize(meshopt_simplify(level.indices.data(), indices.data(), indices.size(), positions,
                                          m.positions.size(), sizeof(Vec3f), target * 3, limit / scale, 0, &relative));
    level.error = static_cast<double>(relative * scale) / scale;
    return level;
}

// Edges used by exactly one triangle: the open border. Parts that did not meet would open seams.
size_t border_edges(const std::vector<uint32_t>& indices) {
    std::map<std::pair<uint32_t, uint32_t>, int> uses;
    for (size_t t = 0; t + 2 < indices.size(); t += 3)
        for (int k = 0; k < 3; ++k) {
            const uint32_t a = indices[t + k], b = indices[t + (k + 1) % 3];
            ++uses[{std::min(a, b), std::max(a, b)}];
        }
    size_t open = 0;
    for (const auto& [edge, count] : uses) open += count == 1 ? 1 : 0;
    return open;
}

// Whether every directed edge of `indices` is used by one triangle and its reverse by one other,
// and no triangle names a vertex twice: a closed surface with no edge shared by more than two.
bool closed_and_manifold(const std::vector<uint32_t>& indices) {
    for (size_t t = 0; t + 2 < indices.size(); t += 3)
        if (indices[t] == indices[t + 1] || indices[t + 1] == indices[t + 2] || indices[t] == indices[t + 2])
            return false;
    const test::EdgePairs pairs = test::edge_pairs(indices);
    return pairs.repeated == 0 && pairs.unpaired == 0;
}

// Edges (either direction) used by more than two triangles: where the surface folds.
size_t folded_edges(const std::vector<uint32_t>& indices) {
    std::map<std::pair<uint32_t, uint32_t>, int> uses;
    for (size_t t = 0; t + 2 < indices.size(); t += 3)
        for (int k = 0; k < 3; ++k) {
            const uint32_t a = indices[t + k], b = indices[t + (k + 1) % 3];
            ++uses[{std::min(a, b), std::max(a, b)}];
        }
    size_t folded = 0;
    for (const auto& [edge, count] : uses) folded += count > 2 ? 1 : 0;
    return folded;
}

// Triangles whose three corners lie on one line (or share a place): the cross product of two of
// their sides, worked out in double from the float positions, is exactly zero. Differences of
// floats and their products are exact in double, so this counts no rounding.
size_t flat_triangles(const std::vector<uint32_t>& indices, const std::vector<Vec3f>& p) {
    size_t flat = 0;
    for (size_t t = 0; t + 2 < indices.size(); t += 3) {
        const Vec3f &a = p[indices[t]], &b = p[indices[t + 1]], &c = p[indices[t + 2]];
        const double ux = double(b.x) - a.x, uy = double(b.y) - a.y, uz = double(b.z) - a.z;
        const double vx = double(c.x) - a.x, vy = double(c.y) - a.y, vz = double(c.z) - a.z;
        flat += uy * vz == uz * vy && uz * vx == ux * vz && ux * vy == uy * vx ? 1 : 0;
    }
    return flat;
}

// The vertices on the open rim of `indices`: those of edges used by one triangle only. The
// sources run to a million triangles, so the edges are sorted rather than mapped.
std::set<uint32_t> rim_vertices(const std::vector<uint32_t>& indices) {
    std::vector<uint64_t> edges;
    edges.reserve(indices.size());
    for (size_t t = 0; t + 2 < indices.size(); t += 3)
        for (int k = 0; k < 3; ++k) {
            const uint32_t a = indices[t + k], b = indices[t + (k + 1) % 3];
            edges.push_back(uint64_t{std::min(a, b)} << 32 | std::max(a, b));
        }
    std::sort(edges.begin(), edges.end());
    std::set<uint32_t> rim;
    for (size_t i = 0; i < edges.size(); ++i)
        if ((i == 0 || edges[i - 1] != edges[i]) && (i + 1 == edges.size() || edges[i + 1] != edges[i]))
            rim.insert({static_cast<uint32_t>(edges[i] >> 32), static_cast<uint32_t>(edges[i])});
    return rim;
}

std::string message_of(const Mesh& m, std::vector<uint64_t> targets, double max_error) {
    try {
        simplify_lod(m, std::move(targets), max_error, 2);
    } catch (const Error& e) {
        return e.what();
    }
    return "";
}

TEST(SimplifyLod, SmallGridLevels) {
    const Mesh flat = grid(10, 5, 0);  // 100 triangles
    const std::vector<LodLevel> one = simplify_lod(flat, {25}, 0.05, 2);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].target, 25u);
    EXPECT_GT(one[0].indices.size(), 0u);
    EXPECT_LE(one[0].indices.size(), 75u);
    EXPECT_EQ(one[0].indices.size() % 3, 0u);
    EXPECT_GE(one[0].error, 0.0);
    EXPECT_LT(one[0].error, 0.05);
    // Repeated targets are made once, largest first; a target at or above the previous level's
    // triangle count repeats that level with its error.
    const std::vector<LodLevel> levels = simplify_lod(flat, {25, 60, 25, 200}, 0.05, 2);
    ASSERT_EQ(levels.size(), 3u);
    EXPECT_EQ(levels[0].target, 200u);
    EXPECT_EQ(levels[0].indices.size(), 300u);
    EXPECT_EQ(levels[0].error, 0.0);
    EXPECT_EQ(levels[1].target, 60u);
    EXPECT_EQ(levels[2].target, 25u);
    const uint64_t second = levels[1].indices.size() / 3;
    const std::vector<LodLevel> repeat = simplify_lod(flat, {60, second}, 0.05, 2);
    ASSERT_EQ(repeat.size(), 2u);
    if (second < 60) {
        EXPECT_EQ(repeat[1].indices, repeat[0].indices);
        EXPECT_EQ(repeat[1].error, repeat[0].error);
    }
    // The indices over a known small mesh: a flat grid collapses to its two corner triangles.
    const Mesh two = grid(2, 1, 0);
    const std::vector<LodLevel> least = simplify_lod(two, {2}, 0.05, 1);
    ASSERT_EQ(least.size(), 1u);
    EXPECT_EQ(least[0].indices.size(), 6u);
    EXPECT_TRUE(simplify_lod(grid(1, 1, 0), {}, 0.05, 1).empty());
}

// Meshes without a vertex used by more than 32,768 corners are handed to meshoptimizer as they
// are, and so is one triangle given thousands of times, whose three vertices meshoptimizer never
// moves anyway: each level is the library's own answer for the whole mesh.
TEST(SimplifyLod, LevelsAreMeshoptimizersOwnAnswer) {
    struct Case {
        const char* what;
        Mesh mesh;
        uint64_t target;
    } cases[] = {
        {"a bumpy grid", grid(40, 30, 3.0f), 300},
        {"a fan of 32,768 triangles around one vertex", fan(32768), 100},
        {"5,000 copies of one triangle", copies_of_one(5000), 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<LodLevel> levels = simplify_lod(c.mesh, {c.target}, 0.05, 2);
        ASSERT_EQ(levels.size(), 1u);
        const LodLevel expected = direct(c.mesh, c.target, 0.05);
        EXPECT_EQ(levels[0].indices, expected.indices);
        EXPECT_EQ(levels[0].error, expected.error);
    }
    EXPECT_EQ(simplify_lod(copies_of_one(5000), {10}, 0.05, 2)[0].indices.size(), 15000u);
}

// A triangle listed far more often than any vertex's fan has triangles: each of its corners is
// used by tens of thousands of corners, and meshoptimizer alone keeps every copy (a million of
// them gave back a million triangles). It is simplified as if listed twice, in listing order, so
// each level is meshoptimizer's own answer for the mesh with just two of its listings, worked out
// here from that shorter list. A rotation of the triangle is the same triangle; its mirror is
// another, listed as often. `extra` lists the copies added after the sphere's own triangles.
TEST(SimplifyLod, ATriangleListedManyTimesIsSimplifiedAsIfListedTwice) {
    const Mesh sphere = uv_sphere(64, 32);
    const std::vector<uint32_t> listed = indices_of(sphere);
    const uint32_t a = listed[0], b = listed[1], c = listed[2];
    const auto with_extra = [&](const std::vector<std::vector<uint32_t>>& extra) {
        Mesh m = sphere;
        for (const std::vector<uint32_t>& t : extra) {
            Triangle tri;
            for (int k = 0; k < 3; ++k) tri.corners[k].position = t[k];
            m.triangles.push_back(tri);
        }
        return m;
    };
    std::vector<std::vector<uint32_t>> same(40000, {a, b, c}), turned, mirrored(40000, {a, c, b});
    for (int i = 0; i < 40000; ++i)
        turned.push_back(i % 3 == 0 ? std::vector<uint32_t>{b, c, a}
                                    : i % 3 == 1 ? std::vector<uint32_t>{c, a, b} : std::vector<uint32_t>{a, b, c});
    struct Case {
        const char* what;
        Mesh mesh;
        Mesh twice;  // the same with each triangle listed at most twice
    } cases[] = {
        {"its first triangle listed 40,000 times more", with_extra(same), with_extra({{a, b, c}})},
        {"its first triangle listed 40,000 times more, starting at each corner in turn", with_extra(turned),
         with_extra({{b, c, a}})},
        {"its first triangle's mirror listed 40,000 times", with_extra(mirrored),
         with_extra({{a, c, b}, {a, c, b}})},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.what);
        const std::vector<LodLevel> levels = simplify_lod(row.mesh, {2000, 100}, 0.05, 2);
        ASSERT_EQ(levels.size(), 2u);
        const LodLevel expected = direct(row.twice, 2000, 0.05);
        EXPECT_EQ(levels[0].indices, expected.indices);
        Mesh first_level = row.twice;  // the second level is made from the first
        first_level.triangles.clear();
        for (size_t t = 0; t + 2 < expected.indices.size(); t += 3) {
            Triangle tri;
            for (int k = 0; k < 3; ++k) tri.corners[k].position = expected.indices[t + k];
            first_level.triangles.push_back(tri);
        }
        EXPECT_EQ(levels[1].indices, direct(first_level, 100, 0.05).indices);
    }
    // A mesh of one triangle listed 40,000 times is that triangle twice, already below the target.
    const std::vector<LodLevel> copies = simplify_lod(copies_of_one(40000), {10}, 0.05, 2);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].indices, (std::vector<uint32_t>{0, 1, 2, 0, 1, 2}));
    EXPECT_EQ(copies[0].error, 0.0);
}

// A vertex used by more corners is kept where it is and the rest simplifies around it: the fan's
// rim is cut down while every triangle keeps the centre, and no triangle is left folded or open
// inside the disc, whether the fan is listed in the order it turns or shuffled.
TEST(SimplifyLod, ABusyVertexStaysWhileItsFanSimplifies) {
    for (const int triangles : {32769, 40000}) {
        for (const Order order : {Order::listed, Order::shuffled}) {
            SCOPED_TRACE(in_order(std::to_string(triangles) + " triangles", order));
            const Mesh m = reordered(fan(triangles), order);
            const std::vector<LodLevel> levels = simplify_lod(m, {100}, 0.05, 2);
            ASSERT_EQ(levels.size(), 1u);
            const std::vector<uint32_t>& indices = levels[0].indices;
            const size_t kept = indices.size() / 3;
            EXPECT_GE(kept, 3u);
            EXPECT_LT(kept, static_cast<size_t>(triangles) / 2);
            for (size_t t = 0; t < kept; ++t) {
                const uint32_t* tri = &indices[3 * t];
                ASSERT_EQ(tri[0], 0u) << "triangle " << t;  // the centre, in its corner of the fan
                ASSERT_TRUE(tri[1] != tri[2] && tri[1] != 0 && tri[2] != 0) << "triangle " << t;
                ASSERT_LT(std::max(tri[1], tri[2]), m.positions.size());
            }
            EXPECT_EQ(border_edges(indices), kept) << "only the rim is open";
            EXPECT_GE(levels[0].error, 0.0);
            EXPECT_LE(levels[0].error, 0.05);
        }
    }
}

// Each level held against meshoptimizer's own answer for the whole mesh in the same order (one
// meshopt_simplify, nothing locked, error 0.05), the truth of every row: the level comes within
// twice its triangle count, folds no more edges (an edge in three or more triangles), leaves no
// more flat triangles, and opens the surface nowhere but along the source's own rim, so a closed
// source stays closed. Where a level is made whole and no vertex takes more than 32,768 corners,
// or a busy vertex's copies would fold the surface, it is that answer itself. The first rows are
// fans of thousands of triangles around tips and cap centres, whose levels were the unchanged
// source; the strips lie either side of the 400,000 triangles above which a level is made in
// parts, and the last rows are made in parts too. tests/service/data/lod_closed_inputs.py counts
// that each source is closed, or open only along the strip's rim, and which path it takes.
// Each row, listed and shuffled, is a test of its own: the largest take minutes on a busy
// machine, and the table as one test took longer than a test may.
struct WholeMeshRow {
    const char* name;  // the test's: letters, digits and underscores
    const char* what;
    Mesh (*mesh)();    // made when the row runs, never while the tests are listed
    uint64_t target;
    bool exact;  // the level is meshoptimizer's own answer
};

const WholeMeshRow kWholeMeshRows[] = {
    {"cone_3000x10", "a cone of 3,000 segments x 10 rings with a flat fan cap", [] { return cone(3000, 10); }, 1000,
     true},
    {"cylinder_2100x4", "a cylinder of 2,100 segments x 4 bands with fan caps",
     [] { return fan_capped_cylinder(2100, 4); }, 1000, true},
    {"cylinder_4096x16", "a cylinder of 4,096 segments x 16 bands with fan caps",
     [] { return fan_capped_cylinder(4096, 16); }, 1000, true},
    {"cones_1500x10", "two cones of 1,500 segments x 10 rings tip to tip", [] { return cones_tip_to_tip(1500, 10); },
     1000, true},
    // Tip and cap centre take 40,000 triangles each: handed over as copies, which fold.
    {"cone_40000x2", "a cone of 40,000 segments x 2 rings", [] { return cone(40000, 2); }, 1000, true},
    // Apexes of 40,000 triangles each, whose copies join up again.
    {"disc_40000", "a closed disc of 40,000 rim vertices", [] { return pancake(40000); }, 1000, false},
    {"strip_399996", "a wavy strip of 399,996 triangles", [] { return wavy_strip(99999); }, 5000, true},
    {"strip_400004", "a wavy strip of 400,004 triangles", [] { return wavy_strip(100001); }, 5000, false},
    {"cylinder_30000x8", "a cylinder of 30,000 segments x 8 bands with fan caps",
     [] { return fan_capped_cylinder(30000, 8); }, 1000, false},
    {"cones_30000x8", "two cones of 30,000 segments x 8 rings tip to tip", [] { return cones_tip_to_tip(30000, 8); },
     1000, false},
};

class WholeMeshLevels : public testing::TestWithParam<std::tuple<WholeMeshRow, Order>> {};

TEST_P(WholeMeshLevels, HoldAgainstMeshoptimizer) {
    const auto& [row, order] = GetParam();
    SCOPED_TRACE(in_order(row.what, order));
    const Mesh m = reordered(row.mesh(), order);
    const std::vector<uint32_t> source = indices_of(m);
    const LodLevel plain = direct(m, row.target, 0.05);
    const size_t plain_kept = plain.indices.size() / 3;
    ASSERT_LE(plain_kept, 2 * row.target) << "meshoptimizer comes near the target";
    const std::vector<LodLevel> levels = simplify_lod(m, {row.target}, 0.05, 2);
    ASSERT_EQ(levels.size(), 1u);
    const std::vector<uint32_t>& level = levels[0].indices;
    const size_t kept = level.size() / 3;
    EXPECT_GT(kept, 0u);
    EXPECT_LE(kept, 2 * plain_kept) << plain_kept << " triangles whole";
    EXPECT_LE(folded_edges(level), folded_edges(plain.indices)) << kept << " triangles";
    EXPECT_LE(flat_triangles(level, m.positions), flat_triangles(plain.indices, m.positions));
    const std::set<uint32_t> rim = rim_vertices(source);
    size_t opened = 0;  // rim vertices of the level that were not on the source's rim
    for (const uint32_t v : rim_vertices(level)) opened += rim.count(v) ? 0 : 1;
    EXPECT_EQ(opened, 0u);
    EXPECT_LE(levels[0].error, 0.05);
    if (row.exact) {
        EXPECT_EQ(level, plain.indices);
    }
}

INSTANTIATE_TEST_SUITE_P(SimplifyLod, WholeMeshLevels,
                         testing::Combine(testing::ValuesIn(kWholeMeshRows),
                                          testing::Values(Order::listed, Order::shuffled)),
                         [](const testing::TestParamInfo<std::tuple<WholeMeshRow, Order>>& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == Order::listed ? "_listed" : "_shuffled");
                         });

// The sphere without the triangles around its north pole: open along its first ring. The script
// beside the tests counts its rim.
Mesh open_sphere(int segments, int rings) {
    Mesh m = uv_sphere(segments, rings);
    m.objects = {"open sphere"};
    m.triangles.erase(m.triangles.begin(), m.triangles.begin() + segments);
    return m;
}

// Above 400,000 triangles a level is made in parts on threads. Where the parts meet, a closed
// surface stays closed and the level still comes near its target, in whatever order the
// triangles are listed; an open surface opens nowhere but along its rim, which simplifies as the
// rest does. The cylinder's cap corners and the disc's apexes are busy vertices; every triangle
// of the disc touches an apex that every part shares.
TEST(SimplifyLod, LargeSurfacesStayWholeWhereTheirPartsMeet) {
    struct Case {
        const char* what;
        Mesh mesh;
        uint64_t target;
        size_t rim;  // the source's edges without a reverse: 0 for a closed surface
    } cases[] = {
        {"a UV sphere of 5,001 segments and 41 rings", uv_sphere(5001, 41), 1000, 0},
        {"a cylinder with caps of 100,002 corners", capped_cylinder(100002), 400, 0},
        {"a closed disc of 200,001 rim vertices", pancake(200001), 1000, 0},
        {"a UV sphere of 5,100 segments and 41 rings without its north cap", open_sphere(5100, 41), 8000, 5100},
    };
    for (const Case& c : cases) {
        ASSERT_GT(c.mesh.triangles.size(), 400000u) << c.what;
        for (const Order order : {Order::listed, Order::shuffled}) {
            SCOPED_TRACE(in_order(c.what, order));
            const Mesh m = reordered(c.mesh, order);
            ASSERT_EQ(test::edge_pairs(indices_of(m)).unpaired, c.rim);
            const std::vector<LodLevel> levels = simplify_lod(m, {c.target}, 0.05, 2);
            ASSERT_EQ(levels.size(), 1u);
            const std::vector<uint32_t>& indices = levels[0].indices;
            const uint64_t kept = indices.size() / 3;
            const test::EdgePairs pairs = test::edge_pairs(indices);
            EXPECT_EQ(pairs.repeated, 0u) << kept << " triangles";
            EXPECT_EQ(closed_and_manifold(indices), c.rim == 0);
            if (c.rim != 0) {
                // Open along the rim alone, and fewer edges there than the source had.
                const std::set<uint32_t> rim = rim_vertices(indices_of(m));
                for (const uint32_t v : rim_vertices(indices)) ASSERT_TRUE(rim.count(v)) << v;
                EXPECT_GT(pairs.unpaired, 0u);
                EXPECT_LT(pairs.unpaired, c.rim);
            }
            EXPECT_GE(kept, 4u);
            EXPECT_LE(kept, 2 * c.target);
            EXPECT_LE(levels[0].error, 0.05);
        }
    }
}

// The edges through vertex `v` whose two triangles name different copies of it in `split`: where
// the simplifier sees the surface cut open.
size_t seams_at(const BusySplit& split, uint32_t v) {
    std::map<uint32_t, std::set<uint32_t>> copies_beside;  // per neighbour: the copies on edges to it
    for (size_t t = 0; t + 2 < split.indices.size(); t += 3)
        for (int k = 0; k < 3; ++k) {
            const uint32_t c = split.indices[t + k];
            if (c != v && (c < split.vertices || split.copy_of[c - split.vertices] != v)) continue;
            copies_beside[split.indices[t + (k + 1) % 3]].insert(c);
            copies_beside[split.indices[t + (k + 2) % 3]].insert(c);
        }
    size_t seams = 0;
    for (const auto& [neighbour, copies] : copies_beside) seams += copies.size() > 1 ? 1 : 0;
    return seams;
}

// Each copy of a busy vertex takes one run of its triangles in the order they turn around it, so
// the copies meet along no more edges than there are copies, however the triangles are listed.
TEST(BusyVertices, CopiesMeetAlongAsFewEdgesAsThereAreCopies) {
    struct Case {
        const char* what;
        Mesh mesh;
        uint32_t vertex;
    } cases[] = {
        {"the top of a closed disc", pancake(33000), 0},
        {"the bottom of a closed disc", pancake(33000), 1},
        {"a UV sphere's pole", uv_sphere(33000, 4), 0},
        {"the first corner of a cylinder's fanned cap", capped_cylinder(33000), 32999},
        {"the centre of an open fan", fan(70000), 0},
    };
    for (const Case& c : cases) {
        for (const Order order : {Order::listed, Order::shuffled}) {
            SCOPED_TRACE(in_order(c.what, order));
            const Mesh m = reordered(c.mesh, order);
            const BusySplit split = split_busy_vertices(indices_of(m), &m.positions[0].x, m.positions.size());
            const size_t copies =
                1 + static_cast<size_t>(std::count(split.copy_of.begin(), split.copy_of.end(), c.vertex));
            EXPECT_GE(copies, 3u);
            EXPECT_LE(seams_at(split, c.vertex), copies);
        }
    }
}

// What the simplifier may give back from a split source, and whether it is taken. A result is
// refused where naming its copies as their vertex folds the surface: two copies in one triangle,
// an edge used twice in one direction or more than twice in all. It is taken where the source
// itself used an edge as often.
TEST(BusyVertices, AResultThatFoldsOnceItsCopiesAreOneIsRefused) {
    const Mesh disc = pancake(33000);
    const std::vector<uint32_t> source = indices_of(disc);
    const BusySplit split = split_busy_vertices(source, &disc.positions[0].x, disc.positions.size());
    const auto copy_of = [&](uint32_t v, size_t nth) {
        for (size_t i = 0; i < split.copy_of.size(); ++i)
            if (split.copy_of[i] == v && nth-- == 0) return static_cast<uint32_t>(split.vertices + i);
        return v;
    };
    const uint32_t top1 = copy_of(0, 0), top2 = copy_of(0, 1), bottom1 = copy_of(1, 0), bottom2 = copy_of(1, 1);
    ASSERT_NE(top1, 0u);
    ASSERT_NE(bottom2, 1u);

    const Mesh copies = copies_of_one(33000);
    const std::vector<uint32_t> copies_source = indices_of(copies);
    const BusySplit copies_split = split_busy_vertices(copies_source, &copies.positions[0].x, copies.positions.size());
    std::vector<uint32_t> one_more = copies_split.indices;
    one_more.insert(one_more.end(), copies_split.indices.begin(), copies_split.indices.begin() + 3);

    struct Case {
        const char* what;
        const std::vector<uint32_t>& source;
        const BusySplit& split;
        std::vector<uint32_t> result;
        bool taken;
    } cases[] = {
        {"the split disc as it is", source, split, split.indices, true},
        {"two rim vertices left between the apexes", source, split, {0, 2, 3, 1, 3, 2}, true},
        {"a triangle naming two copies of the top", source, split, {0, top1, 5}, false},
        {"one rim edge beside two copies of the top", source, split, {top1, 5, 6, top2, 5, 6}, false},
        {"the apexes' edge in four triangles", source, split,
         {top1, bottom1, 9, bottom1, top1, 40, top2, bottom2, 700, bottom2, top2, 1400}, false},
        {"a triangle given 33,000 times, as often as in the source", copies_source, copies_split,
         copies_split.indices, true},
        {"the same triangle once more than in the source", copies_source, copies_split, one_more, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(joins_up(c.result.data(), c.result.size(), c.source, c.split), c.taken);
    }
    std::vector<uint32_t> named = {top2, bottom1, 7, 0, 1, 8};
    name_copies_as_vertices(named.data(), named.size(), split);
    EXPECT_EQ(named, (std::vector<uint32_t>{0, 1, 7, 0, 1, 8}));
}

// A flat triangle (a, x, b), x halfway between a and b, with its neighbour (a, b, y) across the
// long edge and two triangles under its short edges: the flip makes (a, x, y) and (x, b, y), the
// same surface with the same rim and no flat triangle. Each other row breaks one condition of the
// flip and must leave the list as it was: the long edge in a third triangle, the new edge there
// already, a flat neighbour, x at a's place, no neighbour at all.
TEST(FlatTriangles, AFlatTriangleIsFlippedOnlyWhereTheSurfaceStaysAsItWas) {
    enum : uint32_t { a, b, x, y, z, w, v, flat_y, at_a };
    const std::vector<Vec3f> p = {{0, 0, 0},  {2, 0, 0}, {1, 0, 0}, {1, 1, 0}, {1, -1, 0},
                                  {1, 0, 1},  {5, 5, 5}, {3, 0, 0}, {0, 0, 0}};
    const std::vector<uint32_t> fan = {a, x, b, a, b, y, x, a, z, b, x, z};
    struct Case {
        const char* what;
        std::vector<uint32_t> indices;
        std::vector<uint32_t> flipped;  // empty: left as it was
    } cases[] = {
        {"a flat triangle beside one neighbour", fan, {a, x, y, x, b, y, x, a, z, b, x, z}},
        {"the long edge in a third triangle", {a, x, b, a, b, y, x, a, z, b, x, z, b, a, w}, {}},
        {"the edge from x to y there already", {a, x, b, a, b, y, x, a, z, b, x, z, x, y, v}, {}},
        {"the neighbour flat too", {a, x, b, a, b, flat_y, x, a, z, b, x, z}, {}},
        {"the middle corner at a's place", {a, at_a, b, a, b, y, at_a, a, z, b, at_a, z}, {}},
        {"no neighbour across the long edge", {a, x, b, x, a, z, b, x, z}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint32_t> indices = c.indices;
        const size_t flips = flip_flat_triangles(indices, p);
        EXPECT_EQ(flips, c.flipped.empty() ? 0u : 1u);
        EXPECT_EQ(indices, c.flipped.empty() ? c.indices : c.flipped);
        if (!c.flipped.empty()) {
            EXPECT_EQ(flat_triangles(indices, p), 0u);
            EXPECT_EQ(rim_vertices(indices), rim_vertices(c.indices));
            EXPECT_EQ(test::edge_pairs(indices).unpaired, test::edge_pairs(c.indices).unpaired);
        }
    }
}

TEST(SimplifyLod, Refusals) {
    const Mesh m = grid(4, 4, 0);
    EXPECT_EQ(message_of(m, {4}, 0), "max_error must be above 0 and at most 1");
    EXPECT_EQ(message_of(m, {4}, 1.5), "max_error must be above 0 and at most 1");
    Mesh point = m;
    for (Vec3f& p : point.positions) p = {1, 2, 3};
    EXPECT_EQ(message_of(point, {4}, 0.05), "the mesh has no extent");
    EXPECT_EQ(message_of(point, {}, 0.05), "");  // without a target nothing is measured
    Mesh broken = m;
    broken.triangles[3].corners[2].position = 1000;
    EXPECT_EQ(message_of(broken, {4}, 0.05), "a triangle refers to a missing position");
}

TEST(SimplifyLod, LargeMeshPartsMeetAndLevelsChain) {
    const Mesh big = grid(480, 440, 8.0f);  // 422,400 triangles: cut into parts
    const std::vector<LodLevel> levels = simplify_lod(big, {100000, 20000}, 0.05, 4);
    ASSERT_EQ(levels.size(), 2u);
    std::set<uint32_t> previous;
    for (uint32_t i = 0; i < big.positions.size(); ++i) previous.insert(i);
    double last_error = 0;
    for (const LodLevel& level : levels) {
        ASSERT_EQ(level.indices.size() % 3, 0u);
        const uint64_t triangles = level.indices.size() / 3;
        EXPECT_GT(triangles, 0u);
        EXPECT_LT(triangles, big.triangles.size());
        // Only positions of the level before (simplification collapses, never adds).
        std::set<uint32_t> used(level.indices.begin(), level.indices.end());
        for (const uint32_t v : used) ASSERT_TRUE(previous.count(v)) << v;
        for (size_t t = 0; t < triangles; ++t) {
            const uint32_t* tri = &level.indices[3 * t];
            ASSERT_TRUE(tri[0] != tri[1] && tri[1] != tri[2] && tri[0] != tri[2]);
        }
        // The parts meet, so the only open edges are along the grid's own border, which
        // simplifies as the rest does once the level is made whole (the first one the parts
        // bring to its target, their borders held).
        for (const uint32_t v : rim_vertices(level.indices)) {
            const Vec3f& p = big.positions[v];
            ASSERT_TRUE(p.x == 0 || p.x == 480 || p.y == 0 || p.y == 440) << v;
        }
        if (&level == &levels[1]) {
            EXPECT_LT(border_edges(level.indices), 2u * (480 + 440));
        }
        EXPECT_GE(level.error, last_error);
        EXPECT_LE(level.error, 0.05);
        last_error = level.error;
        previous = std::move(used);
    }
    EXPECT_LT(levels[1].indices.size(), levels[0].indices.size());
    EXPECT_LT(levels[0].indices.size() / 3, 150000u);
}

}  // namespace
}  // namespace kr::service
