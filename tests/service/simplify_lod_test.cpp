// Levels of detail: targets, chaining, errors and the parallel parts of large meshes.
#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include <gtest/gtest.h>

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
