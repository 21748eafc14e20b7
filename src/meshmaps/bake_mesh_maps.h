#pragma once
// The mesh-maps bake: every enabled map of one job, from the low mesh's UV layout and the
// surface the rays find. Rows are baked in bands that fit the job's memory budget: primary
// rays per texel sub-sample, secondary-ray jobs from the hits, their evaluation (on the CPU,
// or through the caller's GPU evaluator, overlapping the next band's primary rays), and,
// after the last band, the low-as-high fields and the tone mapping into 16-bit maps.
#include "bake/tracer.h"
#include "meshmaps/mesh_maps_jobs.h"
#include "meshmaps/mesh_maps_result.h"
#include "meshmaps/mesh_maps_settings.h"
#include "mesh/mesh.h"

namespace kr {

// Whether the bake casts its primary rays through the settings' GPU primary tracer when it has
// one: only onto a high mesh of its own (a low-as-high bake samples the low surface itself) and
// without name matching, whose per-object filter the GPU batch does not apply.
bool takes_gpu_primary_tracer(const MeshMapsSettings& settings);

// Bakes the maps the settings enable. `tracer` traces the high mesh (the low mesh under
// low_as_high) on the CPU; `secondary` may be empty (everything on the CPU); `resident` may be
// empty, and when the settings ask for resident bands and the bake may take them (the result
// says why not), every band is evaluated whole by it and checked against the CPU's raster when
// gpu_resident_check is set. The maps do not
// depend on the thread count or the band size. A band that runs out of host or GPU memory, or
// whose background task cannot start, is redone with half the rows (notices through the
// settings' budget); every other failure is an exception and nothing is returned.
MeshMapsResult bake_mesh_maps(const Mesh& low, const Mesh& high, const Tracer& tracer,
                              const MeshMapsSettings& settings, const MeshMapsSecondaryEvaluator& secondary,
                              const MeshMapsResidentEvaluator& resident);

}  // namespace kr
