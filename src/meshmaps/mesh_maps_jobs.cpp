/*
 * Checks the sizes of what the secondary and resident evaluators return, so that a wrong count
 * ends in an error before the bake reads the values, and counts the name groups two lists share.
 */
#include "meshmaps/mesh_maps_jobs.h"

#include <algorithm>

#include "core/error.h"

namespace kr {

void check_secondary_output(const MeshMapsSecondaryOutput& output, size_t jobs, bool bent) {
    // Both tests are needed: 9 values for 2 jobs pass the division, 9 / 4 = 2, and only the
    // remainder of 1 gives them away.
    if (output.values.size() / 4 != jobs || output.values.size() % 4 != 0) {
        throw Error(bent ? "meshmaps: the Bent Normals evaluator returned a wrong count"
                         : "meshmaps: the secondary evaluator returned a wrong count");
    }
}

void check_resident_output(const MeshMapsResidentBand& band, const MeshMapsResidentOutput& output, int32_t width,
                           int32_t aa) {
    // Negative sizes become 0 before the cast, which would otherwise turn -1 into a huge count.
    const uint64_t texels = static_cast<uint64_t>(std::max(band.rows, 0)) * static_cast<uint64_t>(std::max(width, 0));
    if (output.word_count != texels * kResidentTexelWords || (texels != 0 && output.texels == nullptr)) {
        throw Error("meshmaps: the resident evaluator returned a wrong count");
    }
    if (band.check) {
        const uint64_t samples = texels * static_cast<uint64_t>(aa) * static_cast<uint64_t>(aa);
        if (output.check_records.size() < samples * kResidentCheckWords) {
            throw Error("meshmaps: resident check records missing");
        }
    }
}

namespace meshmaps {

// Searches `sorted` once per value, so a value repeated in the range counts each time.
uint64_t count_shared_groups(const int* first, const int* last, const std::vector<int>& sorted) {
    uint64_t n = 0;
    for (const int* g = first; g != last; ++g) {
        const auto at = std::lower_bound(sorted.begin(), sorted.end(), *g);
        if (at != sorted.end() && *at == *g) ++n;
    }
    return n;
}

}  // namespace meshmaps
}  // namespace kr
