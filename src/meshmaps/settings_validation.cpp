// The settings checks a mesh-maps bake runs before any work, and the two settings predicates
// the bake driver asks.
#include <string>

#include "core/error.h"
#include "meshmaps/mesh_maps_settings.h"

namespace kr {
namespace {

// Both bounds are inclusive: 1 and 1000 pass, 0 and 1001 throw. The map name goes into the message
// so that the user sees which count was refused.
void check_rays(uint32_t rays, const char* map) {
    if (rays < 1 || rays > 1000) throw Error(std::string("meshmaps: ") + map + " rays must be 1 to 1000");
}

}  // namespace

// Stops at the first failure. A disabled map's numbers are not looked at, so leftovers in them
// cannot refuse a bake.
void validate_mesh_maps_settings(const MeshMapsSettings& s) {
    if (s.ao_enabled) check_rays(s.ao_rays, "ambient occlusion");
    if (s.thickness_enabled) check_rays(s.thickness_rays, "thickness");
    if (s.curvature_enabled) {
        check_rays(s.curvature_rays, "curvature");
        // Written as not above 0 so that a NaN is refused as well; the distance tests below have
        // the same form.
        if (!(s.curvature_radius > 0.0f)) throw Error("meshmaps: the curvature radius must be positive");
    }
    if (s.bent_enabled) {
        check_rays(s.bent_rays, "bent normals");
        if (!(s.bent_max > 0.0f)) throw Error("meshmaps: the bent normals distance must be positive");
    }
    if (s.ao_enabled && !(s.ao_max > 0.0f)) throw Error("meshmaps: the occlusion distance must be positive");
    if (s.thickness_enabled && !(s.thickness_max > 0.0f))
        throw Error("meshmaps: the thickness distance must be positive");
}

// The bent rule counts only while bent normals are on; the other three are read whether or not
// their map is enabled.
bool needs_name_groups(const MeshMapsSettings& s) {
    return s.match_by_name || s.ao_self_occlusion == 1 || s.thickness_self_occlusion == 1 ||
           s.curvature_self_intersection == 1 || (s.bent_enabled && s.bent_self_occlusion == 1);
}

bool wants_id_map(const MeshMapsSettings& s) {
    return s.links.id_triangle_colours != nullptr || s.links.id_vertex_colours != nullptr ||
           s.links.id_corner_colours != nullptr;
}

}  // namespace kr
