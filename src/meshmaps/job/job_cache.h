#pragma once
// What one mesh-maps job leaves for the next on the same high mesh: the CPU tracer, the ID
// attributes read from an OBJ file, a Vulkan context (possibly still being created in the
// background) and the GPU scene of the high mesh. The command line keeps one cache for a run,
// the resident service one for its life. One job at a time uses a cache; the only other
// thread is the background context creation, whose result is read only after its future is
// taken.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bake/tracer.h"
#include "gpu/vulkan_scene.h"
#include "mesh/obj_attributes.h"

namespace kr::meshmaps_job {

struct CacheState {
    std::unique_ptr<Tracer> tracer;
    uint64_t tracer_key = 0;          // the caller's key of the high mesh; 0 = none
    uint64_t tracer_groups_hash = 0;  // the name groups the tracer was built with (groups_hash)
    std::string id_attributes_key;    // empty = none
    // The further files the attributes were read from, each with its identity then.
    std::vector<std::pair<std::filesystem::path, std::string>> id_attribute_files;
    std::shared_ptr<const ObjAttributes> id_attributes;
    std::unique_ptr<vk::Context> context;
    uint8_t context_float64 = 0;
    std::future<std::unique_ptr<vk::Context>> pending;
    uint8_t pending_float64 = 0;
    double context_seconds = 0;       // spent creating contexts since a job last took the figure
    std::unique_ptr<VulkanScene> scene;  // built on `context`
    uint64_t scene_key = 0;
};

// Asked before a job's device is opened with what opening it takes of the process
// (vk::context_host_bytes); refuses by throwing kr::OutOfMemory, and nothing is opened.
using OpeningAdmission = std::function<void(uint64_t bytes)>;

class Cache {
public:
    Cache();
    ~Cache();
    Cache(const Cache&) = delete;
    Cache& operator=(const Cache&) = delete;

    // Releases everything (GPU part first: scene, pending creation, context; then the ID
    // attributes and the tracer) and keeps the cache usable.
    void clear();
    // The GPU part alone (release_gpu_state); the tracer and the ID attributes stay.
    void release_gpu();
    bool holds_resources() const;
    // Starts creating a context of the kind in the background, unless one of that kind is
    // there or any creation is pending. `admit` (may be empty) is asked on the task before it
    // opens the device (OpeningAdmission), and the call returns once it has been: what it
    // admits stays promised to the task until the device is open, so that work the caller
    // admits meanwhile leaves it that room. A refusal comes out where the future is taken.
    void start_context(bool float64, OpeningAdmission admit = {});

    CacheState& state() { return *state_; }

private:
    std::unique_ptr<CacheState> state_;
};

// The options of every context a mesh-maps job creates: ray queries, 64-bit shader arithmetic
// as asked, a low queue priority unless KORRIN_PROBE_NORMAL_PRIORITY is set, a 600 s wait limit.
vk::ContextOptions job_context_options(bool float64);

// The job's context of the wanted kind: a pending creation is taken first (its error passes
// on; a context of the other kind is dropped), a lost context or one of the other kind is
// replaced (with its scene), and a missing one is created now, once `admit` (may be empty)
// has taken its opening. `seconds` receives the creation seconds gathered since the last call.
vk::Context& cache_context(CacheState& state, bool float64, double& seconds, const OpeningAdmission& admit = {});

// Drops the scene, waits for and drops a pending context (its error swallowed), drops the
// context and zeroes the seconds.
void release_gpu_state(CacheState& state) noexcept;

// FNV-1a 64 over the groups' bytes (lowest byte first), then XOR the count.
uint64_t groups_hash(const std::vector<int32_t>& groups);

// Held by a job for its length: its end clears the cached context's cancel-flag pointer, so a
// context kept for later jobs never points at a finished job's flag.
class CancelFlagGuard {
public:
    explicit CancelFlagGuard(CacheState& state) : state_(state) {}
    ~CancelFlagGuard() {
        if (state_.context) state_.context->cancel_flag.exchange(nullptr);
    }
    CancelFlagGuard(const CancelFlagGuard&) = delete;
    CancelFlagGuard& operator=(const CancelFlagGuard&) = delete;

private:
    CacheState& state_;
};

}  // namespace kr::meshmaps_job
