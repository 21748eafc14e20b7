#pragma once
// The memory a transfer holds whatever else it does, admitted against the memory the process can
// still get before the scene and the raster are built.
#include <cstdint>
#include <span>

#include "image/image.h"
#include "transfer/records.h"
#include "transfer/settings.h"

namespace kr::transfer {

// The padding's flags of one output: two planes of a byte a texel in every mode that pads, one
// when nothing is padded.
uint64_t padding_plane_bytes(const Settings& settings);

// What trying the GPU adds to a run: nothing where it runs on the CPU alone (`tried` false).
// The GPU's driver takes its start-up (vk::context_host_bytes), which stays once the device is
// closed, where the device is not open yet; and `compile`, what its kernel holds through the
// run: what compiling it takes (gpu::kernel_compile_bytes) where it is compiled at its first
// band, or what the compiled kernel keeps (gpu::kKernelKeptBytes) where the job compiled it
// before. Under `auto` the CPU takes over where the GPU fails (`cpu_after`), beside the
// driver's start-up.
struct GpuPart {
    bool tried = false;
    bool cpu_after = false;
    uint64_t start_up = 0;
    uint64_t compile = 0;
};

// The GPU part of a run checked before its device is opened: the driver's start-up, but where
// the caller keeps open between runs a device the run takes (`device_kept`), which the process
// holds already, and what the kernel the job compiles before its run keeps. The compile itself
// is asked once the device is open, as it will happen: from nothing where the driver's shader
// cache is not known to hold the kernel.
GpuPart gpu_part_before_device(bool cpu_after, bool device_kept = false);

// The meshes a run works on, as its need counts them: the target's triangles, whose raster
// the CPU run builds in mode uv2uv, and in mode m2m the source's, whose scene, UVs and binding
// keys it holds. A CPU run in mode m2m whose rays are traced by a tracer the caller makes and
// counts (`tracer_given`: the batched GPU tracer of a dump) holds no Embree scene of its own.
// In mode uv2uv the target raster's cell references (`raster_references`, bytes) are held
// through the run and its padding, and gone before the writing.
struct RunMeshes {
    bool m2m = false;
    uint64_t target_triangles = 0;
    uint64_t source_triangles = 0;
    bool tracer_given = false;
    uint64_t raster_references = 0;
};

// What padding one output of `channels` channels holds on the CPU besides its image and its
// flags of written texels: the padding's flags (padding_plane_bytes), and by mode the ring
// dilation's lists and means, or the outward modes' flags and nearest-row table (with
// diffusion, its pyramid of a weight and a plane per channel in doubles).
uint64_t padding_working_bytes(const Settings& settings, int channels);

// Per output its image (the first binding's texture gives channels and type), its flags of
// written texels and its mask; the kept hits of a dump; and what the run works in.
// - On the CPU (`gpu.tried` false): the threads' stacks, and the larger of what its run holds
//   while its rays run and its outputs are padded (its threads' working memory; in mode uv2uv
//   the target's raster and its cell references; in mode m2m the band of rays and hits and the
//   source's Embree tracer, UVs and binding keys; beside them, one output at a time,
//   padding_working_bytes) and of what writing one output holds besides the images
//   (`largest_write_bytes`: the largest write_peak_bytes of the outputs' images and masks, a
//   PNG writer's on one task).
// - On the GPU: one output at a time, the larger of the padding's flags (two planes, one when
//   nothing is padded) with the raster's cell references, of the writing, and of what the run
//   holds while its bands run and lets go before the padding: `band_phase_bytes` (on a device
//   whose memory is the host's, its scene and tables), its other tables, host copies and lanes
//   (6 MiB, 4 bytes a texel and 320 a target triangle), the cell references and the kernel
//   (`gpu.compile`); beside them the driver's start-up and the source scene of a mesh-to-mesh
//   run (54 bytes a source triangle at the least, a compact BVH).
// The target's preparation for rays in mode m2m is the caller's to count. The host's parts
// count as host_figure weighs them; the driver's (its start-up, the kernel, the band phase on a
// device whose memory is the host's, the tables and lanes, the source scene) in every build.
// A binding whose texture index is out of range counts nothing: the run's own checks refuse it.
uint64_t fixed_need_bytes(const Settings& settings, std::span<const OutputSpec> outputs,
                          std::span<const tex::ImageView> textures, uint64_t largest_write_bytes,
                          const RunMeshes& meshes, const GpuPart& gpu = {}, uint64_t band_phase_bytes = 0);

}  // namespace kr::transfer
