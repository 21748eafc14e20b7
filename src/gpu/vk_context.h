#pragma once
// korrin's handle on one GPU: the Vulkan loader opened at run time, a Vulkan 1.2 instance, the
// chosen physical device, a logical device with one compute queue and the entry-point table,
// plus the operations every GPU path builds on: buffers and uploads, compute pipelines,
// synchronous and lane submissions under the wait limit, and timestamp queries.
//
// A context whose device was lost, or whose wait passed its limit, stays lost for good: every
// later operation refuses with kr::DeviceLost and its owner creates a new context (with a new
// epoch). Objects made on a context (buffers, pipelines, lanes, query pools) must be destroyed
// before it.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "gpu/shader_cache_files.h"
#include "gpu/vk_functions.h"
#include "gpu/vk_probe.h"
#include "platform/dynamic_library.h"

namespace kr::vk {

struct CompileBytes;

struct ContextOptions {
    uint8_t ray_queries = 1;     // require ray queries and load the acceleration-structure calls
    uint8_t shader_float64 = 0;  // enable 64-bit float shader arithmetic when offered
    uint8_t shader_int64 = 0;    // enable 64-bit integer shader arithmetic when offered
    uint8_t low_priority = 0;    // ask for a LOW global queue priority when offered
    uint64_t wait_limit_ms = 600000;  // 0: no limit
};

// Returns on VK_SUCCESS; otherwise throws "Vulkan: " + what + " failed (VkResult N)" as
// kr::OutOfMemory (host for -1, GPU for -2), kr::DeviceLost (-4, with "the graphics device
// was lost") or kr::Error. Never touches a context's lost flag: callers set it first.
void check(VkResult result, const char* what);

// The text of a wait that passed its limit, the limit written in seconds with one decimal
// truncated ("600.0", "1.5").
std::string gpu_timeout_message(uint64_t limit_ms);

// The memory a buffer lives in. The host kinds stay mapped for the buffer's whole life; a
// preference that no memory type meets falls back to the first host-visible, coherent type.
enum class MemoryKind : uint32_t {
    device_local = 0,
    host = 1,                // host-visible and coherent: staging
    host_prefer_device = 2,  // host writes every batch, the GPU reads
    host_prefer_cached = 3,  // the GPU writes, the host reads back
};

class Context;

// One buffer with its own memory block (bound at offset 0). Move-only; a default-constructed
// buffer is empty. Destroy it before its context, and never while a submission using it may
// still run.
class Buffer {
public:
    Buffer() = default;
    ~Buffer() { reset(); }
    Buffer(Buffer&& other) noexcept;
    Buffer& operator=(Buffer&& other) noexcept;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    // Destroys what the buffer holds and leaves it empty.
    void reset();

    Context* context = nullptr;
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    uint64_t size = 0;        // the size asked, at least 16
    uint64_t allocated = 0;   // the memory block's size, as the driver's requirements round it
    void* mapped = nullptr;   // the whole block for the host kinds
    uint64_t address = 0;     // the device address when the usage holds SHADER_DEVICE_ADDRESS
    // On a device whose memory is the host's: where the driver mapped the block, whose bytes the
    // allocation guard holds as taken outside the heap until the block goes back (null: none).
    const void* host_pages = nullptr;
};

// A compute pipeline with one descriptor set (set 0) whose binding i has descriptor type i.
class Pipeline {
public:
    Pipeline() = default;
    ~Pipeline() { reset(); }
    Pipeline(Pipeline&& other) noexcept;
    Pipeline& operator=(Pipeline&& other) noexcept;
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;
    void reset();

    Context* context = nullptr;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkDescriptorSet set = VK_NULL_HANDLE;
    uint64_t module = 0;  // the key of its SPIR-V module (shader_cache_note.h)
    // What compiling it takes of the host, warm and cold (Context::compute_pipeline; 0: not weighed).
    uint64_t compile_warm = 0;
    uint64_t compile_cold = 0;
};

// Records the binding of a compute pipeline for dispatches, noting its module as run on its
// context: a driver compiles a module when the work first runs (lavapipe) or keeps it once made.
void bind_compute_pipeline(VkCommandBuffer cmd, const Pipeline& pipeline);

// Has the driver compile the pipeline's module now where it would at its first dispatch, as a
// CPU device's does (lavapipe compiles it with LLVM there, holding several times what the
// compiled module keeps): a dispatch of no workgroup, which runs nothing and reads no descriptor,
// so the module's later dispatches on this pipeline find it compiled. Elsewhere the module was
// compiled with the pipeline and nothing is submitted. The module is noted as run.
void compile_now(Context& context, const Pipeline& pipeline);

// The descriptor-pool sizes of a binding list: one entry per distinct type, in the order of
// first appearance, counting that type's bindings.
std::vector<VkDescriptorPoolSize> descriptor_pool_sizes(std::span<const VkDescriptorType> types);

// Records GPU work into the command buffer it is given, through the context's `fns`.
using Recording = std::function<void(VkCommandBuffer)>;

// Submission times, in seconds, added by the submitting operations when given four doubles:
// [0] waiting for the queue mutex, [1] recording, [2] the queue submission, [3] the fence wait.
using SubmitTimes = double[4];

// A submission slot with its own command buffer and fence, so that several submissions can be
// in flight. It belongs to the device epoch of the context it was made on.
class Lane {
public:
    Lane() = default;
    explicit Lane(Context& context);
    ~Lane();
    Lane(Lane&& other) noexcept;
    Lane& operator=(Lane&& other) noexcept;
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;

    // Records and submits; returns without waiting.
    void submit(const Recording& record, double* times);
    // Waits for the submission, when there is one.
    void wait(double* times);
    // Waits at most the wait limit; a failure only marks the context lost. Never throws.
    void wait_quietly() noexcept;

    Context* context = nullptr;
    VkCommandPool command_pool = VK_NULL_HANDLE;
    VkCommandBuffer command_buffer = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    uint8_t submitted = 0;
    uint64_t epoch = 0;

private:
    void destroy() noexcept;
};

// Two-timestamp GPU timer. Empty (no pool, always 0 s) when the queue family has no
// timestamp bits.
class QueryPool {
public:
    QueryPool() = default;
    ~QueryPool() { reset(); }
    QueryPool(QueryPool&& other) noexcept;
    QueryPool& operator=(QueryPool&& other) noexcept;
    QueryPool(const QueryPool&) = delete;
    QueryPool& operator=(const QueryPool&) = delete;
    void reset();

    // Seconds between timestamp queries first and first + 1; 0 for an empty pool or a failed read.
    double elapsed_seconds(uint32_t first) const;

    Context* context = nullptr;
    VkQueryPool pool = VK_NULL_HANDLE;
    uint32_t valid_bits = 0;
    double period_ns = 1.0;
};

// The seconds between two timestamps of a counter with `valid_bits` bits that may wrap
// between them.
double timestamp_seconds(uint64_t t0, uint64_t t1, uint32_t valid_bits, double period_ns);

class Context {
public:
    // A ready context, or the creation's error with nothing left allocated.
    static std::unique_ptr<Context> create(const ContextOptions& options);
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // Throws kr::DeviceLost once the context is lost.
    void ensure_alive() const;
    std::string driver_version() const;

    // Buffers, memory and uploads.
    Buffer create_buffer(uint64_t size, uint32_t usage, MemoryKind kind);
    // A device-local buffer holding the bytes (usage gains TRANSFER_DST).
    Buffer device_buffer(std::span<const std::byte> bytes, uint32_t usage);
    // A device-local buffer of count x stride bytes, filled chunk by chunk through one staging
    // buffer of at most 64 MiB: fill(first, n, out) writes elements [first, first + n) at out.
    using Fill = std::function<void(uint64_t first, uint64_t count, std::byte* out)>;
    Buffer device_buffer(uint64_t count, uint64_t stride, uint32_t usage, const Fill& fill);
    // Copies the bytes to the start of the buffer; returns when the copy has finished.
    void upload(Buffer& destination, std::span<const std::byte> bytes);
    // Budget and use of the device-local heaps now, in bytes; 0 without VK_EXT_memory_budget.
    uint64_t vram_budget() const;
    uint64_t vram_usage() const;

    // Pipelines and submissions.
    // `compile`: what compiling the module takes of the host's memory on a device whose memory is
    // the host's (vk_host_memory.h), weighed against the room just before the driver compiles,
    // here and in compile_now; one that does not fit is the host's memory running out.
    Pipeline compute_pipeline(std::span<const uint32_t> spirv, std::span<const VkDescriptorType> types,
                              uint32_t push_bytes, const CompileBytes* compile = nullptr);
    void bind_storage_buffer(Pipeline& pipeline, uint32_t binding, const Buffer& buffer);
    void bind_acceleration_structure(Pipeline& pipeline, uint32_t binding, VkAccelerationStructureKHR structure);
    void submit(const Recording& record) { submit_and_wait(record, nullptr); }
    // Records into the context's own command buffer, submits and waits for the GPU.
    void submit_and_wait(const Recording& record, double* times);
    // Waits for one fence in 100 ms slices under the wait limit.
    void wait_fence(VkFence fence);
    // Polls query results every millisecond until they are ready, under the wait limit.
    void wait_query_results(VkQueryPool pool, uint32_t first, uint32_t count, uint64_t data_size, void* data,
                            uint64_t stride, VkQueryResultFlags flags, const char* what);
    QueryPool query_pool(uint32_t count);

    // Work that a timed-out or failed wait left running on the GPU. Destroying what it may
    // touch under it crashes drivers (lavapipe at once), so every object of this context asks
    // pending_work_finished() first and, when it answers false, is left to the process
    // instead of destroyed.
    void abandon_work(VkFence fence);
    // True when no abandoned work may still run: at once when there is none, else after
    // waiting for it, at most pending_work_wait_ms counted from the first time asked.
    bool pending_work_finished();

    platform::DynamicLibrary loader;
    Functions fns;
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physical_device = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    uint32_t queue_family = 0;
    VkPhysicalDeviceProperties properties{};
    // The acceleration-structure limits of a ray-query context (all zero otherwise). Scene and
    // tracer builds check their sizes against these and properties.limits before they build.
    VkPhysicalDeviceAccelerationStructurePropertiesKHR acceleration_structure_properties{};
    VkPhysicalDeviceMemoryProperties memory_properties{};
    DeviceInfo info;  // the description at creation; its memory figures are not refreshed
    uint8_t float64_enabled = 0;
    uint8_t int64_enabled = 0;
    uint8_t global_priority_enabled = 0;
    uint8_t memory_budget_enabled = 0;
    // What is allocated on this device is taken out of the host's memory (vk_host_memory.h).
    // A driver may keep what is freed for later allocations rather than give it back (lavapipe
    // keeps it until its device is destroyed), so the process counts the most this device held
    // at once, noted with kr::note_host_device_bytes as it grows, until the context goes.
    uint8_t host_memory = 0;
    VkCommandPool command_pool = VK_NULL_HANDLE;
    VkCommandBuffer command_buffer = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    std::mutex queue_mutex;  // every recording into command_buffer and every submission to queue
    std::atomic<uint8_t> lost{0};
    uint64_t epoch = 0;
    std::atomic<uint64_t> wait_limit_ms{600000};
    std::atomic<const std::atomic<bool>*> cancel_flag{nullptr};
    uint32_t timestamp_bits = 0;
    double timestamp_period_ns = 1.0;
    // How long destruction waits, in all, for work a failed wait abandoned.
    std::atomic<uint64_t> pending_work_wait_ms{10000};

    void mark_lost() { lost.exchange(1); }

    // The modules whose pipelines were bound on this context (bind_compute_pipeline), and where
    // the driver's shader cache was once the device was made and what it held
    // (shader_cache_place, shader_cache_files), read only on a device whose memory is the
    // host's, where what compiling takes is counted.
    void note_bound_module(uint64_t module);
    bool bound_module(uint64_t module) const;
    std::vector<uint64_t> bound_modules() const;
    std::string shader_cache_place;
    ShaderCacheFiles shader_cache_files;

    // Buffers made (positive) or freed (negative) on this context; their bytes alive now and
    // the most alive at once. Counted only on a device whose memory is the host's.
    void note_buffer_bytes(int64_t bytes);
    uint64_t live_bytes() const;
    uint64_t peak_bytes() const;

private:
    Context() = default;

    mutable std::mutex modules_mutex_;
    std::vector<uint64_t> bound_modules_;

    mutable std::mutex buffer_bytes_mutex_;
    uint64_t live_bytes_ = 0;
    uint64_t peak_bytes_ = 0;

    std::mutex abandoned_mutex_;
    std::vector<VkFence> abandoned_;
    bool abandoned_deadline_set_ = false;
    int64_t abandoned_deadline_ns_ = 0;
};

// Moves the VRAM cap's baseline to the bytes counted now (KR_MESHMAPS_GPU_VRAM_CAP_MB): later
// allocations are refused past the cap above it. Does nothing when the cap is off.
void mark_vram_cap_baseline();

}  // namespace kr::vk
