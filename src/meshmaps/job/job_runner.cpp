// The mesh-maps job runner: one job from its usage checks to its report, and the wrapper that
// turns a host shortage into a message saying what the job needs and what limits it.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <iostream>
#include <new>
#include <optional>

#include "bake/coverage_warnings.h"
#include "bake/low_prep.h"
#include "bake/name_groups.h"
#include "bake/stacked_triangles.h"
#include "core/error.h"
#include "core/memory_budget.h"
#include "core/memory_give_back.h"
#include "core/memory_reservations.h"
#include "core/parallel.h"
#include "core/paths.h"
#include "core/stopwatch.h"
#include "core/task.h"
#include "image/exr_writer.h"
#include "image/map_section.h"
#include "meshmaps/bake_mesh_maps.h"
#include "meshmaps/gpu/diagnostics.h"
#include "meshmaps/gpu/mesh_maps_kernels.h"
#include "meshmaps/gpu_calls.h"
#include "meshmaps/job/id_maps.h"
#include "meshmaps/job/job.h"
#include "meshmaps/job/job_admission.h"
#include "meshmaps/job/job_outputs.h"
#include "meshmaps/job/job_report.h"
#include "meshmaps/job/job_steps.h"
#include "meshmaps/normal_map_input.h"

namespace kr::meshmaps_job {
namespace {

void report_phase(const Hooks& hooks, std::string_view name) {
    if (hooks.phase) hooks.phase(name);
}

void say(const std::string& line) {
    std::cerr << "korrin meshmaps: " << line << '\n';
    std::cerr.flush();
}

void check_section_sizes(const Outputs& outputs, int32_t width, int32_t height) {
    const uint64_t need = pipeline::section_bytes(width, height);
    for (int m = 0; m < kRaw; ++m) {
        const MapOutput& out = outputs[m];
        if (out.section.empty() || out.section_bytes >= need) continue;
        throw pipeline::UsageError("the section " + out.section + " has " + std::to_string(out.section_bytes) +
                                   " bytes; the maps need " + std::to_string(need));
    }
}

// Map switches from the outputs: a raw output asks for the four scalar planes.
void enable_wanted_maps(MeshMapsSettings& s, const Outputs& outputs) {
    const bool raw = !outputs[kRaw].path.empty();
    s.ao_enabled = raw || outputs[kAo].wanted();
    s.thickness_enabled = raw || outputs[kThickness].wanted();
    s.curvature_enabled = raw || outputs[kCurvature].wanted();
    s.height_enabled = raw || outputs[kHeight].wanted();
    s.world_normal_enabled = outputs[kWorldNormal].wanted();
    s.position_enabled = outputs[kPosition].wanted();
    s.bent_enabled = outputs[kBentNormals].wanted();
}

void release_planes(MeshMapsResult& r, bool with_thickness) {
    for (std::vector<float>* plane : {&r.height_raw, &r.ao_raw, &r.curvature_raw, &r.world_normal_raw,
                                      &r.position_raw, &r.id_raw, &r.bent_normals_raw})
        std::vector<float>().swap(*plane);
    if (with_thickness) std::vector<float>().swap(r.thickness_raw);
}

// What the job's files hold of the memory once written: every map's float EXR and the raw
// EXR of the four planes, where their file system keeps files in memory. They are staged
// until the job's files replace their targets together, so all of them at once.
uint64_t written_file_bytes(const MeshMapsSettings& s, const Outputs& outputs) {
    uint64_t bytes = 0;
    for (int m = 0; m < kMapCount; ++m) {
        const int channels = m == kRaw ? 4
                             : m == kWorldNormal || m == kId || m == kPosition || m == kBentNormals ? 3
                                                                                                    : 1;
        bytes += memory_held_by_file(outputs[m].path, exr_file_bytes(s.width, s.height, channels, kExrFloat));
    }
    return bytes;
}

// What admission weighs for the job's settings and outputs: the bake's bytes per texel (the
// vector maps held as 16-bit maps when `compact_maps`) and on top, for `bvh_triangles` and
// `gpu_triangles` still to be built.
AdmissionShape job_shape(const MeshMapsSettings& s, const Request& request, const Outputs& outputs,
                         uint64_t bvh_triangles, uint64_t gpu_triangles, bool compact_maps) {
    AdmissionShape shape;
    shape.bvh_triangles = bvh_triangles;
    shape.gpu_triangles = gpu_triangles;
    shape.texels = uint64_t(static_cast<uint32_t>(s.width)) * uint64_t(static_cast<uint32_t>(s.height));
    shape.texel_bytes = texel_bytes(s, compact_maps, outputs[kId].wanted(), !request.normal_map_path.empty());
    shape.transient_bytes = transient_bytes(s, !outputs[kRaw].path.empty(), request.dilation);
    shape.write_texel_bytes =
        write_texel_bytes(s, compact_maps, outputs[kId].wanted(), !request.normal_map_path.empty());
    shape.written_bytes = written_file_bytes(s, outputs);
    MeshMapsSettings one_row = s;
    one_row.band_subsamples = 1;
    shape.smallest_transient_bytes = transient_bytes(one_row, !outputs[kRaw].path.empty(), request.dilation);
    return shape;
}

// A job refused before it starts because its explicit budget, or the memory the process can
// still get, cannot hold it: passed on as it is, not turned into the message of a job that ran
// out of memory.
class BeyondBudget : public OutOfMemory {
public:
    BeyondBudget(const std::string& message, uint64_t needed, uint64_t limit) : OutOfMemory(0, message, needed, limit) {}
};

// The bytes of the job's smallest form: a compact BVH, 16-bit vector maps, bands of one row.
// Its own buffers only: an explicit budget limits those, while the memory room must also hold
// the bake's working memory (working_bytes).
uint64_t smallest_need(const MeshMapsSettings& s, const Request& request, const Outputs& outputs,
                       uint64_t bvh_triangles) {
    MeshMapsSettings smallest = s;
    smallest.band_subsamples = 1;
    return estimate_bytes(job_shape(smallest, request, outputs, bvh_triangles, 0, true), true);
}

// An explicit --memory-budget-mb is the caller's limit, not a hint: the job's smallest form (a
// compact BVH, 16-bit vector maps, bands of one row) must fit it, or the job is refused before
// anything is built, with the need it computed. Above that smallest form the bands and writers
// fit themselves into the budget.
void refuse_beyond_explicit_budget(const MeshMapsSettings& s, const Request& request, const Outputs& outputs,
                                   uint64_t bvh_triangles, const MemoryBudget& budget) {
    if (!request.memory_budget_set || budget.limit_bytes == kNoLimit) return;
    const uint64_t need = host_figure(smallest_need(s, request, outputs, bvh_triangles));
    if (need <= budget.limit_bytes) return;
    throw BeyondBudget("Not enough memory for the mesh maps: they need about " + mib_string(need) +
                           " MiB besides the meshes, more than --memory-budget-mb " +
                           std::to_string(request.memory_budget_mb) +
                           " allows; raise the budget or bake a smaller size or antialiasing",
                       need, budget.limit_bytes);
}

// The job's settings after its usage checks, which come first, so that a job refused for its
// usage has not asked the caller to release its GPU caches nor built anything.
MeshMapsSettings checked_settings(const Mesh& low, const Mesh& high, const Request& request, const Outputs& outputs,
                                  const Hooks& hooks) {
    MeshMapsSettings s = request.settings;
    apply_gpu_primary_env(s);
    enable_wanted_maps(s, outputs);
    s.cancel = hooks.cancel;
    check_section_sizes(outputs, s.width, s.height);
    if (outputs[kId].wanted()) {
        check_id_source(s.low_as_high ? low : high, s.low_as_high ? request.low_path : request.high_path,
                        request.id_source);
    }
    return s;
}

}  // namespace

void check_settings(const Request& request, const Outputs& outputs) {
    MeshMapsSettings s = request.settings;
    enable_wanted_maps(s, outputs);
    validate_normal_bake_numbers(s);
    validate_mesh_maps_settings(s);
}

namespace {

// One job from its admission to its report: the steps share this state. Everything the GPU
// scene task writes is declared above the task, so that leaving the job early waits for it.
struct JobRun {
    JobRun(const Mesh& low_mesh, const Mesh& high_mesh, const Request& job_request, const Outputs& job_outputs,
           const Hooks& job_hooks, CacheState& cache, uint64_t key, MeshMapsSettings& settings, ReportFacts& report,
           MemoryBudget& job_budget)
        : low(low_mesh), high(high_mesh), request(job_request), outputs(job_outputs), hooks(job_hooks), cs(cache),
          mesh_key(key), s(settings), facts(report), budget(job_budget) {}
    JobRun(const JobRun&) = delete;
    JobRun& operator=(const JobRun&) = delete;

    const Mesh& low;
    const Mesh& high;
    const Request& request;
    const Outputs& outputs;
    const Hooks& hooks;
    CacheState& cs;
    uint64_t mesh_key;
    MeshMapsSettings& s;
    ReportFacts& facts;
    MemoryBudget& budget;

    bool gpu = false;
    bool strict = false;  // a GPU failure ends the job
    bool tracer_cached = false;
    Admission admission;
    uint64_t bake_rest = 0;      // what the bake takes once its tracer is built: smallest form, working memory
    uint64_t bake_need = 0;      // the bake's smallest form and working memory, as admitted
    uint64_t job_need = 0;       // bake_need, or the normal map's decode beside it while it is to come
    uint64_t gpu_map_bytes = 0;  // the GPU evaluators' copies of the normal map
    tex::ImageView map_shape;    // the normal map's shape from its header (data null); width 0: none
    std::optional<tex::ImageData> normal_map;
    std::vector<int32_t> high_groups;
    bool float64 = false;
    double gpu_seconds = 0;
    MeshMapsGpuOptions gpu_options;
    std::string gpu_missing;  // what the device cannot run or bind, found before the scene (check_device)
    uint64_t checked_epoch = 0;  // the context check_device looked at (its epoch; 0: none)
    MeshMapsSecondaryEvaluator secondary;  // empty: the CPU evaluates the secondary rays
    // On the cache's scene, which it must not outlive: dropped before the GPU state is released.
    std::unique_ptr<Tracer> primary;  // null: the CPU tracer casts the primary rays
    MeshMapsResidentEvaluator resident;    // empty: no resident bands
    std::future<void> scene_task;
    // Until the scene's task starts: what the cache holds for other meshes goes before the job
    // is refused for memory (let_go_of_stale).
    std::optional<MemoryGiveBack> stale;

    const Mesh& id_mesh() const { return s.low_as_high ? low : high; }
    const std::filesystem::path& id_path() const { return s.low_as_high ? request.low_path : request.high_path; }
};

void drop_cached_scene(CacheState& cs) {
    cs.scene.reset();
    cs.scene_key = 0;
}

// The cache's tracer and GPU scene where they were built for other meshes: the job builds its
// own in their place, and a caller that keeps the cache between jobs (the service) would see the
// job refused for memory they hold. Let go only before the scene's task, which builds on the
// cache from a thread of its own; the stale tracer is not touched before the job replaces it.
bool let_go_of_stale(JobRun& j) {
    bool held = false;
    if (j.cs.tracer && (j.mesh_key == 0 || j.cs.tracer_key != j.mesh_key)) {
        j.cs.tracer.reset();
        j.cs.tracer_key = 0;
        held = true;
    }
    if (j.cs.scene && (j.mesh_key == 0 || j.cs.scene_key != j.mesh_key)) {
        drop_cached_scene(j.cs);
        held = true;
    }
    return held;
}

// Memory admission: the BVH and the GPU scene still to be built, the low mesh's preparation
// (built before the bake's planes, beside which it stays) and the planes.
void admit_job(JobRun& j) {
    // A device still being opened for the job (the command's, made while the meshes load) is
    // waited for: the room measured below then holds it, and not only the promise its opening
    // was admitted with.
    if (j.cs.pending.valid()) j.cs.pending.wait();
    const uint64_t triangles = j.high.triangles.size();
    j.tracer_cached = j.cs.tracer && j.mesh_key != 0 && j.cs.tracer_key == j.mesh_key;
    const bool scene_cached = j.cs.scene && j.mesh_key != 0 && j.cs.scene_key == j.mesh_key;
    const AdmissionShape shape = job_shape(j.s, j.request, j.outputs, j.tracer_cached ? 0 : triangles,
                                           j.gpu && !scene_cached ? triangles : 0, j.s.compact_vector_maps != 0);
    MemoryRoom room;
    j.admission = admit(shape, j.budget, j.hooks.release_caches, [&room] {
        room = memory_room();
        return room.bytes;
    });
    j.facts.caches_released = j.admission.caches_released;
    // Whatever the budget (automatic or given), the smallest form must fit the memory the process
    // can still get, or a cgroup's limit ends it with SIGKILL halfway through the bake. The
    // normal map is read after this, before anything else is built: its read holds its file
    // and its rows at once, and the image then stays for the whole bake.
    const tex::DecodeNeed map =
        j.request.normal_map_path.empty() ? tex::DecodeNeed{} : normal_map_decode_need(j.request.normal_map_path);
    const uint64_t bake_rest =
        host_figure(smallest_need(j.s, j.request, j.outputs, 0) + working_bytes(shape.texels) +
                    low_prep_beside_bytes(j.low, j.s, smallest_need(j.s, j.request, j.outputs, 0)));
    const uint64_t bake_need =
        bake_rest + host_figure(smallest_need(j.s, j.request, j.outputs, j.tracer_cached ? 0 : triangles) -
                                smallest_need(j.s, j.request, j.outputs, 0));
    // The map's read may be the first to start the worker pool: a PNG's copies its samples on it.
    const uint64_t need = std::max(host_figure(map.peak_bytes + (map.peak_bytes != 0 ? pool_start_bytes() : 0)),
                                   host_figure(map.held_bytes) + bake_need);
    const auto refuse = [need](const MemoryRoom& weighed) {
        return refusal_beyond_room(need, weighed, "the mesh maps", "they need", "the meshes",
                                   "close other programs, raise the memory limit or bake a smaller size or antialiasing");
    };
    std::optional<OutOfMemory> refusal = refuse(room);
    // The room holds the job's device (opened while the meshes loaded, or kept from an earlier
    // job), whose driver takes more than a small bake on the CPU does: under the fall-back policy
    // the GPU is left out and its device closed, and only a bake that does not fit without it is
    // refused.
    if (refusal && j.gpu && !j.strict && (j.cs.context || j.cs.pending.valid())) {
        release_gpu_state(j.cs);
        release_heap_memory();
        room = memory_room();
        refusal = refuse(room);
        j.admission.skip_gpu = true;
    }
    if (refusal) throw BeyondBudget(refusal->what(), refusal->needed_bytes, refusal->limit_bytes);
    // The GPU evaluators take the map again, as floats and in their buffers: where those copies
    // do not fit beside the bake, the GPU is left out as it is for a scene that does not fit.
    const uint64_t map_texels =
        uint64_t(static_cast<uint32_t>(map.shape.width)) * uint64_t(static_cast<uint32_t>(map.shape.height));
    j.bake_rest = bake_rest;
    j.bake_need = bake_need;
    j.job_need = need;
    j.map_shape = map.shape;
    j.gpu_map_bytes = gpu_normal_map_bytes(j.s, map_texels);
    const auto copies_beyond_room = [&] { return room.bytes != kNoLimit && need + j.gpu_map_bytes > room.bytes; };
    if (j.gpu && copies_beyond_room()) {
        // The room measured before the need was admitted may be older than a release of what the
        // caller kept beside the job; and where they still do not fit, that goes first.
        room = room_after_giving_back().value_or(memory_room());
        if (copies_beyond_room()) j.admission.skip_gpu = true;
    }
    if (j.gpu && j.admission.skip_gpu) {
        if (j.strict) throw OutOfMemory(0, "the GPU scene of the high mesh does not fit the free memory", 0, 0);
        j.facts.fallback_cause = "memory_pressure";
        j.facts.fallback_stage = "admission";
    }
}

// Leaves the GPU out for the memory it would take, or ends a strict job with `refusal`.
void skip_gpu_for_memory(JobRun& j, const OutOfMemory& refusal) {
    j.admission.skip_gpu = true;
    if (j.strict) throw BeyondBudget(refusal.what(), refusal.needed_bytes, refusal.limit_bytes);
    j.facts.fallback_cause = "memory_pressure";
    j.facts.fallback_stage = "admission";
}

// Opening the job's device: the driver's start-up stays in the process, beside everything the
// bake has yet to take (the normal map's decode while it is to come) and the GPU evaluators'
// copies of the map, which the room measured once the device is open then holds.
OpeningAdmission opening_admission(const JobRun& j) {
    return [&j](uint64_t opening) {
        const uint64_t to_come = j.normal_map || j.map_shape.width == 0 ? j.bake_need : j.job_need;
        if (const auto refusal = refusal_beyond_room(to_come + j.gpu_map_bytes + opening, memory_room(),
                                                     "the mesh maps on the GPU", "they need", "the meshes",
                                                     "close other programs, raise the memory limit or bake on the CPU"))
            throw *refusal;
    };
}

// The job's context, asked for before the scene's task so that what needs only the device is
// settled before the scene is built; null when it cannot be made, which is the task's to settle.
// A device whose opening does not fit (or a creation started before the job that did not fit
// then) is left out as a scene that does not fit is.
vk::Context* job_context(JobRun& j) {
    try {
        double seconds = 0;
        vk::Context& context = cache_context(j.cs, j.float64, seconds, opening_admission(j));
        j.gpu_seconds += seconds;
        return &context;
    } catch (const Cancelled&) {
        throw;
    } catch (const OutOfMemory& refusal) {
        if (refusal.where != 0) return nullptr;  // the device's own memory: the task's to settle
        skip_gpu_for_memory(j, refusal);
        return nullptr;
    } catch (const Error&) {
        return nullptr;
    }
}

// On a device whose memory is the host's the GPU's part comes out of the room the bake was
// admitted in: the scene (while it is built, or kept where the driver keeps what the building
// took), the evaluators' kernels and the GPU primary tracer's, their tables and copies of the
// normal map, and the smallest resident band. The kernels are compiled as a step of their own
// once the tracer and the scene are built, before the bake takes the rest (compile_kernels), so
// what compiling them takes for a while is weighed beside those two alone, and what they keep
// beside the bake. Where they do not fit beside the bake (held now but for what it has yet to
// take), the GPU is left out as for a normal map whose copies do not fit.
void admit_host_device(JobRun& j, const vk::Context& context) {
    if (!context.host_memory) return;
    const bool scene_cached = j.cs.scene && j.mesh_key != 0 && j.cs.scene_key == j.mesh_key;
    const vk::DeviceBytes scene = scene_cached ? vk::DeviceBytes{}
                                               : VulkanScene::device_bytes(context, j.high, false,
                                                                           j.admission.serial_gpu);
    const uint64_t scene_bytes = std::max(scene.building, scene.kept);
    const MeshMapsGpuPlan plan =
        meshmaps::plan_gpu_calls(j.s, j.low, j.high, makes_resident_evaluator(j.s, context));
    const MeshMapsKernelBytes kernels =
        mesh_maps_kernel_bytes(context, scene_cached ? j.cs.scene.get() : nullptr, plan,
                               gpu_evaluator_options(j.request, j.hooks, j.budget));
    const uint64_t primary = gpu_primary_compile_bytes(j.s, context);
    // The tracer as it will be built: its smallest form in the bake's need would leave the later
    // steps short of what a default build holds beside the scene.
    const uint64_t bvh =
        j.tracer_cached ? 0 : host_figure(bvh_build_bytes(j.high.triangles.size(), j.admission.options));
    const uint64_t compiling = bvh + scene_bytes + std::max(kernels.compile, kernels.kept + primary);
    const uint64_t baking = bvh + j.bake_rest + j.gpu_map_bytes + scene_bytes + kernels.kept + primary +
                            mesh_maps_gpu_host_bytes(j.s, j.low.triangles.size());
    std::optional<OutOfMemory> refusal =
        refusal_beyond_room(std::max(compiling, baking), memory_room(), "the mesh maps on the GPU", "they need",
                            "the meshes", "close other programs, raise the memory limit or bake on the CPU");
    if (!refusal) return;
    release_gpu_state(j.cs);
    skip_gpu_for_memory(j, std::move(*refusal));
}

// Why the job's GPU work cannot run on `context`: work the device cannot do, or a buffer larger
// than it binds; empty when it can.
std::string device_cannot_run(const JobRun& j, const vk::Context& context) {
    std::string missing = gpu_work_missing(j.s, context);
    if (missing.empty()) missing = gpu_buffer_too_large(j.s, j.low, j.high, context);
    return missing;
}

// What the device cannot run or bind needs only its context: found here, before the scene is
// built, it ends a strict job at once, and any other job builds no scene and falls back where
// the GPU's part is settled (settle_gpu), with the messages and report it always had. The
// environment's errors end the job under every policy, so the options come first.
void check_device(JobRun& j, const vk::Context& context) {
    j.gpu_missing = device_cannot_run(j, context);
    j.checked_epoch = context.epoch;
    if (j.gpu_missing.empty() || !j.strict) return;
    j.gpu_options = gpu_evaluator_options(j.request, j.hooks, j.budget);
    throw Error(j.gpu_missing);
}

// A strict job whose normal map its device cannot bind ends before the map is decoded, which for
// a large map takes most of the job's memory and up to a minute: the header gives the map's
// size. Where the header leaves the map's contents to decide (a float map may be flat), only
// what the decoded map needs in any case is counted; check_device checks the decoded map again.
void refuse_unbindable_map(JobRun& j) {
    if (!j.strict || j.admission.skip_gpu || j.map_shape.width == 0) return;
    const vk::Context* context = job_context(j);
    if (context == nullptr) return;
    const std::string missing = gpu_buffer_too_large_before_map(j.s, j.low, j.high, *context, j.map_shape);
    if (missing.empty()) return;
    // The environment's errors end the job under every policy, so the options come first.
    j.gpu_options = gpu_evaluator_options(j.request, j.hooks, j.budget);
    throw Error(missing);
}

// The normal map, the high mesh's name groups, and the GPU scene's task when the GPU takes part.
void start_inputs(JobRun& j) {
    j.float64 = needs_float64_context(j.request, j.outputs);
    if (!j.request.normal_map_path.empty()) {
        refuse_unbindable_map(j);
        j.normal_map.emplace(load_normal_map(j.request.normal_map_path));
        // The read's file bytes and buffers are freed now but may be kept by the heap, beside
        // the map where the admission counted the map alone.
        release_heap_memory();
        j.s.links.normal_map = &*j.normal_map;
    }
    if (needs_name_groups(j.s)) {
        j.high_groups = match_name_groups(j.low, j.high, j.s.low_suffix,
                                          j.s.low_as_high ? j.s.low_suffix : j.s.high_suffix, j.s.match_objects)
                            .high_triangle_groups;
    }
    if (j.gpu && !j.admission.skip_gpu) {
        if (const vk::Context* context = job_context(j)) {
            admit_host_device(j, *context);
            if (!j.admission.skip_gpu) check_device(j, *context);
        }
    }
    if (j.gpu && j.admission.skip_gpu) {
        drop_cached_scene(j.cs);
    } else if (j.gpu && j.gpu_missing.empty()) {
        // A device the task opens after job_context failed to was admitted there, and that
        // promise stands for it.
        j.stale.reset();
        j.scene_task = start_task([&j, low_memory = j.admission.serial_gpu] {
            build_gpu_scene(j.cs, j.float64, j.request, j.hooks, j.mesh_key, j.high, low_memory, j.gpu_seconds, {});
        });
        // Tight memory: the scene and the CPU tracer are never built at the same time.
        if (j.admission.serial_gpu) j.scene_task.wait();
    }
}

// The CPU tracer of the high mesh, unless the cached one was built for it with these groups.
void build_tracer(JobRun& j) {
    const uint64_t hash = groups_hash(j.high_groups);
    if (!(j.tracer_cached && j.cs.tracer_groups_hash == hash)) {
        report_phase(j.hooks, "bvh");
        j.cs.tracer.reset();
        j.cs.tracer_key = 0;
        memtrace("mm.bvh.start");
        const Stopwatch bvh_watch;
        EmbreeBuildStats stats;
        j.cs.tracer = build_bvh_with_retry(j.high, j.high_groups, j.budget, j.admission.options, stats);
        j.facts.seconds_bvh = bvh_watch.seconds();
        j.facts.bvh_peak_bytes = stats.peak_bytes;
        j.facts.bvh_held_bytes = stats.bytes_after_build;
        memtrace("mm.bvh.end");
        j.cs.tracer_key = j.mesh_key;
        j.cs.tracer_groups_hash = hash;
    }
    j.facts.bvh_options = j.admission.options;
    j.facts.tracer = j.cs.tracer->describe();
}

// The GPU primary tracer goes first: it lives on the scene.
void drop_gpu_primary(JobRun& j) {
    j.s.links.primary_tracer = nullptr;
    j.primary.reset();
}

// Leaves the secondary rays, and any primary rays, to the CPU for the rest of the job. The
// evaluators and the GPU primary tracer go before any scene they were made on.
void fall_back_to_cpu(JobRun& j) {
    j.secondary = nullptr;
    drop_gpu_primary(j);
    j.resident = nullptr;
    say("secondary rays on the CPU (much slower)");
    j.facts.gpu_fallback = true;
    j.budget.notice({"meshmaps", "gpu_fallback_cpu", 1, 0});
}

// What the bake has yet to take once its kernels are compiled, beside the tracer and the scene
// the room holds by then: its smallest form and working memory, the low mesh's preparation, the
// GPU's copies of the normal map, its tables and smallest resident band.
uint64_t bake_after_kernels(const JobRun& j) {
    return j.bake_rest + j.gpu_map_bytes + mesh_maps_gpu_host_bytes(j.s, j.low.triangles.size());
}

// A kernel compiled before the bake (compile_kernels, the GPU primary tracer's): the room, and
// an explicit --memory-budget-mb, must hold what compiling it takes for a while and, once it is
// done, what the kernels compiled from then on keep (`kept`) beside what the bake has yet to take.
void admit_compile(const JobRun& j, uint64_t compile, uint64_t kept) {
    const uint64_t need = std::max(compile, kept + bake_after_kernels(j));
    if (const auto refusal = refusal_beyond_room(need, memory_room(), "the mesh maps on the GPU",
                                                 "compiling their kernels needs", "the meshes and the scene",
                                                 "close other programs, raise the memory limit or bake on the CPU"))
        throw BeyondBudget(refusal->what(), refusal->needed_bytes, refusal->limit_bytes);
    if (!j.request.memory_budget_set || j.budget.limit_bytes == kNoLimit) return;
    const uint64_t room = j.budget.room_bytes();
    if (need <= room) return;
    throw BeyondBudget("Not enough memory for the mesh maps on the GPU: compiling their kernels needs about " +
                           mib_string(need) + " MiB besides what the job holds, more than --memory-budget-mb " +
                           std::to_string(j.request.memory_budget_mb) + " leaves (about " + mib_string(room) +
                           " MiB); raise the budget or bake on the CPU",
                       need, room);
}

// A kernel the job did not compile before the bake, made by an evaluator in the middle of it:
// what compiling it takes must fit beside everything the bake holds, else the evaluator's call
// fails as one that ran out of GPU memory, which the failure policy settles.
void admit_compile_in_bake(const JobRun& j, uint64_t compile) {
    const MemoryRoom room = memory_room();
    const uint64_t left = room_left_by_promises(room.bytes);
    if (room.bytes != kNoLimit && compile > left) {
        const MemoryRoom weighed = left < room.bytes ? MemoryRoom{left, "promised"} : room;
        const OutOfMemory refusal = memory_refusal(compile, weighed, "the mesh maps on the GPU",
                                                   "compiling a kernel needs", "what the bake holds",
                                                   "close other programs, raise the memory limit or bake on the CPU");
        throw OutOfMemory(1, refusal.what(), compile, left);
    }
    if (j.request.memory_budget_set && j.budget.limit_bytes != kNoLimit && compile > j.budget.room_bytes())
        throw OutOfMemory(1,
                          "compiling a kernel of the mesh maps on the GPU needs about " + mib_string(compile) +
                              " MiB more than --memory-budget-mb " + std::to_string(j.request.memory_budget_mb) +
                              " leaves",
                          compile, j.budget.room_bytes());
}

// The kernels the bake will run on the GPU (resident bands' where `resident`), compiled now,
// before the bake holds its planes and bands, each admitted as it comes (admit_compile).
void compile_kernels(JobRun& j, bool resident) {
    const MeshMapsGpuPlan plan = meshmaps::plan_gpu_calls(j.s, j.low, j.high, resident);
    compile_mesh_maps_kernels(
        *j.cs.context, *j.cs.scene, plan, j.gpu_options,
        [&j](uint64_t compile, uint64_t kept) { admit_compile(j, compile, kept); }, j.facts.gpu);
    memtrace("mm.kernels");
}

// The GPU's part left out for the memory its kernels would take: the evaluators, the GPU primary
// tracer, the scene with its kernels and the context go, and the bake runs on the CPU; a strict
// job ends with the refusal.
void leave_gpu_for_kernels(JobRun& j, const BeyondBudget& refusal) {
    j.secondary = nullptr;
    j.resident = nullptr;
    drop_gpu_primary(j);
    release_gpu_state(j.cs);
    skip_gpu_for_memory(j, refusal);
    say(refusal.what());
    fall_back_to_cpu(j);
}

// The GPU secondary evaluator on the cache's context and scene, its figures going into the
// report's GPU totals, and the GPU primary tracer when the settings ask for one. The kernels of
// both are compiled first, each admitted as it comes; a refusal (BeyondBudget) passes on.
void set_up_evaluators(JobRun& j) {
    const Stopwatch watch;
    drop_gpu_primary(j);
    j.gpu_options.compile_check = [&j](uint64_t compile) { admit_compile_in_bake(j, compile); };
    const bool resident = makes_resident_evaluator(j.s, *j.cs.context);
    compile_kernels(j, resident);
    // What the tracer's kernel keeps is counted at what compiling it takes.
    const uint64_t primary = gpu_primary_compile_bytes(j.s, *j.cs.context);
    if (primary != 0 && j.cs.context->host_memory) admit_compile(j, primary, primary);
    j.primary = make_gpu_primary_tracer(j.s, *j.cs.context, *j.cs.scene, j.facts.v3);
    // The tracer compiled its kernel as it was made; the heap keeps the compile's working memory.
    if (j.primary) release_heap_memory();
    j.s.links.primary_tracer = j.primary.get();
    j.secondary = make_mesh_maps_vulkan_evaluator(*j.cs.context, *j.cs.scene, j.gpu_options, &j.facts.gpu);
    // Without a resident evaluator the bake reports "no resident evaluator" and takes its
    // other paths; one is made only where this build and the device can run resident bands.
    j.resident = nullptr;
    if (resident)
        j.resident = make_mesh_maps_resident_evaluator(*j.cs.context, *j.cs.scene, j.gpu_options, &j.facts.gpu);
    // Bands held in the host's memory are fitted into the budget, which counts what the device holds.
    const bool host_bands = j.resident && j.cs.context->host_memory;
    j.s.links.resident_subsample_host_bytes = host_bands ? mesh_maps_resident_subsample_bytes() : 0;
    j.s.links.resident_texel_host_bytes = host_bands ? mesh_maps_resident_texel_bytes() : 0;
    j.facts.gpu_debug_job = mesh_maps_debug_job();
    j.facts.seconds_gpu_setup += j.gpu_seconds + watch.seconds();
    j.gpu_seconds = 0;
}

// Waits for the GPU scene and settles the GPU's part by the failure policy: a failed scene is
// built once more on a new device (retry-then-fail), ends the job (fail-fast) or leaves the
// secondary rays to the CPU (fallback), as does GPU work this build cannot do or a buffer the
// device cannot bind, found before the bake (check_device).
void settle_gpu(JobRun& j) {
    const Stopwatch wait_watch;
    bool scene_ok = !j.admission.skip_gpu;
    std::exception_ptr kept;
    // The failure is said only when the job goes on; an error that ends the job is said once,
    // as the job's error.
    std::string failure;
    if (j.scene_task.valid()) {
        try {
            j.scene_task.get();
        } catch (const Cancelled&) {
            throw;
        } catch (const std::exception& e) {
            failure = std::string("GPU scene failed: ") + e.what();
            scene_ok = false;
            kept = std::current_exception();
        }
    }
    if (kept && j.request.gpu_failure_policy == 2 && is_gpu_failure(error_code_of(kept))) {
        say(failure);
        j.facts.device_recreates = 1;
        drop_gpu_primary(j);
        release_gpu_state(j.cs);
        try {
            build_gpu_scene(j.cs, j.float64, j.request, j.hooks, j.mesh_key, j.high, j.admission.serial_gpu,
                            j.gpu_seconds, opening_admission(j));
            scene_ok = true;
            kept = nullptr;
        } catch (const Cancelled&) {
            throw;
        } catch (const std::exception& e) {
            failure = std::string("GPU scene failed on a new device: ") + e.what();
            kept = std::current_exception();
        }
    }
    memtrace("mm.gpu_scene");
    if (!scene_ok) {
        drop_gpu_primary(j);
        if (!j.admission.skip_gpu) release_gpu_state(j.cs);
        drop_cached_scene(j.cs);
        if (j.strict && kept) std::rethrow_exception(kept);
        if (kept) say(failure);
        fall_back_to_cpu(j);
        if (kept) {
            j.facts.fallback_cause = gpu_error_code(error_code_of(kept));
            j.facts.fallback_stage = "scene";
        }
    }
    j.facts.seconds_gpu_wait = wait_watch.seconds();
    if (scene_ok) {
        // The environment's errors end the job under every policy, so the options come first.
        j.gpu_options = gpu_evaluator_options(j.request, j.hooks, j.budget);
        // A context made after check_device (by the scene's task, or a new device) is checked here.
        const std::string missing =
            j.cs.context->epoch == j.checked_epoch ? j.gpu_missing : device_cannot_run(j, *j.cs.context);
        if (missing.empty()) {
            try {
                set_up_evaluators(j);
            } catch (const BeyondBudget& refusal) {
                leave_gpu_for_kernels(j, refusal);
            }
        } else {
            // The scene stays cached; it is not what failed.
            j.facts.seconds_gpu_setup = j.gpu_seconds;
            if (j.strict) throw Error(missing);
            say(missing);
            fall_back_to_cpu(j);
            j.facts.fallback_cause = missing;
            j.facts.fallback_stage = "setup";
        }
    }
    j.facts.gpu_device_epoch = j.cs.context ? j.cs.context->epoch : 0;
}

// The bake the runner calls; tests put a failing one in its place.
std::atomic<BakeFunction> g_bake{&bake_mesh_maps};

// A GPU out-of-memory error, a lost device or a time-out of the bake while the GPU evaluator is
// in use, by the failure policy: fallback drops the GPU part and bakes again on the CPU;
// retry-then-fail bakes once more on a new device after a lost device or a time-out, unless the
// job has had its new device already; fail-fast ends the job. False when the error ends it.
bool recover_gpu_failure(JobRun& j, int32_t kind) {
    const bool lost = is_gpu_failure(kind);
    const uint32_t policy = j.request.gpu_failure_policy;
    if (policy == 1 || (policy == 2 && (!lost || j.facts.device_recreates != 0))) return false;
    const char* code = gpu_error_code(kind);
    if (policy == 2) {
        say(std::string("GPU failed (") + code + "), once more on a new device");
        j.facts.device_recreates = 1;
        j.secondary = nullptr;
        j.resident = nullptr;
        drop_gpu_primary(j);
        release_gpu_state(j.cs);
        build_gpu_scene(j.cs, j.float64, j.request, j.hooks, j.mesh_key, j.high, j.admission.serial_gpu,
                        j.gpu_seconds, opening_admission(j));
        try {
            set_up_evaluators(j);
        } catch (const BeyondBudget& refusal) {
            leave_gpu_for_kernels(j, refusal);
        }
        return true;
    }
    fall_back_to_cpu(j);
    drop_cached_scene(j.cs);
    if (lost) release_gpu_state(j.cs);
    j.facts.fallback_cause = code;
    j.facts.fallback_stage = "bake";
    return true;
}

// A host shortage of the bake. The first bakes again in smaller bands with compact vector maps
// under a budget capped at what the process holds now. A second, while the GPU evaluator is in
// use, bakes again on the CPU alone, without the GPU path's staging and read-back buffers and
// without the scene (which a device sharing the host's memory holds there). A further one ends
// the job.
void recover_host_shortage(JobRun& j, bool& retried) {
    if (!retried) {
        retried = true;
        j.budget.limit_to_current_usage();
        j.s.compact_vector_maps = 1;
        j.budget.notice({"meshmaps", "bad_alloc", 0, 1});
        memtrace("mm.bake.retry");
        return;
    }
    if (!j.secondary) throw OutOfMemory(0, "the mesh maps bake ran out of memory", 0, 0);
    fall_back_to_cpu(j);
    drop_cached_scene(j.cs);
    j.facts.fallback_cause = gpu_error_code(kErrorHostOutOfMemory);
    j.facts.fallback_stage = "bake";
    memtrace("mm.bake.retry_cpu");
}

// The bake with the job's evaluators, started again as its failures are recovered from.
MeshMapsResult bake_job(JobRun& j) {
    bool retried = false;
    for (;;) {
        try {
            return g_bake.load()(j.low, j.high, *j.cs.tracer, j.s, j.secondary, j.resident);
        } catch (const Cancelled&) {
            throw;
        } catch (const ResidentRefused& e) {
            // The device cannot hold this bake's resident bands: under the fall-back policy
            // the bake runs again without them, on the GPU's batched path.
            if (j.request.gpu_failure_policy != 0) throw;
            say(std::string("resident bands refused (") + e.what() + "), baking without them");
            j.resident = nullptr;
            // The batched path runs kernels of its own.
            try {
                compile_kernels(j, false);
            } catch (const BeyondBudget& refusal) {
                leave_gpu_for_kernels(j, refusal);
            }
        } catch (const OutOfMemory& e) {
            if (e.where != 1) {
                recover_host_shortage(j, retried);
            } else if (!j.secondary || !recover_gpu_failure(j, e.kind)) {
                throw;
            }
        } catch (const std::bad_alloc&) {
            recover_host_shortage(j, retried);
        } catch (const Error& e) {
            const bool gpu_failure = is_gpu_failure(e.kind) || e.kind == kErrorGpuOutOfMemory;
            if (!j.secondary || !gpu_failure || !recover_gpu_failure(j, e.kind)) throw;
        }
    }
}

// Secondary-ray calls the GPU could not hold were done on the CPU: standard error and the
// report's fall-back say so, the cause naming the GPU's memory unless an earlier fall-back
// named its own.
void report_cpu_calls(JobRun& j, const MeshMapsResult& r) {
    if (r.cpu_fallback_calls == 0) return;
    char line[200];
    if (r.cpu_fallback_calls < r.secondary_calls) {
        std::snprintf(line, sizeof line,
                      "GPU memory ran short: %llu of %llu secondary-ray calls (%llu jobs) ran on the CPU, the rest "
                      "on the GPU",
                      static_cast<unsigned long long>(r.cpu_fallback_calls),
                      static_cast<unsigned long long>(r.secondary_calls),
                      static_cast<unsigned long long>(r.cpu_fallback_jobs));
    } else {
        std::snprintf(line, sizeof line,
                      "GPU memory ran short: all %llu secondary-ray calls (%llu jobs) ran on the CPU",
                      static_cast<unsigned long long>(r.cpu_fallback_calls),
                      static_cast<unsigned long long>(r.cpu_fallback_jobs));
    }
    say(line);
    j.facts.gpu_fallback = true;
    if (j.facts.fallback_cause == "none") {
        j.facts.fallback_cause = gpu_error_code(kErrorGpuOutOfMemory);
        j.facts.fallback_stage = "bake";
    }
}

// The stacked triangles' search and probe hold `bytes` of their own beside the preparation they
// look at, which goes before the bake builds its own in its place (counted in the job's
// admission): asked for against what the bake has yet to take after them besides that, its
// smallest form and working memory (the room holds the tracer and the probe's preparation). A
// low given hundreds of times over the same UVs probes every copy with seven rays.
void admit_stacked_step(const JobRun& j, uint64_t bytes) {
    const uint64_t texels = uint64_t(static_cast<uint32_t>(j.s.width)) * uint64_t(static_cast<uint32_t>(j.s.height));
    const uint64_t bake = smallest_need(j.s, j.request, j.outputs, 0) + working_bytes(texels);
    if (const auto refusal = refusal_beyond_room(
            host_figure(std::max(bytes, bake)), memory_room(), "the mesh maps", "they need", "the meshes",
            "close other programs, raise the memory limit or bake a smaller size or antialiasing"))
        throw BeyondBudget(refusal->what(), refusal->needed_bytes, refusal->limit_bytes);
}

// Stacked low triangles that see nothing are left out of the bake (not in low-as-high jobs).
void skip_stacked_triangles(JobRun& j) {
    if (j.s.low_as_high) return;
    std::vector<int32_t> low_groups;
    if (j.s.match_by_name)
        low_groups = match_name_groups(j.low, j.high, j.s.low_suffix, j.s.high_suffix, j.s.match_objects)
                         .low_object_groups;
    const LowPrep prep(j.low, low_groups, j.s);
    admit_stacked_step(j, stacked_search_bytes(prep, j.s.threads));
    const std::vector<int32_t> stacked = stacked_triangles(prep, j.s.threads, j.s.cancel);
    if (!stacked.empty()) {
        admit_stacked_step(j, stacked_probe_bytes(prep, stacked.size(), j.s.threads));
        j.s.skip_triangles = stacked_miss_triangles(prep, stacked, j.high, *j.cs.tracer, j.s);
        j.facts.stacked_skipped = j.s.skip_triangles.size();
    }
}

// The section outputs' tiles, handed over band by band while the bake runs.
std::unique_ptr<OutputPlan> plan_tiles(const Outputs& outputs, const Hooks& hooks, MeshMapsSettings& s) {
    if (!hooks.tile) return nullptr;
    auto plan = std::make_unique<OutputPlan>(outputs, s, s.width, s.height, hooks.tile);
    if (!plan->entries.empty()) {
        OutputPlan* p = plan.get();
        s.links.band_rows_hook = [p](int32_t first, int32_t count, const MeshMapsResult& r,
                                     const std::vector<float>& w) {
            p->process_band_rows(static_cast<uint32_t>(first), static_cast<uint32_t>(count), r, w);
        };
        s.links.band_rows_limit = std::max(16, s.height / 64);
    }
    return plan;
}

// After the bake: the float planes the outputs no longer need, Y-up world normals, padding and
// the maps' completion.
void finish_maps(MeshMapsResult& result, const Request& request, const MeshMapsSettings& s, bool release,
                 const Hooks& hooks, ReportFacts& facts) {
    if (release) release_planes(result, request.dilation == 0);
    memtrace("mm.raw_released");

    if (request.world_normal_up_y) world_normal_y_up(result.world_normal_map);
    std::vector<uint8_t> ao_padded;
    if (request.dilation > 0) {
        report_phase(hooks, "padding");
        const Stopwatch padding_watch;
        pad_maps(result, s, static_cast<int32_t>(request.dilation), s.threads, ao_padded);
        facts.seconds_padding = padding_watch.seconds();
        if (release) std::vector<float>().swap(result.thickness_raw);
        memtrace("mm.padded");
    }
    facts.coverage = complete_maps(result, ao_padded, static_cast<int32_t>(request.dilation), s.threads);
}

// A job that bakes nothing, or mostly makes its maps up, writes maps that look like a success;
// the exit code and the report stay as they are, but standard error (and the caller's hook)
// says so and what usually causes it.
std::vector<BakeWarning> coverage_warnings(const Mesh& low, const Mesh& high, const MeshMapsResult& r,
                                           const MeshMapsSettings& s, const Request& request,
                                           const Coverage& coverage) {
    UnmatchedLowObjects unmatched;
    if (s.match_by_name && !s.low_as_high && r.unmatched_low_objects != 0)
        unmatched = find_unmatched_low_objects(low, high, s.low_suffix, s.high_suffix, s.match_objects != 0);
    const std::string matching = match_setting(s.match_objects != 0, s.low_suffix, s.high_suffix);
    char distances[200];
    std::snprintf(distances, sizeof distances,
                  "--front, --rear, --absolute-distances: front %.9g and rear %.9g at scale %.9g", double(r.front),
                  double(r.rear), double(r.scale));
    // Reversed high faces, when they turned away most of the primary rays that found nothing.
    const std::string backface = backface_cause_if_dominant(r.primary_rays_actual, r.hit_locations,
                                                            r.primary_backface_misses, "--keep-backface");
    std::vector<BakeWarning> warnings;
    const bool none_hit = coverage.hits == 0 && !s.low_as_high;
    if (coverage.texels == 0) {
        warnings.push_back({"nothing_covered",
                            "no texel of the " + std::to_string(r.width) + " x " + std::to_string(r.height) +
                                " maps lies on the low mesh's UVs (are they all in one point, outside the baked UV "
                                "tile, or on triangles of zero area?); the maps hold no baked value"});
    } else if (none_hit) {
        warnings.push_back(nothing_hit_warning(
            "none of the " + std::to_string(coverage.texels) + " covered texels found the high mesh",
            std::string("check the ray distances (") + distances +
                "), the placement of the high mesh over the low one, and the scale of both meshes",
            unmatched, matching, backface));
    } else if (!s.low_as_high && few_hits(coverage.texels, coverage.hits)) {
        // Every padded map spreads from the same hits, so the AO map's count of misses left
        // white stands for all of them.
        const bool all_reached = s.ao_enabled && coverage.filled == 0;
        warnings.push_back(few_hits_warning(
            coverage.texels, coverage.hits, "covered texels",
            missed_texels(PaddingMode::ring, static_cast<int32_t>(request.dilation), "no baked value", all_reached),
            distances, backface));
    }
    add_unmatched_warning(warnings, unmatched, none_hit, matching);
    return warnings;
}

void warn_about_coverage(const std::vector<BakeWarning>& warnings, const Hooks& hooks) {
    for (const BakeWarning& w : warnings) {
        say("warning: " + w.text);
        if (hooks.warning) hooks.warning(w);
    }
}

std::string run_job(const Mesh& low, const Mesh& high, const Request& request, const Outputs& outputs,
                    const Hooks& hooks, Cache& cache, uint64_t mesh_key, const LoadInfo& load_info) {
    check_outputs(outputs);
    const Stopwatch job_watch;
    MeshMapsSettings s = checked_settings(low, high, request, outputs, hooks);
    const bool raw = !outputs[kRaw].path.empty();

    ReportFacts facts;
    facts.load = load_info;
    facts.budget_policy_requested = budget_policy();
    const uint64_t budget_mb = request.memory_budget_set ? request.memory_budget_mb : hooks.default_budget_mb;
    MemoryBudget budget = MemoryBudget::create(budget_mb, facts.budget_policy_requested);
    budget.hook = hooks.notice;
    facts.budget = &budget;
    s.compact_vector_maps = budget.limit_bytes != kNoLimit ? 1 : 0;
    s.release_float_planes = raw ? 0 : 1;
    s.links.budget = &budget;
    memtrace("mm.start");

    CacheState& cs = cache.state();
    const bool tracer_reusable = cs.tracer && mesh_key != 0 && cs.tracer_key == mesh_key;
    refuse_beyond_explicit_budget(s, request, outputs, tracer_reusable ? 0 : high.triangles.size(), budget);
    const CancelFlagGuard cancel_guard(cs);
    JobRun j(low, high, request, outputs, hooks, cs, mesh_key, s, facts, budget);
    j.gpu = request.backend_gpu != 0;
    j.strict = j.gpu && request.gpu_failure_policy != 0;
    j.stale.emplace([&j] { return let_go_of_stale(j); });
    admit_job(j);
    start_inputs(j);
    j.stale.reset();
    build_tracer(j);

    IdColours id;
    if (outputs[kId].wanted()) {
        prepare_id_colours(j.id_mesh(), j.id_path(), request, cs, s, id);
        // The OBJ attribute pass's text and lists are freed now but kept by the heap, which the
        // later steps' room would count as held.
        release_heap_memory();
    }
    if (id.no_vertex_colours)
        say("warning: " + utf8_from_wide(j.id_path()) + " has no vertex colours; the ID map is black");
    facts.id_attributes = id.attributes;

    facts.seconds_load = load_info.start_known
                             ? std::chrono::duration<double>(std::chrono::steady_clock::now() - load_info.start).count()
                             : load_info.seconds_read_low + load_info.seconds_read_high + job_watch.seconds();

    if (j.gpu) settle_gpu(j);
    vk::mark_vram_cap_baseline();
    if (j.strict) s.gpu_oom_retries = request.gpu_failure_policy == 2 ? 2 : 0;
    s.gpu_oom_cpu_fallback = j.gpu && request.gpu_failure_policy == 0 ? 1 : 0;

    skip_stacked_triangles(j);
    const std::unique_ptr<OutputPlan> plan = plan_tiles(outputs, hooks, s);

    report_phase(hooks, "bake");
    MeshMapsResult result = bake_job(j);
    report_cpu_calls(j, result);
    facts.gpu_evaluator = static_cast<bool>(j.secondary);
    facts.gpu_primary_set_up = j.primary != nullptr;
    if (j.gpu) facts.gpu_device_epoch = cs.context ? cs.context->epoch : 0;
    memtrace("mm.baked");
    if (mesh_key == 0) cs.tracer_key = 0;

    finish_maps(result, request, s, budget.limit_bytes != kNoLimit && !raw, hooks, facts);

    report_phase(hooks, "write");
    const Stopwatch write_watch;
    facts.writers = write_outputs(result, s, outputs, hooks, budget);
    facts.seconds_write = write_watch.seconds();
    warn_about_coverage(coverage_warnings(low, high, result, s, request, facts.coverage), hooks);
    return job_report(result, s, request, facts);
}

}  // namespace

BakeFunction replace_bake(BakeFunction bake) { return g_bake.exchange(bake); }

OutOfMemory job_memory_error(const MemoryBudget& budget, uint64_t need) {
    const bool limited = budget.limit_bytes != kNoLimit;
    std::string message =
        "Not enough memory for the mesh maps: they need about " + mib_string(need) + " MiB besides the meshes";
    if (limited) {
        message += ", and this process could use about " + mib_string(budget.room_bytes()) + " MiB more";
        message += memory_limit_note(budget.limited_by);
    }
    message += "; close other programs, raise the memory limit or bake a smaller size or antialiasing";
    const uint64_t room = limited ? budget.room_bytes() : memory_room_bytes();
    return OutOfMemory(0, message, need, room == kNoLimit ? 0 : room);
}

std::string run(const Mesh& low, const Mesh& high, const Request& request, const Outputs& outputs,
                const Hooks& hooks, Cache& cache, uint64_t mesh_key, const LoadInfo& load_info) {
    std::string text;
    try {
        return run_job(low, high, request, outputs, hooks, cache, mesh_key, load_info);
    } catch (const BeyondBudget&) {
        throw;
    } catch (const OutOfMemory& e) {
        if (e.where == 1) {
            say(std::string("out of GPU memory: ") + e.what());
            throw;
        }
        text = e.what();
    } catch (const std::bad_alloc&) {
        text = "an allocation failed";
    }
    say("out of memory: " + text);
    const uint64_t budget_mb = request.memory_budget_set ? request.memory_budget_mb : hooks.default_budget_mb;
    const MemoryBudget budget = MemoryBudget::create(budget_mb, budget_policy());
    MeshMapsSettings s = request.settings;
    enable_wanted_maps(s, outputs);
    const AdmissionShape shape = job_shape(s, request, outputs, high.triangles.size(), 0, true);
    throw job_memory_error(budget, estimate_bytes(shape, true));
}

}  // namespace kr::meshmaps_job
