// The GPU calls a mesh-maps bake will make, from the same decisions its set-up takes.
#include "meshmaps/gpu_calls.h"

#include "meshmaps/bake_setup.h"

namespace kr::meshmaps {

MeshMapsGpuPlan plan_gpu_calls(const MeshMapsSettings& s, const Mesh& low, const Mesh& high,
                               bool resident_evaluator) {
    const bool normal_field = builds_normal_field(s);
    const GpuPaths paths = decide_gpu_paths(s, GpuPathInputs{&low, &high, normal_field, true, resident_evaluator});
    MeshMapsGpuPlan plan;
    plan.resident = paths.resident;
    // Compact jobs leave curvature from the normal map to the bake: a batched call with nothing
    // else to trace runs no kernel, where a resident band still runs its main pass.
    const bool curvature = s.curvature_enabled && !(paths.compact && s.curvature_from_normal_map);
    const bool main_jobs = s.ao_enabled || s.thickness_enabled || s.curvature_enabled;
    if (paths.resident ? main_jobs : s.ao_enabled || s.thickness_enabled || curvature) {
        MeshMapsCallKind main;
        main.name_groups = (s.ao_enabled && s.ao_self_occlusion == 1) ||
                           (s.thickness_enabled && s.thickness_self_occlusion == 1) ||
                           (curvature && s.curvature_self_intersection == 1);
        main.compact = paths.compact;
        main.mesh_curvature = s.curvature_enabled && !s.curvature_from_normal_map;
        // The normal field is built only for low-as-high ray curvature, where every call has a
        // low surface: compact jobs or the band's low-surface records.
        main.field = normal_field;
        plan.calls.push_back(main);
    }
    if (s.bent_enabled) {
        MeshMapsCallKind bent;
        bent.bent = true;
        bent.name_groups = s.bent_self_occlusion == 1;
        plan.calls.push_back(bent);
    }
    return plan;
}

}  // namespace kr::meshmaps
