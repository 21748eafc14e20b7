// Levels of detail: targets, chaining, errors and the parallel parts of large meshes.
#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>
#include <meshoptimizer.h>

#include "core/error.h"
#include "service/busy_vertices.h"
#include "service/edge_pairs.h"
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

// Closed surfaces around vertices used by more than 2,048 corners, and larger ones.
// tests/service/data/lod_closed_inputs.py builds the same triangles and counts that each surface
// is closed and manifold, or open only along its rim.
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

// Two cones whose tips meet at vertex 0, each closed by a cap fanned from its centre (1 above, 2
// below): one closed surface pinched at the tips, whose triangles there make two circles.
Mesh pinched_cones(int n) {
    std::vector<Vec3f> p = {{0, 0, 0}, {0, 0, 1}, {0, 0, -1}};
    for (int i = 0; i < 2 * n; ++i) p.push_back(on_circle(i % n, n, i < n ? 1.0f : -1.0f));
    const auto up = [&](int i) { return static_cast<uint32_t>(3 + i % n); };
    const auto down = [&](int i) { return static_cast<uint32_t>(3 + n + i % n); };
    std::vector<uint32_t> t;
    for (int i = 0; i < n; ++i)
        t.insert(t.end(), {0, up(i + 1), up(i), 1, up(i), up(i + 1), 0, down(i), down(i + 1), 2, down(i + 1), down(i)});
    return with_triangles("cones", p, t);
}

enum class Order { listed, shuffled, vertex_cache };

// The same triangles in another order: shuffled with a fixed seed, or as meshoptimizer orders
// them for a vertex cache.
Mesh reordered(Mesh m, Order order) {
    if (order == Order::shuffled) {
        std::mt19937 random(61);
        for (size_t i = m.triangles.size() - 1; i > 0; --i) std::swap(m.triangles[i], m.triangles[random() % (i + 1)]);
    } else if (order == Order::vertex_cache) {
        const std::vector<uint32_t> indices = indices_of(m);
        std::vector<uint32_t> out(indices.size());
        meshopt_optimizeVertexCache(out.data(), indices.data(), indices.size(), m.positions.size());
        for (size_t i = 0; i < out.size(); ++i) m.triangles[i / 3].corners[i % 3].position = out[i];
    }
    return m;
}

std::string in_order(const std::string& what, Order order) {
    return what + (order == Order::listed     ? ", listed"
                   : order == Order::shuffled ? ", shuffled"
                                              : ", in vertex-cache order");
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

// Meshes without a vertex used by more than 2,048 corners are handed to meshoptimizer as they
// are, and so is the answer for one triangle given thousands of times, whose three vertices
// meshoptimizer never moves anyway: each level is the library's own answer for the whole mesh.
TEST(SimplifyLod, LevelsAreMeshoptimizersOwnAnswer) {
    struct Case {
        const char* what;
        Mesh mesh;
        uint64_t target;
    } cases[] = {
        {"a bumpy grid", grid(40, 30, 3.0f), 300},
        {"a fan of 2,048 triangles around one vertex", fan(2048), 100},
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

// A vertex used by more corners is kept where it is and the rest simplifies around it: the fan's
// rim is cut down while every triangle keeps the centre, and no triangle is left folded or open
// inside the disc, whether the fan is listed in the order it turns or shuffled.
TEST(SimplifyLod, ABusyVertexStaysWhileItsFanSimplifies) {
    for (const int triangles : {2049, 20000}) {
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

// A level of a closed surface stays closed, and comes near its target, in whatever order the
// triangles around its busy vertices are listed. The last rows ask for less than the copies of
// the busy vertices let the simplifier reach: the level stays closed with a dozen triangles.
TEST(SimplifyLod, ClosedSurfacesStayClosedWhateverTheirTriangleOrder) {
    struct Case {
        const char* what;
        Mesh mesh;
        uint64_t target;
        double max_error;
        uint64_t at_most;
    } cases[] = {
        {"a closed disc of 2,100 rim vertices", pancake(2100), 50, 0.05, 100},
        {"a UV sphere of 2,100 segments and 4 rings", uv_sphere(2100, 4), 100, 0.05, 200},
        {"a cylinder with caps of 2,100 corners", capped_cylinder(2100), 400, 0.05, 800},
        {"two cones of 2,100 sides meeting at their tips", pinched_cones(2100), 100, 0.05, 200},
        {"the disc, towards one triangle", pancake(2100), 1, 1, 24},
        {"the sphere, towards one triangle", uv_sphere(2100, 4), 1, 1, 24},
        {"the cylinder, towards one triangle", capped_cylinder(2100), 1, 1, 24},
    };
    for (const Case& c : cases) {
        for (const Order order : {Order::listed, Order::shuffled, Order::vertex_cache}) {
            SCOPED_TRACE(in_order(c.what, order));
            const Mesh m = reordered(c.mesh, order);
            ASSERT_TRUE(closed_and_manifold(indices_of(m)));
            const std::vector<LodLevel> levels = simplify_lod(m, {c.target}, c.max_error, 2);
            ASSERT_EQ(levels.size(), 1u);
            const uint64_t kept = levels[0].indices.size() / 3;
            EXPECT_TRUE(closed_and_manifold(levels[0].indices)) << kept << " triangles";
            EXPECT_GE(kept, 4u);
            EXPECT_LE(kept, c.at_most);
            EXPECT_LE(levels[0].error, c.max_error);
        }
    }
}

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
// triangles are listed; an open surface keeps its rim as it was and opens nowhere else. The
// cylinder's cap corners and the disc's apexes are busy vertices; every triangle of the disc
// touches an apex that every part shares.
TEST(SimplifyLod, LargeSurfacesStayWholeWhereTheirPartsMeet) {
    struct Case {
        const char* what;
        Mesh mesh;
        uint64_t target;
        size_t rim;  // the edges of the level that stay open: 0 for a closed surface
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
            const std::vector<LodLevel> levels = simplify_lod(m, {c.target}, 0.05, 2);
            ASSERT_EQ(levels.size(), 1u);
            const std::vector<uint32_t>& indices = levels[0].indices;
            const uint64_t kept = indices.size() / 3;
            const test::EdgePairs pairs = test::edge_pairs(indices);
            EXPECT_EQ(pairs.repeated, 0u) << kept << " triangles";
            EXPECT_EQ(pairs.unpaired, c.rim) << kept << " triangles";
            EXPECT_EQ(closed_and_manifold(indices), c.rim == 0);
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
        {"the top of a closed disc", pancake(2100), 0},
        {"the bottom of a closed disc", pancake(2100), 1},
        {"a UV sphere's pole", uv_sphere(2100, 4), 0},
        {"the first corner of a cylinder's fanned cap", capped_cylinder(2100), 2099},
        {"the centre of an open fan", fan(5000), 0},
    };
    for (const Case& c : cases) {
        for (const Order order : {Order::listed, Order::shuffled, Order::vertex_cache}) {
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
    const Mesh disc = pancake(2100);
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

    const Mesh copies = copies_of_one(3000);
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
        {"a triangle given 3,000 times, as often as in the source", copies_source, copies_split,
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
        // The first level comes from the parts: they meet, so the only open edges are the
        // grid's own border, which stays locked.
        if (&level == &levels[0]) {
            EXPECT_EQ(border_edges(level.indices), 2u * (480 + 440));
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
