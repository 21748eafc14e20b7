// The exact-v3 primary tracer on lavapipe: decided rays against Embree and the exact double
// distance, the cases it must leave undecided, its builds and fall-back as its report records
// them, its refusals, and the two ways a build could go wrong (a box pass past the device's
// workgroup limit, an interrupted rebuild).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bake/embree_tracer.h"
#include "core/error.h"
#include "gpu/exact_v3_primary_tracer.h"
#include "gpu/ray_fixture.h"
#include "gpu/vk_limits.h"
#include "gpu/vulkan_fixture.h"
#include "gpu/vulkan_scene.h"
#include "mesh/mesh_load.h"
#include "mesh/mesh_utils.h"
#include "support/sphere_pair.h"
#include "support/temp_path.h"

namespace kr {
namespace {

using test::batch_ray;
using test::Layer;

// Shared by the tests below: the tracer refuses a context without 64-bit floats or 64-bit
// integers, so both are asked for along with ray queries. The result is checked for null by the
// tests before use.
std::unique_ptr<vk::Context> exact_context() {
    vk::ContextOptions o;
    o.ray_queries = 1;
    o.shader_float64 = 1;
    o.shader_int64 = 1;
    return test::vulkan_context(o);
}

// Turns a throw into its message so a refusal can be compared word for word. An empty string
// stands for "nothing was thrown", and anything not derived from std::exception passes through to
// the caller.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Traces the rays as one batch. The hits are sized up front because trace_batch gets bare pointers
// and a count, and hit i answers ray i.
std::vector<RayHit> trace(const Tracer& t, const std::vector<RayQuery>& rays) {
    std::vector<RayHit> hits(rays.size());
    t.trace_batch(rays.data(), hits.data(), rays.size(), 0);
    return hits;
}

// The ray's distance to the triangle's plane along its direction, in double from the float
// origin, direction and corners (Moeller-Trumbore).
double exact_distance(const Mesh& m, int32_t prim, const RayQuery& q) {
    // Goes from the triangle through its corner indices to the shared positions. The corners are
    // then widened from float to double, which loses nothing, so rounding starts only with the
    // differences below.
    const Triangle& t = m.triangles[static_cast<size_t>(prim)];
    double a[3], b[3], c[3];
    for (int k = 0; k < 3; ++k) {
        const Vec3f* p[3] = {&m.positions[t.corners[0].position], &m.positions[t.corners[1].position],
                             &m.positions[t.corners[2].position]};
        const float pa[3] = {p[0]->x, p[0]->y, p[0]->z}, pb[3] = {p[1]->x, p[1]->y, p[1]->z},
                    pc[3] = {p[2]->x, p[2]->y, p[2]->z};
        a[k] = pa[k], b[k] = pb[k], c[k] = pc[k];
    }
    const double o[3] = {q.origin.x, q.origin.y, q.origin.z}, d[3] = {q.direction.x, q.direction.y, q.direction.z};
    const double e1[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]}, e2[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    const double s[3] = {o[0] - a[0], o[1] - a[1], o[2] - a[2]};
    const double p[3] = {d[1] * e2[2] - d[2] * e2[1], d[2] * e2[0] - d[0] * e2[2], d[0] * e2[1] - d[1] * e2[0]};
    const double qv[3] = {s[1] * e1[2] - s[2] * e1[1], s[2] * e1[0] - s[0] * e1[2], s[0] * e1[1] - s[1] * e1[0]};
    const double det = (e1[0] * p[0] + e1[1] * p[1]) + e1[2] * p[2];
    // Distance t = (e2 . qv) / det. There is no guard for det = 0, a ray parallel to the plane or
    // a triangle without area, so call it only for a triangle the tracer has decided is hit.
    return ((e2[0] * qv[0] + e2[1] * qv[1]) + e2[2] * qv[2]) / det;
}

// A decided hit names Embree's triangle (or misses with it) and its t lies within one float
// ulp of the exact distance.
void expect_decided_hits_exact(const Mesh& m, const std::vector<RayQuery>& rays, const std::vector<RayHit>& got,
                               const std::vector<RayHit>& embree, const std::string& what) {
    for (size_t i = 0; i < rays.size(); ++i) {
        // A prim of -2 means undecided, which makes no claim to compare. Callers that need most
        // rays decided must count the -2 results themselves, since a batch of nothing else passes
        // here.
        if (got[i].prim == -2) continue;
        // Runs before the miss check, so a decided miss must be a miss in Embree too. The
        // assertion leaves only this helper on a mismatch; the calling test goes on.
        ASSERT_EQ(got[i].prim, embree[i].prim) << what << ", ray " << i;
        if (got[i].prim < 0) continue;
        const float exact = static_cast<float>(exact_distance(m, got[i].prim, rays[i]));
        // The step from the exact value to the next float above it is the tolerance. For 0.625
        // that is 2^-24, about 6e-8, so t may be the rounded distance or one of its two
        // neighbours.
        EXPECT_LE(std::abs(got[i].t - exact), std::nextafter(exact, INFINITY) - exact) << what << ", ray " << i;
    }
}

// The scene is built on the context, so the context is declared first: members are destroyed in
// reverse order, and the scene goes while its context still exists.
struct GpuScene {
    std::unique_ptr<vk::Context> context;
    std::unique_ptr<VulkanScene> scene;
};

// Leaves the scene null when no context could be made, so a test that asserts the scene has
// covered both.
GpuScene gpu_scene(const Mesh& m, std::vector<int32_t> groups = {}) {
    GpuScene s;
    s.context = exact_context();
    if (s.context) s.scene = VulkanScene::build(*s.context, m, std::move(groups), false);
    return s;
}

// Rays start from the low sphere's surface and are traced against the high one, by Embree and by
// the tracer under test on the same mesh, so triangle numbers can be compared directly.
TEST(ExactV3PrimaryTracer, DecidedRaysAreEmbreesWithTheExactDistanceOnADisplacedSphere) {
    const std::filesystem::path folder = kr::test::process_temp_path("korrin_exact_v3_spheres");
    const test::SpherePair pair = test::displaced_sphere_pair(folder);
    const Mesh low = load_mesh(pair.low, {});
    const Mesh high = load_mesh(pair.high, {});
    // Both meshes are in memory by now, so the files can go before any assertion has a chance to
    // end the test early.
    std::filesystem::remove_all(folder);
    const float scale = static_cast<float>(mesh_largest_side(high));
    const std::vector<RayQuery> rays = test::surface_rays(low, 0.01f * scale, 0.01f * scale);
    EmbreeTracer embree(high, {}, EmbreeOptions{});
    const std::vector<RayHit> expected = trace(embree, rays);

    GpuScene s = gpu_scene(high);
    ASSERT_TRUE(s.scene);
    // The second pass lowers the device's workgroup limit so far that the box pass must run
    // as rows: 768 workgroups of boxes in rows of 5.
    for (uint32_t limit : {0u, 5u}) {
        // Changes the context's copy of the limit, not the device. It is not put back, so the
        // unlimited pass has to come first. With 768 workgroups in rows of 5, the grid needs 154
        // rows, the last one partly filled.
        if (limit != 0) s.context->properties.limits.maxComputeWorkGroupCount[0] = limit;
        ExactV3PrimaryReport report;
        // A new tracer and a new report for each pass, which is why one build is expected both
        // times and the boxes are made again under the lowered limit.
        std::unique_ptr<Tracer> v3 = make_exact_v3_primary_tracer(*s.context, *s.scene, &report, false);
        const std::vector<RayHit> got = trace(*v3, rays);
        const std::string what = limit ? "rows of 5 workgroups" : "one row";
        expect_decided_hits_exact(high, rays, got, expected, what);
        uint64_t undecided = 0, hits = 0;
        // Adds up comparisons as 0 or 1. Rays in neither count are decided misses, with prim -1.
        for (const RayHit& h : got) undecided += h.prim == -2, hits += h.prim >= 0;
        std::printf("%s: rays %zu hits %llu undecided %llu\n", what.c_str(), rays.size(), (unsigned long long)hits,
                    (unsigned long long)undecided);
        // These two bounds keep the comparison above from passing emptily: a tracer that left all
        // rays undecided would satisfy it, but not the limit of 1% undecided and more than 98%
        // hits.
        EXPECT_LT(double(undecided), 0.01 * double(rays.size())) << what;
        EXPECT_GT(hits, rays.size() * 98 / 100) << what;
        EXPECT_EQ(report.builds, 1u);
        EXPECT_EQ(report.boxes, high.triangles.size());
        // One box per triangle, each six floats for its minimum and maximum corner: 6 * 4 = 24
        // bytes.
        EXPECT_EQ(report.aabb_bytes, 24 * high.triangles.size());
        EXPECT_GT(report.blas_compacted_bytes, 0u);
        EXPECT_LE(report.blas_compacted_bytes, report.blas_bytes);
        EXPECT_GT(report.tlas_bytes, 0u);
        EXPECT_EQ(report.fallback, 0);
    }
}

TEST(ExactV3PrimaryTracer, DispatchGridStaysWithinTheWorkgroupLimit) {
    std::unique_ptr<vk::Context> c = exact_context();
    ASSERT_TRUE(c);
    // Both limits are set by hand so the expected grids don't depend on the device the test runs
    // on.
    c->properties.limits.maxComputeWorkGroupCount[0] = 65535;
    c->properties.limits.maxComputeWorkGroupCount[1] = 65535;
    // 4,194,241 triangles at 64 lanes: one workgroup more than a row holds.
    for (uint64_t workgroups : {uint64_t{1}, uint64_t{65535}, uint64_t{65536}, (uint64_t{4194241} + 63) / 64}) {
        const vk::DispatchGrid g = vk::dispatch_grid(*c, workgroups);
        EXPECT_LE(g.x, 65535u) << workgroups;
        // The grid must cover the work, and the next check says that one row fewer would not. For
        // 65536 workgroups a single row of 65535 is one short, so y has to be 2. The products are
        // taken in 64 bits so they cannot wrap.
        EXPECT_GE(uint64_t{g.x} * g.y, workgroups) << workgroups;
        EXPECT_LT(uint64_t{g.x} * (g.y - 1), workgroups) << workgroups;
    }
    // One workgroup more than 65535 rows of 65535 can hold: no grid fits, so the call must throw
    // rather than return one that is too small.
    EXPECT_NE(error_of([&] { vk::dispatch_grid(*c, uint64_t{65535} * 65535 + 1); }), "");
}

// Two triangles of the unit square at z = 0 split along its diagonal.
Mesh split_square() {
    Mesh m;
    m.objects = {"square"};
    m.positions = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    // Both triangles use corners 0 and 2, the diagonal x = y. Triangle 0 is the half with x >= y,
    // so a ray at (0.75, 0.25) meets it alone, while one at (0.5, 0.5) runs through the shared
    // edge.
    for (const std::array<uint32_t, 3>& k : {std::array<uint32_t, 3>{0, 1, 2}, std::array<uint32_t, 3>{0, 2, 3}}) {
        Triangle t;
        for (int i = 0; i < 3; ++i) t.corners[i].position = k[i];
        m.triangles.push_back(t);
    }
    return m;
}

// A layer stack with a triangle whose corners lie on one line, straddling the ray.
Mesh with_degenerate(std::vector<Layer> layers) {
    Mesh m = test::layer_mesh(layers);
    // Taken before the insertion, when the size is still the index the first new corner will get.
    const uint32_t base = static_cast<uint32_t>(m.positions.size());
    m.positions.insert(m.positions.end(), {{0.25f, 0.25f, 0.125f}, {0.5f, 0.5f, 0.125f}, {0.75f, 0.75f, 0.125f}});
    Triangle t;
    for (uint32_t i = 0; i < 3; ++i) t.corners[i].position = base + i;
    m.triangles.push_back(t);
    return m;
}

TEST(ExactV3PrimaryTracer, UndecidedWhereTheBoundsCannotTell) {
    const Vec3f up{0, 0, 1};
    // The expected prim is a triangle's number, -1 for a decided miss or -2 for undecided. Rays
    // start 0.5 above the point and run down for at most 1, so a face at height z is met at t =
    // 0.5 - z: -0.125 gives 0.625, and -0.4999 gives 0.9999, just short of the end.
    const struct {
        const char* what;
        Mesh mesh;
        RayQuery ray;
        int32_t prim;
    } cases[] = {
        {"through the shared edge of two triangles", split_square(), batch_ray({0.5f, 0.5f, 0}, up, 0.5f, 0.5f, 1),
         -2},
        {"beside the shared edge", split_square(), batch_ray({0.75f, 0.25f, 0}, up, 0.5f, 0.5f, 1), 0},
        {"a degenerate triangle on the way to a hit", with_degenerate({{-0.125f}}),
         batch_ray({0.3f, 0.3f, 0}, up, 0.5f, 0.5f, 1), -2},
        {"the same hit without it", test::layer_mesh({{-0.125f}}), batch_ray({0.3f, 0.3f, 0}, up, 0.5f, 0.5f, 1), 0},
        {"two faces 1e-4 apart", test::layer_mesh({{-0.125f}, {-0.1249f}}),
         batch_ray({0.25f, 0.25f, 0}, up, 0.5f, 0.5f, 1), -2},
        {"two faces 0.25 apart", test::layer_mesh({{-0.125f}, {0.125f}}), batch_ray({0.25f, 0.25f, 0}, up, 0.5f, 0.5f, 1),
         1},
        {"a face just inside t_max", test::layer_mesh({{-0.4999f}}), batch_ray({0.25f, 0.25f, 0}, up, 0.5f, 0.5f, 1),
         -2},
        {"nothing on the way", test::layer_mesh({{-0.125f}}), batch_ray({2, 2, 0}, up, 0.5f, 0.5f, 1), -1},
    };
    for (const auto& k : cases) {
        GpuScene s = gpu_scene(k.mesh);
        ASSERT_TRUE(s.scene);
        std::unique_ptr<Tracer> v3 = make_exact_v3_primary_tracer(*s.context, *s.scene, nullptr, false);
        const std::vector<RayQuery> rays = {k.ray};
        const std::vector<RayHit> got = trace(*v3, rays);
        EXPECT_EQ(got[0].prim, k.prim) << k.what;
        if (k.prim == -2) {
            // An undecided ray must not carry a half-computed hit: its coordinates and distance
            // are zero.
            EXPECT_TRUE(got[0].u == 0 && got[0].v == 0 && got[0].t == 0) << k.what;
        }
        EmbreeTracer embree(k.mesh, {}, EmbreeOptions{});
        // Compares the decided cases with Embree as well, so the expected numbers in the table are
        // not the only witness. Undecided ones are skipped in there.
        expect_decided_hits_exact(k.mesh, rays, got, trace(embree, rays), k.what);
    }
}

std::vector<RayQuery> layer_rays(float t_max) {
    // Points over the layer, half of them inactive.
    std::vector<RayQuery> rays;
    for (int i = 0; i < 8; ++i) {
        const float x = 0.05f + 0.1f * float(i);
        RayQuery q = batch_ray({x, 0.1f, 0}, {0, 0, 1}, t_max / 2, t_max / 2, t_max);
        // A tmax of 0 makes a ray inactive. The odd rays are switched off, so the tests expect -1
        // for them whatever becomes of the active ones.
        if (i % 2) q.tmax = 0;
        rays.push_back(q);
    }
    return rays;
}

TEST(ExactV3PrimaryTracer, BuildsForTheLargestDistanceAndFallsBackWhenForced) {
    const Mesh m = test::layer_mesh({{-0.125f}});
    GpuScene s = gpu_scene(m);
    ASSERT_TRUE(s.scene);

    // A batch without an active ray builds nothing.
    ExactV3PrimaryReport report;
    std::unique_ptr<Tracer> v3 = make_exact_v3_primary_tracer(*s.context, *s.scene, &report, false);
    std::vector<RayQuery> idle = layer_rays(1.0f);
    for (RayQuery& q : idle) q.tmax = 0;
    for (const RayHit& h : trace(*v3, idle)) EXPECT_EQ(h.prim, -1);
    EXPECT_EQ(report.builds, 0u);
    EXPECT_EQ(v3->stats().dispatches, 0u);

    // 1.0 builds, 0.5 uses those boxes, 2.0 builds again.
    const struct {
        // Largest distance of the batch, and the builds expected in total after it. The steps
        // share one tracer, so their order matters: 0.5 needs no build only because 1.0 came
        // before.
        float t_max;
        uint32_t builds;
    } steps[] = {{1.0f, 1}, {0.5f, 1}, {2.0f, 2}};
    for (const auto& step : steps) {
        const std::vector<RayQuery> rays = layer_rays(step.t_max);
        const std::vector<RayHit> got = trace(*v3, rays);
        for (size_t i = 0; i < rays.size(); ++i) {
            EXPECT_EQ(got[i].prim, i % 2 ? -1 : 0) << step.t_max << ", ray " << i;
            if (i % 2 == 0) {
                // Plain equality is enough because these distances are exact in binary: 0.625 for
                // a t_max of 1, 0.375 for 0.5 and 1.125 for 2.
                EXPECT_EQ(got[i].t, step.t_max / 2 + 0.125f) << step.t_max;
            }
        }
        EXPECT_EQ(report.builds, step.builds) << step.t_max;
    }
    EXPECT_EQ(report.fallback, 0);
    EXPECT_GT(report.seconds_build, 0);

    // Forced: the first active batch records one build that fell back; later ones touch
    // neither the record nor the GPU.
    ExactV3PrimaryReport forced;
    std::unique_ptr<Tracer> fallen = make_exact_v3_primary_tracer(*s.context, *s.scene, &forced, true);
    for (int batch = 0; batch < 2; ++batch) {
        const std::vector<RayQuery> rays = layer_rays(1.0f);
        const std::vector<RayHit> got = trace(*fallen, rays);
        // Falling back marks the active rays undecided, while inactive ones stay misses.
        for (size_t i = 0; i < rays.size(); ++i) EXPECT_EQ(got[i].prim, i % 2 ? -1 : -2) << batch << ", ray " << i;
        EXPECT_EQ(forced.builds, 1u);
        EXPECT_EQ(forced.fallback, 1);
        EXPECT_EQ(forced.fallback_reason, "forced (KR_MESHMAPS_GPU_PRIMARY_V3_FALLBACK=1)");
        EXPECT_EQ(forced.aabb_bytes, 0u);
        EXPECT_EQ(fallen->stats().dispatches, 0u);
    }
}

// Every memory allocation of the context fails as on a full card while it lives.
class FullCard {
public:
    // The real function is saved in the initialiser list, before the body puts the refusing one in
    // its place. The context must outlive this object, since the destructor writes to it.
    explicit FullCard(vk::Context& c) : context_(c), saved_(c.fns.vkAllocateMemory.get()) { c.fns.vkAllocateMemory = &refuse; }
    ~FullCard() { context_.fns.vkAllocateMemory = saved_; }
    // A copy would put the real function back when it went out of scope, while the first object
    // was still meant to refuse.
    FullCard(const FullCard&) = delete;
    FullCard& operator=(const FullCard&) = delete;

private:
    // Has the signature and calling convention of vkAllocateMemory so it can stand in the function
    // table. It leaves the output handle untouched, as a failed call gives no memory.
    static VKAPI_ATTR VkResult VKAPI_CALL refuse(VkDevice, const VkMemoryAllocateInfo*, const VkAllocationCallbacks*,
                                                 VkDeviceMemory*) {
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    vk::Context& context_;
    PFN_vkAllocateMemory saved_;
};

TEST(ExactV3PrimaryTracer, FallsBackWhenTheBuildRunsOutOfGpuMemory) {
    const Mesh m = test::layer_mesh({{-0.125f}});
    GpuScene s = gpu_scene(m);
    ASSERT_TRUE(s.scene);
    ExactV3PrimaryReport report;
    std::unique_ptr<Tracer> v3 = make_exact_v3_primary_tracer(*s.context, *s.scene, &report, false);
    {
        // Made after the scene and the tracer, so only what the first active batch allocates is
        // refused: the box build.
        FullCard full(*s.context);
        const std::vector<RayHit> got = trace(*v3, layer_rays(1.0f));
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].prim, i % 2 ? -1 : -2) << i;
    }
    EXPECT_EQ(report.fallback, 1);
    // The failed attempt counts as a build, and the reason names the Vulkan call that failed.
    EXPECT_EQ(report.builds, 1u);
    EXPECT_NE(report.fallback_reason.find("vkAllocateMemory"), std::string::npos) << report.fallback_reason;
    // Final: memory to spare later changes nothing.
    const std::vector<RayHit> got = trace(*v3, layer_rays(2.0f));
    EXPECT_EQ(got[0].prim, -2);
    EXPECT_EQ(report.builds, 1u);
    EXPECT_EQ(v3->stats().dispatches, 0u);

    // A lost device is the caller's error, not a fall-back.
    ExactV3PrimaryReport lost_report;
    std::unique_ptr<Tracer> lost = make_exact_v3_primary_tracer(*s.context, *s.scene, &lost_report, false);
    {
        FullCard full(*s.context);
        // Allocation fails just as before, and only this flag differs, so the throw shows that it
        // decides between falling back and giving up. The flag is never cleared, so this part has
        // to stay last in the test.
        s.context->lost = 1;
        EXPECT_ANY_THROW(trace(*lost, layer_rays(1.0f)));
    }
    EXPECT_EQ(lost_report.fallback, 0);
}

TEST(ExactV3PrimaryTracer, ACancelledRebuildLeavesNothingBuilt) {
    const Mesh m = test::layer_mesh({{-0.125f}});
    GpuScene s = gpu_scene(m);
    ASSERT_TRUE(s.scene);
    ExactV3PrimaryReport report;
    std::unique_ptr<Tracer> v3 = make_exact_v3_primary_tracer(*s.context, *s.scene, &report, false);
    ASSERT_EQ(trace(*v3, layer_rays(1.0f))[0].prim, 0);

    std::atomic<bool> cancel{true};
    s.context->cancel_flag = &cancel;
    // The flag is already set when the batch starts. A distance of 2 is beyond what the boxes were
    // built for, so the tracer has to rebuild and is stopped there. The next check shows that the
    // interrupted build is not counted.
    EXPECT_THROW(trace(*v3, layer_rays(2.0f)), Cancelled);
    EXPECT_EQ(report.builds, 1u);
    cancel = false;
    // A smaller distance than the boxes were last built for: the interrupted rebuild released
    // them, so this batch must build again rather than trace what is gone.
    const std::vector<RayHit> got = trace(*v3, layer_rays(1.0f));
    EXPECT_EQ(got[0].prim, 0);
    EXPECT_EQ(got[0].t, 0.625f);
    EXPECT_EQ(report.builds, 2u);
    // The flag is a local declared after the scene and the tracer, so it is destroyed before them.
    // Clearing the pointer keeps their teardown from reading it.
    s.context->cancel_flag = nullptr;
}

TEST(ExactV3PrimaryTracer, RefusesForeignScenesMissingArithmeticAndBrokenBatches) {
    const Mesh m = test::layer_mesh({{-0.125f}});
    GpuScene s = gpu_scene(m);
    ASSERT_TRUE(s.scene);
    std::unique_ptr<vk::Context> other = exact_context();
    ASSERT_TRUE(other);
    EXPECT_EQ(error_of([&] { make_exact_v3_primary_tracer(*other, *s.scene, nullptr, false); }),
              "meshmaps Vulkan primary: the scene belongs to another context");
    // The flags the context was made with stand for what the device offered.
    s.context->float64_enabled = 0;
    // Each missing feature is switched off alone and restored before the next, so the message can
    // only come from the one under test.
    EXPECT_EQ(error_of([&] { make_exact_v3_primary_tracer(*s.context, *s.scene, nullptr, false); }),
              "meshmaps Vulkan exact primary: the GPU has no shaderFloat64");
    s.context->float64_enabled = 1;
    s.context->int64_enabled = 0;
    EXPECT_EQ(error_of([&] { make_exact_v3_primary_tracer(*s.context, *s.scene, nullptr, false); }),
              "meshmaps Vulkan exact primary: the GPU has no shaderInt64");
    s.context->int64_enabled = 1;
    s.context->info.rte_64 = false;
    EXPECT_EQ(error_of([&] { make_exact_v3_primary_tracer(*s.context, *s.scene, nullptr, false); }),
              "meshmaps Vulkan exact primary: this GPU does not promise round-to-nearest float arithmetic "
              "(shaderRoundingModeRTEFloat32 and shaderRoundingModeRTEFloat64)");
    s.context->info.rte_64 = true;

    std::unique_ptr<Tracer> v3 = make_exact_v3_primary_tracer(*s.context, *s.scene, nullptr, false);
    EXPECT_TRUE(v3->is_gpu());
    // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
    // rest of the description open.
    EXPECT_EQ(v3->describe().rfind("vulkan ray query (padded-box BLAS, gpu-exact-v3), ", 0), 0u);
    std::vector<RayQuery> rays = layer_rays(1.0f);
    // Ray 2 is an active one, and its front was 0.5 like the others'. One ray that differs is
    // enough for the whole batch to be refused.
    rays[2].front = 0.25f;
    EXPECT_EQ(error_of([&] { trace(*v3, rays); }),
              "meshmaps Vulkan primary: the rays of a batch must share front, rear and t_max, with origin = point + "
              "normal * front and direction = -normal");
}

}  // namespace
}  // namespace kr
