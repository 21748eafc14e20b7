// The GPU calls a job plans before a bake, whose kernels it compiles beforehand, held to the calls
// the bake then makes to evaluators that record them: each call's kind (which picks its kernel)
// on the batched, compact and resident paths, for every map that traces rays, name groups, a
// normal map with and without detail, and curvature from the normal map.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "bake_fixtures.h"
#include "image/image.h"
#include "meshmaps/gpu_calls.h"
#include "meshmaps/mesh_maps_jobs.h"
#include "small_normal_maps.h"

namespace kr {
namespace {

// What one case's bake asked of its evaluators: the distinct call kinds in the order they first
// came up, and whether the resident evaluator was entered.
struct Made {
    std::vector<MeshMapsCallKind> calls;
    bool resident = false;

    // A bake may send many batches of one kind, while the plan names a kind once; repeats are
    // dropped and the first-seen order is kept, because the two lists are compared element by
    // element.
    void note(const MeshMapsCallKind& kind) {
        if (std::find(calls.begin(), calls.end(), kind) == calls.end()) calls.push_back(kind);
    }
};

MeshMapsCallKind kind(bool bent, bool groups, bool compact, bool mesh_curvature, bool field) {
    return {bent, groups, compact, mesh_curvature, field};
}

TEST(GpuCalls, TheCallsABakeMakesArePlannedBeforeIt) {
    // The same floor serves as low and high mesh. What is traced does not matter here, only which
    // calls are made.
    const test::Scene floor(test::unit_floor(), test::unit_floor());
    // Same-name rules need a tracer with name groups.
    const EmbreeTracer grouped(floor.high, std::vector<int32_t>(floor.high.triangles.size(), 0), EmbreeOptions{});
    // Both maps are declared ahead of the cases, which keep bare pointers to them and pass these
    // on to the settings.
    const tex::ImageData tilted = test::tilted_map();
    const tex::ImageData flat = test::flat_map();
    using Change = std::function<void(MeshMapsSettings&)>;
    const Change ao = [](MeshMapsSettings& s) { s.ao_enabled = 1; };
    const Change thickness = [](MeshMapsSettings& s) { s.thickness_enabled = 1; };
    const Change curvature = [](MeshMapsSettings& s) { s.curvature_enabled = 1; };
    const Change from_map = [](MeshMapsSettings& s) { s.curvature_enabled = s.curvature_from_normal_map = 1; };
    const Change bent = [](MeshMapsSettings& s) { s.bent_enabled = 1; };
    const Change positions = [](MeshMapsSettings& s) { s.position_enabled = 1; };
    const Change compact = [](MeshMapsSettings& s) { s.gpu_compact = 1; };
    // Sets the compact flag as well, so a bake that cannot go resident still uses the compact
    // kernels. The automatic choice below leaves that flag alone and falls back to the full jobs.
    const Change resident = [](MeshMapsSettings& s) { s.gpu_compact = s.gpu_resident = 1; };  // --gpu-resident
    const Change automatic = [](MeshMapsSettings& s) { s.gpu_resident_auto = 1; };           // aa 2 and up
    // The same-name switches do not turn their map on; a case has to list the map's own change
    // too.
    const Change ao_same_name = [](MeshMapsSettings& s) { s.ao_self_occlusion = 1; };
    const Change curvature_same_name = [](MeshMapsSettings& s) { s.curvature_self_intersection = 1; };
    const Change bent_same_name = [](MeshMapsSettings& s) { s.bent_self_occlusion = 1; };
    // The resident_evaluator field says whether the bake is given such an evaluator, and resident
    // whether it is expected to use it. They differ when the settings do not ask for it, or when
    // name groups rule out the automatic choice.
    struct Case {
        const char* name;
        std::vector<Change> changes;
        const tex::ImageData* map;  // with one: low as high
        bool low_as_high;
        bool resident_evaluator;
        std::vector<MeshMapsCallKind> calls;  // the plan, worked out from the kernels' rules
        bool resident;
    };
    const MeshMapsCallKind plain = kind(false, false, false, false, false);
    const MeshMapsCallKind plain_curvature = kind(false, false, false, true, false);
    const MeshMapsCallKind bent_plain = kind(true, false, false, false, false);
    // Some rows show that a flag alone does not pick a kernel. Curvature by name with curvature
    // off stays plain, and a flat map gives the plain curvature kernel without the normal field.
    // Positions alone plan no call, yet still run resident when asked. Bent normals keep their own
    // full-job kernel even in compact and resident bakes, so AO with bent normals needs two kinds
    // there. Curvature from the map takes a plain call with full jobs, none when compact, and a
    // compact one when resident.
    const Case cases[] = {
        {"AO", {ao}, nullptr, false, false, {plain}, false},
        {"thickness and curvature", {thickness, curvature}, nullptr, false, false, {plain_curvature}, false},
        {"AO by name", {ao, ao_same_name}, nullptr, false, false, {kind(false, true, false, false, false)}, false},
        {"curvature by name without curvature", {ao, curvature_same_name}, nullptr, false, false, {plain}, false},
        {"AO and bent normals by name", {ao, bent, bent_same_name}, nullptr, false, false,
         {plain, kind(true, true, false, false, false)}, false},
        {"positions alone", {positions}, nullptr, false, true, {}, false},
        {"low as high positions alone, resident", {positions, resident}, nullptr, true, true, {}, true},
        {"low as high AO", {ao}, nullptr, true, false, {plain}, false},
        {"low as high AO, compact", {ao, compact}, nullptr, true, false, {kind(false, false, true, false, false)},
         false},
        {"low as high AO and bent normals, resident", {ao, bent, resident}, nullptr, true, true,
         {kind(false, false, true, false, false), bent_plain}, true},
        {"low as high AO, resident asked without an evaluator", {ao, resident}, nullptr, true, false,
         {kind(false, false, true, false, false)}, false},
        {"low as high AO by name, chosen resident", {ao, ao_same_name, automatic}, nullptr, true, true,
         {kind(false, true, false, false, false)}, false},
        {"low as high AO, chosen resident", {ao, automatic}, nullptr, true, true,
         {kind(false, false, true, false, false)}, true},
        {"ray curvature on a normal map", {curvature}, &tilted, true, false, {kind(false, false, false, true, true)},
         false},
        {"ray curvature on a normal map, compact", {curvature, compact}, &tilted, true, false,
         {kind(false, false, true, true, true)}, false},
        {"ray curvature on a normal map, resident", {curvature, resident}, &tilted, true, true,
         {kind(false, false, true, true, true)}, true},
        {"ray curvature by name on a normal map, compact", {curvature, curvature_same_name, compact}, &tilted, true,
         false, {kind(false, true, true, true, true)}, false},
        {"ray curvature on a flat map", {curvature}, &flat, true, false, {plain_curvature}, false},
        {"curvature from the map", {from_map}, &tilted, true, false, {plain}, false},
        {"curvature from the map, compact", {from_map, compact}, &tilted, true, false, {}, false},
        {"curvature from the map and AO by name, compact", {from_map, ao, ao_same_name, curvature_same_name, compact},
         &tilted, true, false, {kind(false, true, true, false, false)}, false},
        {"curvature from the map, resident", {from_map, resident}, &tilted, true, true,
         {kind(false, false, true, false, false)}, true},
        {"bent normals on a normal map, compact", {bent, compact}, &tilted, true, false, {bent_plain}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MeshMapsSettings s = test::small_settings(8, 8, 2);
        s.low_as_high = c.low_as_high ? 1 : 0;
        s.links.normal_map = c.map;
        for (const Change& change : c.changes) change(s);
        // The plan sees the settings, the meshes and whether a resident evaluator exists, but
        // neither tracer nor evaluators, since it has to be known before the bake.
        const MeshMapsGpuPlan plan = meshmaps::plan_gpu_calls(s, floor.low, floor.high, c.resident_evaluator);
        EXPECT_EQ(plan.calls, c.calls);
        EXPECT_EQ(plan.resident, c.resident);

        Made made;
        // As the GPU evaluator, which runs no kernel for a call without jobs or rays to trace.
        const MeshMapsSecondaryEvaluator batched = [&](const std::vector<MeshMapsJob>& jobs,
                                                       const MeshMapsSecondaryInputs& in) {
            if (!jobs.empty() && (in.ao || in.thickness || in.curvature || in.bent)) made.note(meshmaps::call_kind(in));
            MeshMapsSecondaryOutput out;
            // Four floats for each job, the layout the bake reads back. Zeros will do, as no baked
            // value is checked.
            out.values.assign(4 * jobs.size(), 0.0f);
            return out;
        };
        // Every band runs the same passes; the first one is enough.
        const MeshMapsResidentEvaluator in_bands = [&](const MeshMapsResidentBand& band, MeshMapsResidentOutput&) {
            // Set before the flags are looked at, so a band that traces nothing, as with positions
            // alone, still counts as resident.
            made.resident = true;
            // The inputs are only followed when the band carries the secondary flag. This pass is
            // noted before the bent one, matching the order in the plan.
            if ((band.flags & kResidentSecondary) != 0) made.note(meshmaps::call_kind(*band.inputs));
            if (band.bent_inputs != nullptr) made.note(meshmaps::call_kind(*band.bent_inputs));
            throw ResidentRefused("test: passes recorded", false);
        };
        try {
            // Only these cases get the tracer with name groups; the others run on the scene's own.
            const bool by_name = s.ao_self_occlusion == 1 || s.curvature_self_intersection == 1 ||
                                 s.bent_self_occlusion == 1;
            // The cast gives both arms of the conditional the common base type, so that one
            // expression can choose between the two tracers.
            bake_mesh_maps(floor.low, floor.high, by_name ? static_cast<const Tracer&>(grouped) : *floor.tracer, s,
                           batched,
                           c.resident_evaluator ? in_bands : MeshMapsResidentEvaluator{});
        } catch (const ResidentRefused&) {
            // The recording evaluator refuses on its first band to end the bake early. A refusal
            // that arrives without that evaluator having been entered is a failure.
            EXPECT_TRUE(made.resident);
        }
        // Reached whether the bake finished or was refused, so batched and resident cases are held
        // to the plan alike.
        EXPECT_EQ(made.resident, plan.resident);
        EXPECT_EQ(made.calls, plan.calls);
    }
}

}  // namespace
}  // namespace kr
