#pragma once
// The parts of the Normal bake that the tile path (cpu_bake.cpp) and the banded path
// (banded_bake.cpp) share: the per-sub-sample record kept between sampling and resolve, the
// counter block, the cancel poll, the sub-sample set-up and the texel resolve. Both paths must
// produce identical codes, so there is exactly one resolve.
#include <cstdint>
#include <vector>

#include "bake/low_prep.h"
#include "bake/make_ray.h"
#include "bake/normal_bake_settings.h"
#include "bake/tracer.h"
#include "bake/uv_raster.h"
#include "mesh/mesh.h"

namespace kr {

// The raster's answer for one sub-sample and whether its ray was made. The banded bake budgets
// 108 bytes per sub-sample for this record, its query and its hit.
struct SubSample {
    int32_t tri = -1;
    bool ok = false;
    double b1 = 0;
    double b2 = 0;
};
static_assert(sizeof(SubSample) + sizeof(RayQuery) + sizeof(RayHit) == 108);

// What stays fixed for one bake's resolves. The result's maps must be allocated at the
// raster's size.
struct ResolveContext {
    int32_t aa = 1;
    int32_t samples = 1;  // aa * aa
    const Mesh* high = nullptr;
    const std::vector<CornerFrame>* frames = nullptr;
    const NormalBakeSettings* settings = nullptr;
    int32_t width = 0;
    NormalBakeResult* result = nullptr;
    const UvRaster* raster = nullptr;
    // The raster's snapped_corners(1), for the texel-centre lookups of aa > 1; null or empty:
    // the raster rounds the corners itself (same answer, slower).
    const std::vector<double>* snapped_texel = nullptr;
};

// True once the settings' cancel flag is raised; both paths poll it between units of work.
inline bool bake_cancelled(const NormalBakeSettings& settings) {
    return settings.cancel != nullptr && settings.cancel->load();
}

// Fills the record of one raster sample and, when the sample lies on a triangle, its ray;
// counts the ray or the invalid ray normal. `query` is left as it was for a miss.
void set_up_sub_sample(const LowPrep& prep, const RayDistances& distances, const UvSample& sample,
                       SubSample& record, RayQuery& query, BakeCounters& counters);

// Averages the aa x aa sub-samples of texel (x, y) (records and hits in sub-sample order
// sy-major) into the texel's Normal codes, mask code and flags, counting into `counters`.
// Writes only the texel's own entries of the result.
void resolve_texel(const ResolveContext& ctx, int32_t x, int32_t y, const SubSample* records,
                   const RayHit* hits, BakeCounters& counters);

}  // namespace kr
