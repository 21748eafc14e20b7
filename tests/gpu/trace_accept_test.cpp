// The trace shaders' candidate test, probed on the device with candidates given directly: each
// rule at its exact boundary, in both the fp32 and the fp64 module. The tracer tests show the
// same rules through real ray queries.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "gpu/ray_batch.h"
#include "gpu/vulkan_fixture.h"
#include "shaders/test_accept_probe_fp32.h"
#include "shaders/test_accept_probe_fp64.h"

namespace kr {
namespace {

// One possible hit as the shader reads it: indices of the query and the triangle, barycentric
// coordinates, and the distance along the ray. These values are given, not computed by a ray
// query, so a test can place t exactly on a limit.
struct Candidate {
    uint32_t query;
    uint32_t prim;
    float u, v, t;
};
// Five 4-byte fields without padding. The records are copied to the device byte for byte, so a
// change in size would shift everything after the first one.
static_assert(sizeof(Candidate) == 20);

// Copies the items into mapped host memory. Vulkan does not allow a buffer of size 0, so an empty
// list still gets room for one item.
template <class T>
vk::Buffer host_buffer(vk::Context& c, const std::vector<T>& items) {
    vk::Buffer b = c.create_buffer(std::max<size_t>(items.size(), 1) * sizeof(T), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                                   vk::MemoryKind::host);
    std::memcpy(b.mapped, items.data(), items.size() * sizeof(T));
    return b;
}

vk::QueryRecord query_record(Vec3f p, Vec3f n, int32_t group, bool ignore_backface) {
    // The group sits between position and normal, and the flags come last; the initializer has to
    // follow that order.
    vk::QueryRecord r{{p.x, p.y, p.z}, group, {n.x, n.y, n.z}, vk::kQueryActive};
    if (ignore_backface) r.flags |= vk::kQueryIgnoreBackFaces;
    return r;
}

// Triangles 0 to 5: (0, 0, z), (1, 0, z), (0, 1, z) facing +z at z = 0.1, -0.25, 0.5 and
// 2^-20 inside each of the last two; 5 faces -z at z = 0.1; 6 is edge-on to a vertical ray (in
// the plane y = 0); 7 is degenerate (its corners on one line). Triangle 0 has group 1,
// triangle 3 group 2, the others group 3.
struct ProbeScene {
    std::vector<float> positions;
    std::vector<uint32_t> indices;
    std::vector<int32_t> groups;

    ProbeScene() {
        // 2^-20 is small next to the limits, yet -0.25 + 2^-20 and 0.5 - 2^-20 are both exact in
        // fp32, so no rounding pushes a triangle back onto its limit.
        const float inside = std::ldexp(1.0f, -20);
        const float heights[] = {0.1f, -0.25f, 0.5f, -0.25f + inside, 0.5f - inside};
        for (float z : heights) add({0, 0, z}, {1, 0, z}, {0, 1, z});
        // The second and third corners are swapped against the triangles above, which reverses the
        // winding and turns the face to -z.
        add({0, 0, 0.1f}, {0, 1, 0.1f}, {1, 0, 0.1f});
        // Its normal is (0, -1, 0), so the dot product with a vertical ray is exactly 0: neither
        // front nor back.
        add({0, 0, 0}, {1, 0, 0}, {0, 0, 1});
        // The cross product of its edges is zero, so it has no direction to face.
        add({0, 0, 0}, {1, 0, 0}, {2, 0, 0});
        // One entry per triangle, in the order of the add calls; adding a triangle means adding a
        // group here.
        groups = {1, 3, 3, 2, 3, 3, 3, 3};
    }
    // Corners are not shared: triangle i takes vertices 3i to 3i + 2, so the indices simply count
    // up.
    void add(Vec3f a, Vec3f b, Vec3f c) {
        for (const Vec3f& p : {a, b, c}) {
            indices.push_back(static_cast<uint32_t>(positions.size() / 3));
            positions.insert(positions.end(), {p.x, p.y, p.z});
        }
    }
};

// Runs the probe shader once over the candidates and returns its verdicts in the same order. push
// is taken by value because the count is filled in here; the caller sets the limits and
// has_groups.
std::vector<uint32_t> run_probe(vk::Context& c, std::span<const uint32_t> shader, const ProbeScene& scene,
                                const std::vector<vk::QueryRecord>& queries, const std::vector<Candidate>& candidates,
                                vk::BatchPush push) {
    const VkDescriptorType types[6] = {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
                                       VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
                                       VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER};
    vk::Pipeline p = c.compute_pipeline(shader, types, sizeof push);
    // The position in this array is the binding number: candidates 0, positions 1, indices 2,
    // groups 3, queries 4, verdicts 5. The verdicts start as 7, which is neither 0 nor 1, so an
    // element the shader did not write shows up as a mismatch.
    const vk::Buffer buffers[6] = {host_buffer(c, candidates),   host_buffer(c, scene.positions),
                                   host_buffer(c, scene.indices), host_buffer(c, scene.groups),
                                   host_buffer(c, queries),      host_buffer(c, std::vector<uint32_t>(candidates.size(), 7))};
    for (uint32_t i = 0; i < 6; ++i) c.bind_storage_buffer(p, i, buffers[i]);
    push.count = static_cast<uint32_t>(candidates.size());
    c.submit([&](VkCommandBuffer cmd) {
        c.fns.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, p.pipeline);
        c.fns.vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, p.layout, 0, 1, &p.set, 0, nullptr);
        c.fns.vkCmdPushConstants(cmd, p.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof push, &push);
        // Rounds up to groups of 64; the 20 candidates of the test give (20 + 63) / 64 = 1.
        c.fns.vkCmdDispatch(cmd, (push.count + 63) / 64, 1, 1);
    });
    std::vector<uint32_t> accepted(candidates.size());
    // submit has waited for the work, so the mapped verdicts are complete.
    std::memcpy(accepted.data(), buffers[5].mapped, accepted.size() * sizeof(uint32_t));
    return accepted;
}

TEST(TraceAccept, EachRuleAtItsBoundaryInBothModules) {
    vk::ContextOptions options;
    // Doubles in shaders are an optional Vulkan feature that has to be enabled when the device is
    // created.
    options.shader_float64 = 1;
    std::unique_ptr<vk::Context> c = test::vulkan_context(options);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->float64_enabled) << "the fp64 module needs shaderFloat64";
    const ProbeScene scene;

    // Every query stands at (0.25, 0.25, 0); queries 0 to 3 look along -z, 4 along -2z.
    const Vec3f p{0.25f, 0.25f, 0};
    // The third argument is the wanted group: -1 accepts any, 2 is the group of triangle 3, and no
    // triangle has 7. The last query differs from the first in the length of its normal alone.
    const std::vector<vk::QueryRecord> queries = {
        query_record(p, {0, 0, 1}, -1, false), query_record(p, {0, 0, 1}, -1, true),
        query_record(p, {0, 0, 1}, 2, false),  query_record(p, {0, 0, 1}, 7, false),
        query_record(p, {0, 0, 2}, -1, false),
    };
    // The largest fp32 value below t_max = 1, so no float lies between this row and the rejected
    // one.
    const float below_t_max = std::nextafter(1.0f, 0.0f);
    // Both ends of each range are excluded: 0 < t < t_max and -rear < signed distance < front. The
    // signed distance comes from the triangle's corners and scales with the query normal: for
    // query 4 and triangle 3 it is 2 * (-0.25 + 2^-20), about -0.5, which is past -0.25. The two
    // expectations differ in just two rows, where the query wants a group the triangle does not
    // have.
    const struct {
        const char* what;
        Candidate candidate;
        uint32_t accepted;           // with the tracer's groups
        uint32_t accepted_no_groups;  // has_groups 0
    } cases[] = {
        {"an ordinary front face", {0, 0, 0.25f, 0.25f, 0.4f}, 1, 1},
        {"t = 0", {0, 0, 0.25f, 0.25f, 0.0f}, 0, 0},
        {"t = t_max", {0, 0, 0.25f, 0.25f, 1.0f}, 0, 0},
        {"t just below t_max", {0, 0, 0.25f, 0.25f, below_t_max}, 1, 1},
        {"signed distance = -rear", {0, 1, 0.25f, 0.25f, 0.5f}, 0, 0},
        {"signed distance just above -rear", {0, 3, 0.25f, 0.25f, 0.5f}, 1, 1},
        {"signed distance = front", {0, 2, 0.25f, 0.25f, 0.5f}, 0, 0},
        {"signed distance just below front", {0, 4, 0.25f, 0.25f, 0.5f}, 1, 1},
        {"a normal of length 2 doubles the signed distance past -rear", {4, 3, 0.25f, 0.25f, 0.5f}, 0, 0},
        {"a back face", {0, 5, 0.25f, 0.25f, 0.4f}, 1, 1},
        {"a back face, back faces ignored", {1, 5, 0.25f, 0.25f, 0.4f}, 0, 0},
        {"a front face, back faces ignored", {1, 0, 0.25f, 0.25f, 0.4f}, 1, 1},
        {"an edge-on face", {0, 6, 0.25f, 0.25f, 0.4f}, 1, 1},
        {"an edge-on face, back faces ignored", {1, 6, 0.25f, 0.25f, 0.4f}, 0, 0},
        {"a degenerate face", {0, 7, 0.25f, 0.0f, 0.4f}, 1, 1},
        {"a degenerate face, back faces ignored", {1, 7, 0.25f, 0.0f, 0.4f}, 0, 0},
        {"group 2 meets group 1", {2, 0, 0.25f, 0.25f, 0.4f}, 0, 1},
        {"group 2 meets group 2", {2, 3, 0.25f, 0.25f, 0.4f}, 1, 1},
        {"group 7 that no triangle has", {3, 0, 0.25f, 0.25f, 0.4f}, 0, 1},
        {"no group meets group 1", {0, 0, 0.25f, 0.25f, 0.4f}, 1, 1},
    };
    std::vector<Candidate> candidates;
    // Keeps the table's order, so accepted[i] below belongs to cases[i].
    for (const auto& k : cases) candidates.push_back(k.candidate);

    // Both modules must give the same verdicts, so one table serves the two.
    for (const auto& [name, shader] : {std::pair{"fp32", shaders::test_accept_probe_fp32()},
                                       std::pair{"fp64", shaders::test_accept_probe_fp64()}}) {
        for (uint32_t has_groups : {1u, 0u}) {
            vk::BatchPush push;
            push.has_groups = has_groups;
            // These limits are exact in binary, so the rows that sit on a limit compare equal in
            // fp32 and in fp64. The triangles at -0.25 and 0.5 are placed to match them.
            push.front = 0.5f;
            push.rear = 0.25f;
            push.t_max = 1.0f;
            const std::vector<uint32_t> accepted = run_probe(*c, shader, scene, queries, candidates, push);
            for (size_t i = 0; i < std::size(cases); ++i)
                EXPECT_EQ(accepted[i], has_groups ? cases[i].accepted : cases[i].accepted_no_groups)
                    << name << ", has_groups " << has_groups << ": " << cases[i].what;
        }
    }
}

}  // namespace
}  // namespace kr
