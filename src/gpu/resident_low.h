#pragma once
// The low mesh of a Normal bake resident on one Vulkan context: the UV raster's cells and, per
// low triangle, its UVs, UV determinant, snapped corners, positions, ray normals, tangent frames
// and name group, as nine storage buffers that the resident bake shaders index directly. Built
// once per LowPrep and context, read-only afterwards; several bakes may bind it in turn.
#include <cstdint>
#include <memory>
#include <vector>

#include "bake/normal_bake_settings.h"
#include "gpu/vk_context.h"
#include "gpu/vk_host_memory.h"

namespace kr {

class LowPrep;

// Element counts per low triangle of the per-triangle tables.
inline constexpr uint64_t kResidentUvsPerTriangle = 6;      // f64: u, v of corners 0, 1, 2
inline constexpr uint64_t kResidentFloatsPerTriangle = 18;  // f32: 3 positions, then 3 ray normals
inline constexpr uint64_t kResidentIntsPerTriangle = 2;     // i32: usable ray normals, name group
inline constexpr uint64_t kResidentFramesPerTriangle = 28;  // f64: 3 tangents, 3 normals, 3 bitangents, sign
inline constexpr uint64_t kResidentSnappedPerTriangle = 6;  // f64: x, y of corners 0, 1, 2

class ResidentLow {
public:
    // Checks the settings against the LowPrep and every table against the device's binding
    // range, fills the host tables on the worker pool (4096 triangles per chunk), uploads the
    // nine buffers and returns when they are on the device. Throws kr::Error for settings that
    // do not match, a table past maxStorageBufferRange or more than 2^32 - 1 cell references,
    // all before anything is allocated; GPU failures as the context reports them.
    static std::unique_ptr<ResidentLow> upload(vk::Context& context, const LowPrep& prep,
                                               const NormalBakeSettings& settings);

    ResidentLow() = default;
    ResidentLow(ResidentLow&&) noexcept = default;
    ResidentLow& operator=(ResidentLow&&) noexcept = default;
    ResidentLow(const ResidentLow&) = delete;
    ResidentLow& operator=(const ResidentLow&) = delete;

    // Device-local storage buffers, named after the shader blocks they feed (bindings 6 to 14).
    // A table without elements is one buffer of 16 zero bytes.
    vk::Buffer cell_start;      // u32: the raster's cell starts, one per 8 x 8-texel cell plus one
    vk::Buffer cell_triangles;  // i32: the raster's cell references
    vk::Buffer low_uvs;         // f64, 6 per triangle
    vk::Buffer determinants;    // f64, one per triangle
    vk::Buffer snapped;         // f64, 6 per triangle at the sub-sample scale; empty without snapping
    vk::Buffer snapped_centre;  // f64, 6 per triangle at texel scale; only with snapping and aa > 1
    vk::Buffer low_floats;      // f32, 18 per triangle
    vk::Buffer low_ints;        // i32, 2 per triangle
    vk::Buffer frames;          // f64, 28 per triangle
    // Tags, compared by a bake with its own LowPrep and context; never dereferenced.
    const LowPrep* prep = nullptr;
    const vk::Context* context = nullptr;
};

// Throws the kr::Error of the first table of `prep` that the context could not bind as one
// storage buffer (maxStorageBufferRange); the bake's set-up asks before it uploads anything.
void check_resident_low_limits(const vk::Context& context, const LowPrep& prep);

// What ResidentLow::upload allocates for `prep` on a device: while it uploads (the nine tables,
// the host tables they are filled from and the staging of the largest) and what it keeps.
vk::DeviceBytes resident_low_device_bytes(const LowPrep& prep);

// The raster's cell starts narrowed to the shaders' u32; throws kr::Error "the UV raster has
// too many cell references for the GPU bake" when the last start passes 4,294,967,295.
std::vector<uint32_t> narrow_cell_starts(const uint64_t* starts, uint64_t count);

}  // namespace kr
