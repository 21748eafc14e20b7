// The mesh-maps job runner: one job from its usage checks to its report, and the wrapper that
// turns a host shortage into a message saying what the job needs and what limits it.
#include <cstdio>
#include <future>
#include <iostream>
#include <new>
#include <optional>

#include "bake/low_prep.h"
#include "bake/name_groups.h"
#include "bake/stacked_triangles.h"
#include "core/error.h"
#include "core/stopwatch.h"
#include "image/map_section.h"
#include "meshmaps/bake_mesh_maps.h"
#include "meshmaps/id_maps.h"
#include "meshmaps/job.h"
#include "meshmaps/job_admission.h"
#include "meshmaps/job_outputs.h"
#include "meshmaps/job_report.h"
#include "meshmaps/job_steps.h"
#include "meshmaps/normal_map_input.h"

namespace kr::meshmaps_job {
namespace {

// Standing in for the GPU mesh-map evaluators until they exist: a job that asks for the GPU
// goes by its failure policy as if their set-up had failed.
constexpr const char* kNoGpuEvaluator = "no GPU mesh-map evaluator in this build";

void report_phase(const Hooks& hooks, std::string_view name) {
    if (hooks.phase) hooks.phase(name);
}

void say(const std::string& line) {
    std::cerr << "korrin meshmaps: " << line << '\n';
    std::cerr.flush();
}

// Compares each section with the size one map of this width and height takes and refuses the job
// at the first that is too small. Maps without a section are passed over, a larger section is
// accepted, and the raw output, index kRaw, lies outside the loop.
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
    // write_raw fills a channel with zeros when its plane is empty, so a raw output has to switch
    // on height, AO, thickness and curvature even when none of them is wanted as a map.
    const bool raw = !outputs[kRaw].path.empty();
    s.ao_enabled = raw || outputs[kAo].wanted();
    s.thickness_enabled = raw || outputs[kThickness].wanted();
    s.curvature_enabled = raw || outputs[kCurvature].wanted();
    s.height_enabled = raw || outputs[kHeight].wanted();
    s.world_normal_enabled = outputs[kWorldNormal].wanted();
    s.position_enabled = outputs[kPosition].wanted();
    s.bent_enabled = outputs[kBentNormals].wanted();
}

// Swapping with a temporary gives the memory back at once, where clear() would keep the capacity.
// The thickness plane stays when with_thickness is false, because padding still follows and
// run_job frees the plane after it.
void release_planes(MeshMapsResult& r, bool with_thickness) {
    for (std::vector<float>* plane : {&r.height_raw, &r.ao_raw, &r.curvature_raw, &r.world_normal_raw,
                                      &r.position_raw, &r.id_raw, &r.bent_normals_raw})
        std::vector<float>().swap(*plane);
    if (with_thickness) std::vector<float>().swap(r.thickness_raw);
}

// The bake, restarted once in smaller bands with compact vector maps after a host shortage.
MeshMapsResult bake_with_recovery(const Mesh& low, const Mesh& high, const Tracer& tracer, MeshMapsSettings& s,
                                  MemoryBudget& budget) {
    // Both evaluators are empty functions, which makes the bake evaluate its secondary rays on the
    // CPU.
    const MeshMapsSecondaryEvaluator no_secondary;
    const MeshMapsResidentEvaluator no_resident;
    bool retried = false;
    for (;;) {
        try {
            return bake_mesh_maps(low, high, tracer, s, no_secondary, no_resident);
        } catch (const OutOfMemory& e) {
            // A shortage of GPU memory, where == 1, goes straight to the caller; only a host
            // shortage earns the second try.
            if (e.where == 1) throw;
        } catch (const std::bad_alloc&) {
        }
        // The second failure leaves as a host shortage, where 0, which run turns into its message.
        // The loop therefore bakes at most twice.
        if (retried) throw OutOfMemory(0, "the mesh maps bake ran out of memory", 0, 0);
        retried = true;
        budget.limit_to_current_usage();
        // s is the caller's object, so padding, writing and the report also see the switch to
        // compact maps.
        s.compact_vector_maps = 1;
        budget.notice({"meshmaps", "bad_alloc", 0, 1});
        memtrace("mm.bake.retry");
    }
}

// Takes a job from its checks through admission, the GPU scene, the tracer and the ID colours to
// the bake, then padding, writing and the report. The cache keeps tracer and scene between jobs;
// settings, budget and planes belong to this call. Much of s points at locals here, so they must
// outlive the bake.
std::string run_job(const Mesh& low, const Mesh& high, const Request& request, const Outputs& outputs,
                    const Hooks& hooks, Cache& cache, uint64_t mesh_key, const LoadInfo& load_info) {
    // Every usage check comes first, so that a job refused for its usage has not asked the
    // caller to release its GPU caches nor built anything.
    check_outputs(outputs);
    const Stopwatch job_watch;
    // Works on a copy, so the request keeps its original settings and run can rebuild its memory
    // estimate from them after a failure.
    MeshMapsSettings s = request.settings;
    apply_gpu_primary_env(s);
    enable_wanted_maps(s, outputs);
    s.cancel = hooks.cancel_flag;
    check_section_sizes(outputs, s.width, s.height);
    const bool want_id = outputs[kId].wanted();
    const Mesh& id_mesh = s.low_as_high ? low : high;
    const std::filesystem::path& id_path = s.low_as_high ? request.low_path : request.high_path;
    if (want_id) check_id_source(id_mesh, id_path, request.id_source);
    const bool raw = !outputs[kRaw].path.empty();

    ReportFacts facts;
    facts.load = load_info;
    facts.budget_policy_requested = budget_policy();
    // The flag decides, not the value, so a budget of 0 set by the request still takes precedence
    // over the hook's default.
    const uint64_t budget_mb = request.memory_budget_set ? request.memory_budget_mb : hooks.default_budget_mb;
    MemoryBudget budget = MemoryBudget::create(budget_mb, facts.budget_policy_requested);
    budget.hook = hooks.notice;
    facts.budget = &budget;
    s.compact_vector_maps = budget.limit_bytes != kNoLimit ? 1 : 0;
    s.release_float_planes = raw ? 0 : 1;
    s.budget = &budget;
    memtrace("mm.start");

    CacheState& cs = cache.state();
    const CancelFlagGuard cancel_guard(cs);
    const bool gpu = request.backend_gpu != 0;
    AdmissionShape shape;
    const uint64_t triangles = high.triangles.size();
    // A mesh key of 0 stands for a mesh without an identity and never matches, so such a job
    // reuses neither tracer nor scene.
    const bool tracer_cached = cs.tracer && mesh_key != 0 && cs.tracer_key == mesh_key;
    const bool scene_cached = cs.scene && mesh_key != 0 && cs.scene_key == mesh_key;
    // What is already cached costs nothing more, so it enters the admission estimate with 0
    // triangles.
    shape.bvh_triangles = tracer_cached ? 0 : triangles;
    shape.gpu_triangles = gpu && !scene_cached ? triangles : 0;
    // Widened before multiplying: 65536 x 65536 is 4294967296 texels, one more than 32 bits can
    // hold.
    shape.texels = uint64_t(static_cast<uint32_t>(s.width)) * uint64_t(static_cast<uint32_t>(s.height));
    shape.texel_bytes = texel_bytes(s, s.compact_vector_maps != 0, want_id);
    shape.transient_bytes = transient_bytes(s, raw, request.dilation);
    // Admission comes before the scene and the tracer are built, since its answer decides whether
    // the GPU is skipped, whether the two are built one after the other, and which Embree options
    // are used.
    Admission admission = admit(shape, budget, hooks.release_caches, [] { return memory_room_bytes(); });
    facts.caches_released = admission.caches_released;

    // Any policy other than 0 makes a GPU failure end the job. Policy 2 first allows one rebuild
    // of the scene on a new device; policy 0 falls back to the CPU.
    const bool strict = gpu && request.gpu_failure_policy != 0;
    if (gpu && admission.skip_gpu) {
        if (strict) throw OutOfMemory(0, "the GPU scene of the high mesh does not fit the free memory", 0, 0);
        facts.fallback_cause = "memory_pressure";
        facts.fallback_stage = "admission";
    }

    std::optional<tex::ImageData> normal_map;
    if (!request.normal_map_path.empty()) {
        normal_map.emplace(load_normal_map(request.normal_map_path));
        // The settings hold only a pointer, so the image sits in an optional at function scope and
        // lives until the report is done.
        s.normal_map = &*normal_map;
    }
    std::vector<int32_t> high_groups;
    if (needs_name_groups(s)) {
        high_groups = match_name_groups(low, high, s.low_suffix, s.low_as_high ? s.low_suffix : s.high_suffix,
                                        s.match_objects)
                          .high_triangle_groups;
    }
    const bool float64 = needs_float64_context(request, outputs);

    double gpu_seconds = 0;
    // Declared after the values the task captures by reference: the destructor of a future from
    // std::async waits for its task, so when a later step throws, the task ends before gpu_seconds
    // and float64 go away.
    std::future<void> scene_task;
    if (gpu && admission.skip_gpu) {
        cs.scene.reset();
        cs.scene_key = 0;
    } else if (gpu) {
        scene_task = std::async(std::launch::async, [&, low_memory = admission.serial_gpu] {
            build_gpu_scene(cs, float64, request, hooks, mesh_key, high, low_memory, gpu_seconds);
        });
        // Tight memory: the scene and the CPU tracer are never built at the same time.
        if (admission.serial_gpu) scene_task.wait();
    }

    // The name groups are built into the tracer, so a cached one serves only if the mesh and the
    // hash of its groups both match.
    const uint64_t hash = groups_hash(high_groups);
    if (!(tracer_cached && cs.tracer_groups_hash == hash)) {
        report_phase(hooks, "bvh");
        // The old tracer goes first, so two are never held by the cache at once. Its key is
        // cleared with it and set again only after the build, so a build that throws leaves no key
        // for a tracer that is not there.
        cs.tracer.reset();
        cs.tracer_key = 0;
        memtrace("mm.bvh.start");
        const Stopwatch bvh_watch;
        EmbreeBuildStats stats;
        cs.tracer = build_bvh_with_retry(high, high_groups, budget, admission.options, stats);
        facts.seconds_bvh = bvh_watch.seconds();
        facts.bvh_peak_bytes = stats.peak_bytes;
        facts.bvh_held_bytes = stats.bytes_after_build;
        memtrace("mm.bvh.end");
        cs.tracer_key = mesh_key;
        cs.tracer_groups_hash = hash;
    }
    facts.bvh_options = admission.options;
    facts.tracer = cs.tracer->describe();

    IdColours id;
    if (want_id) prepare_id_colours(id_mesh, id_path, request, cs, s, id);
    facts.id_attributes = id.attributes;

    // With a known start this is the time elapsed since then, tracer build included. Otherwise the
    // read times are added to the job's own: 2 s and 3 s of reading plus 1.5 s in here give 6.5 s.
    facts.seconds_load = load_info.start_known
                             ? std::chrono::duration<double>(std::chrono::steady_clock::now() - load_info.start).count()
                             : load_info.seconds_read_low + load_info.seconds_read_high + job_watch.seconds();

    if (gpu) {
        const Stopwatch wait_watch;
        bool scene_ok = !admission.skip_gpu;
        std::exception_ptr kept;
        // The future is valid only if a task was launched; a job that skipped the GPU has nothing
        // to wait for. get() rethrows the task's exception here, on the job's thread, and only
        // after it may gpu_seconds be read.
        if (scene_task.valid()) {
            try {
                scene_task.get();
            } catch (const Cancelled&) {
                // Caught ahead of the general handler, so that a cancelled job ends instead of
                // going on to the CPU as if the GPU had failed.
                throw;
            } catch (const std::exception& e) {
                say(std::string("GPU scene failed: ") + e.what());
                scene_ok = false;
                kept = std::current_exception();
            }
        }
        if (kept && request.gpu_failure_policy == 2 && is_gpu_failure(error_code_of(kept))) {
            facts.device_recreates = 1;
            release_gpu_state(cs);
            try {
                build_gpu_scene(cs, float64, request, hooks, mesh_key, high, admission.serial_gpu, gpu_seconds);
                scene_ok = true;
                // Clearing the first error matters: what remains in kept is rethrown under a
                // strict policy or reported as the cause of the fallback.
                kept = nullptr;
            } catch (const Cancelled&) {
                throw;
            } catch (const std::exception& e) {
                say(std::string("GPU scene failed on a new device: ") + e.what());
                kept = std::current_exception();
            }
        }
        memtrace("mm.gpu_scene");
        if (!scene_ok) {
            if (!admission.skip_gpu) release_gpu_state(cs);
            cs.scene.reset();
            cs.scene_key = 0;
            if (strict && kept) std::rethrow_exception(kept);
            say("secondary rays on the CPU (much slower)");
            facts.gpu_fallback = true;
            budget.notice({"meshmaps", "gpu_fallback_cpu", 1, 0});
            // Without an exception the GPU was skipped at admission, and the cause
            // "memory_pressure" recorded there stands.
            if (kept) {
                facts.fallback_cause = gpu_error_code(error_code_of(kept));
                facts.fallback_stage = "scene";
            }
        }
        facts.seconds_gpu_wait = wait_watch.seconds();
        if (scene_ok) {
            // The evaluator set-up: none exists yet, so the job goes by its failure policy. The
            // scene stays cached; it is not what failed.
            facts.seconds_gpu_setup = gpu_seconds;
            if (strict) throw Error(kNoGpuEvaluator);
            say("secondary rays on the CPU (much slower)");
            facts.gpu_fallback = true;
            budget.notice({"meshmaps", "gpu_fallback_cpu", 1, 0});
            facts.fallback_cause = kNoGpuEvaluator;
            facts.fallback_stage = "setup";
        }
        facts.gpu_device_epoch = cs.context ? cs.context->epoch : 0;
    }
    vk::mark_vram_cap_baseline();
    // Policy 2 gives two retries and any other strict policy none; under policy 0 the count from
    // the settings stays.
    if (strict) s.gpu_oom_retries = request.gpu_failure_policy == 2 ? 2 : 0;
    s.gpu_oom_cpu_fallback = gpu && request.gpu_failure_policy == 0 ? 1 : 0;

    if (!s.low_as_high) {
        std::vector<int32_t> low_groups;
        if (s.match_by_name)
            low_groups =
                match_name_groups(low, high, s.low_suffix, s.high_suffix, s.match_objects).low_object_groups;
        const LowPrep prep(low, low_groups, s);
        const std::vector<int32_t> stacked = stacked_triangles(prep, s.threads);
        if (!stacked.empty()) {
            // This step traces against the high mesh, so it has to follow the tracer build and
            // precede the bake that reads skip_triangles.
            s.skip_triangles = stacked_miss_triangles(prep, stacked, high, *cs.tracer, s);
            facts.stacked_skipped = s.skip_triangles.size();
        }
    }

    std::unique_ptr<OutputPlan> plan;
    if (hooks.tile) {
        plan = std::make_unique<OutputPlan>(outputs, s, s.width, s.height, hooks.tile);
        if (!plan->entries.empty()) {
            // The hook keeps a bare pointer to the plan, which is why the plan is owned outside
            // this block and outlives the bake.
            OutputPlan* p = plan.get();
            s.band_rows_hook = [p](int32_t first, int32_t count, const MeshMapsResult& r, const std::vector<float>& w) {
                p->process_band_rows(static_cast<uint32_t>(first), static_cast<uint32_t>(count), r, w);
            };
            // A 64th of the height, but at least 16 rows: 4096 rows give 64, while 512 would give
            // 8 and are raised to 16.
            s.band_rows_limit = std::max(16, s.height / 64);
        }
    }

    report_phase(hooks, "bake");
    MeshMapsResult result = bake_with_recovery(low, high, *cs.tracer, s, budget);
    memtrace("mm.baked");
    if (mesh_key == 0) cs.tracer_key = 0;

    // Planes are dropped early only under a memory limit, and never with a raw output, whose write
    // still reads four of them.
    const bool released = budget.limit_bytes != kNoLimit && !raw;
    if (released) release_planes(result, request.dilation == 0);
    memtrace("mm.raw_released");

    if (request.world_normal_up_y) world_normal_y_up(result.world_normal_map);
    std::vector<uint8_t> ao_padded;
    if (request.dilation > 0) {
        report_phase(hooks, "padding");
        const Stopwatch padding_watch;
        pad_maps(result, s, static_cast<int32_t>(request.dilation), s.threads, ao_padded);
        facts.seconds_padding = padding_watch.seconds();
        if (released) std::vector<float>().swap(result.thickness_raw);
        memtrace("mm.padded");
    }
    facts.coverage = complete_maps(result, ao_padded, static_cast<int32_t>(request.dilation), s.threads);
    // Freed before the write, where the number of parallel writers is fitted to the memory budget.
    std::vector<uint8_t>().swap(ao_padded);

    report_phase(hooks, "write");
    const Stopwatch write_watch;
    facts.writers = write_outputs(result, s, outputs, hooks, budget);
    facts.seconds_write = write_watch.seconds();
    return job_report(result, s, request, facts);
}

}  // namespace

OutOfMemory job_memory_error(const MemoryBudget& budget, uint64_t need) {
    const bool limited = budget.limit_bytes != kNoLimit;
    std::string message =
        "Not enough memory for the mesh maps: they need about " + mib_string(need) + " MiB besides the meshes";
    if (limited) {
        message += ", and this process could use about " + mib_string(budget.room_bytes()) + " MiB more";
        message += memory_limit_note(budget.limited_by);
    }
    message += "; close other programs, raise the memory limit or bake a smaller size or antialiasing";
    // Without a limit the message names no room, but the exception still carries the host's
    // figure, or 0 when that is unbounded too.
    const uint64_t room = limited ? budget.room_bytes() : memory_room_bytes();
    return OutOfMemory(0, message, need, room == kNoLimit ? 0 : room);
}

// Runs the job and lets GPU shortages and other errors through unchanged. A host shortage is
// logged with its own text, then replaced by an error that states the job's estimated need.
std::string run(const Mesh& low, const Mesh& high, const Request& request, const Outputs& outputs,
                const Hooks& hooks, Cache& cache, uint64_t mesh_key, const LoadInfo& load_info) {
    std::string text;
    try {
        return run_job(low, high, request, outputs, hooks, cache, mesh_key, load_info);
    } catch (const OutOfMemory& e) {
        if (e.where == 1) {
            say(std::string("out of GPU memory: ") + e.what());
            throw;
        }
        // Copied because the exception ends with its handler. The estimate below runs after that,
        // once run_job's locals have been unwound.
        text = e.what();
    } catch (const std::bad_alloc&) {
        text = "an allocation failed";
    }
    say("out of memory: " + text);
    const uint64_t budget_mb = request.memory_budget_set ? request.memory_budget_mb : hooks.default_budget_mb;
    // The job's own budget and settings are gone by now, so both are derived again from the
    // request, the hooks and the environment.
    const MemoryBudget budget = MemoryBudget::create(budget_mb, budget_policy());
    MeshMapsSettings s = request.settings;
    enable_wanted_maps(s, outputs);
    AdmissionShape shape;
    // The tracer is counted in full here, even if the cache held one, and no GPU triangles are
    // entered.
    shape.bvh_triangles = high.triangles.size();
    shape.texels = uint64_t(static_cast<uint32_t>(s.width)) * uint64_t(static_cast<uint32_t>(s.height));
    shape.texel_bytes = texel_bytes(s, true, outputs[kId].wanted());
    shape.transient_bytes = transient_bytes(s, !outputs[kRaw].path.empty(), request.dilation);
    throw job_memory_error(budget, estimate_bytes(shape, true));
}

}  // namespace kr::meshmaps_job
