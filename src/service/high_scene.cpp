#include "service/high_scene.h"

#include "bake/embree_tracer.h"
#include "core/error.h"
#include "mesh/mesh_utils.h"
#include "service/merge_geometry.h"
#include "service/reach_query.h"

namespace kr::service {

uint64_t high_scene_bytes(const std::vector<const Mesh*>& meshes) {
    uint64_t positions = 0, triangles = 0;
    for (const Mesh* mesh : meshes) {
        positions += mesh->positions.size();
        triangles += mesh->triangles.size();
    }
    // The merge keeps 12 bytes per position and 40 per triangle; the tracer's vertex and index
    // buffers and its robust hierarchy come to about 16 and 28 more (measured on grids).
    return 28 * positions + 68 * triangles;
}

std::shared_ptr<HighScene> make_high_scene(const std::vector<const Mesh*>& meshes) {
    if (meshes.empty()) throw Error("no high poly mesh");
    auto scene = std::make_shared<HighScene>();
    scene->mesh = merge_geometry(meshes);
    if (scene->mesh.triangles.empty()) throw Error("the high poly has no triangles");
    scene->largest_side = mesh_largest_side(scene->mesh);
    scene->extent = largest_coordinate(scene->mesh);
    scene->tracer = make_embree_tracer(scene->mesh, {}, nullptr);
    return scene;
}

}  // namespace kr::service
