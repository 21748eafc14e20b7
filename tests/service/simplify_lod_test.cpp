// Levels of detail: targets, chaining, errors and the parallel parts of large meshes.
#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include <gtest/gtest.h>
#include <meshoptimizer.h>

#include "core/error.h"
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

// meshoptimizer's own answer for the whole mesh, as a level is made from it.
LodLevel direct(const Mesh& m, uint64_t target, double max_error) {
    std::vector<uint32_t> indices;
    for (const Triangle& t : m.triangles)
        for (const Corner& c : t.corners) indices.push_back(c.position);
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
// inside the disc.
TEST(SimplifyLod, ABusyVertexStaysWhileItsFanSimplifies) {
    for (const int triangles : {2049, 20000}) {
        SCOPED_TRACE(triangles);
        const Mesh m = fan(triangles);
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
