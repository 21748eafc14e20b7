// The high mesh's GPU scene: geometry buffers, a compacted bottom level and a one-instance top
// level, built once on a context.
#include "gpu/vulkan_scene.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <utility>

#include "core/error.h"
#include "core/stopwatch.h"
#include "gpu/high_mesh_buffers.h"
#include "gpu/vk_limits.h"
#include "gpu/vk_memory_type.h"
#include "gpu/vk_structure.h"

namespace kr {

// Declared in the order the scene is released in reverse: the slot first, then the top and
// bottom levels, then the buffers from `instance` back to `positions`.
struct VulkanScene::State {
    vk::Context* context = nullptr;
    Stats stats;
    vk::Buffer positions;
    vk::Buffer indices;
    vk::Buffer normal_indices;
    vk::Buffer normals;
    vk::Buffer groups;
    // Input of the top-level build, holding the single record that points at `blas`.
    vk::Buffer instance;
    vk::Structure blas;
    vk::Structure tlas;
    // Kept apart from `groups`, because that buffer holds one -1 when there are no groups and so
    // is not empty either way.
    bool has_name_groups = false;
    uint32_t triangle_count = 0;
    std::shared_ptr<void> pipeline_cache;
};

namespace {

constexpr uint32_t kGeometryUsage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;
// Used both for the build and for the size query in device_bytes, so the estimate describes the
// level that is really built. Vulkan allows the compacted copy only for a level built with the
// compaction flag.
constexpr VkBuildAccelerationStructureFlagsKHR kBottomLevelFlags =
    VK_BUILD_ACCELERATION_STRUCTURE_ALLOW_COMPACTION_BIT_KHR |
    VK_BUILD_ACCELERATION_STRUCTURE_PREFER_FAST_TRACE_BIT_KHR;
static_assert(kGeometryUsage == 0x20020);

// Fills the three buffers that the bottom-level build does not read, which is why build() is free
// to run this before or after that build. It consumes `groups`: the vector is empty on return, so
// whether there were groups must be recorded beforehand.
void upload_normal_data(vk::Context& c, const Mesh& m, std::vector<int32_t>& groups, bool low_memory,
                        VulkanScene::State& s) {
    const Stopwatch watch;
    s.normal_indices = vk::generated_upload(c, low_memory, m.triangles.size(), 12, kGeometryUsage,
                                            [&](uint64_t first, uint64_t n, std::byte* out) {
                                                // `first` is the chunk's place in the whole table,
                                                // while `out` starts at the chunk itself: with first
                                                // = 1000, i = 2 writes triangle 1002 at byte 24.
                                                for (uint64_t i = 0; i < n; ++i) {
                                                    const Triangle& t = m.triangles[first + i];
                                                    const int32_t k[3] = {t.corners[0].normal, t.corners[1].normal,
                                                                          t.corners[2].normal};
                                                    std::memcpy(out + 12 * i, k, sizeof k);
                                                }
                                            });
    s.normals = vk::generated_upload(c, low_memory, vk::high_normal_count(m), 12, kGeometryUsage,
                                     [&](uint64_t first, uint64_t n, std::byte* out) {
                                         for (uint64_t i = 0; i < n; ++i) {
                                             // Without normals there is nothing to index, so the
                                             // table is filled with a zero vector.
                                             const Vec3f v = m.normals.empty() ? Vec3f{} : m.normals[first + i];
                                             vk::put_vec3(out + 12 * i, v);
                                         }
                                     });
    // A Vulkan buffer cannot have size 0, so a mesh without groups still uploads one element.
    if (groups.empty()) groups.push_back(-1);
    s.groups = c.device_buffer(std::as_bytes(std::span<const int32_t>(groups)), kGeometryUsage);
    // Swapping with a temporary gives the host memory back at once; clear() would keep the
    // capacity.
    std::vector<int32_t>().swap(groups);
    // Added to the time build() has already stored for the positions and indices.
    s.stats.upload_seconds += watch.seconds();
}

}  // namespace

std::unique_ptr<VulkanScene> VulkanScene::build(vk::Context& c, const Mesh& m, std::vector<int32_t> groups,
                                                bool low_memory) {
    // The checks stand before the first allocation, so bad input is reported without touching the
    // GPU, and the triangle count is narrowed to 32 bits only after the device's limits have been
    // checked. From here on `s` owns each resource, and an exception releases what was made so
    // far.
    vk::check_high_mesh(m, groups);
    if (!c.fns.vkCreateAccelerationStructureKHR) throw Error("Vulkan: VulkanScene needs a context with ray queries");
    vk::check_high_mesh_limits(c, m, !groups.empty(), true);

    auto s = std::make_unique<State>();
    s->context = &c;
    // Must be read before upload_normal_data, which puts a -1 into an empty vector and then
    // empties it.
    s->has_name_groups = !groups.empty();
    s->triangle_count = static_cast<uint32_t>(m.triangles.size());
    Stopwatch watch;
    s->positions = vk::upload_positions(c, m, low_memory);
    s->indices = vk::upload_corner_indices(c, m, low_memory);
    s->stats.upload_seconds = watch.seconds();
    if (!low_memory) upload_normal_data(c, m, groups, false, *s);

    const uint64_t alignment = vk::scratch_alignment(c);
    vk::QueryPool compacted_query = vk::compacted_size_pool(c);
    const VkQueryPool pool = compacted_query.pool;

    watch = Stopwatch{};
    // The level as built lives in a local, apart from `s->blas`, since both must exist while the
    // compacted copy is made.
    vk::Structure built;
    s->stats.blas_bytes = vk::build_structure(
        c, VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR, vk::triangle_geometry(s->positions, m.positions.size(), s->indices),
        kBottomLevelFlags, s->triangle_count, alignment, built, vk::reset_compacted_size(c, pool),
        vk::write_compacted_size(c, built, pool));
    s->stats.build_seconds = watch.seconds();

    // The compacted size is known only after the build, and the destination of the copy is created
    // with it, so this read has to come between the two.
    const uint64_t compacted = vk::read_compacted_size(c, pool, s->stats.blas_bytes, "compacted size query");
    watch = Stopwatch{};
    vk::compact_structure(c, built, compacted, s->blas, vk::record_build_barrier);
    s->stats.compact_seconds = watch.seconds();
    s->stats.blas_compacted_bytes = compacted;
    // The query pool and the larger level have served their purpose once the copy is done.
    // Releasing them here, not at the end of the function, is what lowers the peak for the
    // low-memory upload that follows.
    compacted_query.reset();
    built.reset();

    if (low_memory) upload_normal_data(c, m, groups, true, *s);

    // The record embeds the address of the compacted level, so it can be written only after the
    // copy; the address of `built` would point at a released structure.
    const std::array<std::byte, 64> instance = vk::instance_record(s->blas.device_address());
    s->instance = c.device_buffer(std::span<const std::byte>(instance), vk::kInstanceUsage);
    watch = Stopwatch{};
    // One instance is one primitive here, and no compaction is asked for, so the level is kept as
    // built.
    s->stats.tlas_bytes = vk::build_structure(c, VK_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL_KHR,
                                              vk::instance_geometry(s->instance),
                                              VK_BUILD_ACCELERATION_STRUCTURE_PREFER_FAST_TRACE_BIT_KHR, 1, alignment,
                                              s->tlas);
    s->stats.build_seconds += watch.seconds();
    s->stats.input_bytes = s->positions.size + s->indices.size + s->normal_indices.size + s->normals.size +
                           s->groups.size + s->instance.size;
    // The constructor is private, which rules out std::make_unique.
    return std::unique_ptr<VulkanScene>(new VulkanScene(std::move(s)));
}

// Mirrors the order of uploads, builds and releases in build(); a change to that order or to a
// buffer's size has to be repeated here. Element sizes are 12 bytes for four of the tables and 4
// for a group.
vk::DeviceBytes VulkanScene::device_bytes(const vk::Context& c, const Mesh& m, bool has_groups, bool low_memory) {
    if (m.triangles.empty() || m.positions.empty()) return {};
    const uint64_t triangles = m.triangles.size();
    const uint64_t positions = vk::buffer_bytes(12 * m.positions.size()), indices = vk::buffer_bytes(12 * triangles);
    const uint64_t normal_indices = vk::buffer_bytes(12 * triangles);
    const uint64_t normals = vk::buffer_bytes(12 * vk::high_normal_count(m));
    const uint64_t groups = vk::buffer_bytes(has_groups ? 4 * triangles : 4);
    const uint64_t inputs = positions + indices + normal_indices + normals + groups;
    // An upload holds its table three times at once (the host array it is written into, the
    // staging buffer and the device buffer); in low-memory mode the tables written from the
    // mesh stage a chunk of at most 64 MiB instead of the first two (the groups, a copy
    // already, are staged whole).
    const uint64_t largest = std::max({positions, indices, normal_indices, normals, groups});
    const uint64_t chunk = std::min(std::max({positions, indices, normal_indices, normals}),
                                    12 * vk::upload_chunk_elements(12));
    // For 20 million triangles with the indices as the largest table (240 MB), normal mode counts
    // 480 MB. Low-memory mode counts 80 MB, because the groups staged whole outweigh a chunk of at
    // most 64 MiB.
    const uint64_t staging = low_memory ? std::max(chunk, groups) : 2 * largest;
    const vk::LevelBytes levels = vk::level_bytes(c, m, kBottomLevelFlags);
    // Low memory uploads the normal data only once the level as built is gone.
    const uint64_t built_beside = low_memory ? positions + indices : inputs;

    vk::DeviceBytes bytes;
    bytes.kept = inputs + levels.bottom + vk::buffer_bytes(64) + levels.top;
    // The peak is the largest of three moments: the last upload, the bottom level beside its
    // scratch or its copy, and the top-level build. Take, in MiB, positions 48, indices 96, normal
    // indices 96, normals 48, groups 32, a bottom level of 200 with scratch 50, and a tiny top
    // level. Normal mode compares 512, 720 and about 520 and gives 720. Low memory, with a 64 MiB
    // chunk, compares 584, 544 and about 520 and gives 584.
    bytes.building = std::max({inputs + staging + (low_memory ? levels.bottom : 0),
                               built_beside + levels.bottom + std::max(levels.bottom_scratch, levels.bottom),
                               bytes.kept + levels.top_scratch});
    return bytes;
}

// The special members are defined here because destroying a unique_ptr needs the complete State. A
// moved-from scene holds a null state, so none of the accessors below may be called on it.
VulkanScene::VulkanScene(std::unique_ptr<State> state) : state_(std::move(state)) {}
VulkanScene::~VulkanScene() = default;
VulkanScene::VulkanScene(VulkanScene&&) noexcept = default;
VulkanScene& VulkanScene::operator=(VulkanScene&&) noexcept = default;

// Copies plain addresses that own nothing, so a View must not be used after its scene is
// destroyed.
VulkanScene::View VulkanScene::view() const {
    const State& s = *state_;
    View v;
    v.tlas_address = s.tlas.device_address();
    v.positions = s.positions.address;
    v.indices = s.indices.address;
    v.normal_indices = s.normal_indices.address;
    v.normals = s.normals.address;
    v.groups = s.groups.address;
    v.triangle_count = s.triangle_count;
    v.has_name_groups = s.has_name_groups ? 1 : 0;
    return v;
}

const VulkanScene::Stats& VulkanScene::stats() const { return state_->stats; }
vk::Context* VulkanScene::context() const { return state_->context; }
const vk::Buffer& VulkanScene::positions() const { return state_->positions; }
const vk::Buffer& VulkanScene::indices() const { return state_->indices; }
const vk::Buffer& VulkanScene::normal_indices() const { return state_->normal_indices; }
const vk::Buffer& VulkanScene::normals() const { return state_->normals; }
const vk::Buffer& VulkanScene::groups() const { return state_->groups; }
VkAccelerationStructureKHR VulkanScene::tlas() const { return state_->tlas.handle; }
bool VulkanScene::has_name_groups() const { return state_->has_name_groups; }
// Hands out a writable slot from a const scene, since constness does not pass through unique_ptr.
// Nothing here locks it, so users on several threads must arrange their own order.
std::shared_ptr<void>& VulkanScene::pipeline_cache() const { return state_->pipeline_cache; }

}  // namespace kr
