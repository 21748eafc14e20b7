// The mesh-maps primary tracers over a shared GPU scene, on lavapipe: the plain one answers as
// the batched tracer does with the same shader; the exact hybrid names Embree's triangle with
// the double-precision distance wherever it decides, and answers -2 on the hard cases; both
// refuse a scene of another context, and the exact one a context without 64-bit floats.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bake/embree_tracer.h"
#include "bake/exact_triangle.h"
#include "gpu/ray_fixture.h"
#include "gpu/scene_primary_tracer.h"
#include "gpu/vulkan_fixture.h"
#include "gpu/vulkan_scene.h"
#include "gpu/vulkan_tracer.h"
#include "mesh/mesh_load.h"
#include "mesh/mesh_utils.h"
#include "support/sphere_pair.h"
#include "support/temp_path.h"

namespace kr {
namespace {

using test::batch_ray;

// Builds GPU scenes from test meshes, traces rays through the plain and the exact tracer, and
// compares the answers with the batched tracer or Embree. This helper makes a context with or
// without 64-bit floats, which decides the shader the plain tracer runs and whether the exact one
// can be made at all. The sphere tests send many rays in one batch and the hard cases send single
// rays with known geometry. A triangle of -1 is a miss and -2 means the exact tracer leaves the
// ray undecided. The last test checks the refusals by their messages.
std::unique_ptr<vk::Context> context_with(bool fp64) {
    vk::ContextOptions o = vulkan_tracer_context_options();
    o.shader_float64 = fp64 ? 1 : 0;
    return test::vulkan_context(o);
}

// Gives an empty string when nothing is thrown, so comparing with an expected message also fails
// if the call succeeds.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

std::vector<RayHit> traced(const Tracer& tracer, const std::vector<RayQuery>& rays) {
    std::vector<RayHit> hits(rays.size());
    tracer.trace_batch(rays.data(), hits.data(), rays.size(), 2);
    return hits;
}

// Compares bit patterns rather than values, so 0.0 and -0.0 count as different and a rounding
// difference of one last place is caught.
bool same_bits(const RayHit& a, const RayHit& b) {
    return a.prim == b.prim && std::bit_cast<uint32_t>(a.u) == std::bit_cast<uint32_t>(b.u) &&
           std::bit_cast<uint32_t>(a.v) == std::bit_cast<uint32_t>(b.v) &&
           std::bit_cast<uint32_t>(a.t) == std::bit_cast<uint32_t>(b.t);
}

// Distance in units in the last place between two finite floats of one sign.
int64_t ulps_apart(float a, float b) {
    // Neighbouring floats of one sign have neighbouring bit patterns: 1.0f is 0x3F800000 and the
    // next float is 0x3F800001, one apart. Widening to 64 bits keeps the subtraction from
    // overflowing.
    return std::abs(int64_t(std::bit_cast<int32_t>(a)) - int64_t(std::bit_cast<int32_t>(b)));
}

struct Spheres {
    Mesh low;
    Mesh high;
    std::vector<RayQuery> rays;
};

// The displaced sphere pair, with rays from every low triangle as the bake makes them.
const Spheres& spheres() {
    // Built on first use and shared by the tests. Both meshes are loaded before the folder is
    // removed, since they are read from files in it.
    static const Spheres s = [] {
        const std::filesystem::path folder =
            kr::test::process_temp_path("korrin_scene_primary_spheres");
        const test::SpherePair pair = test::displaced_sphere_pair(folder);
        Spheres out;
        out.low = load_mesh(pair.low, {});
        out.high = load_mesh(pair.high, {});
        std::filesystem::remove_all(folder);
        // One percent of the high mesh's largest side, the same for every ray, because a batch
        // whose rays differ in front, rear or t_max is refused.
        const float reach = 0.01f * static_cast<float>(mesh_largest_side(out.high));
        out.rays = test::surface_rays(out.low, reach, reach);
        return out;
    }();
    return s;
}

TEST(ScenePrimaryTracer, PlainHitsEqualTheBatchedTracersWithTheSameShader) {
    const Spheres& s = spheres();
    for (const bool fp64 : {false, true}) {
        SCOPED_TRACE(fp64 ? "fp64" : "fp32");
        // Two contexts are needed because the batched tracer takes over the one it is given, while
        // the scene and the plain tracer only refer to theirs. Locals are destroyed in reverse
        // order, so that tracer goes before its scene, and the scene before its context.
        std::unique_ptr<vk::Context> own = context_with(fp64);
        std::unique_ptr<vk::Context> shared = context_with(fp64);
        ASSERT_TRUE(own && shared);
        const std::unique_ptr<Tracer> batched = make_vulkan_tracer_on(std::move(own), s.high, {});
        const std::unique_ptr<VulkanScene> scene = VulkanScene::build(*shared, s.high, {}, false);
        const std::unique_ptr<Tracer> plain = make_scene_primary_tracer(*shared, *scene);
        EXPECT_EQ(plain->describe(), std::string("vulkan ray query (mesh-maps scene), ") +
                                         shared->properties.deviceName + ", driver " + shared->driver_version() +
                                         (fp64 ? ", fp64" : ", fp32"));
        EXPECT_TRUE(plain->is_gpu());
        EXPECT_FALSE(plain->has_name_groups());
        const std::vector<RayHit> want = traced(*batched, s.rays);
        const std::vector<RayHit> got = traced(*plain, s.rays);
        size_t differ = 0, hits = 0;
        for (size_t i = 0; i < s.rays.size(); ++i) {
            // Differences are counted and checked once after the loop, so a broken shader gives
            // one failure rather than one for each ray.
            differ += !same_bits(want[i], got[i]);
            hits += got[i].prim >= 0;
            EXPECT_NE(got[i].prim, -2);
        }
        EXPECT_EQ(differ, 0u);
        // Two tracers that missed everything would agree as well, so nearly all rays must hit for
        // the comparison to mean something.
        EXPECT_GT(hits, s.rays.size() * 99 / 100);
        // One ray through the single-ray slot, and the stats of both calls.
        EXPECT_TRUE(same_bits(plain->trace(s.rays[7]), want[7]));
        // The whole batch counts as one dispatch and the single ray as the second, so the
        // statistics add up over calls.
        EXPECT_EQ(plain->stats().dispatches, 2u);
    }
}

TEST(ScenePrimaryTracer, ExactHybridDecidesAsEmbreeWithTheDoubleDistance) {
    const Spheres& s = spheres();
    std::unique_ptr<vk::Context> c = context_with(true);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->float64_enabled) << "lavapipe offers shaderFloat64";
    const std::unique_ptr<VulkanScene> scene = VulkanScene::build(*c, s.high, {}, false);
    const std::unique_ptr<Tracer> exact = make_exact_scene_primary_tracer(*c, *scene);
    EXPECT_EQ(exact->describe(), std::string("vulkan ray query (mesh-maps scene, exact hybrid), ") +
                                     c->properties.deviceName + ", driver " + c->driver_version() + ", fp64");
    const EmbreeTracer embree(s.high, {}, EmbreeOptions{});
    const std::vector<RayHit> want = traced(embree, s.rays);
    const std::vector<RayHit> got = traced(*exact, s.rays);
    size_t undecided = 0, hits = 0;
    for (size_t i = 0; i < s.rays.size(); ++i) {
        // An undecided ray carries zeros instead of a distance and is left out of the comparison
        // with Embree.
        if (got[i].prim == -2) {
            ++undecided;
            EXPECT_EQ(got[i].u, 0.0f);
            EXPECT_EQ(got[i].t, 0.0f);
            continue;
        }
        // This covers misses too: where the hybrid answers -1, Embree must also have found
        // nothing.
        ASSERT_EQ(got[i].prim, want[i].prim) << "ray " << i;
        if (got[i].prim < 0) continue;
        ++hits;
        const exact::TriangleTest x = exact::triangle_test(s.high, static_cast<size_t>(got[i].prim), s.rays[i]);
        // The reference distance is divided in double and rounded to float only once. One last
        // place is allowed against both this value and Embree's.
        const float distance = static_cast<float>(x.t_num / x.det);
        EXPECT_LE(ulps_apart(got[i].t, distance), 1) << "ray " << i;
        EXPECT_LE(ulps_apart(got[i].t, want[i].t), 1) << "ray " << i;
    }
    std::printf("exact hybrid: %zu rays, %zu hits, %zu undecided\n", s.rays.size(), hits, undecided);
    // These bounds keep the test from passing on a tracer that leaves everything undecided: over
    // 98 percent must hit and under 1 percent may stay open.
    EXPECT_GT(hits, s.rays.size() * 98 / 100);
    EXPECT_LT(undecided, s.rays.size() / 100);
}

// Two triangles sharing the diagonal of the unit square at height z, both facing +z.
Mesh split_square(float z) {
    Mesh m;
    m.objects = {"square"};
    m.positions = {{0, 0, z}, {1, 0, z}, {1, 1, z}, {0, 1, z}};
    Triangle a, b;
    // Triangle 0 covers the half where x is above y and triangle 1 the other half. A ray at (0.75,
    // 0.25) is inside triangle 0, and one at (0.5, 0.5) runs down the diagonal.
    a.corners[0].position = 0, a.corners[1].position = 1, a.corners[2].position = 2;
    b.corners[0].position = 0, b.corners[1].position = 2, b.corners[2].position = 3;
    m.triangles = {a, b};
    return m;
}

TEST(ScenePrimaryTracer, HardCasesAreLeftUndecided) {
    // With t_max 1 and the origin near the axes, eps is t_max x 2^-10.
    const float eps = std::ldexp(1.0f, -10);
    const Vec3f up{0, 0, 1};
    // Each ray starts at z = 0.5 and goes down, so a face at height z is hit at t = 0.5 - z:
    // -0.125 gives 0.625, and t_max = 1 ends at z = -0.5. An offset of eps / 4 puts a second face,
    // the start or the end of the ray inside the margin. In the last case the nearer face belongs
    // to group 2, so a ray of group 1 passes it and stays decided.
    const struct Case {
        const char* what;
        Mesh mesh;
        RayQuery ray;
        int32_t exact_prim;  // -2: undecided
        std::vector<int32_t> groups = {};
    } cases[] = {
        {"a ray down the shared edge", split_square(-0.25f), batch_ray({0.5f, 0.5f, 0}, up, 0.5f, 0.5f, 1), -2},
        {"a ray well inside one triangle", split_square(-0.25f), batch_ray({0.75f, 0.25f, 0}, up, 0.5f, 0.5f, 1), 0},
        {"two faces within eps of each other",
         test::layer_mesh({{-0.125f}, {-0.125f + eps / 4}}), batch_ray({0.25f, 0.25f, 0}, up, 0.5f, 0.5f, 1), -2},
        {"two faces far apart", test::layer_mesh({{-0.125f}, {-0.25f}}),
         batch_ray({0.25f, 0.25f, 0}, up, 0.5f, 0.5f, 1), 0},
        {"a face just past t_max and nothing before it", test::layer_mesh({{-0.5f - eps / 4}}),
         batch_ray({0.25f, 0.25f, 0}, up, 0.5f, 0.5f, 1), -2},
        {"a face just past t_max behind a clear hit", test::layer_mesh({{-0.5f - eps / 4}, {0.125f}}),
         batch_ray({0.25f, 0.25f, 0}, up, 0.5f, 0.5f, 1), 1},
        {"a face just inside the front plane", test::layer_mesh({{0.5f - eps / 4}}),
         batch_ray({0.25f, 0.25f, 0}, up, 0.5f, 0.5f, 1), -2},
        {"nothing at all", test::layer_mesh({{-0.75f}}), batch_ray({0.25f, 0.25f, 0}, up, 0.5f, 0.5f, 1), -1},
        {"a face of another group within eps of the hit",
         test::layer_mesh({{-0.125f, true, 1}, {-0.125f + eps / 4, true, 2}}),
         batch_ray({0.25f, 0.25f, 0}, up, 0.5f, 0.5f, 1, 1), 0, {1, 2}},
    };
    std::unique_ptr<vk::Context> c = context_with(true);
    ASSERT_TRUE(c);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const std::unique_ptr<VulkanScene> scene = VulkanScene::build(*c, k.mesh, k.groups, false);
        const std::unique_ptr<Tracer> exact = make_exact_scene_primary_tracer(*c, *scene);
        const std::unique_ptr<Tracer> plain = make_scene_primary_tracer(*c, *scene);
        const RayHit e = exact->trace(k.ray);
        const RayHit p = plain->trace(k.ray);
        EXPECT_EQ(e.prim, k.exact_prim);
        // The plain tracer has no undecided answer, even for the rays the exact one leaves open.
        EXPECT_NE(p.prim, -2);
        if (k.exact_prim >= 0) {
            EXPECT_EQ(p.prim, k.exact_prim);
            const EmbreeTracer embree(k.mesh, k.groups, EmbreeOptions{});
            // For these simple shapes the decided hit must equal Embree's bit for bit, which is
            // stricter than the one last place allowed on the spheres.
            EXPECT_TRUE(same_bits(e, embree.trace(k.ray)));
        }
    }
}

TEST(ScenePrimaryTracer, RefusesAForeignSceneAContextWithoutDoublesAndBadBatches) {
    const Mesh mesh = test::layer_mesh({{-0.125f}});
    std::unique_ptr<vk::Context> a = context_with(true);
    std::unique_ptr<vk::Context> b = context_with(false);
    ASSERT_TRUE(a && b);
    ASSERT_FALSE(b->float64_enabled);
    const std::unique_ptr<VulkanScene> on_a = VulkanScene::build(*a, mesh, {}, false);
    const std::unique_ptr<VulkanScene> on_b = VulkanScene::build(*b, mesh, {}, false);
    // Context b also lacks 64-bit floats, so this message from the exact tracer shows that the
    // scene's owner is checked first.
    for (const auto make : {&make_scene_primary_tracer, &make_exact_scene_primary_tracer})
        EXPECT_EQ(error_of([&] { make(*b, *on_a); }), "meshmaps Vulkan primary: the scene belongs to another context");
    EXPECT_EQ(error_of([&] { make_exact_scene_primary_tracer(*b, *on_b); }),
              "meshmaps Vulkan exact primary: the GPU has no shaderFloat64");
    // The exact hybrid counts on round-to-nearest floats; the plain tracer does not.
    ASSERT_TRUE(a->info.rte_32 && a->info.rte_64);
    // Only the context's record is changed, not the device. With one of the two flags cleared, the
    // exact tracer must already refuse.
    a->info.rte_32 = false;
    EXPECT_EQ(error_of([&] { make_exact_scene_primary_tracer(*a, *on_a); }),
              "meshmaps Vulkan exact primary: this GPU does not promise round-to-nearest float arithmetic "
              "(shaderRoundingModeRTEFloat32 and shaderRoundingModeRTEFloat64)");
    EXPECT_NE(make_scene_primary_tracer(*a, *on_a), nullptr);
    a->info.rte_32 = true;
    // Without 64-bit floats the plain tracer runs the fp32 shader.
    const std::unique_ptr<Tracer> plain = make_scene_primary_tracer(*b, *on_b);
    EXPECT_TRUE(plain->describe().ends_with(", fp32"));
    const RayQuery ok = batch_ray({0.25f, 0.25f, 0}, {0, 0, 1}, 0.5f, 0.5f, 1);
    // The ray is accepted alone, so the refusal below comes from mixing it with one whose front is
    // 0.25 instead of 0.5.
    EXPECT_EQ(plain->trace(ok).prim, 0);
    std::vector<RayQuery> rays = {ok, batch_ray({0.25f, 0.25f, 0}, {0, 0, 1}, 0.25f, 0.5f, 1)};
    std::vector<RayHit> hits(2);
    EXPECT_EQ(error_of([&] { plain->trace_batch(rays.data(), hits.data(), 2, 1); }),
              "meshmaps Vulkan primary: the rays of a batch must share front, rear and t_max, with origin = point + "
              "normal * front and direction = -normal");
}

}  // namespace
}  // namespace kr
