#pragma once
// The records every Normal bake passes around: its settings, the result of one bake, the
// rectangle handed to progress callbacks and the callbacks' type, and the miss-fill counts.
// The maps themselves are image/map_u16.h's MapU16.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "image/map_u16.h"

namespace kr {

class MemoryBudget;
struct Mesh;

// One bake's settings, copied by value; the two pointers are not owned. Defaults are those
// the option parser starts from.
struct NormalBakeSettings {
    int32_t width = 2048;
    int32_t height = 2048;
    int32_t udim = 1001;                 // the raster adds (udim-1001) mod 10 to u, (udim-1001)/10 to v
    int32_t aa = 1;                      // sub-samples per texel side: 1, 2, 4 or 8
    float front = 0.01f;                 // largest hit distance in front of the low surface
    float rear = 0.01f;                  // largest hit distance behind it
    uint8_t relative_scale = 1;          // front and rear times the high mesh's largest box side
    uint8_t average_normals = 1;         // rays follow the averaged corner normals
    uint8_t ignore_backface = 1;         // the tracer rejects back-face hits
    uint32_t normal_format = 0;          // 0 "opengl", 1 "directx" (green flipped)
    uint32_t tangent_space = 0;          // 0 "per-fragment", 1 "per-vertex"
    int32_t threads = 0;                 // 0 or less: all hardware threads
    int32_t uv_snap_bits = 8;            // sub-pixel bits of the UV raster; -1 turns snapping off
    uint8_t uv_snap_unit = 0;            // 0 the anti-aliasing sub-sample, 1 the texel
    std::vector<std::string> raster_materials;  // empty: every material is rasterised
    uint32_t uv_tile = 0;                // 0, or a UDIM tile 1001..1999 whose triangles alone are rasterised
    std::vector<int32_t> skip_triangles; // low triangles left out of the raster
    uint64_t band_samples = 1048576;     // sub-samples per band before the budget cuts it
    uint8_t budget_policy = 1;           // nonzero: size bands for two in memory (overlapped tracing)
    MemoryBudget* budget = nullptr;      // null: no limit
    const std::atomic<bool>* cancel = nullptr;  // polled; true stops the bake with kr::Cancelled
};

// The counters of a Normal bake's resolve, in the run summary's order and under its key names.
// The CPU bake counts them per unit of work and sums the blocks under a lock once per unit; the
// bake's result and the run's report carry them as they are.
struct BakeCounters {
    uint64_t texels_covered = 0;
    uint64_t texels_valid = 0;
    uint64_t texels_opaque = 0;
    uint64_t texels_gutter = 0;
    uint64_t samples_covered = 0;
    uint64_t rays = 0;
    uint64_t hits = 0;
    uint64_t invalid_ray_normals = 0;
    uint64_t invalid_hit_normals = 0;
    uint64_t degenerate_frames = 0;

    void add(const BakeCounters& other);
};

// The outcome of one Normal bake: the resolve's counters, then the preparation's two.
struct NormalBakeResult : BakeCounters {
    MapU16 normal;                       // width x height x 3; (0,0,0) where nothing was written
    MapU16 mask;                         // width x height x 1; 65535 where a sub-sample hit
    std::vector<uint8_t> hit;            // 1 where the Normal came from rays
    std::vector<uint8_t> empty;          // 1 where no sub-sample lay on a rasterised triangle
    float front = 0;                     // front distance in use (settings' front x scale)
    float rear = 0;                      // rear distance in use
    float scale = 1;                     // kr::mesh_largest_side of the high mesh, or 1
    uint64_t zero_uv_area_triangles = 0;
    uint64_t corners_without_normal = 0;
    // Rays without a hit whose nearest candidate faced away.
    uint64_t backface_misses = 0;
    double setup_seconds = 0;            // caller's stopwatch start until the maps are allocated
    double trace_seconds = 0;            // from then to the end of the bake
    uint32_t band_rows = 0;              // 0 on the tile path
    uint32_t band_retries = 0;
    uint8_t bands_pipelined = 0;
    double trace_rays_seconds = 0;
    double trace_wait_seconds = 0;
    double trace_resolve_seconds = 0;
};

// A finished rectangle of texels, top-left corner at (x, y).
struct BakeRegion {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
};

// Called once for each finished rectangle while a bake runs; the rectangle's texels in the
// result are final when it is called. Tile bakes call it from worker threads, never two at
// once; banded bakes from the calling thread; the resident GPU bake from its unpack task, one
// band after another. May be empty.
using NormalRegionCallback = std::function<void(const BakeRegion&, const NormalBakeResult&)>;

// The miss fill's counts: texels whose centre lies inside the UV layout, those of them that
// rays hit, and those that received the flat normal.
struct MissFill {
    uint64_t texels = 0;
    uint64_t hits = 0;
    uint64_t filled = 0;
};

// The checks that need no mesh (sizes, anti-aliasing, snapping, UDIM, bands, distances), in
// the same order and with the same messages; the command line runs them before any file is read.
void validate_normal_bake_numbers(const NormalBakeSettings& settings);

// The check every bake entry and the low-mesh preparation run first. low_object_groups holds
// one name group per low object, or is empty when the bake does not match by name. Throws
// kr::Error (kind 0) with the first failed check's message.
void validate_normal_bake_settings(const Mesh& low, const std::vector<int32_t>& low_object_groups,
                                   const NormalBakeSettings& settings);

}  // namespace kr
