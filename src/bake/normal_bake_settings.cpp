/*
 * Stops a bake with unusable settings before any work is done, and sums the bake's counters. The
 * checks run in a fixed order and the first to fail throws, so a caller sees one message at a
 * time; the mesh checks come after those on plain numbers.
 */
#include "bake/normal_bake_settings.h"

#include <cmath>

#include "bake/trace_range.h"
#include "core/error.h"
#include "mesh/mesh.h"

namespace kr {

void validate_normal_bake_numbers(const NormalBakeSettings& settings) {
    const auto side_ok = [](int32_t side) { return side >= 1 && side <= 16384; };
    if (!side_ok(settings.width) || !side_ok(settings.height)) {
        throw Error("output size must be 1 to 16384 texels per side");
    }
    if (settings.aa != 1 && settings.aa != 2 && settings.aa != 4 && settings.aa != 8) {
        throw Error("antialiasing must be 1, 2, 4 or 8 sub-samples per side");
    }
    if (settings.uv_snap_bits < -1 || settings.uv_snap_bits > 16) {
        throw Error("UV snap bits must be -1 (off) or 0 to 16");
    }
    // The upper end, 1999, shifts by (998 mod 10, 998 / 10), that is 8 in u and 99 in v.
    if (settings.udim < 1001 || settings.udim > 1999) throw Error("UDIM tile must be 1001 to 1999");
    if (settings.band_samples < 1) throw Error("band_samples must be at least 1");
    // Written as positive tests so that a NaN distance fails them.
    const auto distance_ok = [](float d) { return std::isfinite(d) && d >= 0.0f; };
    if (!distance_ok(settings.front) || !distance_ok(settings.rear)) {
        throw Error("ray distances must be finite and not negative");
    }
    // Runs last, so front and rear are already known to be finite and not negative.
    check_distance_settings_range(settings);
}

void validate_normal_bake_settings(const Mesh& low, const std::vector<int32_t>& low_object_groups,
                                   const NormalBakeSettings& settings) {
    validate_normal_bake_numbers(settings);
    if (low.triangles.empty()) throw Error("low mesh has no triangles");
    // An empty list means no name matching and passes; otherwise the list is indexed by object,
    // not by triangle.
    if (!low_object_groups.empty() && low_object_groups.size() != low.objects.size()) {
        throw Error("name groups do not match the objects of the low mesh");
    }
}

// Adds field by field, so a new counter needs its own line here or its sums are lost. The
// additions are plain, so threads that share a total must take turns.
void BakeCounters::add(const BakeCounters& o) {
    texels_covered += o.texels_covered;
    texels_valid += o.texels_valid;
    texels_opaque += o.texels_opaque;
    texels_gutter += o.texels_gutter;
    samples_covered += o.samples_covered;
    rays += o.rays;
    hits += o.hits;
    invalid_ray_normals += o.invalid_ray_normals;
    invalid_hit_normals += o.invalid_hit_normals;
    degenerate_frames += o.degenerate_frames;
}

}  // namespace kr
