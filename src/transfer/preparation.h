#pragma once
// Everything a transfer run does around its one mode-specific step (where a target
// sub-sample lands on the source): the source UV sets, the checks with their messages, the
// binding and tile tables, the target raster's settings and filter, the texel step and the
// padding. Each run calls, in this order: check_settings; its own checks;
// check_material_binding (mesh to mesh); resolve_bindings; check_source_tiles; the raster;
// check_output_textures; sample_texel once per texel; pad_outputs. Check failures are
// kr::Error with messages beginning "transfer: ".
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "bake/normal_bake_settings.h"
#include "bake/tracer.h"
#include "image/sampling.h"
#include "mesh/mesh.h"
#include "transfer/records.h"
#include "transfer/settings.h"

namespace kr::transfer {

// The mesh's own UVs per triangle.
TriangleUvSet triangle_uv_set_of(const Mesh& mesh);

// UV to UV: the source-UV mesh's UVs after checking that it holds the target's very
// triangles (same count, objects, corner positions and corner order); the message of the
// first triangle that differs says what differs (the two object names, or the corner).
TriangleUvSet triangle_uv_set_from(const Mesh& target, const Mesh& source_uvs);

// Sizes, anti-aliasing, dilation, snap, UDIM tile, the textures' shapes and the outputs'
// bindings, in that order.
void check_settings(const Settings& settings, std::span<const tex::ImageView> textures,
                    std::span<const OutputSpec> outputs);

// Creates result.outputs: the images (channels and type of each output's first texture), the
// valid bytes and the masks; refuses source-tile textures of another shape.
void check_output_textures(Result& result, std::span<const tex::ImageView> textures,
                           std::span<const OutputSpec> outputs, int width, int height);

// Mesh to mesh: the binding key of every source triangle. Every triangle's object must have a
// name and, when bindings name materials, its material index must have one.
SourceKeys check_material_binding(const Mesh& source, std::span<const OutputSpec> outputs);

BindTables resolve_bindings(std::span<const OutputSpec> outputs, uint64_t object_count, uint64_t material_count);

TileTables check_source_tiles(std::span<const OutputSpec> outputs, uint64_t texture_count);

// The target's raster filter: the raster materials, no UV tile, and the triangles left out
// (the settings' skip list and those of objects --raster-object does not name).
struct RasterFilterSpec {
    std::vector<std::string> materials;
    uint32_t uv_tile = 0;
    std::vector<int32_t> skip_triangles;  // ascending
};

// Throws pipeline::UsageError "--raster-object: the target has no object named '<name>'"
// or "--raster-material: the target mesh has no material named '<name>'" for a name the
// target lacks, so the command line can refuse it before the source is read, and kr::Error
// for a target without triangles or with a triangle without UVs.
RasterFilterSpec raster_object_triangles(const Mesh& target, const Settings& settings);

// The Normal bake's settings for the target raster and its rays; without the target, those of
// its size, tile, sub-samples, snapping and rays alone (no raster filter).
NormalBakeSettings raster_settings(const Mesh& target, const Settings& settings);
NormalBakeSettings raster_settings(const Settings& settings);

// A name group per target object when match_names is set, else empty.
std::vector<int32_t> match_groups(const Mesh& target, const Mesh& source, const Settings& settings);

// Mesh to mesh: the stacked target triangles whose rays all miss while a triangle sharing
// their texels sees the source; they are left out of the raster. `tracer` builds the source's
// tracer on its first call and is called only when some triangles are stacked. `admit` is
// asked, with the target prepared, for what the search and then the probe hold of their own
// (stacked_search_bytes, stacked_probe_bytes) before each runs; it throws to refuse.
std::vector<uint32_t> stacked_skip_triangles(const Mesh& target, const Mesh& source,
                                             const std::function<const Tracer&()>& tracer,
                                             const std::function<void(uint64_t)>& admit, const Settings& settings);

// The value of one target texel from its `count` sub-samples (sub-row, then sub-column):
// every source read that succeeds weighs the same; writes the texel of each output that got
// at least one, with its valid byte and mask byte. Allocation-free; concurrent calls must be
// for different texels, each with its own accumulator and counters.
void sample_texel(const SubSample* subs, int count, const TriangleUvSet& uvs,
                  std::span<const tex::ImageView> textures, const BindTables& bind_tables,
                  const TileTables& tile_tables, const tex::SampleSettings& sampling, Result& result,
                  uint64_t texel, TexelAccumulator& accumulator, detail::Counters& counters);

// Counts the valid texels, pads every output's image (not its valid bytes or mask) and copies
// the counters into the result.
void pad_outputs(Result& result, const Settings& settings, const detail::Counters& counters);

}  // namespace kr::transfer
