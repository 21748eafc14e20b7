/*
 * Rejects geometry and ray distances too large to trace, throwing an Error whose text gives the
 * offending number. The checks share one magnitude test with two limits: kTraceRange for mesh
 * positions and ray distances, kTraceRayLimit for the components of a finished query. The mesh and
 * settings checks throw, while the query check only returns a bool.
 */
#include "bake/trace_range.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "bake/make_ray.h"
#include "core/error.h"

namespace kr {
namespace {

// Nine significant digits are enough to tell any two floats apart, and the longest such text fits
// well inside the 32 bytes.
std::string number_text(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", value);
    return text;
}

// Written as a positive test so that NaN fails it.
bool within(float value, float limit) { return std::fabs(value) <= limit; }

}  // namespace

bool ray_within_trace_limits(const RayQuery& q) {
    const Vec3f& o = q.origin;
    const Vec3f& d = q.direction;
    return within(o.x, kTraceRayLimit) && within(o.y, kTraceRayLimit) && within(o.z, kTraceRayLimit) &&
           within(d.x, kTraceRayLimit) && within(d.y, kTraceRayLimit) && within(d.z, kTraceRayLimit) &&
           !std::isnan(q.tmax);
}

void check_mesh_trace_range(const Mesh& mesh, const char* which) {
    const size_t count = mesh.positions.size();
    for (size_t i = 0; i < count; ++i) {
        const Vec3f& p = mesh.positions[i];
        if (within(p.x, kTraceRange) && within(p.y, kTraceRange) && within(p.z, kTraceRange)) continue;
        // At least one component has failed here, so if x and y both pass it must be z.
        const float far = !within(p.x, kTraceRange) ? p.x : !within(p.y, kTraceRange) ? p.y : p.z;
        throw Error(std::string("the ") + which + " mesh has a coordinate of " + number_text(far) + " (position " +
                    std::to_string(i) + "); the tracer supports coordinates up to " + number_text(kTraceRange));
    }
}

void check_trace_range(const Mesh& low, const Mesh& high, const NormalBakeSettings& settings) {
    check_mesh_trace_range(low, "low");
    check_mesh_trace_range(high, "high");
    // The scale is computed from the high mesh, so the mesh checks come first and a far vertex is
    // reported as itself.
    const float scale = ray_distance_scale(high, settings);
    const RayDistances d = make_ray_distances(settings, scale);
    if (within(d.front, kTraceRange) && within(d.rear, kTraceRange)) return;
    throw Error("the ray distances in use (front " + number_text(d.front) + ", rear " + number_text(d.rear) +
                ": the settings times the scale " + number_text(scale) + ") pass " + number_text(kTraceRange) +
                ", the largest the tracer supports");
}

void check_distance_settings_range(const NormalBakeSettings& settings) {
    // Relative distances are multiplied by a scale that needs the mesh, so check_trace_range
    // judges them later.
    if (settings.relative_scale) return;
    if (within(settings.front, kTraceRange) && within(settings.rear, kTraceRange)) return;
    throw Error("ray distances must be at most " + number_text(kTraceRange) + " when they are absolute");
}

}  // namespace kr
