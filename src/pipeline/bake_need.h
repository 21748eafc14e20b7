#pragma once
// What one Normal bake holds at its peak besides the meshes it is given, for its admission: a
// bake that passes the memory room is refused before anything is built, since the kernel
// ends a process that runs out inside a cgroup instead of failing an allocation.
#include <cstdint>

#include "pipeline/pipeline.h"
#include "pipeline/tracer_setup.h"

namespace kr::pipeline {

// The largest of the bake's three phases, each with everything alive in it, with what the bake
// holds through all three: the workers' own memory (stacks, per-thread tracer buffers, the
// bands at their smallest) and the preparation of a low mesh of `low_triangles` whose UV raster
// keeps `raster_bytes` of cell references (raster_reference_bytes: a few bytes a triangle for an
// unwrapped low, up to gigabytes for triangles stacked over the map). The phases:
// - the rays: the maps and their masks (the Normal's three and the Opacity's one 16-bit codes,
//   the hit and empty flags: 10 bytes a texel) and the tracer when the bake builds it;
// - the padding: the maps, the padding's flags and state and its ring lists and means in ring
//   mode, or a copy of the map, a distance table and masks (or the diffusion pyramid) in the
//   other modes;
// - the writing: the two code maps and the writer's peak (png::write_peak_bytes for a .png
//   output, exr_write_peak_bytes, a batch of a few MiB, for an EXR). An EXR file on a file system
//   that keeps its files in memory (a tmpfs) holds its bytes from its write on
//   (map_file_memory_bytes), the Normal's beside the Opacity's writer and file; a PNG file's
//   size is known only once it is deflated, and its writer admits it then.
// The caller's own files (`outputs.files_held_bytes`, the live preview) count in every phase;
// an admission made once the bake has started, when the room holds them, is given none.
// A tracer the bake builds counts in the rays' phase alone: it is released once they have run,
// and Embree returns its BVH to the system (its memory trace drops by the tracer's size). A
// caller's tracer lives on, but is the caller's to count.
uint64_t normal_bake_need(const Options& options, const Outputs& outputs, uint64_t low_triangles,
                          uint64_t high_triangles, bool builds_tracer, uint64_t raster_bytes = 0);

// The same with the tracer's need given: its building, which comes before the maps, as a phase
// of its own, and its tracing beside the maps in the rays' phase.
uint64_t normal_bake_need(const Options& options, const Outputs& outputs, uint64_t low_triangles,
                          const TracerNeed& tracer, uint64_t raster_bytes = 0);

// What a bake that builds its own tracer needs at least, asked before anything is built: the
// bake's need with the tracer of the smallest way the run may take. Embree's under --backend
// cpu and auto, where the CPU is the last way; under gpu the batched GPU tracer's at its
// smallest band, of which only the driver's start-up is known before a device is opened (on a
// device whose memory is the host's the set-up asks for the rest once it is, make_tracer).
uint64_t smallest_way_need(const Options& options, const Outputs& outputs, uint64_t low_triangles,
                           uint64_t high_triangles, uint64_t raster_bytes = 0);

// What the Embree tracer of a bake's high mesh holds (its hierarchy with the triangle and
// vertex copies), for a caller that builds and keeps the tracer itself.
uint64_t embree_tracer_bytes(uint64_t high_triangles);

// Refuses a Normal bake whose `need` does not fit the memory the process can still take with
// the bake's kr::OutOfMemory ("Not enough memory for the Normal bake: it needs about ..."), and
// keeps it promised otherwise (core/memory_reservations.h).
void admit_normal_bake_need(uint64_t need);

// Refuses the bake's need with `tracer`'s (normal_bake_need) as admit_normal_bake_need does; a
// need of the resident bake's own (TracerNeed::resident) is first held to an explicit
// --memory-budget-mb too: what the budget leaves the process beside what it holds now. Refused
// there, nothing is promised.
void admit_normal_bake(const Options& options, const Outputs& outputs, uint64_t low_triangles,
                       const TracerNeed& tracer, uint64_t raster_bytes = 0);

// What a set-up asks before it opens a device or allocates on one whose memory is the host's
// (make_tracer): the bake's need with the set-up's, whose scene and bands come on top of the
// maps, the padding and the writers, all still to come (admit_normal_bake). Holds `options` and
// `outputs` by reference.
HostAdmission normal_bake_host_admission(const Options& options, const Outputs& outputs, uint64_t low_triangles,
                                         uint64_t raster_bytes = 0);

// The Embree tracer a bake builds over `high_triangles`: its build's peak on its own (it is
// built before the maps) and what it keeps beside the maps.
TracerNeed embree_tracer_need(uint64_t high_triangles);

}  // namespace kr::pipeline
