// The high mesh's GPU scene on lavapipe: buffer contents on both upload paths, the compacted
// bottom level, what other kernels reach through it, and its refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bake/embree_tracer.h"
#include "gpu/ray_batch.h"
#include "gpu/ray_fixture.h"
#include "gpu/vulkan_fixture.h"
#include "gpu/vulkan_scene.h"
#include "mesh/mesh_load.h"
#include "mesh/mesh_utils.h"
#include "shaders/trace_fp64.h"
#include "support/sphere_pair.h"
#include "support/temp_path.h"

namespace kr {
namespace {

// Builds GPU scenes from small meshes and from a displaced sphere, and checks what lands in their
// buffers, what a ray-query shader finds through them and which inputs are refused. Where the
// upload path matters, a loop runs the same build with low_memory false and true and expects the
// same outcome. The helpers turn exceptions, vectors and device buffers into strings and raw
// bytes, so that the checks are plain equality. Each test makes its own context and declares the
// scene after it, so the scene is destroyed while its context still lives.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        // The text is copied into the returned string while the exception object is still alive.
        return e.what();
    }
    return "";
}

// Comparing bytes instead of floats makes the buffer checks exact to the bit: 0.0f and -0.0f would
// count as different. T has to be trivially copyable; the callers pass float, uint32_t and
// int32_t.
template <class T>
std::vector<std::byte> bytes_of(const std::vector<T>& items) {
    std::vector<std::byte> b(items.size() * sizeof(T));
    std::memcpy(b.data(), items.data(), b.size());
    return b;
}

// Reads just as many bytes as the expected array has, so a buffer with spare room at its end still
// compares equal.
std::vector<std::byte> read(vk::Context& c, const vk::Buffer& b, uint64_t bytes) {
    return test::read_back(c, b, 0, bytes);
}

// Two stacked triangles with groups 4 and 5; corner normals on the first only, one corner
// without.
Mesh two_layers(bool with_normals) {
    Mesh m = test::layer_mesh({{0.125f}, {-0.125f}});
    if (with_normals) {
        m.normals = {{0, 0, 1}, {0, 0.6f, 0.8f}};
        // Corner 0 takes the second normal and corner 2 the first, so the order of the indices
        // differs from the order of the normals. The other corners keep what layer_mesh gave them.
        m.triangles[0].corners[0].normal = 1;
        m.triangles[0].corners[2].normal = 0;
    }
    return m;
}

TEST(VulkanScene, BuffersHoldTheMeshOnBothUploadPaths) {
    std::unique_ptr<vk::Context> c = test::vulkan_context();
    ASSERT_TRUE(c);
    // Normals and name groups come and go together, so the second round covers the contents that
    // stand in for both.
    for (bool with_normals : {true, false}) {
        const Mesh m = two_layers(with_normals);
        const std::vector<int32_t> groups = with_normals ? std::vector<int32_t>{4, 5} : std::vector<int32_t>{};
        std::vector<float> positions;
        for (const Vec3f& p : m.positions) positions.insert(positions.end(), {p.x, p.y, p.z});
        std::vector<uint32_t> indices;
        std::vector<int32_t> normal_indices;
        for (const Triangle& t : m.triangles)
            for (const Corner& k : t.corners) {
                indices.push_back(k.position);
                normal_indices.push_back(k.normal);
            }
        // Without normals the buffer is still expected to hold one zero vector (12 bytes), and
        // without groups the groups buffer holds the single value -1 (4 bytes).
        std::vector<float> normals = {0, 0, 0};
        if (with_normals) normals = {0, 0, 1, 0, 0.6f, 0.8f};
        const std::vector<int32_t> gpu_groups = with_normals ? groups : std::vector<int32_t>{-1};

        std::vector<std::vector<std::byte>> contents[2];
        for (bool low_memory : {false, true}) {
            std::unique_ptr<VulkanScene> scene = VulkanScene::build(*c, m, groups, low_memory);
            const VulkanScene& s = *scene;
            const std::string what = std::string(with_normals ? "normals" : "no normals") +
                                     (low_memory ? ", low memory" : ", whole arrays");
            const std::vector<std::byte> got[5] = {
                read(*c, s.positions(), positions.size() * 4), read(*c, s.indices(), indices.size() * 4),
                read(*c, s.normal_indices(), normal_indices.size() * 4), read(*c, s.normals(), normals.size() * 4),
                read(*c, s.groups(), gpu_groups.size() * 4)};
            EXPECT_EQ(got[0], bytes_of(positions)) << what;
            EXPECT_EQ(got[1], bytes_of(indices)) << what;
            EXPECT_EQ(got[2], bytes_of(normal_indices)) << what;
            EXPECT_EQ(got[3], bytes_of(normals)) << what;
            EXPECT_EQ(got[4], bytes_of(gpu_groups)) << what;
            // The bool serves as the index, 0 for whole arrays and 1 for low memory, so the two
            // paths can be compared after the loop.
            contents[low_memory].assign(std::begin(got), std::end(got));

            EXPECT_EQ(s.has_name_groups(), with_normals) << what;
            EXPECT_EQ(s.context(), c.get());
            const VulkanScene::Stats& st = s.stats();
            EXPECT_GT(st.blas_compacted_bytes, 0u) << what;
            // Compaction need not make a structure smaller, so equal sizes pass.
            EXPECT_LE(st.blas_compacted_bytes, st.blas_bytes) << what;
            EXPECT_GT(st.tlas_bytes, 0u) << what;
            EXPECT_EQ(st.input_bytes, s.positions().size + s.indices().size + s.normal_indices().size +
                                          s.normals().size + s.groups().size + 64)
                << what;
            // The view's addresses must be those of the buffers with the same names. The groups
            // buffer exists even without groups, so a reader has to go by has_name_groups and not
            // by the address.
            const VulkanScene::View v = s.view();
            EXPECT_NE(v.tlas_address, 0u);
            EXPECT_EQ(v.positions, s.positions().address);
            EXPECT_EQ(v.indices, s.indices().address);
            EXPECT_EQ(v.normal_indices, s.normal_indices().address);
            EXPECT_EQ(v.normals, s.normals().address);
            EXPECT_EQ(v.groups, s.groups().address);
            EXPECT_EQ(v.triangle_count, 2u);
            EXPECT_EQ(v.has_name_groups, with_normals ? 1u : 0u);
            EXPECT_NE(s.tlas(), VK_NULL_HANDLE);
        }
        EXPECT_EQ(contents[0], contents[1]) << "the two upload paths differ";
    }
}

// The scene's structures serve the trace shader bound to its buffers: the rays of a displaced
// sphere find on both upload paths exactly the same hits, and the Embree tracer's triangles.
TEST(VulkanScene, ItsStructuresTraceLikeTheCpuTracer) {
    const std::filesystem::path folder = kr::test::process_temp_path("korrin_vulkan_scene_spheres");
    const test::SpherePair pair = test::displaced_sphere_pair(folder);
    const Mesh low = load_mesh(pair.low, {});
    const Mesh high = load_mesh(pair.high, {});
    // The meshes are in memory by now. Removing the files here leaves nothing behind if a later
    // assertion ends the test early.
    std::filesystem::remove_all(folder);
    // Both lengths given to surface_rays are 1 % of the high mesh's largest side, so the rays fit
    // the mesh whatever its size.
    const float scale = static_cast<float>(mesh_largest_side(high));
    const std::vector<RayQuery> rays = test::surface_rays(low, 0.01f * scale, 0.01f * scale);
    std::vector<RayHit> expected(rays.size());
    // The temporary tracer lives to the end of this statement, long enough to fill expected.
    EmbreeTracer(high, {}, EmbreeOptions{}).trace_batch(rays.data(), expected.data(), rays.size(), 0);

    vk::ContextOptions options;
    options.shader_float64 = 1;
    std::unique_ptr<vk::Context> c = test::vulkan_context(options);
    ASSERT_TRUE(c);
    std::vector<RayHit> hits[2];
    for (bool low_memory : {false, true}) {
        std::unique_ptr<VulkanScene> scene = VulkanScene::build(*c, high, {}, low_memory);
        vk::Pipeline p = c->compute_pipeline(shaders::trace_fp64(), vk::kTraceBindings, sizeof(vk::BatchPush));
        // Slots 0 to 3 carry the scene and are bound once per pipeline; the rays and hits go
        // through RayBatches::trace instead.
        c->bind_acceleration_structure(p, 0, scene->tlas());
        c->bind_storage_buffer(p, 1, scene->positions());
        c->bind_storage_buffer(p, 2, scene->indices());
        c->bind_storage_buffer(p, 3, scene->groups());
        // Declared before batches, which is given it, so it is destroyed after batches.
        const vk::QueryPool no_timer;
        vk::RayBatches batches(*c, p, no_timer);
        TracerStats stats;
        hits[low_memory].resize(rays.size());
        batches.trace(rays.data(), hits[low_memory].data(), rays.size(), 0, false, stats);
        EXPECT_EQ(stats.dispatches, 1u);
    }
    uint64_t same = 0, differ = 0;
    for (size_t i = 0; i < rays.size(); ++i) {
        same += hits[0][i].prim == expected[i].prim;
        // The same shader on the same data has to give identical hits, so the two upload paths are
        // compared byte for byte; against Embree only the triangle counts.
        differ += std::memcmp(&hits[0][i], &hits[1][i], sizeof(RayHit)) != 0;
    }
    EXPECT_EQ(differ, 0u);
    // One ray in a thousand may find another triangle than Embree, since rounding decides which
    // neighbour gets a ray that passes close to a shared edge.
    EXPECT_GE(double(same), 0.999 * double(rays.size()));
}

// A copy's writes reach a later submission's build or shader only through a barrier.
TEST(VulkanScene, UploadsAreMadeVisibleToTheBuildsAfterThem) {
    std::unique_ptr<vk::Context> c = test::vulkan_context();
    ASSERT_TRUE(c);
    for (bool low_memory : {false, true}) {
        // The log has to exist before the build, because it sees only commands recorded through
        // its hooks. A new one for each path starts its counters at zero.
        test::CommandLog log(*c);
        const std::unique_ptr<VulkanScene> scene = VulkanScene::build(*c, two_layers(true), {4, 5}, low_memory);
        // One build is the bottom level and one the top level. Compacting the bottom level is a
        // copy of a structure, not a build, and is not counted.
        EXPECT_EQ(log.builds, 2) << low_memory;
        EXPECT_EQ(log.unsynchronised, 0) << low_memory;
    }
}

TEST(VulkanScene, RefusalsComeBeforeAnyGpuWork) {
    std::unique_ptr<vk::Context> c = test::vulkan_context();
    ASSERT_TRUE(c);
    const Mesh m = two_layers(true);  // 6 vertices, 2 triangles, 2 normals
    Mesh no_positions = m;
    // The triangles stay and now refer to vertices that are gone; this is refused with the same
    // message as a mesh without triangles.
    no_positions.positions.clear();
    // A limit of 1 << 20 is far above what these meshes need and stays out of play. Six vertices
    // of three 4-byte floats take 72 bytes, one more than 71, and two triangles are one more than
    // 1. The empty mesh with one group expects the group message, so that check has to come before
    // the one for triangles.
    const struct {
        const char* what;
        Mesh mesh;
        std::vector<int32_t> groups;
        uint32_t storage_range;
        uint32_t primitives;
        const char* message;
    } cases[] = {
        {"groups of the wrong length", m, {1}, 1 << 20, 1 << 20, "name groups do not match the high mesh"},
        {"groups for a mesh without triangles", Mesh{}, {1}, 1 << 20, 1 << 20, "name groups do not match the high mesh"},
        {"no triangles", Mesh{}, {}, 1 << 20, 1 << 20, "Vulkan: the high mesh has no triangles"},
        {"no positions", no_positions, {}, 1 << 20, 1 << 20, "Vulkan: the high mesh has no triangles"},
        {"too many triangles", m, {}, 1 << 20, 1,
         "Vulkan: the high mesh has 2 triangles, more than the 1 this GPU builds into one acceleration structure "
         "(maxPrimitiveCount)"},
        {"positions past the binding range", m, {}, 71, 1 << 20,
         "Vulkan: the high mesh's positions buffer needs 72 bytes, more than the 71 bytes this GPU binds as one "
         "storage buffer (maxStorageBufferRange)"},
    };
    // Counts over the whole loop, so one allocation in any of the cases shows up. It is declared
    // after the context because its destructor writes the driver's functions back into it.
    const test::AllocationCount made(*c);
    for (const auto& k : cases) {
        // The limits are plain fields of the context, so a case can lower them without a smaller
        // device. They are put back after each case so that the next one starts from the real
        // values.
        const VkPhysicalDeviceLimits limits = c->properties.limits;
        const VkPhysicalDeviceAccelerationStructurePropertiesKHR as = c->acceleration_structure_properties;
        c->properties.limits.maxStorageBufferRange = k.storage_range;
        c->acceleration_structure_properties.maxPrimitiveCount = k.primitives;
        EXPECT_EQ(error_of([&] { VulkanScene::build(*c, k.mesh, k.groups, false); }), k.message) << k.what;
        c->properties.limits = limits;
        c->acceleration_structure_properties = as;
    }
    EXPECT_EQ(made.buffers, 0);
    EXPECT_EQ(made.memory_blocks, 0);

    // The mesh is valid here, which leaves the context without ray queries as the only reason to
    // refuse.
    vk::ContextOptions no_ray_queries;
    no_ray_queries.ray_queries = 0;
    std::unique_ptr<vk::Context> plain = test::vulkan_context(no_ray_queries);
    ASSERT_TRUE(plain);
    EXPECT_EQ(error_of([&] { VulkanScene::build(*plain, m, {}, false); }),
              "Vulkan: VulkanScene needs a context with ray queries");
}

TEST(VulkanScene, PipelineCacheSlotIsKeptUntilTheSceneGoes) {
    std::unique_ptr<vk::Context> c = test::vulkan_context();
    ASSERT_TRUE(c);
    std::unique_ptr<VulkanScene> scene = VulkanScene::build(*c, two_layers(false), {}, false);
    const VulkanScene& read_only = *scene;
    EXPECT_FALSE(read_only.pipeline_cache());
    bool released = false;
    // The slot is filled through a const scene. It does not keep the type int, hence the cast when
    // it is read back, but the deleter travels with the shared pointer and reports when the last
    // owner lets go.
    read_only.pipeline_cache() = std::shared_ptr<int>(new int(3), [&](int* p) {
        released = true;
        delete p;
    });
    VulkanScene moved = std::move(*scene);
    // Destroying the scene that was moved from must not release the cache, which now belongs to
    // moved.
    scene.reset();
    EXPECT_FALSE(released);
    EXPECT_EQ(*std::static_pointer_cast<int>(moved.pipeline_cache()), 3);
    { VulkanScene gone = std::move(moved); }
    // The variable moved is still in scope here, so this also shows that moving a scene leaves no
    // share of the cache behind.
    EXPECT_TRUE(released);
}

}  // namespace
}  // namespace kr
