#pragma once
// The bake's side of resident bands: the band tables every band shares, the check of each
// band's sub-sample records against the CPU's raster, and the unpack of the packed texel
// records into the result. Internal to kr::bake_mesh_maps.
#include <cstdint>
#include <vector>

#include "meshmaps/bake_state.h"
#include "meshmaps/mesh_maps_result.h"

namespace kr::meshmaps {

// Built once per bake from the low mesh's UV raster and the settings; a band's spans point
// into it.
struct ResidentTables {
    std::vector<uint32_t> cell_starts;   // the raster's cell starts narrowed to 32 bits
    std::vector<double> triangle_uvs;    // six per low triangle, (0, 0) for a corner without UV
    std::vector<float> id_colours;       // 3 per triangle (kResidentIdPerTriangle) or 9; else empty
    uint32_t flags = 0;                  // the kResident* flags of every band
};

// Throws "meshmaps: resident cell table too large" when a cell start does not fit in 32 bits.
ResidentTables make_resident_tables(const BakeContext& ctx);

// A band with the tables and the bake's inputs; first_row and rows are the caller's.
MeshMapsResidentBand resident_band(const BakeContext& ctx, const ResidentTables& tables, uint64_t tables_id,
                                   const MeshMapsSecondaryInputs* inputs, const MeshMapsSecondaryInputs* bent_inputs);

// Rows of a resident band: about two million sub-samples, at least one row, at most the image.
int32_t resident_band_rows(int width, int aa, int height);

// Those rows where the band is held in the host's memory (the settings' resident host bytes)
// and a budget is given: halved while a band's bytes pass half the room the budget leaves, down
// to one row, with the notice ("meshmaps", "budget", rows before, rows after) when they shrink.
int32_t resident_rows_within_budget(int32_t rows, const MeshMapsSettings& settings);

// The CPU's expectation of band row r's check records (first image row y0): for every texel and
// sub-sample the raster's answer, with the texel word cleared to all ones when the low normal
// there is invalid. Returns how many of the row's records differ.
uint64_t check_resident_row(const BakeContext& ctx, const std::vector<uint32_t>& records, int y0, int r);

// Band row r of the packed texel records (first image row y0, `flags` of the band): the
// result's planes and maps, the field records (into the rows' field window) and the row's
// counters. Ambient occlusion, thickness and curvature are written as means over the texel's
// sub-samples at once, so that the fields behind the bands find them final.
void unpack_resident_row(const BakeContext& ctx, RowStores& rows, MeshMapsResult& result, const uint32_t* texels,
                         int y0, uint32_t flags, int r);

}  // namespace kr::meshmaps
