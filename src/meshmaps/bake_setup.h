#pragma once
// The set-up of a mesh-maps bake that is more than bookkeeping: the per-bake parameters, the
// choice of the GPU low-surface paths with the reason a path was refused, the band size that
// fits the memory budget, the position normalisation, the compact GPU inputs, the curvature
// image and the UV tangent frame the AO field reads.
#include <cstdint>
#include <string>
#include <vector>

#include "bake/low_prep.h"
#include "core/memory_budget.h"
#include "meshmaps/lah_fields.h"
#include "meshmaps/mesh_maps_settings.h"
#include "meshmaps/prepared.h"
#include "meshmaps/secondary_inputs.h"
#include "meshmaps/uv_gradients.h"

namespace kr::meshmaps {

// Scaled distances and direction sets of every enabled map and, in low-as-high mode, the
// experiment switches KR_EXP_LAH and KR_EXP_LAH_CV_FIELD, the normal-map check and the normal
// field. `scale` is the traced surface's largest box side. Throws the switches' "... takes
// ..." errors and the normal map's validation errors.
Prepared prepare_parameters(const MeshMapsSettings& s, const Mesh& low, const LowPrep& prep, float scale);

// Whether prepare_parameters builds the low mesh's normal field: low-as-high ray curvature (not
// curvature from the normal map) with a normal map that is not flat (normal_map_is_flat).
bool builds_normal_field(const MeshMapsSettings& s);

// The words of one low triangle's corner frames in the compact inputs (fill_compact_inputs).
constexpr size_t kFrameWords = 20;

// Which GPU low-surface paths a bake takes. The compact path hands jobs to the GPU by their
// raster location; the resident path hands whole bands to the GPU.
struct GpuPaths {
    bool compact = false;
    bool resident = false;
    bool resident_auto = false;      // the automatic resident choice applied
    std::string compact_fallback;    // why an asked compact path was refused
    std::string resident_fallback;   // why an asked resident path was refused
};

// What the decision looks at besides the settings.
struct GpuPathInputs {
    const Mesh* low = nullptr;
    const Mesh* high = nullptr;
    bool normal_field = false;       // the bake built a normal field
    bool secondary_evaluator = false;
    bool resident_evaluator = false;
};

// The compact decision first (the first refusal in order: "not low as high", "no GPU
// evaluator", "gpu_exact", "normal field without mesh curvature", "high mesh is not the low
// mesh" when every size limit holds, else "size limits"), then the resident one ("needs the
// gpu_compact conditions", with ": " and the compact reason when the compact path was asked
// and refused; "no resident evaluator"; "name groups"; "per-vertex tangent space"). Under the
// automatic choice a refused resident path drops the compact path again unless gpu_compact
// asked for it.
GpuPaths decide_gpu_paths(const MeshMapsSettings& s, const GpuPathInputs& in);

// True when both are one mesh object, or when their triangle, position and normal counts,
// positions and normals (byte for byte) and every corner's position and normal index agree.
// UVs and objects are not compared.
bool high_mesh_is_low_mesh(const Mesh& low, const Mesh& high);

// The band size of the CPU band loop.
struct BandPlan {
    int rows = 1;
    bool pipelined = false;
};

// Sub-samples per band: KR_MESHMAPS_BAND_SUBSAMPLES when set and not empty (a decimal count,
// else kr::Error naming it), else the settings' band_subsamples; 0 means one band.
uint64_t band_subsamples(const MeshMapsSettings& s);

// Rows per band and whether bands overlap with their evaluation. With the settings' budget,
// a band of `subsamples` is fitted into half its room at `bytes_per_subsample`, twice over
// when pipelining is wanted; when it does not fit, it is fitted once over, the budget records
// the notice {"meshmaps", "budget", wanted, fitted} and pipelining is off. The fit never goes
// below one row nor below min(subsamples, threads rows, 262144).
BandPlan plan_bands(const MeshMapsSettings& s, uint64_t subsamples, uint64_t bytes_per_subsample, bool want_pipeline,
                    int threads);

// The position map's centre and per-axis scale from the low triangles' corners: the box
// centre and 1 / half extent (the largest half extent on every axis with normalisation 0, each
// axis its own with 1; 1 for an axis without extent). Centre 0 and scale 1 when positions are
// off.
void position_normalisation(const MeshMapsSettings& s, const Mesh& low, double centre[3], double scale[3]);

// The compact fields of the main inputs (and of the bent ones, when given): the raster size,
// tile and normal-map code scale, the low triangles' corner frames as 20 words each, and,
// for ray curvature, the noise table extended by the cosine and sine of channel 0's turn.
// Throws "meshmaps: unexpected noise table size".
void fill_compact_inputs(const MeshMapsSettings& s, const LowPrep& prep, MeshMapsSecondaryInputs& main,
                         MeshMapsSecondaryInputs* bent);

// The curvature-image experiment, when it is on: reads and checks its four switches (with a
// secondary evaluator only the exact repeat / tangent-magnitude / full recipe is allowed),
// sizes the image and fills it row by row. Throws the switches' errors, the first error of a
// row, and kr::Cancelled when the cancel flag is set after the pass.
void make_curvature_image(Prepared& prepared, const MeshMapsSettings& s, const LowPrep& prep,
                          const std::vector<TriangleUvGradient>& gradients, bool secondary_evaluator, int threads);

// The UV tangent frame of a low triangle: unit tangent (along u) and bitangent (along v) from
// its edges and UV differences ((0, 0, 0) only when one has no direction: any length counts),
// the handedness sign (-1 for a mirrored or degenerate UV triangle) and 1: eight floats.
void triangle_uv_frame(const Mesh& low, uint32_t triangle, float frame[8]);

// The AO field's texel frames from a low triangle per texel, `triangles` starting at image texel
// `first_texel`: the UV frame of the texel's triangle, all zeros where it has none.
TexelFrameFn triangle_frames(const Mesh& low, const std::vector<int32_t>& triangles, uint64_t first_texel);

}  // namespace kr::meshmaps
