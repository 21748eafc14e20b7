// The final write of a mesh-maps job: every requested map as a float32 EXR and/or into its
// section, a few maps at a time as memory allows, then the raw EXR of the four float planes.
#include <algorithm>
#include <array>

#include "core/parallel.h"
#include "image/exr_writer.h"
#include "image/map_section.h"
#include "meshmaps/job/job_outputs.h"

namespace kr::meshmaps_job {
namespace {

const MapU16& map_of(const MeshMapsResult& r, int index) {
    switch (index) {
        case kOpacity: return r.opacity_map;
        case kAo: return r.ao_map;
        case kThickness: return r.thickness_map;
        case kCurvature: return r.curvature_map;
        case kHeight: return r.height_map;
        case kWorldNormal: return r.world_normal_map;
        case kId: return r.id_map;
        case kPosition: return r.position_map;
        default: return r.bent_normals_map;
    }
}

void write_raw(const MeshMapsResult& r, const Outputs& outputs, const std::atomic<bool>* cancel) {
    const uint64_t n = uint64_t(r.width) * uint64_t(r.height);
    std::vector<float> samples(static_cast<size_t>(n * 4));
    const std::vector<float>* planes[4] = {&r.height_raw, &r.ao_raw, &r.thickness_raw, &r.curvature_raw};
    for (uint64_t i = 0; i < n; ++i)
        for (int c = 0; c < 4; ++c) samples[4 * i + uint64_t(c)] = planes[c]->empty() ? 0.0f : (*planes[c])[i];
    StagedFile file = stage_exr_floats(outputs[kRaw].path, r.width, r.height, 4, samples.data(), kExrFloat, cancel,
                                       outputs.staged ? outputs.staged->places() : nullptr);
    if (outputs.staged) {
        outputs.staged->add(std::move(file));
    } else {
        file.commit();
    }
}

}  // namespace

WriterCounts write_outputs(const MeshMapsResult& r, const MeshMapsSettings& settings, const Outputs& outputs,
                           const Hooks& hooks, MemoryBudget& budget) {
    WriterCounts counts;
    counts.wanted = uint64_t(std::min(resolve_thread_count(settings.threads), 3));
    counts.used = budget.fit_count(counts.wanted, 1, pipeline::section_bytes(r.width, r.height), 1, 0.5);
    if (counts.used < counts.wanted) budget.notice({"write", "budget", counts.wanted, counts.used});

    // Files are staged per map and handed to the caller's set in map order after the loop, so
    // the commit order does not depend on which writer finished first.
    std::array<StagedFile, kRaw> staged;
    const OutputPlaces* places = outputs.staged ? outputs.staged->places() : nullptr;
    memtrace("mm.write");
    parallel_for(kRaw, static_cast<int>(counts.used), [&](int m) {
        const MapOutput& out = outputs[m];
        const MapU16& map = map_of(r, m);
        if (!out.path.empty()) {
            staged[static_cast<size_t>(m)] = stage_exr(out.path, map, kExrFloat, settings.cancel, places);
            if (!outputs.staged) staged[static_cast<size_t>(m)].commit();
        }
        if (!out.section.empty()) pipeline::write_section(out.section, map, settings.threads);
        if (hooks.map_done && out.wanted() && !map.codes.empty()) hooks.map_done(map_name(m));
    });
    memtrace("mm.written");
    if (outputs.staged)
        for (int m = 0; m < kRaw; ++m)
            if (!outputs[m].path.empty()) outputs.staged->add(std::move(staged[static_cast<size_t>(m)]));
    if (!outputs[kRaw].path.empty()) write_raw(r, outputs, settings.cancel);
    return counts;
}

}  // namespace kr::meshmaps_job
