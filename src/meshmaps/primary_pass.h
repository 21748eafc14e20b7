#pragma once
// The primary pass of the mesh-maps bake: one band of texel rows becomes the per-texel values
// that come straight from the primary rays (coverage, height, world normal, position, ID,
// CPU bent normals), the band's secondary-ray jobs, low-surface and bent-normal records, the
// low-as-high field records and the counters. Items are row segments of the band; each item
// writes only its own texels, counters and lists, so items run in parallel without locks, and
// lists are joined in item order, so jobs and sums do not depend on the thread count.
//
// Within a band every list is in row order, then x, then sub-sample index (sy * aa + sx), and
// the records of one texel are contiguous.
#include "meshmaps/bake_state.h"
#include "meshmaps/mesh_maps_result.h"

namespace kr::meshmaps {

// Batched path: fills one item's entries of the band's sample, query and valid arrays. A
// sub-sample without a low triangle or a usable ray gets valid 0 and a query every tracer
// answers with a miss. Does nothing once the cancel flag is set.
void build_primary_queries(const BakeContext& ctx, PrimaryBand& band, int item);

// Visits every sub-sample of one item: traces its primary ray on the CPU (or takes the
// band's batch hit, certified or checked on the CPU tracer when the settings ask; under
// low_as_high casts none and takes the point of the sub-sample's own low triangle), and writes
// the item's texels of `result`, the texels' hit weights (1 / hits) and field records, the
// item's lists (the rows' lists when the band is not chunked) and its counters. Does nothing,
// counters included, once the cancel flag is set. Throws "low mesh has an invalid normal"
// (world normals), the normal-map input's and the tracer's errors.
void process_primary_item(const BakeContext& ctx, PrimaryBand& band, RowStores& rows, MeshMapsResult& result,
                          int item);

// Band row r: the sum of its items' counters (in chunk order) becomes image row y0 + r's;
// when chunked, the items' bent and low-surface lists are appended to the row's lists. The
// main jobs of the items are joined by the driver.
void reduce_primary_row(const BakeContext& ctx, PrimaryBand& band, RowStores& rows, int r);

// The unit vector of a float sum (divided by its length) when that length is above 0 and
// finite; false otherwise, out untouched.
bool unit_sum(const float sum[3], float out[3]);

// Texel t of the position map from the float sum of its `covered` (above 0) sub-samples'
// positions: the mean in double, normalised by the bake's centre and scale on the axes the
// settings' position mode picks (codes clamped to [0, 1] when written at once as 16 bits).
void write_texel_position(const BakeContext& ctx, MeshMapsResult& result, size_t t, const float sum[3],
                          uint32_t covered);

// Texel t of a three-channel map: v as it is into the float plane, or its 16-bit codes into
// the map when the bake writes vector maps as codes at once (v x 0.5 + 0.5 for a signed unit
// vector).
void write_texel_vector(bool direct16, MapU16& map, std::vector<float>& plane, size_t t, const float v[3],
                        bool signed_unit);

}  // namespace kr::meshmaps
