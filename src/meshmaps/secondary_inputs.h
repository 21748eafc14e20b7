#pragma once
// What a secondary evaluator is given besides the jobs: which maps are on, ray counts, scaled
// distances, direction sets, name-group filters, the noise table, the normal-map and
// low-as-high tables, the band's low-surface records and a process-wide generation stamp.
// The GPU evaluators read this record alone; the CPU evaluator reads the bake's Prepared
// record and takes only the band's low surfaces from here. A plain value type; a move leaves
// the source's lists empty.
#include <cstdint>
#include <vector>

#include "bake/name_groups.h"
#include "meshmaps/mesh_maps_jobs.h"
#include "meshmaps/mesh_maps_settings.h"
#include "meshmaps/prepared.h"

namespace kr {

struct MeshMapsSecondaryInputs {
    bool ao = false;
    bool thickness = false;
    bool curvature = false;
    uint32_t ao_rays = 0;                   // as the settings count them
    float ao_min = 0;
    float ao_max = 0;
    float ao_cos = 0;
    float ao_smooth = 0;
    float ao_linear = 0;
    bool ao_uniform = false;
    bool ground_plane = false;
    float ground_offset = 0;                // world height of the AO ground plane
    float th_min = 0;
    float th_max = 0;
    std::vector<Vec3f> th_dirs;             // local frame, z along the axis
    float radius = 0;
    std::vector<Vec3f> cv_dirs;
    std::vector<float> noise;               // noise_table(), or its compact extension
    bool ao_same_name = false;
    bool th_same_name = false;
    bool cv_same_name = false;
    std::vector<int32_t> triangle_groups;   // per high triangle, when a same-name rule applies
    std::vector<LowSurface> low_surfaces;   // the current band's, one per job (low-as-high)
    std::vector<float> normal_pixels;       // validate_normal_map: 4 floats per texel
    uint32_t normal_width = 0;
    uint32_t normal_height = 0;
    bool lah_weighted = false;
    bool normal_map_directx = false;        // negate green of the normal map's samples
    bool curvature_from_normal_map = false;
    std::vector<double> normal_field;       // 27 per low triangle
    bool field_detail = true;
    std::vector<float> cv_image;            // 4 per texel
    uint32_t cv_image_width = 0;
    uint32_t cv_image_height = 0;
    float normal_scale = 1.0f;              // 255 for an 8-bit normal map, 65535 for 16-bit
    bool bent = false;
    bool bent_same_name = false;
    bool low_as_high = false;
    float bent_min = 0;
    float bent_max = 0;
    std::vector<Vec3f> bent_dirs;
    uint64_t generation = 0;                // 0 until stamped
    uint64_t jobs_key = 0;                  // a band's main and bent calls share jobs; 0 none
    // Compact low-surface mode, filled by the driver.
    bool compact = false;
    uint32_t lah_k = 0;                     // sub-samples per texel axis
    uint32_t lah_width = 0;
    uint32_t lah_height = 0;
    uint32_t lah_scale = 0;                 // 255, 65535, 1 for float maps, 0 without a map
    uint32_t lah_tile_u = 0;                // (tile - 1001) mod 10
    uint32_t lah_tile_v = 0;                // (tile - 1001) / 10
    std::vector<uint32_t> low_frames;       // 20 words per low triangle
};

// What of a secondary call decides the GPU kernel that traces it (the evaluators' choice,
// meshmaps/gpu): bent normals have their own kernel, a same-name rule of an enabled map binds
// the name groups, compact jobs are rebuilt on the GPU, and curvature by rays (not from the
// normal map) reads the low surface from the normal field or the curvature image where the
// call has them and a low surface to read them on (compact jobs, or low-surface records).
struct MeshMapsCallKind {
    bool bent = false;
    bool name_groups = false;
    bool compact = false;
    bool mesh_curvature = false;
    bool field = false;
    bool operator==(const MeshMapsCallKind&) const = default;
};

namespace meshmaps {

// The record for ambient occlusion, thickness and curvature. Passes on the normal-map
// validation's errors.
MeshMapsSecondaryInputs make_secondary_inputs(const MeshMapsSettings& settings, const Prepared& prepared,
                                              const NameGroups& groups);

// The record for bent normals.
MeshMapsSecondaryInputs fill_noise_inputs(const MeshMapsSettings& settings, const Prepared& prepared,
                                          const NameGroups& groups);

// The record with the next process-wide generation (the first stamp is 1): every stamped
// record of the process has its own, so a consumer can tell two apart without comparing them.
MeshMapsSecondaryInputs stamp_secondary_inputs(MeshMapsSecondaryInputs inputs);

// The kind of a call with these inputs.
MeshMapsCallKind call_kind(const MeshMapsSecondaryInputs& inputs);

}  // namespace meshmaps
}  // namespace kr
