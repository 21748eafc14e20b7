#include "pipeline/bake_need.h"

#include <algorithm>
#include <string>

#include "bake/banded_bake.h"
#include "bake/low_prep.h"
#include "core/error.h"
#include "core/memory_budget.h"
#include "gpu/vk_host_memory.h"
#include "image/exr_writer.h"
#include "image/map_file.h"
#include "image/png.h"
#include "platform/memory.h"

namespace kr::pipeline {
namespace {

// Measured on Embree's default build of the bake's scene: 97 bytes a high triangle (BVH nodes,
// the triangle and vertex copies) between 62,976 and 393,216 triangles, and 2.3 MiB for the
// device; while it is built, 117 to 120 bytes a triangle with its device, measured on 500,800
// and 2,000,000 triangles on one thread and on eight (the builder's working lists grow with the
// scene, so a large one passes its size and device by some 40 MiB).
constexpr uint64_t kTracerBytesPerTriangle = 100;
constexpr uint64_t kTracerBuildBytesPerTriangle = 120;
constexpr uint64_t kTracerDeviceBytes = uint64_t{4} << 20;
// The workers' stacks and per-thread tracer state and whatever else the bake keeps beside its
// maps, apart from the low mesh's preparation and the bands: at most 1 MiB measured on 2 to 32
// threads; counted as 4 MiB and half a byte a texel (about 35 MB measured in all for an
// 8192 x 8192 bake on 4 threads).
constexpr uint64_t kWorkingBytes = uint64_t(4) << 20;
constexpr uint64_t kMapBytesPerTexel = 10;

// The padding's own bytes a texel beyond the maps: ring mode holds a flag byte and the
// dilation's state byte per texel in each pass, the fill's second pass one more (while the
// empty flags are gone), and the lists and unrounded means of the two rings in work (counted
// as one byte a texel: rings are the gutter's outlines, far fewer texels than the map; 60 MB
// measured on an 8192 x 8192 bake whose misses are scattered over its islands). The other modes pad a copy of
// the Normal map (6 bytes) with a first-ring, a padded and a beyond mask and a 4-byte
// nearest-row table, and keep the flag byte; diffusion swaps the table for its pyramid of a
// weight and three channel planes of doubles over the power-of-two square around the map.
uint64_t padding_bytes(const Options& o, uint64_t width, uint64_t height) {
    const uint64_t texels = width * height;
    // Passthrough still pads a copy of the map, which it leaves as it is, and keeps its flags.
    if (o.padding == PaddingMode::passthrough) return (6 + 1 + 1) * texels;
    if (o.padding == PaddingMode::ring) return 3 * texels;
    uint64_t side = 1;
    while (side < width || side < height) side *= 2;
    const uint64_t pyramid = o.padding == PaddingMode::diffusion ? (1 + 3) * 8 * (side * side / 3 + 1) : 4 * texels;
    return (6 + 1 + 1 + 1 + 1) * texels + pyramid;
}

// The two code maps, and while each file is written its writer (a PNG's samples and encoder, an
// EXR's batch of scanlines), with the file and the file written before it where they are kept
// in memory (an EXR on a tmpfs, map_file_memory_bytes; a PNG's writer admits its file as it
// comes): the Normal's file is written first, and both stay until the run's files replace their
// targets, and beyond.
uint64_t write_bytes(const Outputs& outputs, unsigned width, unsigned height, int threads) {
    const auto writer = [&](const std::filesystem::path& path, int channels) -> uint64_t {
        if (path.empty()) return 0;
        if (png::is_png_path(path)) return png::write_peak_bytes(width, height, channels, 16, threads);
        return exr_write_peak_bytes(static_cast<int>(width), static_cast<int>(height), channels, kExrFloat);
    };
    const auto file = [&](const std::filesystem::path& path, int channels) {
        return map_file_memory_bytes(path, width, height, channels);
    };
    const uint64_t normal_file = file(outputs.out_normal, 3);
    const uint64_t writing = std::max(writer(outputs.out_normal, 3) + normal_file,
                                      normal_file + writer(outputs.out_opacity, 1) + file(outputs.out_opacity, 1));
    return 8 * uint64_t(width) * height + writing;
}

// The bands fit themselves into what is left once everything else is held, and at their
// smallest hold one row of sub-samples.
uint64_t smallest_band_bytes(const NormalBakeSettings& s) {
    const uint64_t aa = static_cast<uint32_t>(s.aa);
    return uint64_t(static_cast<uint32_t>(s.width)) * aa * aa * kBandBytesPerSample;
}

}  // namespace

TracerNeed embree_tracer_need(uint64_t high_triangles) {
    return {host_figure(kTracerBuildBytesPerTriangle * high_triangles),
            host_figure(embree_tracer_bytes(high_triangles))};
}

uint64_t embree_tracer_bytes(uint64_t high_triangles) {
    return kTracerBytesPerTriangle * high_triangles + kTracerDeviceBytes;
}

uint64_t normal_bake_need(const Options& options, const Outputs& outputs, uint64_t low_triangles,
                          uint64_t high_triangles, bool builds_tracer, uint64_t raster_bytes) {
    return normal_bake_need(options, outputs, low_triangles,
                            builds_tracer ? embree_tracer_need(high_triangles) : TracerNeed{}, raster_bytes);
}

uint64_t normal_bake_need(const Options& options, const Outputs& outputs, uint64_t low_triangles,
                          const TracerNeed& tracer, uint64_t raster_bytes) {
    const NormalBakeSettings& s = options.settings;
    const unsigned width = static_cast<uint32_t>(s.width), height = static_cast<uint32_t>(s.height);
    const uint64_t texels = uint64_t(width) * height;
    const uint64_t maps = host_figure(kMapBytesPerTexel * texels);
    // The tracer is released after the rays: the padding and the writer reuse its memory, and
    // what the room holds of it now besides.
    const auto after_rays = [&tracer](uint64_t bytes) {
        return bytes > tracer.given_back ? bytes - tracer.given_back : 0;
    };
    // The tracer's need holds the driver's parts of a GPU set-up, which keep their figures in
    // every build; the bake's own are the host's.
    const uint64_t phase = std::max({tracer.building, maps + tracer.tracing,
                                     after_rays(maps + host_figure(padding_bytes(options, width, height))),
                                     after_rays(host_figure(write_bytes(outputs, width, height, s.threads)))});
    return phase + host_figure(kWorkingBytes + texels / 2 + kLowPrepBytesPerTriangle * low_triangles + raster_bytes +
                               smallest_band_bytes(s)) +
           outputs.files_held_bytes;
}

uint64_t smallest_way_need(const Options& options, const Outputs& outputs, uint64_t low_triangles,
                           uint64_t high_triangles, uint64_t raster_bytes) {
    // The driver's start-up stays once its device is closed, through the padding and the writing.
    if (options.backend == "gpu")
        return normal_bake_need(options, outputs, low_triangles, TracerNeed{}, raster_bytes) + vk::context_host_bytes();
    return normal_bake_need(options, outputs, low_triangles, high_triangles, true, raster_bytes);
}

void admit_normal_bake_need(uint64_t need) {
    memtrace("bake.need need_mb=" + std::to_string(need >> 20));
    if (const auto refusal = refusal_beyond_room(need, memory_room(), "the Normal bake", "it needs", "the meshes",
                                                 "close other programs, raise the memory limit or bake a smaller size"))
        throw *refusal;
}

void admit_normal_bake(const Options& options, const Outputs& outputs, uint64_t low_triangles,
                       const TracerNeed& tracer, uint64_t raster_bytes) {
    const uint64_t need = normal_bake_need(options, outputs, low_triangles, tracer, raster_bytes);
    if (tracer.resident && options.memory_budget_given && options.memory_budget_mb > 0) {
        // What the process holds is measured as the notice of a budget not kept measures what a
        // bake held: its resident bytes, the drivers' code (tens of MiB once a device is open) and
        // a CPU device's memory among them, which the budget's private bytes leave out.
        const uint64_t limit =
            options.memory_budget_mb > (kNoLimit >> 20) ? kNoLimit : options.memory_budget_mb << 20;
        const uint64_t held = platform::resident_bytes();
        const uint64_t room = limit > held ? limit - held : 0;
        if (need > room)
            throw OutOfMemory(0,
                              "Not enough memory for the Normal bake: it needs about " + mib_string(need) +
                                  " MiB besides the meshes, more than --memory-budget-mb " +
                                  std::to_string(options.memory_budget_mb) + " leaves (about " + mib_string(room) +
                                  " MiB); raise the budget or bake a smaller size",
                              need, room);
    }
    admit_normal_bake_need(need);
}

HostAdmission normal_bake_host_admission(const Options& options, const Outputs& outputs, uint64_t low_triangles,
                                         uint64_t raster_bytes) {
    return [&options, &outputs, low_triangles, raster_bytes](const TracerNeed& tracer) {
        admit_normal_bake(options, outputs, low_triangles, tracer, raster_bytes);
    };
}

}  // namespace kr::pipeline
