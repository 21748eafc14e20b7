#pragma once
// What the resident Normal bake's host code and its shaders (shaders/resident_bake.comp) share:
// the 64-byte push block, the descriptor layout of 17 bindings, the texel words and the band
// counters.
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "gpu/vk_context.h"

namespace kr::vk {

// `Push` in the shaders.
struct ResidentPush {
    uint32_t width = 0;    // map width in texels
    uint32_t height = 0;   // map height in texels
    uint32_t k = 1;        // sub-samples per texel side
    uint32_t y0 = 0;       // first texel row of the band
    uint32_t rows = 0;     // texel rows in the band
    uint32_t cell = 8;     // raster cell size in texels
    uint32_t cells_x = 0;  // raster cells per row
    uint32_t flags = 0;    // kResident* below
    int32_t tile_u = 0;    // UDIM tile column
    int32_t tile_v = 0;    // UDIM tile row
    uint32_t has_groups = 0;
    uint32_t pad0 = 0;
    float front = 0;  // scaled
    float rear = 0;   // scaled
    float t_max = 0;  // rear + front in single precision
    float pad1 = 0;
};
static_assert(std::is_standard_layout_v<ResidentPush> && sizeof(ResidentPush) == 64 &&
              offsetof(ResidentPush, tile_u) == 32 && offsetof(ResidentPush, has_groups) == 40 &&
              offsetof(ResidentPush, front) == 48 && offsetof(ResidentPush, t_max) == 56);

inline constexpr uint32_t kResidentIgnoreBackFaces = 1;
inline constexpr uint32_t kResidentDirectX = 2;
inline constexpr uint32_t kResidentPerVertexTangents = 4;
inline constexpr uint32_t kResidentSnapping = 8;

// Binding 0 the scene's top level; 1 to 5 the scene's positions, indices, groups, normal
// indices and normals; 6 to 14 the nine ResidentLow tables in field order; 15 the band's texel
// words; 16 the band's counters.
inline constexpr uint32_t kResidentBindings = 17;
inline constexpr uint32_t kResidentTexelsBinding = 15;
inline constexpr uint32_t kResidentCountersBinding = 16;
inline constexpr VkDescriptorType kResidentBindingTypes[kResidentBindings] = {
    VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
    VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,             VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
    VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,             VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
    VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,             VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
    VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,             VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
    VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,             VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
    VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,             VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
    VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,             VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
    VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
};

// Two u32 per texel: word 0 red | green << 16, word 1 blue | flags << 16 with these flags.
inline constexpr uint32_t kTexelOpaque = 0x10000;   // a sub-sample hit the high mesh
inline constexpr uint32_t kTexelValid = 0x20000;    // the texel has a baked normal
inline constexpr uint32_t kTexelGutter = 0x40000;   // no sub-sample lies on the UV layout
inline constexpr uint32_t kTexelCovered = 0x80000;  // the texel's centre lies on the UV layout
inline constexpr uint64_t kResidentTexelBytes = 8;

// The seven u32 counters of a band, in the shaders' order.
enum ResidentCounter : uint32_t {
    kCountCovered = 0,     // covered sub-samples
    kCountRays = 1,        // sub-samples with a usable ray normal
    kCountHits = 2,        // rays with an accepted hit
    kCountBadRay = 3,      // covered sub-samples without a usable ray normal
    kCountBadHit = 4,      // hits without a usable high normal
    kCountDegenerate = 5,  // resolves whose low frame has no inverse
    kCountBackface = 6,    // rays without a hit whose nearest candidate faced away
    kResidentCounters = 7,
};

}  // namespace kr::vk
