// The ID colours of a mesh-maps job: corner colours of the mesh, vertex colours or material
// colours of its OBJ file (the OBJ attributes kept in the job cache while the file and its
// material libraries stay unchanged), or flat colours per part.
#include "core/error.h"
#include "mesh/mesh_load.h"
#include "mesh/read_admission.h"
#include "meshmaps/job/id_maps.h"
#include "meshmaps/job/job_admission.h"
#include "meshmaps/job/job_steps.h"

namespace kr::meshmaps_job {
namespace {

bool is_obj_path(const std::filesystem::path& path) {
    return !path.empty() && detect_mesh_format(path) == MeshFormat::obj;
}

bool has_corner_colours(const Mesh& mesh) { return mesh.corner_colors.size() == 3 * mesh.triangles.size(); }

bool files_unchanged(const CacheState& cache) {
    for (const auto& [path, identity] : cache.id_attribute_files)
        if (file_identity(path) != identity) return false;
    return true;
}

std::shared_ptr<const ObjAttributes> obj_attributes(const Mesh& mesh, const std::filesystem::path& path,
                                                    CacheState& cache, const std::atomic<bool>* cancel,
                                                    std::string& how) {
    const std::string identity = file_identity(path);
    const std::string key = path.string() + "|" + identity + "|" + std::to_string(mesh.positions.size()) + "|" +
                            std::to_string(mesh.triangles.size());
    if (identity != "missing" && cache.id_attributes && cache.id_attributes_key == key && files_unchanged(cache)) {
        how = "cached";
        return cache.id_attributes;
    }
    how = "read";
    auto attributes = std::make_shared<const ObjAttributes>(read_obj_attributes_within_room(path, mesh, cancel));
    cache.id_attribute_files.clear();
    for (const std::filesystem::path& library : attributes->material_libraries)
        cache.id_attribute_files.emplace_back(library, file_identity(library));
    if (identity == "missing") {
        cache.id_attributes.reset();
        cache.id_attributes_key.clear();
    } else {
        cache.id_attributes = attributes;
        cache.id_attributes_key = key;
    }
    return attributes;
}

}  // namespace

void check_id_source(const Mesh& id_mesh, const std::filesystem::path& id_path, uint32_t id_source) {
    if (id_source != kIdVertexColours || has_corner_colours(id_mesh)) return;
    // OBJ, glTF and FBX files without colours bake black; a binary mesh file, or a mesh that
    // came without a file, has no colours but the corner colours it was given.
    if (id_path.empty() || detect_mesh_format(id_path) == MeshFormat::krm)
        throw pipeline::UsageError("--id-source vertex needs an OBJ file or a mesh sent with corner colors");
}

void prepare_id_colours(const Mesh& id_mesh, const std::filesystem::path& id_path, const Request& request,
                        CacheState& cache, MeshMapsSettings& settings, IdColours& colours) {
    const bool obj = is_obj_path(id_path);
    std::shared_ptr<const ObjAttributes> attributes;
    if ((request.id_source == kIdVertexColours || request.id_source == kIdMaterial) && obj)
        attributes = obj_attributes(id_mesh, id_path, cache, settings.cancel, colours.attributes);
    if (request.id_source == kIdVertexColours) {
        if (obj) {
            colours.vertex = attributes->vertex_colors;
        } else if (has_corner_colours(id_mesh)) {
            settings.links.id_corner_colours = &id_mesh.corner_colors;
            return;
        } else {
            check_id_source(id_mesh, id_path, request.id_source);
        }
        if (colours.vertex.empty()) {
            colours.vertex.assign(id_mesh.positions.size(), Vec3f{0, 0, 0});
            colours.no_vertex_colours = true;
        }
        settings.links.id_vertex_colours = &colours.vertex;
        return;
    }
    colours.triangle = id_colours(id_mesh, obj ? attributes.get() : nullptr, request.id_source, request.id_generator,
                                  request.id_seed);
    settings.links.id_triangle_colours = &colours.triangle;
}

}  // namespace kr::meshmaps_job
