#pragma once
// What the GPU transfer's host code and its kernels (shaders/transfer.comp) share: the 64-byte
// push block, the twenty bindings, the component codes and the band's words and counters.
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "gpu/vk_context.h"

namespace kr::transfer {

// `Push` in the kernels.
struct GpuPush {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t k = 1;        // sub-samples per texel side
    uint32_t y0 = 0;       // first row of the band
    uint32_t rows = 0;     // rows of the band
    uint32_t cell = 8;     // raster cell size in texels
    uint32_t cells_x = 0;  // raster cells per row
    uint32_t flags = 0;    // kGpu* below
    int32_t tile_u = 0;
    int32_t tile_v = 0;
    uint32_t has_groups = 0;
    uint32_t outputs = 0;
    float front = 0;  // scaled
    float rear = 0;   // scaled
    float t_max = 0;  // front + rear in single precision
    uint32_t objects = 1;  // entries per output in the bind table
};
static_assert(std::is_standard_layout_v<GpuPush> && sizeof(GpuPush) == 64 && offsetof(GpuPush, tile_u) == 32 &&
              offsetof(GpuPush, front) == 48 && offsetof(GpuPush, objects) == 60);

inline constexpr uint32_t kGpuIgnoreBackFaces = 1;
inline constexpr uint32_t kGpuSnapping = 8;
inline constexpr uint32_t kGpuBilinear = 16;
inline constexpr uint32_t kGpuExactWeights = 32;
inline constexpr uint32_t kGpuClamp = 64;
inline constexpr uint32_t kGpuWindow = 128;

// 0 the source's top level; 1 to 3 the scene's positions, indices and groups; 4 the source
// keys; 5 to 9 the raster; 10, 11 the target triangle tables; 12 to 17 the source UVs, their
// validity, the textures, their descriptions, the bind tables and the outputs' formats; 18, 19
// the lane's result words and counters.
inline constexpr uint32_t kGpuBindings = 20;
inline constexpr uint32_t kGpuResultsBinding = 18;
inline constexpr uint32_t kGpuCountersBinding = 19;
// covered, rays, hits, invalid UV, window rejects, gutter, misses whose nearest candidate faced away
inline constexpr uint32_t kGpuCounters = 7;

}  // namespace kr::transfer
