// The GPU evaluator set-up of a mesh-maps job: the options of the GPU evaluators from the
// request, the caller's defaults and the environment switches, the GPU primary tracer the
// settings ask for, and what the job's context cannot run or bind.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/error.h"
#include "gpu/exact_v3_primary_tracer.h"
#include "gpu/scene_primary_tracer.h"
#include "gpu/vk_limits.h"
#include "meshmaps/bake_mesh_maps.h"
#include "meshmaps/gpu_input_bytes.h"
#include "meshmaps/job/job_steps.h"
#include "platform/os.h"

namespace kr::meshmaps_job {

uint32_t gpu_group_env() {
    const char* text = platform::env("KR_MESHMAPS_GPU_GROUP");
    if (text == nullptr || *text == '\0') return 0;
    for (const uint32_t size : {32u, 64u, 128u})
        if (std::to_string(size) == text) return size;
    throw Error("KR_MESHMAPS_GPU_GROUP must be 32, 64 or 128");
}

int32_t env_int(const char* name, int32_t low, int32_t high) {
    const char* text = platform::env(name);
    if (text == nullptr || *text == '\0' || std::strcmp(text, "0") == 0) return 0;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || value < low || value > high)
        throw Error(std::string(name) + " must be 0 or " + std::to_string(low) + " to " + std::to_string(high));
    return static_cast<int32_t>(value);
}

MeshMapsGpuOptions gpu_evaluator_options(const Request& request, const Hooks& hooks, MemoryBudget& budget) {
    MeshMapsGpuOptions o;
    o.cancel = hooks.cancel;
    o.batch_target_ms = request.gpu_batch_ms > 0   ? request.gpu_batch_ms
                        : hooks.default_batch_ms > 0 ? hooks.default_batch_ms
                                                     : 50.0;
    o.batch_pause_ms = request.gpu_batch_pause_ms > 0 ? request.gpu_batch_pause_ms : hooks.default_batch_pause_ms;
    const uint32_t group = gpu_group_env();
    if (group != 0) o.workgroup_size = group;
    // Shrinking on GPU out-of-memory belongs to the fall-back policy; the strict policies let
    // the error end the band.
    if (request.gpu_failure_policy == 0) {
        o.min_batch_jobs = hooks.default_batch_jobs != 0 ? hooks.default_batch_jobs : 65536;
        o.on_out_of_memory = [&budget](uint64_t from, uint64_t to) {
            budget.notice({"meshmaps", "gpu_oom_shrink", from, to});
        };
    }
    o.ring_slots = env_int("KR_MESHMAPS_GPU_RING", 2, 3);
    o.ring_batches = env_int("KR_MESHMAPS_GPU_RING_BATCHES", 1, 64);
    return o;
}

// The exact-v3 tracer fills the report; the scene tracers have nothing to put in it. A tracer
// the bake would not call is not made, so the report names the primary path that ran.
std::unique_ptr<Tracer> make_gpu_primary_tracer(const MeshMapsSettings& s, vk::Context& context,
                                                const VulkanScene& scene, ExactV3PrimaryReport& v3) {
    if (!s.gpu_primary || !takes_gpu_primary_tracer(s)) return nullptr;
    if (s.gpu_primary_v3) return make_exact_v3_primary_tracer(context, scene, &v3, s.gpu_primary_v3_fallback != 0);
    if (s.gpu_primary_exact) return make_exact_scene_primary_tracer(context, scene);
    return make_scene_primary_tracer(context, scene);
}

uint64_t gpu_primary_compile_bytes(const MeshMapsSettings& s, const vk::Context& context) {
    if (!s.gpu_primary || !takes_gpu_primary_tracer(s)) return 0;
    if (s.gpu_primary_v3) return exact_v3_primary_tracer_compile_host_bytes(context, s.gpu_primary_v3_fallback != 0);
    return scene_primary_tracer_compile_host_bytes(context, s.gpu_primary_exact != 0);
}

namespace {

// Empty when the device promises round-to-nearest floats, which exact kernels count on.
std::string round_to_nearest_missing(const vk::Context& context, const char* what) {
    try {
        vk::check_round_to_nearest(context, what);
    } catch (const Error& e) {
        return e.what();
    }
    return {};
}

}  // namespace

std::string gpu_work_missing(const MeshMapsSettings& s, const vk::Context& context) {
    // The exact primary tracers certify hits by their double-precision distances.
    if (s.gpu_primary && takes_gpu_primary_tracer(s) && (s.gpu_primary_exact || s.gpu_primary_v3)) {
        std::string missing = round_to_nearest_missing(context, "meshmaps Vulkan exact primary");
        if (!missing.empty()) return missing;
    }
    // Compact jobs are rebuilt on the GPU, and mesh curvature of a low-as-high bake with a
    // normal map reads the map through the low normal field: both run exact kernels.
    const bool compact = s.low_as_high && s.gpu_compact;
    const bool field =
        s.low_as_high && s.links.normal_map != nullptr && s.curvature_enabled && !s.curvature_from_normal_map;
    if (!compact && !field) return {};
    if (!context.float64_enabled || (compact && !context.int64_enabled))
        return compact ? "meshmaps Vulkan: compact low-surface jobs need a float64 and int64 context"
                       : "low-surface mesh Curvature requires a float64-enabled Vulkan context";
    return round_to_nearest_missing(context, "meshmaps Vulkan: the low-as-high kernels");
}

bool makes_resident_evaluator(const MeshMapsSettings& s, const vk::Context& context) {
    return (s.gpu_resident || s.gpu_resident_auto) && mesh_maps_resident_refusal(context).empty();
}

namespace {

// The range error of the first of `bytes` the context cannot bind; empty when all fit.
std::string range_error(const vk::Context& context, const MeshMapsGpuInputBytes& bytes) {
    try {
        check_mesh_maps_buffer_ranges(context, bytes);
    } catch (const Error& e) {
        return e.what();
    }
    return {};
}

}  // namespace

std::string gpu_buffer_too_large(const MeshMapsSettings& s, const Mesh& low, const Mesh& high,
                                 const vk::Context& context) {
    return range_error(context, gpu_input_bytes(s, low, high, makes_resident_evaluator(s, context)));
}

std::string gpu_buffer_too_large_before_map(const MeshMapsSettings& s, const Mesh& low, const Mesh& high,
                                            const vk::Context& context, const tex::ImageView& map) {
    return range_error(context, gpu_input_bytes_before_map(s, low, high, makes_resident_evaluator(s, context), map));
}

}  // namespace kr::meshmaps_job
