// The admission decision of a mesh-maps job and the byte counts it weighs.
#include <algorithm>
#include <cstdio>

#include "core/memory_give_back.h"
#include "meshmaps/job/job_admission.h"

namespace kr::meshmaps_job {
namespace {

// What one sub-sample of a band holds on the CPU path: its job record, the evaluator's four
// values, its share of the per-row lists' growth, and under low-as-high its low-surface record.
constexpr uint64_t kCpuSubsampleBytes = 96;
constexpr uint64_t kCpuSubsampleBytesLowAsHigh = 160;
// The padding's working set per texel at most: its state and filled masks, and for a texel it
// fills the index and the three 16-bit codes its ring keeps until the write-back. Thickness adds
// its float copy, the fresh mask and plane it is mapped again from, and its new codes.
constexpr uint64_t kPaddingBytes = 1 + 1 + 4 + 3 * 2;
constexpr uint64_t kThicknessPaddingBytes = 4 + 1 + 4 + 2 + 4 + 4;
// The curvature rays of a low-as-high bake with a normal map read the map resampled to the
// bake's raster, four floats per texel, made before the bands and kept to the end.
constexpr uint64_t kCurvatureImageBytes = 4 * 4;

int vector_map_count(const MeshMapsSettings& s, bool id_map) {
    return (s.world_normal_enabled ? 1 : 0) + (s.bent_enabled ? 1 : 0) + (s.position_enabled ? 1 : 0) +
           (id_map ? 1 : 0);
}

uint64_t texels_of(const MeshMapsSettings& s) {
    return uint64_t(static_cast<uint32_t>(std::max(s.width, 0))) * uint64_t(static_cast<uint32_t>(std::max(s.height, 0)));
}

// What the bake keeps a texel from its start to its last write: hit and empty, the four
// accumulation planes, the curvature image, and the vector maps' planes.
uint64_t kept_texel_bytes(const MeshMapsSettings& s, bool compact_vector_maps, bool id_map, bool normal_map) {
    uint64_t bytes = 2 + 4 * 4;
    if (curvature_image(s, normal_map)) bytes += kCurvatureImageBytes;
    // A float plane lives beside its 16-bit map until the end unless the map is made directly.
    return bytes + uint64_t(vector_map_count(s, id_map)) * (compact_vector_maps ? 6 : 12 + 6);
}

// The 16-bit codes of the scalar maps (the opacity's among them), made once the bands end.
uint64_t scalar_map_texel_bytes(const MeshMapsSettings& s) {
    const int scalar_maps = 1 + (s.ao_enabled ? 1 : 0) + (s.thickness_enabled ? 1 : 0) +
                            (s.curvature_enabled ? 1 : 0) + (s.height_enabled ? 1 : 0);
    return 2 * uint64_t(scalar_maps);
}

}  // namespace

bool curvature_image(const MeshMapsSettings& s, bool normal_map) {
    return s.low_as_high && normal_map && s.curvature_enabled && !s.curvature_from_normal_map;
}

uint64_t gpu_normal_map_bytes(const MeshMapsSettings& s, uint64_t map_texels) {
    if (!s.low_as_high || map_texels == 0) return 0;
    const uint64_t image = curvature_image(s, true) ? kCurvatureImageBytes * texels_of(s) : 0;
    const uint64_t joined = kCurvatureImageBytes * map_texels + image;
    // The map as floats, the curvature image's copy in the same inputs, and of the two joined:
    // the buffer they are joined in for the upload, the device buffer (host memory on a device
    // without its own, which the driver allocates: its figure stays in every build) and the
    // upload cache's copy it is compared with.
    return host_figure(kCurvatureImageBytes * map_texels + image + 2 * joined) + joined;
}

uint64_t texel_bytes(const MeshMapsSettings& s, bool compact_vector_maps, bool id_map, bool normal_map) {
    // The weights and the low-as-high fields go when the bands end, before the maps are made.
    uint64_t bands = 4;
    const bool curvature_field = low_as_high_curvature_field(s);
    const bool ao_field = low_as_high_ao_field(s, normal_map);
    if (curvature_field || ao_field) bands += 1 + 12 + 12 + (ao_field ? 4 : 0);
    return kept_texel_bytes(s, compact_vector_maps, id_map, normal_map) +
           std::max<uint64_t>(bands, scalar_map_texel_bytes(s));
}

uint64_t write_texel_bytes(const MeshMapsSettings& s, bool compact_vector_maps, bool id_map, bool normal_map) {
    // Without a raw output the float planes go once their maps are made, before the padding:
    // hit and empty stay, and the curvature image, beside the 16-bit maps.
    if (!compact_vector_maps || !s.release_float_planes)
        return kept_texel_bytes(s, compact_vector_maps, id_map, normal_map) + scalar_map_texel_bytes(s);
    return 2 + (curvature_image(s, normal_map) ? kCurvatureImageBytes : 0) + uint64_t(vector_map_count(s, id_map)) * 6 +
           scalar_map_texel_bytes(s);
}

uint64_t transient_bytes(const MeshMapsSettings& s, bool raw, uint32_t dilation) {
    const uint64_t texels = texels_of(s);
    const uint64_t aa = uint64_t(std::max(s.aa, 1));
    const uint64_t spr = uint64_t(static_cast<uint32_t>(std::max(s.width, 0))) * aa * aa;
    uint64_t subsamples = texels * aa * aa;
    if (s.band_subsamples != 0) subsamples = std::min(subsamples, std::max<uint64_t>(s.band_subsamples, spr));
    const uint64_t band =
        subsamples * (s.low_as_high ? kCpuSubsampleBytesLowAsHigh : kCpuSubsampleBytes);
    const uint64_t padding =
        dilation == 0 ? 0 : texels * (kPaddingBytes + (s.thickness_enabled ? kThicknessPaddingBytes : 0));
    const uint64_t raw_buffer = raw ? texels * 16 : 0;
    // The band's lists are freed before the padding and the writers, but the allocator keeps
    // most of those small blocks, so what comes after counts on top of them.
    return band + std::max(padding, raw_buffer);
}

uint64_t working_bytes(uint64_t texels) { return (uint64_t(14) << 20) + texels; }

uint64_t estimate_bytes(const AdmissionShape& shape, bool compact) {
    // The files are written once the bands are done, beside what the bake holds then.
    const uint64_t planes =
        std::max(shape.texels * shape.texel_bytes, shape.texels * shape.write_texel_bytes + shape.written_bytes);
    const uint64_t bake = planes + shape.transient_bytes;
    const uint64_t gpu = 32 * shape.gpu_triangles;
    if (compact) return 54 * shape.bvh_triangles + bake + gpu;
    return std::max(87 * shape.bvh_triangles + bake, 119 * shape.bvh_triangles) + gpu;
}

uint64_t bvh_build_bytes(uint64_t triangles, const EmbreeOptions& options) {
    return (options.compact ? 54 : 119) * triangles;
}

bool fits_budget(uint64_t room, uint64_t need) {
    if (room == kNoLimit) return true;
    return static_cast<double>(room) >= 1.1 * static_cast<double>(need);
}

Admission admit(const AdmissionShape& shape, MemoryBudget& budget, const std::function<uint64_t()>& release_caches,
                const std::function<uint64_t()>& room_now) {
    Admission a;
    a.options = embree_build_env(a.explicit_build);
    a.need = host_figure(estimate_bytes(shape, false));
    if (budget.limit_bytes != kNoLimit && budget.room_bytes() < a.need && release_caches) {
        a.caches_released = release_caches();
        a.caches_release_called = true;
        memtrace("mm.caches_released");
    }
    a.room = room_now();
    // Where the room the process can still get falls short, what the caller keeps beside the job
    // (the service's caches) goes before the BVH is made compact or the GPU left out.
    if (!fits_budget(a.room, a.need) && room_after_giving_back()) a.room = room_now();
    if (!a.explicit_build && shape.bvh_triangles > 0 && !fits_budget(a.room, a.need)) {
        a.options = compact_embree_options();
        budget.notice({"bvh", "memory", 0, 1});
        AdmissionShape smallest = shape;
        smallest.transient_bytes = shape.smallest_transient_bytes;
        if (shape.gpu_triangles > 0 && !fits_budget(a.room, host_figure(estimate_bytes(smallest, true)))) a.skip_gpu = true;
    }
    a.serial_gpu = !fits_budget(a.room, a.need);
    char line[160];
    std::snprintf(line, sizeof line, "mm.decide need_mb=%llu room_mb=%llu compact=%d skip_gpu=%d serial_gpu=%d",
                  static_cast<unsigned long long>(a.need >> 20),
                  static_cast<unsigned long long>(a.room == kNoLimit ? 0 : a.room >> 20),
                  is_custom_build(a.options) ? 1 : 0, a.skip_gpu ? 1 : 0, a.serial_gpu ? 1 : 0);
    memtrace(line);
    return a;
}

}  // namespace kr::meshmaps_job
