#pragma once
// Whether a device's memory is the host's. On such a device every buffer, table and
// acceleration structure a run allocates is taken out of the memory the process may use: it
// counts against the free memory and a cgroup's limit as the process's own allocations do, and
// a limit that the memory checks did not count it against ends the process from inside the
// driver. Where it is (Context::host_memory), what a run allocates on the device is part of its
// host need and of the room its bands are planned in; elsewhere it is device memory only.
#include <cstdint>
#include <functional>
#include <span>

#include "gpu/vk_functions.h"

namespace kr::vk {

class Context;

// What one GPU step takes of its device's memory, in bytes: the most it holds at once while it
// is made (`building`, its staging and scratch buffers included) and what it keeps once made.
// A driver that keeps what is freed for its later allocations (Context::host_memory) goes on
// taking the larger of the two from the host until its device is destroyed.
struct DeviceBytes {
    uint64_t building = 0;
    uint64_t kept = 0;
};

// What the driver of a CPU device takes of the process's memory to compile the compute module of
// one GPU step, beside what the step allocates on the device: the compiled module and the
// compiler's working memory, which the heap keeps once the pipeline goes. lavapipe compiles a
// module with LLVM at its first dispatch. `warm` is what that takes where Mesa's shader cache
// holds the module and it is read back; `cold` where it is compiled from nothing: a machine's
// first run of the module, a cache folder emptied or new, or MESA_SHADER_CACHE_DISABLE, under
// which every run compiles. Measured on Mesa 25.0 with LLVM 15, 2 and 8 rasterizer threads:
// warm as what the process's cgroup was charged across the first dispatch less what the step
// allocated on the device, cold as the warm figure and the rise of the run's peak with no cache.
struct CompileBytes {
    uint64_t warm = 0;
    uint64_t cold = 0;
};

// The trace shader's pipeline (the batched tracer's, the stacked-triangle probe's): 6.6 MiB
// warm, 13 to 15 MiB more cold.
inline constexpr CompileBytes kTraceCompileBytes{uint64_t{8} << 20, uint64_t{24} << 20};

// The one of `bytes` that compiling `module` takes on `context`: warm where the driver's shader
// cache is known to hold the module compiled for its device (shader_cache_note.h), else cold.
uint64_t compile_host_bytes(const Context& context, std::span<const uint32_t> module, CompileBytes bytes);

// What opening a device takes of the process's memory before anything is allocated on it: the
// drivers the loader opens, their libraries' pages, lavapipe's LLVM and rasterizer threads. The
// first opening of a process, its drivers never loaded: 21 to 24 MiB measured as the cgroup's
// charge across the first Context::create. Without a limit the libraries' pages it reads in
// come on top (some 30 MiB), but they are the page cache's: in groups of 22 to 26 MiB holding
// nothing else the opening finished from 23 MiB (24 with every driver of Debian's Mesa listed),
// whether those pages had to be read or were held elsewhere, and was ended at 21 to 22. A driver
// of any device runs in the process and takes its share alike.
inline constexpr uint64_t kHostContextBytes = uint64_t{24} << 20;
// The same where an earlier instance of the process (the service's probe of the GPU, a device
// opened before) left its drivers loaded: the device's own start-up, 4 to 11.5 MiB measured
// (a context after a probe 10 to 11.5, beside a live one 10.4 to 11.2, after a closed one 4.5
// to 8.5): after a probe it finished with 10 MiB of room and was ended with 9.
inline constexpr uint64_t kHostContextAgainBytes = uint64_t{12} << 20;

// What opening a device takes now: kHostContextBytes in a process that never made an instance,
// else kHostContextAgainBytes and the files of the drivers let go since, up to
// kHostContextBytes. Asked before every opening, so that a job's first device and its later
// ones are each counted at what they take.
uint64_t context_host_bytes();

// Asked by a GPU step, before it allocates anything on a device whose memory is the host's,
// with what it will allocate there and what compiling its pipeline takes of the process
// (compile_host_bytes); refuses by throwing (kr::OutOfMemory).
using HostMemoryCheck = std::function<void(const DeviceBytes& device, uint64_t compile)>;

// What allocating `device` bytes on `context` takes of the host beyond what its driver kept: a
// driver that keeps what is freed for its later allocations (Context::host_memory) serves them
// first from what it kept, what the context held at most less what it holds now, with
// `freed_first` bytes the caller frees just before. lavapipe was measured to: a bake's tables
// and bands after its scene's building and its probe raised the process's charge only by what
// they passed them. 0 where the device's memory is its own.
uint64_t host_bytes_beyond_kept(const Context& context, uint64_t device, uint64_t freed_first = 0);

// True for a CPU device (lavapipe, SwiftShader: their memory is the process's), an integrated
// GPU (its heaps are carved out of system memory) and any device whose every memory heap is
// device-local: a device with memory of its own also lists a heap of the host's memory for
// staging, which is not device-local, so one that lists none has only the host's. A discrete
// or virtual GPU with such a host heap beside its own memory is not.
bool memory_is_host(const VkPhysicalDeviceProperties& properties, const VkPhysicalDeviceMemoryProperties& memory);

}  // namespace kr::vk
