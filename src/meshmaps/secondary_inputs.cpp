/*
 * Packs the settings, prepared values and name groups into the input structs that secondary
 * evaluation works from, one builder for the main maps and another for bent normals. Optional data
 * such as groups, images and normal maps is filled in only when present, and its absence is what
 * later choices test. Stamping gives a finished struct a fresh generation number, and `call_kind`
 * reads a struct to tell which features a call needs.
 */
#include "meshmaps/secondary_inputs.h"

#include <atomic>
#include <utility>

#include "image/image.h"
#include "meshmaps/noise.h"
#include "meshmaps/normal_map_input.h"

namespace kr::meshmaps {
namespace {

// Shared by all bakes in the process, so generations do not repeat between them.
std::atomic<uint64_t> g_generation{0};

}  // namespace

MeshMapsSecondaryInputs make_secondary_inputs(const MeshMapsSettings& s, const Prepared& p, const NameGroups& groups) {
    MeshMapsSecondaryInputs in;
    in.ao = s.ao_enabled != 0;
    in.thickness = s.thickness_enabled != 0;
    in.curvature = s.curvature_enabled != 0;
    in.ao_rays = s.ao_rays;
    in.ao_min = p.ao_min;
    in.ao_max = p.ao_max;
    in.ao_cos = p.ao_cos;
    in.ao_smooth = p.ao_smooth;
    in.ao_linear = p.ao_linear;
    in.th_min = p.thickness_min;
    in.th_max = p.thickness_max;
    in.th_dirs = p.thickness_dirs;
    in.radius = p.curvature_radius;
    in.cv_dirs = p.curvature_dirs;
    in.ao_uniform = s.ao_distribution == 0;
    in.ground_plane = s.ao_ground_plane != 0;
    in.ground_offset = s.ao_ground_offset;
    in.ao_same_name = s.ao_self_occlusion == 1;
    in.th_same_name = s.thickness_self_occlusion == 1;
    in.cv_same_name = s.curvature_self_intersection == 1;
    // Groups are attached only if an enabled map restricts rays by name; a same-name setting on a
    // disabled map is not enough.
    if ((in.ao && in.ao_same_name) || (in.thickness && in.th_same_name) || (in.curvature && in.cv_same_name)) {
        in.triangle_groups = groups.high_triangle_groups;
    }
    in.noise = noise_table();
    in.lah_weighted = p.lah_weighted;
    in.normal_map_directx = s.normal_map_directx != 0;
    in.curvature_from_normal_map = s.curvature_from_normal_map != 0;
    in.normal_field = p.normal_field;
    in.field_detail = p.field_detail;
    // An empty image leaves the pixels unset, which is how `call_kind` sees that there is none.
    if (!p.cv_image.pixels.empty()) {
        in.cv_image = p.cv_image.pixels;
        in.cv_image_width = static_cast<uint32_t>(p.cv_image.width);
        in.cv_image_height = static_cast<uint32_t>(p.cv_image.height);
    }
    if (s.links.normal_map != nullptr) {
        const tex::ImageData& map = *s.links.normal_map;
        in.normal_scale = static_cast<float>(normal_map_scale(map.type));
        // The second argument says whether a normal field was prepared, so `normal_field` has to
        // be assigned before this point.
        in.normal_pixels = validate_normal_map(map, !in.normal_field.empty());
        in.normal_width = static_cast<uint32_t>(map.width);
        in.normal_height = static_cast<uint32_t>(map.height);
    }
    return in;
}

MeshMapsSecondaryInputs fill_noise_inputs(const MeshMapsSettings& s, const Prepared& p, const NameGroups& groups) {
    // The main maps' switches are not set here, so bent rays travel in a struct of their own.
    MeshMapsSecondaryInputs in;
    in.bent = true;
    in.bent_min = p.bent_min;
    in.bent_max = p.bent_max;
    in.bent_dirs = p.bent_dirs;
    // Unlike the main maps' flags, this one also requires groups to exist, so without names the
    // bent call is treated as unrestricted.
    if (s.bent_self_occlusion == 1 && !groups.high_triangle_groups.empty()) {
        in.bent_same_name = true;
        in.triangle_groups = groups.high_triangle_groups;
    }
    in.low_as_high = s.low_as_high != 0;
    in.noise = noise_table();
    return in;
}

MeshMapsSecondaryInputs stamp_secondary_inputs(MeshMapsSecondaryInputs inputs) {
    // `fetch_add` returns the value before the increment, so the first stamp is 1, and concurrent
    // callers still get different numbers. Stamp after the contents are final, since later edits
    // do not change the generation.
    inputs.generation = g_generation.fetch_add(1) + 1;
    return inputs;
}

// Derived purely from the struct, so `compact` and `low_surfaces` must be set before the call, or
// the field variant is not chosen.
MeshMapsCallKind call_kind(const MeshMapsSecondaryInputs& in) {
    MeshMapsCallKind kind;
    kind.bent = in.bent;
    // A bent call looks at its own same-name flag alone; otherwise one enabled map with the rule
    // is enough. Occlusion switched off with its rule on, for example, does not count.
    kind.name_groups = in.bent ? in.bent_same_name
                               : (in.ao && in.ao_same_name) || (in.thickness && in.th_same_name) ||
                                     (in.curvature && in.cv_same_name);
    kind.compact = in.compact;
    // Curvature taken from the normal map needs no rays against the mesh, so it also rules out the
    // field variant below.
    kind.mesh_curvature = in.curvature && !in.curvature_from_normal_map;
    // Without the field or the image, low-as-high curvature stays with the plain kernels, which
    // fit the low mesh's own normals.
    kind.field = kind.mesh_curvature && (!in.normal_field.empty() || !in.cv_image.empty()) &&
                 (in.compact || !in.low_surfaces.empty());
    return kind;
}

}  // namespace kr::meshmaps
