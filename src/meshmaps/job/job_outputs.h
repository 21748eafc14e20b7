#pragma once
// What a mesh-maps job does with the baked maps: streaming finished bands into the service's
// shared-memory sections (with a tile event per map), completing the 16-bit maps (Y-up world
// normals, padding, white AO and flat bent normals where no ray reached), and writing every
// requested map as a float32 EXR and/or into its section, plus the raw EXR. Internal to the
// job runner.
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/memory_budget.h"
#include "image/shared_section.h"
#include "meshmaps/job/job.h"
#include "meshmaps/mesh_maps_result.h"
#include "meshmaps/mesh_maps_settings.h"

namespace kr::meshmaps_job {

using TileHook = std::function<void(std::string_view, uint32_t, uint32_t, int32_t)>;

// The sections that receive bands while the bake runs, with the ranges seen so far that the
// preview values are mapped by.
struct OutputPlan {
    struct Entry {
        std::string name;
        uint32_t channels = 1;
        std::unique_ptr<SharedSection> section;
    };

    // Opens the section of every enabled map whose output names one of at least
    // width x height x 16 bytes, in the order ao, thickness, curvature, height, world_normal,
    // position, id, bent_normals, opacity.
    OutputPlan(const Outputs& outputs, const MeshMapsSettings& settings, int width, int height, TileHook tile);

    // The bake's band-rows hook: rows [first, first + count) are final in `result`; the
    // accumulation planes become means when multiplied by `weights`. Calls for two bands must
    // not overlap.
    void process_band_rows(uint32_t first, uint32_t count, const MeshMapsResult& result,
                           const std::vector<float>& weights);

    const MeshMapsSettings* settings = nullptr;
    int width = 0;
    int height = 0;
    TileHook tile;
    std::vector<Entry> entries;
    float thickness_min = std::numeric_limits<float>::max();
    float thickness_max = -std::numeric_limits<float>::max();
    float height_min = std::numeric_limits<float>::max();
    float height_max = -std::numeric_limits<float>::max();
    float height_abs = 0;
    double curvature_pos = 0;
    double curvature_neg = 0;
};

// The preview value of texel i of the named map, one or three floats; false: none (the texel
// keeps what its section holds).
bool map_value(const OutputPlan& plan, std::string_view name, const MeshMapsResult& result,
               const std::vector<float>& weights, uint64_t i, float out[3]);

// Three floats of texel i from the raw plane (as they are, or n x 0.5 + 0.5 when `is_signed`;
// a signed texel of three zeros has no value), else from the 16-bit map (code / 65535).
bool fetch_rgb(float out[3], uint64_t i, const std::vector<float>& raw, const MapU16& map, bool is_signed);

// Pads every map of the result by `dilation` rings; `ao_padded` receives the texels the AO
// padding filled. Thickness is padded in float and tone-mapped again, and its float plane is
// freed on the way when the settings hold vector maps compact and release float planes.
void pad_maps(MeshMapsResult& result, const MeshMapsSettings& settings, int32_t dilation, int32_t threads,
              std::vector<uint8_t>& ao_padded);

// Turns world-normal codes (x, y, z) into Y-up (x, z, 65535 - y); (0, 0, 0) stays.
void world_normal_y_up(MapU16& map);

struct Coverage {
    uint64_t texels = 0;  // inside the UV layout
    uint64_t hits = 0;
    uint64_t filled = 0;  // AO set to white where no ray reached
};

// Counts the coverage, whitens the AO of covered texels without a hit that padding did not
// fill, gives covered bent-normal texels without a value the flat code (0.5, 0.5, 1), and with
// a dilation pads those two maps once more.
Coverage complete_maps(MeshMapsResult& result, const std::vector<uint8_t>& ao_padded, int32_t dilation,
                       int32_t threads);

struct WriterCounts {
    uint64_t wanted = 0;
    uint64_t used = 0;
};

// Writes the nine maps as float32 EXR files in map order with at most three writers, as many
// as one 16-byte texel buffer each fits in half the budget's room (a "write"/"budget" notice
// when fewer), then the raw EXR. Files go into `outputs.staged` when it is set (the caller
// commits them), else in place; sections are written at once.
WriterCounts write_outputs(const MeshMapsResult& result, const MeshMapsSettings& settings, const Outputs& outputs,
                           const Hooks& hooks, MemoryBudget& budget);

}  // namespace kr::meshmaps_job
