#include "service/query_admission.h"

#include "service/high_scene.h"
#include "service/memory_figures.h"
#include "service/memory_ops.h"

namespace kr::service {
namespace {

const char* const kWhat = "the merged meshes of the query";

}  // namespace

uint64_t cage_low_bytes(const std::vector<const Mesh*>& lows) {
    uint64_t triangles = 0;
    for (const Mesh* mesh : lows) triangles += mesh->triangles.size();
    // Three corner normals per triangle, and up to as many cage directions.
    return high_scene_bytes(lows) + 72 * triangles;
}

void admit_query(Service& service, uint64_t needed, uint64_t working) {
    if (needed == 0 && working == 0) return;  // the kept scene serves and nothing else is built
    if (needed != 0) {
        const uint64_t kept = service.meshes.resident_bytes();
        if (auto refusal = mesh_budget_refusal(service.memory_budget_mb, kept, needed, kWhat)) throw *refusal;
    }
    ensure_available_memory(service, needed + working,
                            working == 0 ? kWhat : "the merged meshes and the results of the query",
                            "close other programs or name each mesh once");
}

}  // namespace kr::service
