// The batched GPU tracer on lavapipe: its acceptance rules through real ray queries, the batch
// protocol, its interface and construction, and agreement with the Embree tracer on a
// realistic pair of meshes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "bake/embree_tracer.h"
#include "core/error.h"
#include "gpu/ray_batch.h"
#include "gpu/ray_fixture.h"
#include "gpu/vulkan_fixture.h"
#include "gpu/vulkan_tracer.h"
#include "mesh/mesh_load.h"
#include "mesh/mesh_utils.h"
#include "support/sphere_pair.h"
#include "support/temp_path.h"

namespace kr {
namespace {

using test::batch_ray;
using test::Layer;

// Runs the Vulkan tracer on stacked triangles whose hits can be worked out by hand, then on a
// displaced sphere where Embree gives the reference. The helpers make a context with 64-bit shader
// floats on or off and move it into the tracer; a test that lowers the context's limits or logs
// its commands has to do so before that move. Broken batch rules, unusable meshes and exceeded
// limits arrive as exceptions whose messages are compared. The tracer's running dispatch count
// shows how much work was sent to the device.
std::unique_ptr<vk::Context> tracer_context(bool fp64) {
    vk::ContextOptions o = vulkan_tracer_context_options();
    o.shader_float64 = fp64 ? 1 : 0;
    return test::vulkan_context(o);
}

// Returns null if no context could be made. vulkan_context has already recorded the failure by
// then, and callers stop at their ASSERT_TRUE.
std::unique_ptr<Tracer> tracer_on(bool fp64, const Mesh& mesh, std::vector<int32_t> groups = {}) {
    std::unique_ptr<vk::Context> c = tracer_context(fp64);
    if (!c) return nullptr;
    return make_vulkan_tracer_on(std::move(c), mesh, std::move(groups));
}

// Turns an exception into its text so that a test can compare the whole message. Only types
// derived from std::exception are caught; others pass through to the caller.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// This x and y lie inside the test triangles and are also the u and v that a hit there must
// report.
const Vec3f kPoint{0.25f, 0.25f, 0};
const Vec3f kUp{0, 0, 1};

TEST(VulkanTracer, AcceptsTheNearestCandidateThatPassesEveryRule) {
    // 2^-10 is exact in binary and far larger than float rounding at this scale, so a face moved
    // by it lies clearly inside a limit.
    const float inside = std::ldexp(1.0f, -10);
    // The expected t follow from rays that start front times the normal away from the point and
    // run against the normal. With kUp and front 0.5 a face at height z is met at 0.5 - z: 0.125
    // gives 0.375 and -0.125 gives 0.625. With a normal of length 2 the start is at height 1 and
    // one unit of t covers 2, so a face at 0.25 - inside is met at (0.75 + inside) / 2. Its signed
    // distance is twice its height, which puts a face at 0.25 exactly on front.
    const struct {
        const char* what;
        std::vector<Layer> layers;
        // The tracer gets the layers' groups only where this is set. With them, a query for group
        // 2 passes over group 1 and a query without a group takes any face; without them, the
        // query's group has no effect.
        bool with_groups;
        RayQuery query;
        // Position of the accepted face in layers, or -1 for a miss. The limits t_max, -rear and
        // front are exclusive, so a face exactly on one of them is a miss.
        int32_t prim;
        float t;
    } cases[] = {
        {"the nearer of two faces, listed second", {{-0.125f}, {0.125f}}, false, batch_ray(kPoint, kUp, 0.5f, 0.5f, 1), 1,
         0.375f},
        {"a face at t = t_max", {{-0.25f}}, false, batch_ray(kPoint, kUp, 0.5f, 0.5f, 0.75f), -1, 0},
        {"a face just before t_max", {{-0.25f + inside}}, false, batch_ray(kPoint, kUp, 0.5f, 0.5f, 0.75f), 0,
         0.75f - inside},
        {"a face at signed distance -rear", {{-0.25f}}, false, batch_ray(kPoint, kUp, 0.5f, 0.25f, 1), -1, 0},
        {"a face at signed distance front (normal of length 2)", {{0.25f}}, false,
         batch_ray(kPoint, {0, 0, 2}, 0.5f, 0.5f, 1), -1, 0},
        {"a face just inside front (normal of length 2)", {{0.25f - inside}}, false,
         batch_ray(kPoint, {0, 0, 2}, 0.5f, 0.5f, 1), 0, (0.75f + inside) / 2},
        {"a back face before a front face", {{0.125f, false}, {-0.125f}}, false,
         batch_ray(kPoint, kUp, 0.5f, 0.5f, 1), 0, 0.375f},
        {"a back face before a front face, back faces ignored", {{0.125f, false}, {-0.125f}}, false,
         batch_ray(kPoint, kUp, 0.5f, 0.5f, 1, -1, 1), 1, 0.625f},
        {"group 2 passes a face of group 1", {{0.125f, true, 1}, {-0.125f, true, 2}}, true,
         batch_ray(kPoint, kUp, 0.5f, 0.5f, 1, 2), 1, 0.625f},
        {"no group", {{0.125f, true, 1}, {-0.125f, true, 2}}, true, batch_ray(kPoint, kUp, 0.5f, 0.5f, 1), 0, 0.375f},
        {"group 3 that no face has", {{0.125f, true, 1}, {-0.125f, true, 2}}, true,
         batch_ray(kPoint, kUp, 0.5f, 0.5f, 1, 3), -1, 0},
        {"group 2 on a tracer without groups", {{0.125f, true, 1}, {-0.125f, true, 2}}, false,
         batch_ray(kPoint, kUp, 0.5f, 0.5f, 1, 2), 0, 0.375f},
    };
    for (bool fp64 : {false, true}) {
        for (const auto& c : cases) {
            const Mesh mesh = test::layer_mesh(c.layers);
            std::unique_ptr<Tracer> tracer = tracer_on(fp64, mesh, c.with_groups ? test::layer_groups(c.layers)
                                                                                  : std::vector<int32_t>{});
            ASSERT_TRUE(tracer);
            const RayHit h = tracer->trace(c.query);
            EXPECT_EQ(h.prim, c.prim) << c.what << (fp64 ? " (fp64)" : " (fp32)");
            if (c.prim >= 0) {
                EXPECT_NEAR(h.t, c.t, 1e-6) << c.what;
                EXPECT_NEAR(h.u, 0.25f, 1e-6) << c.what;
                EXPECT_NEAR(h.v, 0.25f, 1e-6) << c.what;
            } else {
                // A miss must write exact zeros, not leave the distance of a rejected candidate.
                EXPECT_TRUE(h.u == 0 && h.v == 0 && h.t == 0) << c.what;
            }
        }
    }
}

TEST(VulkanTracer, InactiveRaysMissAndStandOutsideTheBatchRule) {
    const Mesh mesh = test::layer_mesh({{-0.125f}});
    std::unique_ptr<Tracer> tracer = tracer_on(true, mesh);
    ASSERT_TRUE(tracer);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A t_max of 0, below 0 or NaN makes a ray inactive; the comparison t_max > 0 is false for all
    // three. The first ray also has other front and rear distances than the rest, which would
    // break the batch rule if it were active.
    std::vector<RayQuery> queries = {batch_ray(kPoint, kUp, 0.25f, 0.75f, 0), batch_ray(kPoint, kUp, 0.5f, 0.5f, -1),
                                     batch_ray(kPoint, kUp, 0.5f, 0.5f, nan)};
    const RayHit garbage{7, 1, 2, 3};
    // One slot more than there are queries. It first shows that nothing is written past the end,
    // and later takes the hit of the active ray that is added.
    std::vector<RayHit> hits(queries.size() + 1, garbage);

    // No active ray at all: misses everywhere, still one dispatch.
    tracer->trace_batch(queries.data(), hits.data(), queries.size(), 2);
    for (size_t i = 0; i < queries.size(); ++i)
        EXPECT_TRUE(hits[i].prim == -1 && hits[i].u == 0 && hits[i].v == 0 && hits[i].t == 0) << i;
    EXPECT_EQ(hits.back().prim, garbage.prim) << "exactly count hits are written";
    EXPECT_EQ(tracer->stats().dispatches, 1u);

    // Beside an active ray with other distances, they neither break the rule nor hit.
    queries.push_back(batch_ray(kPoint, kUp, 0.5f, 0.5f, 1));
    std::fill(hits.begin(), hits.end(), garbage);
    tracer->trace_batch(queries.data(), hits.data(), queries.size(), 2);
    for (size_t i = 0; i + 1 < queries.size(); ++i) EXPECT_EQ(hits[i].prim, -1) << i;
    EXPECT_EQ(hits.back().prim, 0);
    EXPECT_NEAR(hits.back().t, 0.625f, 1e-6);

    // Zero rays: nothing happens.
    const TracerStats before = tracer->stats();
    // With a count of zero the pointers may be null, and the counters must not move.
    tracer->trace_batch(nullptr, nullptr, 0, 2);
    EXPECT_EQ(tracer->stats().dispatches, before.dispatches);
    EXPECT_EQ(tracer->stats().fill_seconds, before.fill_seconds);
}

TEST(VulkanTracer, BatchesOfMoreThanAMillionRaysTakeOneDispatchPerChunk) {
    const Mesh mesh = test::layer_mesh({{-0.125f}});
    std::unique_ptr<Tracer> tracer = tracer_on(true, mesh);
    ASSERT_TRUE(tracer);
    // One ray more than a dispatch takes, so the second chunk holds a single ray.
    const uint64_t count = vk::kMaxDispatchRays + 1;
    std::vector<RayQuery> queries(count);
    // Spreads the rays over a grid of 1024 per row. With about a million rays x stays below 0.51
    // and y ends near 0.41, so x + y is below 1 and the rays stay inside the triangle.
    for (uint64_t i = 0; i < count; ++i) {
        const float x = 0.5f * static_cast<float>(i % 1024) / 1024.0f + 0.01f;
        const float y = 0.4f * static_cast<float>(i / 1024) / 1024.0f + 0.01f;
        queries[i] = batch_ray({x, y, 0}, kUp, 0.5f, 0.5f, 1);
    }
    const RayHit garbage{7, 1, 2, 3};
    std::vector<RayHit> hits(count, garbage);
    tracer->trace_batch(queries.data(), hits.data(), count, 0);
    const TracerStats stats = tracer->stats();
    EXPECT_EQ(stats.dispatches, 2u);
    EXPECT_GT(stats.busy_seconds, 0.0);
    EXPECT_GT(stats.submit_seconds, 0.0);
    uint64_t wrong = 0;
    // Counting the mismatches gives one failure instead of up to a million. Neighbours in a row
    // lie about 0.0005 apart, far more than the tolerance of 1e-6, so a hit written to the wrong
    // slot is noticed too.
    for (uint64_t i = 0; i < count; ++i)
        if (hits[i].prim != 0 || std::abs(hits[i].t - 0.625f) > 1e-6f ||
            std::abs(hits[i].u - queries[i].point.x) > 1e-6f || std::abs(hits[i].v - queries[i].point.y) > 1e-6f)
            ++wrong;
    EXPECT_EQ(wrong, 0u);

    // A breach in the second chunk fails the batch after the first chunk was written.
    queries.back().origin.z = std::nextafter(queries.back().origin.z, 1.0f);
    std::fill(hits.begin(), hits.end(), garbage);
    EXPECT_EQ(error_of([&] { tracer->trace_batch(queries.data(), hits.data(), count, 0); }), vk::kBatchRuleMessage);
    // The count runs on across batches: two from the first call and one for the first chunk of the
    // failed one.
    EXPECT_EQ(tracer->stats().dispatches, 3u);
    // Hits of chunks that ran before the exception stay written and later ones keep their old
    // contents, so after a failure the array is a mixture.
    EXPECT_EQ(hits[vk::kMaxDispatchRays - 1].prim, 0);
    EXPECT_EQ(hits.back().prim, garbage.prim);

    // The tracer takes further batches after a failed one.
    EXPECT_EQ(tracer->trace(queries.front()).prim, 0);
}

TEST(VulkanTracer, BatchRuleBreachesFailWithoutTracing) {
    const Mesh mesh = test::layer_mesh({{-0.125f}});
    std::unique_ptr<Tracer> tracer = tracer_on(false, mesh);
    ASSERT_TRUE(tracer);
    // The two rays differ only in their rear distance, 0.5 against 0.25, which active rays of one
    // batch have to share.
    std::vector<RayQuery> queries = {batch_ray(kPoint, kUp, 0.5f, 0.5f, 1), batch_ray(kPoint, kUp, 0.5f, 0.25f, 1)};
    std::vector<RayHit> hits(2);
    EXPECT_EQ(error_of([&] { tracer->trace_batch(queries.data(), hits.data(), 2, 1); }), vk::kBatchRuleMessage);
    // The rule is checked before a chunk is dispatched, so a breach in the first chunk leaves the
    // count at zero.
    EXPECT_EQ(tracer->stats().dispatches, 0u);
}

TEST(VulkanTracer, InterfaceAndConstruction) {
    const std::vector<Layer> layers = {{0.125f, true, 1}, {-0.125f, true, 2}};
    const Mesh mesh = test::layer_mesh(layers);
    for (bool fp64 : {false, true}) {
        std::unique_ptr<Tracer> tracer = tracer_on(fp64, mesh, test::layer_groups(layers));
        ASSERT_TRUE(tracer);
        const std::string text = tracer->describe();
        // Searching backwards from position 0 tests only the start of the text. Lavapipe reports
        // its device as llvmpipe, so this check holds on that driver alone.
        EXPECT_EQ(text.rfind("vulkan ray query, llvmpipe", 0), 0u) << text;
        EXPECT_NE(text.find(", driver "), std::string::npos) << text;
        EXPECT_TRUE(text.ends_with(fp64 ? ", fp64" : ", fp32")) << text;
        EXPECT_TRUE(tracer->is_gpu());
        EXPECT_TRUE(tracer->has_name_groups());
        const RayQuery q = batch_ray(kPoint, kUp, 0.5f, 0.5f, 1, 2);
        RayHit h{1, 0.5f, 0.25f, 0.5f};
        // The tracer answers false and must leave the hit as it was. The values in h are exact in
        // binary, so they can be compared with ==.
        EXPECT_FALSE(tracer->verify_hit(q, h));
        EXPECT_TRUE(h.prim == 1 && h.u == 0.5f && h.v == 0.25f && h.t == 0.5f);
        // Excluding -1 excludes nothing, so the call finds the face of group 2 as trace would. A
        // real triangle is refused, even triangle 0, which the group rule passes over anyway.
        EXPECT_EQ(tracer->trace_excluding(q, -1).prim, 1);
        EXPECT_EQ(error_of([&] { tracer->trace_excluding(q, 0); }), "tracer does not support secondary self exclusion");
    }

    // The factory's own context: 64-bit floats where offered, as lavapipe does.
    std::unique_ptr<Tracer> own = make_vulkan_tracer(mesh, {});
    EXPECT_TRUE(own->describe().ends_with(", fp64")) << own->describe();
    EXPECT_FALSE(own->has_name_groups());
    // No groups were given, so the query's group 2 is ignored and the nearer face wins.
    EXPECT_EQ(own->trace(batch_ray(kPoint, kUp, 0.5f, 0.5f, 1, 2)).prim, 0);

    Mesh no_positions = mesh;
    no_positions.positions.clear();
    EXPECT_EQ(error_of([&] { make_vulkan_tracer(mesh, {1}); }), "name groups do not match the high mesh");
    // An empty mesh with a group breaks two rules; the group message has to win, so that check
    // comes first.
    EXPECT_EQ(error_of([&] { make_vulkan_tracer(Mesh{}, {1}); }), "name groups do not match the high mesh");
    EXPECT_EQ(error_of([&] { make_vulkan_tracer(Mesh{}, {}); }), "Vulkan: the high mesh has no triangles");
    EXPECT_EQ(error_of([&] { make_vulkan_tracer(no_positions, {}); }), "Vulkan: the high mesh has no triangles");
}

// A copy's writes reach a later submission's build or shader only through a barrier.
TEST(VulkanTracer, UploadsAreMadeVisibleToTheBuildsAndShadersAfterThem) {
    std::unique_ptr<vk::Context> context = tracer_context(true);
    ASSERT_TRUE(context);
    // The hooks sit in the context's function table and stay there when ownership passes to the
    // tracer, so the log must be set up before the move to see the uploads and builds.
    test::CommandLog log(*context);
    const Mesh mesh = test::layer_mesh({{-0.125f, true, 1}});
    std::unique_ptr<Tracer> tracer = make_vulkan_tracer_on(std::move(context), mesh, {1});
    EXPECT_EQ(tracer->trace(batch_ray(kPoint, kUp, 0.5f, 0.5f, 1, 1)).prim, 0);
    // Bottom level and top level take one build each, and the single ray takes one dispatch.
    EXPECT_EQ(log.builds, 2);
    EXPECT_EQ(log.dispatches, 1);
    // A copy is tracked separately for builds and for compute shaders, so a barrier that reaches
    // only the builds would still be counted at the dispatch.
    EXPECT_EQ(log.unsynchronised, 0);
}

// Past the device's limits a binding or build is invalid and rays come out wrong without an
// error; the tracer refuses before it builds anything.
TEST(VulkanTracer, RefusesMeshesPastTheDeviceLimits) {
    const Mesh mesh = test::layer_mesh({{0.125f}, {-0.125f}});  // 6 vertices, 2 triangles
    // Each row misses one limit by one and meets the other exactly: six vertices of 12 bytes need
    // 72 bytes, and there are 2 triangles.
    const struct {
        uint32_t storage_range;
        uint32_t primitives;
        const char* message;
    } cases[] = {
        {71, 2,
         "Vulkan: the high mesh's positions buffer needs 72 bytes, more than the 71 bytes this GPU binds as one "
         "storage buffer (maxStorageBufferRange)"},
        {72, 1,
         "Vulkan: the high mesh has 2 triangles, more than the 1 this GPU builds into one acceleration structure "
         "(maxPrimitiveCount)"},
    };
    for (const auto& c : cases) {
        // The call below consumes the context, so each case needs a new one and no limit has to be
        // put back.
        std::unique_ptr<vk::Context> context = tracer_context(true);
        ASSERT_TRUE(context);
        context->properties.limits.maxStorageBufferRange = c.storage_range;
        context->acceleration_structure_properties.maxPrimitiveCount = c.primitives;
        EXPECT_EQ(error_of([&] { make_vulkan_tracer_on(std::move(context), mesh, {}); }), c.message);
    }

    // The ray buffers of a batch (at least 65,536 queries of 32 bytes) are checked as they are bound.
    std::unique_ptr<vk::Context> context = tracer_context(true);
    ASSERT_TRUE(context);
    // 1 << 20 bytes is plenty for the mesh, so construction succeeds. The ray buffer does not
    // shrink with the batch: 65,536 times 32 is 2,097,152 bytes, so even a single ray is refused.
    context->properties.limits.maxStorageBufferRange = 1 << 20;
    std::unique_ptr<Tracer> tracer = make_vulkan_tracer_on(std::move(context), mesh, {});
    EXPECT_EQ(error_of([&] { tracer->trace(batch_ray(kPoint, kUp, 0.5f, 0.5f, 1)); }),
              "Vulkan: a storage buffer needs 2097152 bytes, more than the 1048576 bytes this GPU binds as one "
              "storage buffer (maxStorageBufferRange)");
}

// Distance from p to the nearest edge of triangle `prim`.
double distance_to_edge(const Mesh& m, int32_t prim, const double p[3]) {
    const Triangle& t = m.triangles[static_cast<size_t>(prim)];
    double best = std::numeric_limits<double>::infinity();
    for (int k = 0; k < 3; ++k) {
        const Vec3f& a = m.positions[t.corners[k].position];
        // The remainder closes the loop, giving the edges 0-1, 1-2 and 2-0.
        const Vec3f& b = m.positions[t.corners[(k + 1) % 3].position];
        const double ab[3] = {double(b.x) - a.x, double(b.y) - a.y, double(b.z) - a.z};
        const double ap[3] = {p[0] - a.x, p[1] - a.y, p[2] - a.z};
        const double len2 = ab[0] * ab[0] + ab[1] * ab[1] + ab[2] * ab[2];
        // The clamp keeps the nearest point on the edge itself. For an edge from (0,0,0) to
        // (2,0,0) and p at (3,1,0), s is 6 / 4 = 1.5 and becomes 1, so the distance is taken to
        // the corner (about 1.41) and not to the line beyond it (1).
        const double s = std::clamp((ap[0] * ab[0] + ap[1] * ab[1] + ap[2] * ab[2]) / len2, 0.0, 1.0);
        const double d[3] = {ap[0] - s * ab[0], ap[1] - s * ab[1], ap[2] - s * ab[2]};
        best = std::min(best, std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]));
    }
    return best;
}

// t counts multiples of the direction, whatever its length. The sum is done in double so that it
// adds next to no rounding to that already in t.
void hit_point(const RayQuery& q, const RayHit& h, double out[3]) {
    const double o[3] = {q.origin.x, q.origin.y, q.origin.z}, d[3] = {q.direction.x, q.direction.y, q.direction.z};
    for (int k = 0; k < 3; ++k) out[k] = o[k] + d[k] * h.t;
}

TEST(VulkanTracer, AgreesWithEmbreeOnADisplacedSphere) {
    const std::filesystem::path folder = kr::test::process_temp_path("korrin_vulkan_tracer_spheres");
    const test::SpherePair pair = test::displaced_sphere_pair(folder);
    const Mesh low = load_mesh(pair.low, {});
    const Mesh high = load_mesh(pair.high, {});
    std::filesystem::remove_all(folder);
    // Exact counts make a changed sphere fixture fail here, not as a puzzling shift in the
    // agreement below.
    ASSERT_EQ(low.triangles.size(), 3072u);
    ASSERT_EQ(high.triangles.size(), 49152u);
    const float scale = static_cast<float>(mesh_largest_side(high));
    const std::vector<RayQuery> rays = test::surface_rays(low, 0.01f * scale, 0.01f * scale);

    EmbreeTracer embree(high, {}, EmbreeOptions{});
    std::vector<RayHit> expected(rays.size());
    embree.trace_batch(rays.data(), expected.data(), rays.size(), 0);
    for (bool fp64 : {false, true}) {
        std::unique_ptr<Tracer> gpu = tracer_on(fp64, high);
        ASSERT_TRUE(gpu);
        std::vector<RayHit> got(rays.size());
        gpu->trace_batch(rays.data(), got.data(), rays.size(), 0);
        uint64_t same = 0, hits = 0;
        double worst_dt = 0, worst_edge = 0;
        for (size_t i = 0; i < rays.size(); ++i) {
            hits += expected[i].prim >= 0;
            // Two misses agree as well, but only a real hit has a distance to compare.
            if (got[i].prim == expected[i].prim) {
                ++same;
                if (got[i].prim >= 0) worst_dt = std::max(worst_dt, double(std::abs(got[i].t - expected[i].t)));
                continue;
            }
            // Where the tracers disagree, each hit must lie close to an edge of its own triangle,
            // where rounding may hand the ray to either neighbour. A miss has no point and is
            // skipped.
            for (const RayHit* h : {&expected[i], &got[i]}) {
                if (h->prim < 0) continue;
                double p[3];
                hit_point(rays[i], *h, p);
                worst_edge = std::max(worst_edge, distance_to_edge(high, h->prim, p));
            }
        }
        std::printf("%s: rays %zu hits %llu same %llu worst dt %.3g (scale %.3g) worst edge %.3g\n", fp64 ? "fp64" : "fp32",
                    rays.size(), (unsigned long long)hits, (unsigned long long)same, worst_dt, scale, worst_edge);
        // Without this, two tracers that both miss nearly everything would pass as agreeing.
        EXPECT_GT(hits, rays.size() * 99 / 100);
        EXPECT_GE(double(same), 0.999 * double(rays.size()));
        // The bound on t grows with the size of the mesh, while the edge distance below is held to
        // a fixed length in mesh units.
        EXPECT_LE(worst_dt, 1e-5 * scale);
        EXPECT_LE(worst_edge, 1e-4);
    }
}

}  // namespace
}  // namespace kr
