#pragma once
// The transfer job's GPU attempt, in two steps: before the textures are read, the cache's
// context (created or recreated as the mode needs), the capability check and the mode's kernel,
// compiled; after them, the source scene (kept or built) and the GPU run.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "gpu/vk_host_memory.h"
#include "mesh/mesh.h"
#include "transfer/gpu_cache.h"
#include "transfer/gpu_transfer.h"
#include "transfer/job.h"
#include "transfer/records.h"

namespace kr::transfer_job {

struct GpuOutcome {
    transfer::Result result;
    std::string device;       // name + ", driver " + driver version
    std::string scene;        // "hit" or "built" in mode m2m, else empty
    double seconds_scene = 0;  // building the scene in this job
    transfer::VulkanTransferTimes times;
};

// Opens the cache's device for the mode (a context without ray queries makes way for one with
// them in mode m2m), checks its support and compiles the mode's kernel into the cache
// (transfer::make_transfer_kernel), then hands the heap's freed blocks back to the system: the
// driver's compile holds for a while several times what the compiled kernel keeps, and done
// here, before the textures are read, it never comes on top of what the run holds. On a device
// whose memory is the host's, `compile_check` is asked first with what compiling the kernel
// takes there (gpu::kernel_compile_bytes) and no scene; its refusal is the GPU's failure. Every
// failure is a GpuStepError, and resets the cache before it propagates.
void open_gpu(bool m2m, GpuCache& cache, const vk::HostMemoryCheck& compile_check);

// Runs the transfer on the cache's GPU with the kernel open_gpu compiled, which it then drops. A
// failure of the GPU (the scene, the GPU run's limits, uploads and bands) is a GpuStepError and
// resets the cache before it propagates; the caller decides on the fall-back. A failure of the
// inputs, which the CPU run would meet too, passes as it was thrown and leaves the cache as it
// is. `groups` is the source's name group per triangle (m2m with name matching), else empty. On
// a device whose memory is the host's, `scene_check` is asked with what the source's scene will
// take there before it is built (mode m2m); the kernel is compiled by then. The run checks its
// own tables and bands.
GpuOutcome run_on_gpu(const Mesh& target, const Mesh& source, const Request& request, const Hooks& hooks,
                      std::span<const tex::ImageView> textures, std::span<const transfer::OutputSpec> specs,
                      const transfer::Settings& settings, const std::vector<int32_t>& groups, GpuCache& cache,
                      uint64_t mesh_key, const vk::HostMemoryCheck& scene_check);

}  // namespace kr::transfer_job
