// The target's raster: which triangles it holds, the bake settings it is built from, the name
// groups of its rays, and the stacked triangles left out of it.
#include <algorithm>
#include <string>

#include "bake/low_prep.h"
#include "bake/name_groups.h"
#include "bake/stacked_triangles.h"
#include "core/error.h"
#include "mesh/mesh_load.h"
#include "transfer/preparation.h"

namespace kr::transfer {

namespace {

// --raster-material names the target must hold, checked here so that a wrong name is an option
// mistake about the target mesh (the raster's own check speaks of a low mesh and a failure).
void check_raster_materials(const Mesh& target, const Settings& settings) {
    // Without names there is no material filter, so a target that carries no materials at all
    // passes.
    if (settings.raster_material.empty()) return;
    if (target.materials.empty() || target.triangle_materials.size() != target.triangles.size())
        throw pipeline::UsageError("--raster-material: the target mesh carries no material names");
    for (const std::string& name : settings.raster_material) {
        if (std::find(target.materials.begin(), target.materials.end(), name) == target.materials.end())
            throw pipeline::UsageError("--raster-material: the target mesh has no material named '" + name + "'");
    }
}

// The raster's own checks of these speak of a low mesh; the transfer's mesh is the target.
void check_target_mesh(const Mesh& target) {
    if (target.triangles.empty()) throw Error("transfer: the target mesh has no triangles");
    // Triangles that the filters would leave out later are checked too: one corner with a negative
    // or too large UV index refuses the entire target.
    for (size_t t = 0; t < target.triangles.size(); ++t) {
        for (const Corner& c : target.triangles[t].corners) {
            if (c.uv < 0 || static_cast<uint64_t>(c.uv) >= target.uvs.size())
                throw Error("transfer: target mesh triangle " + std::to_string(t) + " has no UV coordinates");
        }
    }
}

}  // namespace

// Merges the settings' skip list and the object filter into one flag per triangle, then turns the
// flags into an index list that is ascending and free of duplicates, even when a triangle is
// excluded twice. Material names are only checked and passed on; they set no flags here.
RasterFilterSpec raster_object_triangles(const Mesh& target, const Settings& settings) {
    check_target_mesh(target);
    check_raster_materials(target, settings);
    RasterFilterSpec spec;
    spec.materials = settings.raster_material;
    const size_t count = target.triangles.size();
    std::vector<uint8_t> left_out(count, 0);
    for (uint32_t t : settings.skip_triangles) {
        if (t >= count) throw Error("transfer: a skipped raster triangle is not in the target");
        left_out[t] = 1;
    }
    if (!settings.raster_object.empty()) {
        const std::vector<std::string>& names = group_names(target);
        std::vector<uint8_t> named(names.size(), 0);
        for (const std::string& name : settings.raster_object) {
            bool found = false;
            // The search goes on after a match, so all groups that share the name are kept, not
            // just the first.
            for (size_t g = 0; g < names.size(); ++g) {
                if (names[g] == name) {
                    named[g] = 1;
                    found = true;
                }
            }
            if (!found) throw pipeline::UsageError("--raster-object: the target has no object named '" + name + "'");
        }
        const bool by_block = !target.blocks.empty();
        for (size_t t = 0; t < count; ++t) {
            uint64_t group = target.triangles[t].object;
            // With blocks, the triangle's object number is looked up in object_blocks to get its
            // group. An object without an entry gets named.size(), one past the last flag, so the
            // next line leaves the triangle out: with 3 names and 4 entries, object 5 becomes
            // group 3 and is dropped.
            if (by_block) group = group < target.object_blocks.size() ? target.object_blocks[group] : named.size();
            if (group >= named.size() || !named[group]) left_out[t] = 1;
        }
    }
    for (size_t t = 0; t < count; ++t)
        if (left_out[t]) spec.skip_triangles.push_back(static_cast<int32_t>(t));
    return spec;
}

// Copies plain values only. The overload below adds the material, tile and skip filters; neither
// sets the cancel flag.
NormalBakeSettings raster_settings(const Settings& settings) {
    NormalBakeSettings s;
    s.width = static_cast<int32_t>(settings.width);
    s.height = static_cast<int32_t>(settings.height);
    s.udim = static_cast<int32_t>(settings.udim);
    s.aa = static_cast<int32_t>(settings.aa);
    s.front = settings.front;
    s.rear = settings.rear;
    s.relative_scale = settings.relative_scale ? 1 : 0;
    s.average_normals = settings.average_normals ? 1 : 0;
    s.ignore_backface = settings.ignore_backface ? 1 : 0;
    s.threads = settings.threads;
    s.uv_snap_bits = settings.snap;
    s.uv_snap_unit = 0;
    return s;
}

NormalBakeSettings raster_settings(const Mesh& target, const Settings& settings) {
    NormalBakeSettings s = raster_settings(settings);
    RasterFilterSpec filter = raster_object_triangles(target, settings);
    s.raster_materials = std::move(filter.materials);
    s.uv_tile = filter.uv_tile;
    s.skip_triangles = std::move(filter.skip_triangles);
    return s;
}

std::vector<int32_t> match_groups(const Mesh& target, const Mesh& source, const Settings& settings) {
    if (!settings.match_names) return {};
    return match_name_groups(target, source, settings.low_suffix, settings.high_suffix, settings.match_objects)
        .low_object_groups;
}

// Works in two stages: a search for stacked triangles, then a probe of those against the source
// that picks the ones to skip. admit gets each stage's byte estimate before the stage starts, so a
// throw from it keeps the stage from running. tracer is called only for the probe, so a target
// without stacked triangles never asks for one.
std::vector<uint32_t> stacked_skip_triangles(const Mesh& target, const Mesh& source,
                                             const std::function<const Tracer&()>& tracer,
                                             const std::function<void(uint64_t)>& admit, const Settings& settings) {
    Settings copy = settings;
    // A skip list already in the settings must not shape the search; the object and material
    // filters stay in force.
    copy.skip_triangles.clear();
    NormalBakeSettings bake = raster_settings(target, copy);
    bake.cancel = settings.cancel;
    const LowPrep prep(target, match_groups(target, source, settings), bake);
    admit(stacked_search_bytes(prep, settings.threads));
    const std::vector<int32_t> stacked = stacked_triangles(prep, settings.threads, settings.cancel);
    if (stacked.empty()) return {};
    admit(stacked_probe_bytes(prep, stacked.size(), settings.threads));
    const std::vector<int32_t> skip = stacked_miss_triangles(prep, stacked, source, tracer(), bake);
    return std::vector<uint32_t>(skip.begin(), skip.end());
}

}  // namespace kr::transfer
