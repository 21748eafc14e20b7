#pragma once
// What one mesh-maps bake shares between its driver, its primary pass and its band
// evaluation: the read-only context fixed at set-up, the per-row stores that carry a band's
// lists from the primary pass to the evaluation, and one band of the primary pass. Internal to
// kr::bake_mesh_maps.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "bake/low_prep.h"
#include "bake/make_ray.h"
#include "bake/name_groups.h"
#include "bake/tracer.h"
#include "bake/uv_raster.h"
#include "meshmaps/mesh_maps_jobs.h"
#include "meshmaps/mesh_maps_settings.h"
#include "meshmaps/prepared.h"
#include "meshmaps/uv_gradients.h"

namespace kr::meshmaps {

// The primary pass's counters of one item or one image row, in the report's order.
struct PrimaryCounters {
    uint64_t primary_rays = 0;          // primary rays plus the CPU bent-normal cone rays
    uint64_t texels_covered = 0;        // texels with a hit
    uint64_t covered_raster_locations = 0;
    uint64_t hit_locations = 0;
    uint64_t secondary_jobs = 0;
    uint64_t bent_jobs = 0;
    uint64_t primary_rays_actual = 0;   // primary rays alone

    void add(const PrimaryCounters& o) {
        primary_rays += o.primary_rays;
        texels_covered += o.texels_covered;
        covered_raster_locations += o.covered_raster_locations;
        hit_locations += o.hit_locations;
        secondary_jobs += o.secondary_jobs;
        bent_jobs += o.bent_jobs;
        primary_rays_actual += o.primary_rays_actual;
    }
};

// The GPU primary hits' certification and check counters, in the report's order.
enum PrimaryCheckCounter : size_t {
    kCertified,
    kAmbiguous,
    kRefused,
    kF64Differs,
    kCheckRays,
    kCheckTriangle,
    kCheckUvt,
    kMissTraced,
    kMissFound,
    kCheckGpuMiss,
    kCheckCpuMiss,
    kPrimaryCheckCounters,
};
using PrimaryCheck = std::array<uint64_t, kPrimaryCheckCounters>;

inline void add_checks(PrimaryCheck& sum, const PrimaryCheck& part) {
    for (size_t c = 0; c < kPrimaryCheckCounters; ++c) sum[c] += part[c];
}

// Decisions fixed once per bake.
struct BakeFlags {
    bool main_jobs = false;          // ambient occlusion, thickness or curvature: secondary jobs
    bool bent = false;
    bool bent_by_evaluator = false;  // bent normals through the secondary evaluator
    bool shared_bent = false;        // ... which takes the band's main jobs as its own
    bool job_share_stamps = false;   // the main and bent calls of a band carry one jobs key
    bool compact = false;            // compact job records (GPU low-surface path)
    bool curvature_field = false;    // the normal-map curvature field replaces the rays
    bool ao_field = false;           // the normal-map AO field darkens the AO plane
    bool normal_memo = false;        // the main job may reuse the bent step's shading normal
    bool direct16 = false;           // vector maps are written as 16-bit codes at once
    bool low_as_high = false;
    bool id = false;                 // an ID colour source is set
    bool keep_checks = false;        // GPU primary hits are certified or checked
};

// Read-only for the whole bake once set up.
struct BakeContext {
    const Mesh* low = nullptr;
    const Mesh* traced = nullptr;    // the high mesh, or the low mesh under low_as_high
    const Tracer* tracer = nullptr;  // the CPU tracer of the traced mesh
    const MeshMapsSettings* settings = nullptr;
    const LowPrep* prep = nullptr;
    const Prepared* prepared = nullptr;
    const NameGroups* groups = nullptr;
    const std::vector<TriangleUvGradient>* gradients = nullptr;  // low triangles, low_as_high only
    RayDistances distances;
    double centre[3] = {0, 0, 0};    // position normalisation
    double position_scale[3] = {1, 1, 1};
    double tile_u = 0;               // the UDIM tile's offset in UV
    double tile_v = 0;
    BakeFlags flags;
    int width = 0;
    int height = 0;
    int aa = 1;
    int threads = 1;

    // The UV of sub-sample (sx, sy) of texel (x, y): its centre, as the raster samples it.
    void sub_sample_uv(int x, int y, int sx, int sy, double& u, double& v) const {
        u = ((sx + 0.5) / aa + x) / width + tile_u;
        v = tile_v + 1.0 - ((sy + 0.5) / aa + y) / height;
    }
    size_t texel(int x, int y) const {
        return static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x);
    }
};

// Per-texel records of the low-as-high fields: sized only when a field is on. `valid` covers
// the whole image; the other three cover it on the CPU path but only a window of rows behind
// the resident bands, starting at image row `first_row`.
struct FieldRecords {
    std::vector<Vec3f> positions;
    std::vector<Vec3f> normals;
    std::vector<uint8_t> valid;
    std::vector<int32_t> triangles;  // the AO field's low triangle
    int first_row = 0;

    size_t at(int x, int y, int width) const {
        return static_cast<size_t>(y - first_row) * static_cast<size_t>(width) + static_cast<size_t>(x);
    }
};

// Stores indexed by image row, kept for the whole bake. A row's lists live from its band's
// primary pass until its band's evaluation consumes them.
struct RowStores {
    std::vector<std::vector<MeshMapsJob>> jobs;
    std::vector<std::vector<MeshMapsJob>> bent_jobs;      // bent by evaluator, not shared
    std::vector<std::vector<UvSample>> bent_samples;      // bent by evaluator
    std::vector<std::vector<LowSurface>> low_surfaces;    // low_as_high
    std::vector<PrimaryCounters> counters;
    std::vector<PrimaryCheck> checks;                     // with certification or check only
    std::vector<float> weights;                           // CPU bands: 1 / hits per hit texel
    FieldRecords fields;

    void release_lists(int y) {
        const auto row = static_cast<size_t>(y);
        if (row < jobs.size()) std::vector<MeshMapsJob>().swap(jobs[row]);
        if (row < bent_jobs.size()) std::vector<MeshMapsJob>().swap(bent_jobs[row]);
        if (row < bent_samples.size()) std::vector<UvSample>().swap(bent_samples[row]);
        if (row < low_surfaces.size()) std::vector<LowSurface>().swap(low_surfaces[row]);
    }
};

// One band of the primary pass: its rows cut into items (row segments of `chunk` texels),
// the per-item lists and counters, and the sample arrays of the batched path.
struct PrimaryBand {
    int y0 = 0;
    int rows = 0;
    int chunk = 0;
    int chunks = 1;
    bool batch = false;
    std::vector<std::vector<MeshMapsJob>> jobs;           // per item, when chunked
    std::vector<std::vector<MeshMapsJob>> bent_jobs;
    std::vector<std::vector<UvSample>> bent_samples;
    std::vector<std::vector<LowSurface>> low_surfaces;
    std::vector<PrimaryCounters> counters;                // per item
    std::vector<PrimaryCheck> checks;
    // Batched path: one entry per sub-sample, ((y - y0) * width + x) * aa * aa + sy * aa + sx.
    std::vector<UvSample> samples;
    std::vector<RayQuery> queries;
    std::vector<RayHit> hits;
    std::vector<uint8_t> valid;

    bool chunked() const { return chunks > 1; }
    int items() const { return rows * chunks; }

    void release_items() {
        std::vector<std::vector<MeshMapsJob>>().swap(jobs);
        std::vector<std::vector<MeshMapsJob>>().swap(bent_jobs);
        std::vector<std::vector<UvSample>>().swap(bent_samples);
        std::vector<std::vector<LowSurface>>().swap(low_surfaces);
        std::vector<PrimaryCounters>().swap(counters);
        std::vector<PrimaryCheck>().swap(checks);
    }
    void release_batch() {
        std::vector<UvSample>().swap(samples);
        std::vector<RayQuery>().swap(queries);
        std::vector<RayHit>().swap(hits);
        std::vector<uint8_t>().swap(valid);
    }
};

}  // namespace kr::meshmaps
