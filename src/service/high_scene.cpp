#include "service/high_scene.h"

#include "bake/embree_tracer.h"
#include "core/error.h"
#include "mesh/mesh_utils.h"
#include "service/merge_geometry.h"

namespace kr::service {

std::shared_ptr<HighScene> make_high_scene(const std::vector<const Mesh*>& meshes) {
    if (meshes.empty()) throw Error("no high poly mesh");
    auto scene = std::make_shared<HighScene>();
    scene->mesh = merge_geometry(meshes);
    if (scene->mesh.triangles.empty()) throw Error("the high poly has no triangles");
    scene->diagonal = mesh_diagonal(scene->mesh);
    scene->tracer = make_embree_tracer(scene->mesh, {}, nullptr);
    return scene;
}

}  // namespace kr::service
