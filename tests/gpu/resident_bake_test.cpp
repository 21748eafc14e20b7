// The resident GPU Normal bake against the bakes it must equal. The exact module gives the
// batched GPU bake's bits (both trace the same rays through lavapipe's ray queries, so any
// difference is arithmetic); against Embree the flags agree but for rays that graze triangle
// edges; the single-precision modules stay close to the exact one.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <string>

#include "bake/normal_bake_fixture.h"
#include "gpu/resident_fixture.h"

namespace kr {
namespace {

NormalBakeSettings sphere_settings(int32_t size, int32_t aa) {
    NormalBakeSettings s;
    s.width = s.height = size;
    s.aa = aa;
    s.relative_scale = 1;
    s.front = s.rear = 0.02f;
    s.threads = 2;
    return s;
}

std::string describe(const NormalBakeSettings& s) {
    return "aa " + std::to_string(s.aa) + ", snap bits " + std::to_string(s.uv_snap_bits) + ", tangent space " +
           std::to_string(s.tangent_space) + ", normal format " + std::to_string(s.normal_format) +
           ", average normals " + std::to_string(s.average_normals);
}

TEST(ResidentBake, ExactEqualsTheBatchedGpuBakeBitForBit) {
    const test::Spheres& spheres = test::Spheres::get();
    test::ResidentGpu gpu(spheres.high);
    ASSERT_TRUE(gpu);
    struct Case {
        int32_t size, aa, snap_bits;
        uint32_t tangent_space, normal_format;
        uint8_t average_normals;
    };
    const Case cases[] = {
        {96, 1, 8, 0, 0, 1}, {48, 4, 8, 1, 1, 1}, {48, 4, -1, 0, 1, 0}, {96, 1, -1, 1, 0, 0},
    };
    for (const Case& c : cases) {
        NormalBakeSettings s = sphere_settings(c.size, c.aa);
        s.uv_snap_bits = c.snap_bits;
        s.tangent_space = c.tangent_space;
        s.normal_format = c.normal_format;
        s.average_normals = c.average_normals;
        SCOPED_TRACE(describe(s));
        const LowPrep prep(spheres.low, {}, s);
        const NormalBakeResult batched = test::batched_bake(prep, spheres.high, s);
        const NormalBakeResult resident = gpu.bake(prep, spheres.high, s);
        test::expect_same_bake(batched, resident);
        EXPECT_GT(resident.texels_valid, 0u);
    }
}

// A small scene that takes every branch of the resolve, in two low objects matched by name
// group with the high parts above them:
//  - object 0: a square facing +z (UVs in the lower left quarter) under a bumpy high grid with
//    face normals only, and a back-facing triangle over half of it; a triangle on the square's
//    first triangle's corners whose stored normals are zero (lower right quarter): with
//    averaged normals its rays follow the square's, its frame has no normal (degenerate frames,
//    with no fall-back either), without them it has no ray normal;
//  - object 1: a square with mirrored UVs (negative tangent sign; upper left quarter) under a
//    patch whose stored normals are zero on every other triangle (hits without a normal) and
//    tilted on the others; a triangle with its corners on a line and no normals (upper right
//    quarter): no ray normal.
struct BranchScene {
    Mesh low;
    Mesh high;
    std::vector<int32_t> low_groups = {0, 1};
    std::vector<int32_t> high_groups;

    BranchScene() {
        low.normals = {{0, 0, 1}, {0, 0, 0}};
        const Vec3f a[4] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
        test::add_quad(low, a, {{0.02, 0.02}, {0.48, 0.02}, {0.48, 0.48}, {0.02, 0.48}}, 0, 0);
        add_triangle(low, {a[0], a[1], a[2]}, {Vec2d{0.52, 0.02}, {0.98, 0.02}, {0.98, 0.48}}, 1, 0);
        const Vec3f c[4] = {{2, 0, 0}, {3, 0, 0}, {3, 1, 0}, {2, 1, 0}};
        test::add_quad(low, c, {{0.48, 0.52}, {0.02, 0.52}, {0.02, 0.98}, {0.48, 0.98}}, 0, 1);
        add_triangle(low, {Vec3f{5, 0, 0}, {5.5f, 0.5f, 0}, {6, 1, 0}}, {Vec2d{0.52, 0.52}, {0.98, 0.52}, {0.98, 0.98}},
                     -1, 1);

        high = test::height_grid(8, [](float x, float y) { return 0.05f + 0.03f * std::sin(9.0f * x) * y; });
        high_groups.assign(high.triangles.size(), 0);
        add_triangle(high, {Vec3f{0, 0, 0.02f}, {0, 1, 0.02f}, {1, 0, 0.02f}}, {Vec2d{0, 0}, {0, 1}, {1, 0}}, -1, 0);
        high_groups.push_back(0);
        const int32_t zero = static_cast<int32_t>(high.normals.size());
        high.normals.push_back({0, 0, 0});
        high.normals.push_back({0.3f, 0.1f, 1});
        for (int j = 0; j < 4; ++j)
            for (int i = 0; i < 4; ++i) {
                const float x0 = 2 + 0.25f * float(i), y0 = 0.25f * float(j), z = 0.04f;
                const Vec3f q[4] = {{x0, y0, z}, {x0 + 0.25f, y0, z}, {x0 + 0.25f, y0 + 0.25f, z}, {x0, y0 + 0.25f, z}};
                test::add_quad(high, q, {{0, 0}, {1, 0}, {1, 1}, {0, 1}}, zero + (i + j) % 2, 0);
                high_groups.insert(high_groups.end(), {1, 1});
            }
    }

    static void add_triangle(Mesh& m, std::array<Vec3f, 3> p, std::array<Vec2d, 3> uv, int32_t normal,
                             uint32_t object) {
        Triangle t;
        for (int k = 0; k < 3; ++k) {
            t.corners[k].position = static_cast<uint32_t>(m.positions.size());
            t.corners[k].uv = static_cast<int32_t>(m.uvs.size());
            t.corners[k].normal = normal;
            m.positions.push_back(p[static_cast<size_t>(k)]);
            m.uvs.push_back(uv[static_cast<size_t>(k)]);
        }
        t.object = object;
        m.triangles.push_back(t);
        while (m.objects.size() <= object) m.objects.push_back("object" + std::to_string(m.objects.size()));
    }
};

TEST(ResidentBake, ExactEqualsTheBatchedGpuBakeOnEveryBranch) {
    const BranchScene scene;
    test::ResidentGpu gpu(scene.high, scene.high_groups);
    ASSERT_TRUE(gpu);
    struct Case {
        int32_t aa, snap_bits;
        uint32_t tangent_space, normal_format;
        uint8_t average_normals, ignore_backface;
    };
    const Case cases[] = {
        {1, 8, 0, 0, 1, 1}, {2, 8, 1, 1, 1, 0}, {4, -1, 0, 1, 0, 1}, {2, -1, 1, 0, 0, 0},
    };
    uint64_t bad_rays = 0, bad_hits = 0, degenerate = 0;
    for (const Case& c : cases) {
        NormalBakeSettings s = test::bake_settings(64, 64, c.aa);
        s.front = s.rear = 0.2f;
        s.uv_snap_bits = c.snap_bits;
        s.tangent_space = c.tangent_space;
        s.normal_format = c.normal_format;
        s.average_normals = c.average_normals;
        s.ignore_backface = c.ignore_backface;
        SCOPED_TRACE(describe(s) + ", ignore back faces " + std::to_string(c.ignore_backface));
        const LowPrep prep(scene.low, scene.low_groups, s);
        const NormalBakeResult batched = test::batched_bake(prep, scene.high, s, scene.high_groups);
        const NormalBakeResult resident = gpu.bake(prep, scene.high, s);
        test::expect_same_bake(batched, resident);
        EXPECT_GT(resident.texels_valid, 0u);
        bad_rays += resident.invalid_ray_normals;
        bad_hits += resident.invalid_hit_normals;
        degenerate += resident.degenerate_frames;
    }
    EXPECT_GT(bad_rays, 0u);
    EXPECT_GT(bad_hits, 0u);
    EXPECT_GT(degenerate, 0u);
}

}  // namespace
}  // namespace kr
