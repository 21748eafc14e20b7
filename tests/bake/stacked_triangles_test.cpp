#include "bake/stacked_triangles.h"

#include <gtest/gtest.h>

#include "bake/low_prep.h"
#include "core/error.h"
#include "normal_bake_fixture.h"

namespace kr {
namespace {

using Ids = std::vector<int32_t>;

// The probes' map: 8 x 6 texels, so that no quad diagonal below passes through a texel centre
// (a centre on an edge shared by two triangles lies in both).
NormalBakeSettings probe_settings() { return test::bake_settings(8, 6); }

// Quad A (triangles 0, 1) and quad B (triangles 2, 3) at the given x positions and UV column
// ranges. x 0 lies over the high plane of the tests; x 10 and beyond lies beside it.
Mesh two_quads(float a_x, Vec2d a_u, float b_x, Vec2d b_u) {
    Mesh m;
    m.normals.push_back({0, 0, 1});
    for (const auto& [x, u] : {std::pair{a_x, a_u}, std::pair{b_x, b_u}}) {
        const Vec3f p[4] = {{x, 0, 0}, {x + 1, 0, 0}, {x + 1, 1, 0}, {x, 1, 0}};
        const Vec2d uv[4] = {{u.u, 0}, {u.v, 0}, {u.v, 1}, {u.u, 1}};
        test::add_quad(m, p, uv, 0);
    }
    return m;
}

TEST(StackedTriangles, TrianglesSharingATexelCentre) {
    struct Case {
        const char* name;
        Vec2d a_u, b_u;
        Ids want;
    };
    const Case cases[] = {
        {"identical UVs", {0, 1}, {0, 1}, {0, 1, 2, 3}},
        {"side by side", {0, 0.5}, {0.5, 1}, {}},
        {"overlap only between centres", {0, 0.3}, {0.26, 1}, {}},
        {"partly over one another", {0, 0.6}, {0.4, 1}, {0, 1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Mesh low = two_quads(0, c.a_u, 3, c.b_u);
        const LowPrep prep(low, {}, probe_settings());
        EXPECT_EQ(stacked_triangles(prep, 3), c.want);
    }
}

// One quad given 20,000 times over the whole map, with a second layout partly over it: every
// triangle is stacked and listed once; a set cancel flag ends both steps and the raster's build.
TEST(StackedTriangles, AQuadGivenThousandsOfTimesIsListedOnceAndCancelStops) {
    Mesh low;
    low.normals.push_back({0, 0, 1});
    const Vec3f p[4] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    for (int copy = 0; copy < 20000; ++copy) {
        const double u = copy % 2 == 0 ? 0.0 : 0.4;
        const Vec2d uv[4] = {{u, 0}, {u + 0.6, 0}, {u + 0.6, 1}, {u, 1}};
        test::add_quad(low, p, uv, 0);
    }
    NormalBakeSettings settings = probe_settings();
    const LowPrep prep(low, {}, settings);
    Ids all(40000);
    for (int32_t t = 0; t < 40000; ++t) all[static_cast<size_t>(t)] = t;
    EXPECT_EQ(stacked_triangles(prep, 2), all);

    const std::atomic<bool> stop{true};
    EXPECT_THROW(stacked_triangles(prep, 2, &stop), Cancelled);
    const Mesh high = test::tilted_plane(0.05f, {0, 0, 1});
    const test::BatchTracer tracer(high);
    settings.cancel = &stop;
    EXPECT_THROW(stacked_miss_triangles(prep, all, high, tracer, settings), Cancelled);
    EXPECT_THROW(LowPrep(low, {}, settings), Cancelled) << "the raster's build watches the flag too";
}

TEST(StackedTriangles, ProbeReturnsStackedTrianglesThatSeeNothingAboveOnesThatDo) {
    const Mesh high = test::tilted_plane(0.05f, {0, 0, 1});
    struct Case {
        const char* name;
        float a_x, b_x;
        Ids want;
    };
    const Case cases[] = {
        {"top misses, bottom hits", 0, 10, {2, 3}},
        {"bottom misses, top hits", 10, 0, {0, 1}},
        {"both miss", 10, 20, {}},
        {"both hit", 0, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Mesh low = two_quads(c.a_x, {0, 1}, c.b_x, {0, 1});
        const LowPrep prep(low, {}, probe_settings());
        const Ids stacked = stacked_triangles(prep, 2);
        ASSERT_EQ(stacked, (Ids{0, 1, 2, 3}));
        const test::BatchTracer tracer(high);
        EXPECT_EQ(stacked_miss_triangles(prep, stacked, high, tracer, probe_settings()), c.want);
        EXPECT_EQ(tracer.calls(), 1);
    }
}

TEST(StackedTriangles, TriangleWithoutUsableNormalsCountsAsAMiss) {
    // Quad B's corners are collinear and have no stored normals: none of its rays can be made.
    Mesh low = two_quads(0, {0, 1}, 0, {0, 1});
    for (size_t t = 2; t < 4; ++t)
        for (Corner& c : low.triangles[t].corners) c.normal = -1;
    // Within reach of the high plane, but away from A's corners, which would otherwise lend B
    // their averaged normals.
    low.positions[4] = {0, 0.5f, 0.1f};
    low.positions[5] = {0.3f, 0.5f, 0.1f};
    low.positions[6] = {0.6f, 0.5f, 0.1f};
    low.positions[7] = {0.9f, 0.5f, 0.1f};
    const Mesh high = test::tilted_plane(0.05f, {0, 0, 1});
    const LowPrep prep(low, {}, probe_settings());
    const test::BatchTracer tracer(high);
    EXPECT_EQ(stacked_miss_triangles(prep, {0, 1, 2, 3}, high, tracer, probe_settings()), (Ids{2, 3}));
}

TEST(StackedTriangles, ProbeOfNothingTracesNothingAndBadIndicesAreRefused) {
    const Mesh low = two_quads(0, {0, 1}, 10, {0, 1});
    const Mesh high = test::tilted_plane(0.05f, {0, 0, 1});
    const LowPrep prep(low, {}, probe_settings());
    const test::BatchTracer tracer(high);
    EXPECT_TRUE(stacked_miss_triangles(prep, {}, high, tracer, probe_settings()).empty());
    EXPECT_EQ(tracer.calls(), 0);
    EXPECT_THROW(stacked_miss_triangles(prep, {1, 4}, high, tracer, probe_settings()), Error);
    EXPECT_THROW(stacked_miss_triangles(prep, {-1}, high, tracer, probe_settings()), Error);
}

}  // namespace
}  // namespace kr
