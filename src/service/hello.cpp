#include "service/hello.h"

#include <mutex>
#include <thread>

#include "pipeline/tracer_setup.h"
#include "core/version.h"
#include "platform/os.h"
#include "service/reply.h"
#include "service/requests.h"

namespace kr::service {
namespace {

// Behaviours of this service a client may test for, in the order clients expect them.
const char* const kFixes[] = {
    "mirror_winding", "stacked_uv", "coverage", "flat_curvature", "bounded_replies", "bounded_requests",
    "load_guard", "pad_from_filled", "world_normal_up", "load_progress", "tile_rects", "map_done",
    "o_objects", "id_sources", "meshmaps_stream", "match_objects", "trim_heaps", "release_after",
    "memory_trim", "oom_code", "memory_estimate", "mesh_formats", "mesh_objects", "release_fence",
    "ngon_exact", "cage_bake_normals", "transfer_stacked_uv", "transfer_raster_material",
    "transfer_raster_object", "transfer_match_objects", "object_match", "bent_flat_misses",
    "meshmaps_outputs", "has_uvs", "transfer_coverage", "transfer_estimate", "transfer_bind_lists",
    "transfer_padding_per_output", "transfer_udim_sources", "transfer_shm", "transfer_progress",
    "position_options"};
static_assert(sizeof kFixes / sizeof kFixes[0] == 42);

// Probing creates and destroys a Vulkan instance and device: once per process is enough, and a
// GPU added later shows after a restart. A probe refused for memory throws, which leaves the flag
// unset, so the next call probes: no summary is kept of a probe that did not run.
const GpuProbeSummary& gpu_summary(const vk::ProbeAdmission& admit) {
    static std::once_flag once;
    static GpuProbeSummary summary;
    std::call_once(once, [&] { summary = gpu_probe_summary(admit); });
    return summary;
}

}  // namespace

std::string hello_reply(const ServeOptions& options, const vk::ProbeAdmission& admit_probe) {
    const GpuProbeSummary& gpu = gpu_summary(admit_probe);
    nlohmann::ordered_json fields = nlohmann::ordered_json::object();
    fields["version"] = kProductVersion;
    fields["protocol"] = 1;
    fields["gpu"] = {{"available", gpu.available}, {"name", gpu.name}, {"resident", gpu.resident}};
    fields["threads"] = resolve_service_threads(options.threads, std::thread::hardware_concurrency());
    fields["pid"] = platform::process_id();
    fields["transfer"] = true;
    fields["meshmaps"] = true;
    fields["lod"] = true;
    fields["load_objects"] = true;
    fields["fixes"] = kFixes;
    fields["cage_fields"] = true;
    nlohmann::ordered_json outputs = nlohmann::ordered_json::array();
    for (const std::string_view name : kMeshMapNames) outputs.push_back(std::string(name));
    fields["meshmaps_outputs"] = std::move(outputs);
    fields["transfer_modes"] = {"uv2uv", "m2m"};
    return to_line(fields);
}

}  // namespace kr::service
