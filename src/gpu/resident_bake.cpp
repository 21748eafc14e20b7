// The resident GPU Normal bake: the low tables and the high scene on one context, the bake
// shader run band by band, and each finished band unpacked into the maps on a task of its own
// while the GPU works on the next.
#include "core/task.h"
#include "gpu/resident_bake.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <future>
#include <span>
#include <vector>

#include "bake/low_prep.h"
#include "bake/make_ray.h"
#include "core/error.h"
#include "core/parallel.h"
#include "core/stopwatch.h"
#include "gpu/resident_bands.h"
#include "gpu/resident_push.h"
#include "gpu/vk_limits.h"
#include "gpu/vk_submit.h"
#include "gpu/vulkan_scene.h"
#include "platform/os.h"
#include "shaders/resident_exact.h"
#include "shaders/resident_fp32.h"
#include "shaders/resident_fp32_resolve.h"

namespace kr {
namespace {

constexpr uint32_t kCounterBytes = vk::kResidentCounters * sizeof(uint32_t);
constexpr uint32_t kWorkgroupSide = 8;

// The checks that run before anything is allocated, in this order.
void check_set_up(const vk::Context& c, const LowPrep& prep, const VulkanScene& scene,
                  const NormalBakeSettings& settings) {
    if (!c.float64_enabled || !c.int64_enabled) throw Error("Vulkan: the resident bake needs shaderFloat64 and shaderInt64");
    if (!c.fns.vkCreateAccelerationStructureKHR) throw Error("Vulkan: the resident bake needs ray queries");
    if (!vk::has_subgroup_arithmetic(c)) throw Error("Vulkan: the resident bake needs subgroup arithmetic in compute shaders");
    if (!prep.matches(settings))
        throw Error("the bake settings do not match the LowPrep (size, UDIM, anti-aliasing, UV snap, average "
                    "normals or tangent space)");
    const auto distance_ok = [](float d) { return std::isfinite(d) && d >= 0.0f; };
    if (!distance_ok(settings.front) || !distance_ok(settings.rear))
        throw Error("ray distances must be finite and not negative");
    if (!prep.low_object_groups().empty() && !scene.has_name_groups())
        throw Error("name matching needs a scene built with the name groups of the high mesh");
    // Buffers of another device in this pipeline's bindings would not fail: they would crash.
    if (scene.context() != &c) throw Error("Vulkan: the GPU scene belongs to another Vulkan context");
}

// A band's texel words must fit one binding; the limit is far above any real band, and a
// smaller band only means more of them.
int32_t largest_band(const vk::Context& context, int32_t width, int32_t height, int32_t rows) {
    const uint64_t row_bytes = static_cast<uint64_t>(width) * vk::kResidentTexelBytes;
    const uint64_t range_rows = std::max<uint64_t>(1, context.properties.limits.maxStorageBufferRange / row_bytes);
    return static_cast<int32_t>(
        std::min<uint64_t>(static_cast<uint64_t>(resident_band_cap(rows, height)), range_rows));
}

std::span<const uint32_t> bake_module(uint32_t precision) {
    if (precision == 1) return shaders::resident_fp32_resolve();
    if (precision == 2) return shaders::resident_fp32();
    return shaders::resident_exact();
}

struct BandSet {
    vk::Buffer texels;
    vk::Buffer counters;
};

// What the unpack tasks share. Only one task runs at a time and the band loop waits for it
// before it starts the next, so none of this needs a lock.
struct Unpacked {
    NormalBakeResult* result = nullptr;
    const NormalRegionCallback* region = nullptr;
    int32_t threads = 0;
    std::array<uint64_t, vk::kResidentCounters> counters{};
    int32_t next_region_row = 0;
    double seconds = 0;
};

struct TexelCounts {
    uint64_t opaque = 0, valid = 0, gutter = 0, covered = 0;
};

void unpack_band(Unpacked& u, const BandSet& set, int32_t y, int32_t n) {
    const Stopwatch clock;
    NormalBakeResult& r = *u.result;
    const int32_t width = r.normal.width, height = r.normal.height;
    const auto* counters = static_cast<const uint32_t*>(set.counters.mapped);
    for (uint32_t i = 0; i < vk::kResidentCounters; ++i) u.counters[i] += counters[i];

    const auto* words = static_cast<const uint32_t*>(set.texels.mapped);
    std::vector<TexelCounts> rows(static_cast<size_t>(n));
    parallel_for(n, u.threads, [&](int row) {
        TexelCounts counts;
        const size_t image_row = static_cast<size_t>(y) + static_cast<size_t>(row);
        for (int32_t x = 0; x < width; ++x) {
            const size_t word = 2 * (static_cast<size_t>(row) * static_cast<size_t>(width) + static_cast<size_t>(x));
            const uint32_t w0 = words[word], w1 = words[word + 1];
            const size_t texel = image_row * static_cast<size_t>(width) + static_cast<size_t>(x);
            uint16_t* codes = &r.normal.codes[3 * texel];
            codes[0] = static_cast<uint16_t>(w0 & 0xFFFF);
            codes[1] = static_cast<uint16_t>(w0 >> 16);
            codes[2] = static_cast<uint16_t>(w1 & 0xFFFF);
            if (w1 & vk::kTexelOpaque) {
                r.mask.codes[texel] = 65535;
                ++counts.opaque;
            }
            if (w1 & vk::kTexelValid) {
                r.hit[texel] = 1;
                ++counts.valid;
            }
            if (w1 & vk::kTexelGutter) {
                r.empty[texel] = 1;
                ++counts.gutter;
            }
            if (w1 & vk::kTexelCovered) ++counts.covered;
        }
        rows[static_cast<size_t>(row)] = counts;
    });
    for (const TexelCounts& c : rows) {
        r.texels_opaque += c.opaque;
        r.texels_valid += c.valid;
        r.texels_gutter += c.gutter;
        r.texels_covered += c.covered;
    }
    u.seconds += clock.seconds();

    if (*u.region) {
        report_finished_regions(u.next_region_row, y + n, width, height,
                                [&](const BakeRegion& region) { (*u.region)(region, r); });
    }
}

bool cancelled(const VulkanBakeOptions& options, const NormalBakeSettings& settings) {
    return (options.cancel != nullptr && options.cancel->load()) ||
           (settings.cancel != nullptr && settings.cancel->load());
}

}  // namespace

uint64_t resident_band_bytes(const vk::Context& context, int32_t width, int32_t height, int32_t rows) {
    const uint64_t band = static_cast<uint64_t>(width) * vk::kResidentTexelBytes *
                          static_cast<uint64_t>(largest_band(context, width, height, rows));
    return 2 * (std::max<uint64_t>(band, 16) + std::max<uint64_t>(kCounterBytes, 16));
}

// Measured on bakes of the s1 pair and the benchmark's spheres at 256 to 1024: warm, the cgroup's
// charge from before the pipeline's creation to its first band less the maps and tables made
// in between, 20 to 22 MiB for the exact module, 11 for fp32-resolve and 8 to 9 for fp32 (the
// exact arithmetic's integer division and square root make the largest module; the driver reads
// a module back at the first band for less than a MiB); cold, the bakes' peaks rose by 78 to
// 79, 65 and 62 MiB, and on the monkey pair at 512 and 1024 by 73 to 80, 60 to 68 and 57 to 64
// against bakes that read the module back on the same machine as busy (the exact one's by 95
// against a bake on a quieter one, whose peak was some 15 MiB lower whichever way the module
// came).
vk::CompileBytes resident_bake_compile_bytes(uint32_t precision) {
    constexpr uint64_t kMiB = uint64_t{1} << 20;
    if (precision == 1) return {13 * kMiB, 92 * kMiB};
    if (precision == 2) return {10 * kMiB, 84 * kMiB};
    return {24 * kMiB, 120 * kMiB};
}

uint64_t resident_bake_compile_host_bytes(const vk::Context& context, uint32_t precision) {
    return vk::compile_host_bytes(context, bake_module(precision), resident_bake_compile_bytes(precision));
}

NormalBakeResult bake_normal_vulkan(vk::Context& context, const LowPrep& prep, const VulkanScene& scene,
                                    const Mesh& high, const NormalBakeSettings& settings,
                                    const VulkanBakeOptions& options, const NormalRegionCallback& region,
                                    VulkanBakeTimes* times) {
    check_set_up(context, prep, scene, settings);
    if (options.precision != 1 && options.precision != 2)
        vk::check_round_to_nearest(context, "Vulkan: the exact resident bake");
    VulkanBakeTimes own_times;
    VulkanBakeTimes& t = times != nullptr ? *times : own_times;
    t = VulkanBakeTimes{};
    const Stopwatch clock;

    const int32_t width = settings.width, height = settings.height;
    const size_t texels = static_cast<size_t>(width) * static_cast<size_t>(height);
    NormalBakeResult result;
    result.normal = MapU16(width, height, 3);
    result.mask = MapU16(width, height, 1);
    result.hit.assign(texels, 0);
    result.empty.assign(texels, 0);
    result.scale = ray_distance_scale(high, settings);
    const RayDistances distances = make_ray_distances(settings, result.scale);
    result.front = distances.front;
    result.rear = distances.rear;
    result.zero_uv_area_triangles = prep.raster().zero_uv_area_triangles();
    result.corners_without_normal = prep.corners_without_normal();

    std::unique_ptr<ResidentLow> own_low;
    const ResidentLow* low = options.resident;
    if (low != nullptr) {
        if (low->prep != &prep || low->context != &context)
            throw Error("the resident low tables belong to another LowPrep or Vulkan context");
    } else {
        const Stopwatch upload_clock;
        own_low = ResidentLow::upload(context, prep, settings);
        low = own_low.get();
        t.upload_seconds = upload_clock.seconds();
    }

    const vk::CompileBytes compile = resident_bake_compile_bytes(options.precision);
    vk::Pipeline pipeline = context.compute_pipeline(bake_module(options.precision), vk::kResidentBindingTypes,
                                                     sizeof(vk::ResidentPush), &compile);
    context.bind_acceleration_structure(pipeline, 0, scene.tlas());
    const vk::Buffer* bound[] = {&scene.positions(),   &scene.indices(),       &scene.groups(),
                                 &scene.normal_indices(), &scene.normals(),     &low->cell_start,
                                 &low->cell_triangles, &low->low_uvs,          &low->determinants,
                                 &low->snapped,        &low->snapped_centre,   &low->low_floats,
                                 &low->low_ints,       &low->frames};
    for (uint32_t i = 0; i < std::size(bound); ++i) context.bind_storage_buffer(pipeline, i + 1, *bound[i]);

    const uint64_t row_bytes = static_cast<uint64_t>(width) * vk::kResidentTexelBytes;
    const int32_t cap = largest_band(context, width, height, options.rows);
    std::array<BandSet, 2> sets;
    for (BandSet& set : sets) {
        set.texels = context.create_buffer(row_bytes * static_cast<uint64_t>(cap), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                                           vk::MemoryKind::host_prefer_cached);
        set.counters = context.create_buffer(kCounterBytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                                             vk::MemoryKind::host_prefer_cached);
    }
    const vk::QueryPool timer = context.query_pool(2);
    result.setup_seconds = clock.seconds();

    vk::ResidentPush push;
    const UvRasterView view = prep.raster().view();
    push.width = static_cast<uint32_t>(width);
    push.height = static_cast<uint32_t>(height);
    push.k = static_cast<uint32_t>(settings.aa);
    push.cell = view.cell_size;
    push.cells_x = view.cells_x;
    push.flags = (settings.ignore_backface ? vk::kResidentIgnoreBackFaces : 0u) |
                 (settings.normal_format == 1 ? vk::kResidentDirectX : 0u) |
                 (settings.tangent_space == 1 ? vk::kResidentPerVertexTangents : 0u) |
                 (view.snap_bits >= 0 ? vk::kResidentSnapping : 0u);
    push.tile_u = static_cast<int32_t>(view.tile_u);
    push.tile_v = static_cast<int32_t>(view.tile_v);
    push.has_groups = scene.has_name_groups() ? 1 : 0;
    push.front = distances.front;
    push.rear = distances.rear;
    push.t_max = distances.tmax;
    const double band_ms = probe_ms_override(platform::env("KORRIN_PROBE_BAND_MS"), options.band_ms);
    const double pause_ms = probe_ms_override(platform::env("KORRIN_PROBE_BAND_PAUSE_MS"), options.pause_ms);
    int32_t band_height = first_band_height(options.rows, cap);

    Unpacked unpacked;
    unpacked.result = &result;
    unpacked.region = &region;
    unpacked.threads = settings.threads;
    // Declared last: leaving by an exception waits for the task before the maps and the band
    // buffers it reads go away.
    std::future<void> pending;

    size_t s = 0;
    for (int32_t y = 0; y < height;) {
        if (cancelled(options, settings)) {
            if (pending.valid()) pending.get();
            throw Cancelled();
        }
        const int32_t n = std::min(height - y, band_height);
        BandSet& set = sets[s];
        std::fill_n(static_cast<uint32_t*>(set.counters.mapped), vk::kResidentCounters, 0u);
        context.bind_storage_buffer(pipeline, vk::kResidentTexelsBinding, set.texels);
        context.bind_storage_buffer(pipeline, vk::kResidentCountersBinding, set.counters);
        push.y0 = static_cast<uint32_t>(y);
        push.rows = static_cast<uint32_t>(n);
        context.submit([&](VkCommandBuffer cmd) {
            vk::record_timed_dispatch(context.fns, cmd, pipeline, &push, sizeof push,
                                      (push.width + kWorkgroupSide - 1) / kWorkgroupSide,
                                      (push.rows + kWorkgroupSide - 1) / kWorkgroupSide, timer.pool);
        });
        const double gpu_seconds = timer.elapsed_seconds(0);
        t.gpu_seconds += gpu_seconds;
        ++t.bands;

        if (pending.valid()) pending.get();
        pending = start_task([&unpacked, &set, y, n] { unpack_band(unpacked, set, y, n); });
        pause_between_bands(pause_ms, options.cancel, settings.cancel);
        y += n;
        band_height = next_band_height(n, gpu_seconds, band_ms, options.growth, options.rows, cap);
        s = 1 - s;
    }
    if (pending.valid()) pending.get();
    if (cancelled(options, settings)) throw Cancelled();

    result.samples_covered = unpacked.counters[vk::kCountCovered];
    result.rays = unpacked.counters[vk::kCountRays];
    result.hits = unpacked.counters[vk::kCountHits];
    result.invalid_ray_normals = unpacked.counters[vk::kCountBadRay];
    result.invalid_hit_normals = unpacked.counters[vk::kCountBadHit];
    result.degenerate_frames = unpacked.counters[vk::kCountDegenerate];
    result.backface_misses = unpacked.counters[vk::kCountBackface];
    t.unpack_seconds = unpacked.seconds;
    t.total_seconds = clock.seconds();
    result.trace_seconds = t.total_seconds;
    return result;
}

}  // namespace kr
