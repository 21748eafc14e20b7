#pragma once
// Whether a device's memory is the host's. On such a device every buffer, table and
// acceleration structure a run allocates is taken out of the memory the process may use: it
// counts against the free memory and a cgroup's limit as the process's own allocations do, and
// a limit that the memory checks did not count it against ends the process from inside the
// driver. Where it is (Context::host_memory), what a run allocates on the device is part of its
// host need and of the room its bands are planned in; elsewhere it is device memory only.
#include <cstdint>
#include <functional>

#include "gpu/vk_functions.h"

namespace kr::vk {

// What one GPU step takes of its device's memory, in bytes: the most it holds at once while it
// is made (`building`, its staging and scratch buffers included) and what it keeps once made.
// A driver that keeps what is freed for its later allocations (Context::host_memory) goes on
// taking the larger of the two from the host until its device is destroyed.
struct DeviceBytes {
    uint64_t building = 0;
    uint64_t kept = 0;
};

// What the driver of a CPU device takes of the process's memory for the compute pipelines of
// one GPU step, beside what is allocated on the device: the compiled modules and the compiler's
// working memory, most of it kept while the pipelines live. Measured with lavapipe (LLVM 15):
// 12 to 19 MiB for the resident Normal bake's module, about 25 MiB for the mesh maps' three
// resident passes.
inline constexpr uint64_t kHostDevicePipelineBytes = uint64_t{32} << 20;

// Asked by a GPU step, before it allocates anything on a device whose memory is the host's,
// with what it will allocate there; refuses by throwing (kr::OutOfMemory).
using HostMemoryCheck = std::function<void(const DeviceBytes&)>;

// True for a CPU device (lavapipe, SwiftShader: their memory is the process's), an integrated
// GPU (its heaps are carved out of system memory) and any device whose every memory heap is
// device-local: a device with memory of its own also lists a heap of the host's memory for
// staging, which is not device-local, so one that lists none has only the host's. A discrete
// or virtual GPU with such a host heap beside its own memory is not.
bool memory_is_host(const VkPhysicalDeviceProperties& properties, const VkPhysicalDeviceMemoryProperties& memory);

}  // namespace kr::vk
