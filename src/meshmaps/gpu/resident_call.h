#pragma once
// The parts of a resident band's call that stand on their own: the device limits a band must
// fit before anything is uploaded, and the band tables kept per tables key. Internal to the
// resident evaluator.
#include <cstdint>

#include "meshmaps/gpu/gpu_state.h"
#include "meshmaps/gpu/resident_passes.h"
#include "meshmaps/mesh_maps_jobs.h"
#include "meshmaps/secondary_inputs.h"

namespace kr::meshmaps_gpu {

// What resident bands keep in the scene's state between bands: the band tables of one tables
// key, the per-sub-sample and per-texel buffers, each grown to the largest band seen, two host
// copies of the texel words (the bake reads one band's while the next runs), the bent inputs'
// own upload caches and the five-timestamp pool of the passes.
struct ResidentState {
    BandTables tables;
    uint64_t tables_key = 0;
    bool tables_made = false;
    vk::Buffer records, main_values, bent_values;
    uint64_t sample_capacity = 0;
    bool keep_records = false;
    vk::Buffer texel_out;
    vk::Buffer texel_host[2];
    uint64_t texel_capacity = 0;
    int next_host = 0;
    UploadCache bent_noise;
    vk::QueryPool passes;
    bool passes_made = false;
};

// The device limits a resident band is checked against.
struct ResidentLimits {
    uint64_t max_groups_x = 0;    // maxComputeWorkGroupCount[0]
    uint64_t max_range = 0;       // maxStorageBufferRange
};

ResidentLimits resident_limits(const vk::Context& context);

// Every buffer a band binds must lie within the storage range and every pass must fit one row
// of workgroups: the band tables and the triangles' corner frames (else kr::ResidentRefused
// "meshmaps Vulkan: resident tables too large", not splittable), then the band's sub-samples
// against min(workgroup, 64) lanes x the group limit and 24 bytes each against the range, and
// its texels at 100 bytes each against the range (else "meshmaps Vulkan: resident band too
// large", splittable).
void check_resident_limits(const MeshMapsResidentBand& band, const MeshMapsSecondaryInputs& in, uint32_t workgroup,
                           const ResidentLimits& limits);

// Uploads the band tables unless a nonzero tables_id equals the one they were uploaded for;
// adds the bytes to times.upload_bytes. Returns whether it uploaded.
bool upload_resident_tables(vk::Context& context, ResidentState& state, const MeshMapsResidentBand& band,
                            MeshMapsGpuTimes& times);

}  // namespace kr::meshmaps_gpu
