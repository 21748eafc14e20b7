#pragma once
// The resident GPU Normal bake: the whole bake of one low mesh on the GPU, band by band.
#include <atomic>
#include <cstdint>

#include "bake/normal_bake_settings.h"
#include "gpu/resident_low.h"
#include "gpu/vk_context.h"
#include "gpu/vulkan_scene.h"
#include "mesh/mesh.h"

namespace kr {

class LowPrep;

// What a resident bake is given besides its inputs.
struct VulkanBakeOptions {
    uint32_t precision = 0;  // 0 exact, 1 fp32-resolve, 2 fp32; any other value exact
    double band_ms = 8;      // target GPU milliseconds per adaptive band
    double pause_ms = 0;     // sleep after each band; 0 or less: none
    int32_t growth = 0;      // largest growth of the band height from one band to the next; 0 or less: any
    int32_t rows = 0;        // fixed band height; below 1: adaptive
    const std::atomic<bool>* cancel = nullptr;
    const ResidentLow* resident = nullptr;  // tables built earlier on this LowPrep and context, or null
};

struct VulkanBakeTimes {
    double upload_seconds = 0;  // building and uploading the low tables here (0 when given)
    double total_seconds = 0;
    double gpu_seconds = 0;     // the bands' GPU timestamps summed
    double unpack_seconds = 0;  // the unpack tasks' own times summed
    uint32_t bands = 0;
};

// What bake_normal_vulkan allocates on the context's device besides the low tables (given, or
// resident_low_device_bytes when it uploads them): the two sets of band buffers it alternates
// between, at the largest band of a map `width` wide and `height` high (`rows` as in
// VulkanBakeOptions).
uint64_t resident_band_bytes(const vk::Context& context, int32_t width, int32_t height, int32_t rows);

// What the driver of a CPU device takes of the process's memory to compile the bake shader of
// `precision` (as VulkanBakeOptions), beside what the bake allocates on the device, warm and
// cold (vk::CompileBytes); and the one of them that applies on `context`.
vk::CompileBytes resident_bake_compile_bytes(uint32_t precision);
uint64_t resident_bake_compile_host_bytes(const vk::Context& context, uint32_t precision);

// The tangent-space Normal map and the Opacity mask of one bake entirely on the GPU: the low
// tables (given, or built here for this bake) and the scene on `context`, the bake shader of
// the precision run over bands of texel rows whose height adapts to band_ms of GPU time, each
// finished band unpacked into the result on a task while the next runs, and every 64 x 64
// region reported in row order once its rows are unpacked (on the task's thread). The exact
// precision gives the CPU bake's codes, flags and counters bit for bit wherever the ray query
// reports the CPU's hits. KORRIN_PROBE_BAND_MS and KORRIN_PROBE_BAND_PAUSE_MS, when they hold
// a number of 0 or more, replace band_ms and pause_ms.
// Throws kr::Error for a context without 64-bit shader arithmetic, ray queries or subgroup
// arithmetic, settings that do not match the LowPrep, bad distances, name groups without scene
// groups, a scene of another context and tables of another LowPrep or context, all before any
// GPU work; kr::Cancelled once every started band is unpacked; GPU failures as the context
// reports them; whatever the region callback throws.
NormalBakeResult bake_normal_vulkan(vk::Context& context, const LowPrep& prep, const VulkanScene& scene,
                                    const Mesh& high, const NormalBakeSettings& settings,
                                    const VulkanBakeOptions& options, const NormalRegionCallback& region,
                                    VulkanBakeTimes* times);

}  // namespace kr
