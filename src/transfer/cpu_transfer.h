#pragma once
// The two transfers on the CPU. UV to UV walks the target's UV raster and reads each source
// texture through the same triangle's source UVs; mesh to mesh casts a ray from every covered
// target sub-sample to the source mesh and reads through the hit triangle's UVs. Both report
// progress as (rows done, height), observe the settings' cancel flag (kr::Cancelled, no
// partial result), and throw the preparation's kr::Error messages before any work starts.
#include <cstdint>
#include <span>

#include "bake/tracer.h"
#include "mesh/mesh.h"
#include "transfer/records.h"
#include "transfer/settings.h"

namespace kr::transfer {

// `uvs` has one entry per target triangle (triangle_uv_set_from). Every output must have a
// single binding over every object.
Result run_uv_to_uv(const Mesh& target, const TriangleUvSet& uvs, std::span<const tex::ImageView> textures,
                    std::span<const OutputSpec> outputs, const Settings& settings);

// `uvs` has one entry per source triangle (triangle_uv_set_of the source); `tracer` was built
// over `source`, with the name groups of the two meshes when match_names is set. With
// keep_hits the result holds every sub-sample's hit.
Result run_mesh_to_mesh(const Mesh& target, const Mesh& source, const Tracer& tracer, const TriangleUvSet& uvs,
                        std::span<const tex::ImageView> textures, std::span<const OutputSpec> outputs,
                        const Settings& settings);

// The sub-samples run_mesh_to_mesh traces in one band: whole rows of about 262144 of them, or
// one row where a row holds more.
uint64_t band_slots(const Settings& settings);

// What the band holds: a query, a hit and a state byte per slot.
uint64_t band_bytes(const Settings& settings);

// The bytes the kept hits of a run take (width x height x aa x aa hits); 0 without keep_hits.
uint64_t kept_hit_bytes(const Settings& settings);

// Refuses, before any work, a run whose kept hits need more than `room` bytes (the memory the
// process may still use; kNoLimit when unknown): kr::OutOfMemory (host) beginning "Not enough
// memory for the hit dump".
void check_hit_memory(const Settings& settings, uint64_t room);

}  // namespace kr::transfer
