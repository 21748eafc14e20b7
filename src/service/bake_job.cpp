#include "service/bake_job.h"

#include <functional>
#include <iostream>
#include <optional>
#include <tuple>

#include "bake/normal_bake_settings.h"
#include "core/error.h"
#include "core/memory_budget.h"
#include "core/output_paths.h"
#include "core/paths.h"
#include "core/staged_file.h"
#include "gpu/gpu_step.h"
#include "image/map_file.h"
#include "pipeline/bake_need.h"
#include "pipeline/bake_warnings.h"
#include "pipeline/pipeline.h"
#include "pipeline/preview.h"
#include "pipeline/tracer_setup.h"
#include "service/job_clock.h"
#include "service/job_events.h"
#include "service/job_meshes.h"
#include "service/job_output_checks.h"
#include "service/memory_figures.h"
#include "service/memory_ops.h"
#include "service/reply.h"
#include "service/scene_cache.h"
#include "service/section_pages.h"

namespace kr::service {
namespace {

using json = nlohmann::ordered_json;

json output_fields(const OutputLocation& output) {
    if (!output.present) return nullptr;
    json fields = json::object();
    if (!output.path.empty()) fields["path"] = output.path;
    if (!output.section.empty()) fields["section"] = output.section;
    return fields;
}

// The host memory a Normal bake needs beyond the meshes, as memory.estimate figures it.
uint64_t normal_bake_bytes(uint64_t triangles, uint64_t pixels, bool gpu) {
    return gpu ? (triangles * 56 + pixels) * 4 : triangles * 150 + pixels * 24;
}

// The state of one bake job that its failure handler reads.
struct BakeRun {
    uint64_t private_start = 0;
    uint64_t budget_mb = 0;
    uint64_t high_triangles = 0;
    uint64_t pixels = 0;
    bool gpu_wanted = false;
    bool gpu_stage = false;
    bool prepared = false;
    bool failed = false;
    bool fallback = false;  // the preparation failed on the GPU and was made again on the CPU
    std::string fallback_cause = "none";
};

// The final event of a failure: its name and fields, with the caches released after a memory
// failure.
std::pair<std::string, json> failure_event(Service& service, BakeRun& run, std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const Cancelled&) {
        return {"cancelled", json::object()};
    } catch (const pipeline::UsageError& e) {
        return {"error", json{{"message", e.what()}}};
    } catch (const BudgetRefused& e) {
        return {"error", refused_job_fields(e)};
    } catch (const std::exception& e) {
        const MemoryFailure m = memory_failure_of(e);
        if (run.gpu_stage) {
            // The device may be unusable now: nothing on it is kept for the next job.
            const uint64_t n = service.scenes.release_gpu();
            std::cerr << "korrin serve: GPU failure, released " << n << " GPU scenes and tables: " << e.what() << "\n"
                      << std::flush;
        }
        run.failed = run.prepared;
        if (!m.memory) return {"error", json{{"message", e.what()}}};
        service.release_caches();
        release_heap_memory();
        const uint64_t needed =
            m.needed != 0 ? m.needed : normal_bake_bytes(run.high_triangles, run.pixels, run.gpu_wanted);
        std::cerr << "korrin serve: the Normal bake ran out of memory: " << e.what() << "\n" << std::flush;
        const MemoryRoom room = process_room(run.budget_mb);
        return {"error", out_of_memory_reply("the Normal bake", m.on_gpu, needed, room.bytes, e.what(),
                                             run.budget_mb * 1048576, room.limited_by)};
    } catch (...) {
        run.failed = run.prepared;
        return {"error", json{{"message", "internal error: unknown exception"}}};
    }
}

// What the preparation builds is the cache's to keep, so the bake's own admission does not count
// it: the merged meshes of the key lists, the low mesh's preparation and the tracer.
void admit_preparation(Service& service, const std::vector<ResolvedMesh>& lows, const std::vector<ResolvedMesh>& highs,
                       const pipeline::Options& options) {
    ensure_available_memory(
        service, [&] { return service.scenes.build_bytes(lows, highs, options); },
        "the scene and the low mesh's preparation", "close other programs, name each mesh once or bake a smaller size");
}

// The meshes' scene and low preparation from the scene cache. A preparation whose GPU part
// fails drops the cache's GPU state and is made again on the CPU, with a notice; a failure of
// the inputs, the same on every backend, is the job's own and is reported once, as itself.
void prepare_scene(Service& service, const JobEventTarget& target, BakeRun& run, const std::vector<ResolvedMesh>& lows,
                   const std::vector<ResolvedMesh>& highs, pipeline::Options& options,
                   const pipeline::Outputs& outputs, Prepared& prepared, const std::atomic<bool>& cancel) {
    const std::function<void()> on_build = [&target] { phase_event(target, "bvh"); };
    uint64_t low_triangles = 0;
    for (const ResolvedMesh& low : lows) low_triangles += low.mesh->mesh.triangles.size();
    try {
        service.scenes.prepare(prepared, lows, highs, options, on_build, &cancel,
                               pipeline::normal_bake_host_admission(options, outputs, low_triangles));
        return;
    } catch (const Cancelled&) {
        throw;
    } catch (const GpuStepError& e) {
        const uint64_t n = service.scenes.release_gpu();
        std::cerr << "korrin serve: GPU scene out of memory, released " << n << " GPU scenes; baking on the CPU: "
                  << e.what() << "\n"
                  << std::flush;
        run.fallback_cause = gpu_error_code(e.kind);
    } catch (...) {
        run.gpu_stage = false;
        throw;
    }
    options.backend = "cpu";
    run.gpu_wanted = run.gpu_stage = false;
    run.fallback = true;
    emit_event(target, "notice", notice_fields(MemoryNotice{"normal", "gpu_fallback_cpu", 1, 0}));
    memtrace("serve.bake.gpu_fallback_cpu");
    admit_preparation(service, lows, highs, options);
    service.scenes.prepare(prepared, lows, highs, options, on_build, &cancel);
}

// The outputs before any work, as the command checks its own: no file may replace a kept
// mesh's file or another output, nor a pipe, device or folder, no map file may be named for an
// image format it is not written in, no two outputs (the live preview's among them) may share
// a section, no map section may be declared smaller than its map nor a preview be larger than
// its sink takes, and every output file can be made where it goes.
OutputPlaces check_outputs(const Service& service, const Job& job, const NormalBakeSettings& s) {
    std::vector<NamedOutput> maps;
    if (job.normal.present) maps.push_back({"outputs.normal", job.normal});
    if (job.opacity.present) maps.push_back({"outputs.opacity", job.opacity});
    std::vector<NamedOutput> outputs = maps;
    if (job.preview.present) outputs.push_back({"preview", OutputLocation{{}, job.preview.section, 0, true}});
    const std::vector<NamedPath> files = output_files(outputs);
    for (const NamedPath& file : files) check_map_file_name(file.path);
    check_output_sections(outputs);
    check_map_section_sizes(maps, s.width, s.height);
    // The preview's sink refuses such a size as the bake starts, once the scene is prepared.
    if (job.preview.present && pipeline::preview_section_bytes(job.preview.width, job.preview.height) == 0)
        throw pipeline::UsageError("the preview size must be 1 to 16384 pixels per side");
    return check_output_paths(kept_mesh_files(service.meshes), files);
}

// The client sections a bake writes and what it writes into each: the maps' texels, the
// preview's header and image. A preview of a size out of range is left out here: the bake
// refuses it as it always has.
std::vector<SectionWrite> section_writes(const Job& job, const NormalBakeSettings& s) {
    std::vector<SectionWrite> writes = map_section_writes({&job.normal, &job.opacity}, s.width, s.height);
    if (job.preview.present)
        writes.push_back({job.preview.section, pipeline::preview_section_bytes(job.preview.width, job.preview.height)});
    return writes;
}

pipeline::Outputs outputs_of(const Job& job) {
    pipeline::Outputs outputs;
    if (job.normal.present) {
        if (!job.normal.path.empty()) outputs.out_normal = path_from_utf8(job.normal.path);
        outputs.normal_section = job.normal.section;
        outputs.normal_section_bytes = job.normal.size;
    }
    if (job.opacity.present) {
        if (!job.opacity.path.empty()) outputs.out_opacity = path_from_utf8(job.opacity.path);
        outputs.opacity_section = job.opacity.section;
        outputs.opacity_section_bytes = job.opacity.size;
    }
    return outputs;
}

// The report's scene figures are those of the preparation: a scene taken from the cache cost
// this bake nothing.
void report_scene(pipeline::Report& report, const Prepared& prepared) {
    report.bvh_seconds = prepared.bvh_seconds;
    if (prepared.scene_hit) {
        report.gpu_scene_seconds = 0;
        return;
    }
    const pipeline::TracerSetup& setup = *prepared.scene->setup;
    report.gpu_scene_seconds = setup.gpu_scene_seconds;
    report.gpu_scene_upload_seconds = setup.gpu_scene_upload_seconds;
    report.gpu_scene_build_seconds = setup.gpu_scene_build_seconds;
    report.gpu_scene_compact_seconds = setup.gpu_scene_compact_seconds;
    report.gpu_blas_build_bytes = setup.gpu_blas_build_bytes;
}

// The command's warnings about maps that came out empty or nearly so: the add-on's user never
// sees the coverage figures, so they go into the final event, and one line each on standard
// error for the log.
std::vector<BakeWarning> warn_about_bake(const pipeline::Report& report, const pipeline::Options& options,
                                         const Mesh& low, const Mesh& high) {
    std::vector<BakeWarning> warnings = pipeline::bake_warnings(report, options, low, high);
    for (const BakeWarning& warning : warnings)
        std::cerr << "korrin serve: warning: " << warning.text << '\n' << std::flush;
    return warnings;
}

}  // namespace

void run_bake_job(const std::shared_ptr<JobState>& state, const Job& job, bool bake,
                  std::chrono::steady_clock::time_point queued, Service& service, LineWriter& writer) {
    if (!service.start_job(state)) return;
    const JobEventTarget target{&writer, state->id};
    BakeRun run;
    const double queue_seconds = seconds_since(queued);
    run.private_start = private_bytes();
    run.budget_mb = service.memory_budget_mb;
    std::string event = "done";
    json fields = json::object();
    try {
        phase_event(target, "prepare");
        memtrace("serve.bake.start");
        const auto prepare_start = std::chrono::steady_clock::now();
        admit_key_lists(service, {&job.low, &job.high}, kJobBytesPerListing, 2);
        const std::vector<ResolvedMesh> lows = resolve_meshes(service.meshes, job.low);
        const std::vector<ResolvedMesh> highs = resolve_meshes(service.meshes, job.high);
        pipeline::Options options = pipeline::parse_settings(job.settings);
        if (options.settings.threads == 0) options.settings.threads = service.threads;
        // A size out of range is the settings' fault, told as such before any figure of memory.
        validate_normal_bake_numbers(options.settings);
        const OutputPlaces places = bake ? check_outputs(service, job, options.settings) : OutputPlaces{};
        for (const ResolvedMesh& high : highs) run.high_triangles += high.mesh->mesh.triangles.size();
        const NormalBakeSettings& s = options.settings;
        run.pixels = uint64_t(uint32_t(s.width)) * uint64_t(uint32_t(s.height));
        if (options.memory_budget_given) run.budget_mb = options.memory_budget_mb;
        run.gpu_wanted = options.backend != "cpu";
        if (bake) ensure_available_memory(service, 54 * run.high_triangles + 12 * run.pixels, "the Normal bake");
        // Taken before the preparation and the bake are admitted, which then count them as held.
        if (bake) take_section_pages(service, section_writes(job, s));
        admit_preparation(service, lows, highs, options);
        run.prepared = true;

        run.gpu_stage = run.gpu_wanted;
        Prepared prepared;
        // The maps replace their files in the folders the check found for them.
        StagedFiles staged(&places);
        pipeline::Outputs outputs = outputs_of(job);
        outputs.staged = &staged;
        prepare_scene(service, target, run, lows, highs, options, outputs, prepared, state->cancel);
        run.gpu_stage = false;
        const double prepare_seconds = seconds_since(prepare_start);
        const json cache = {{"scene", prepared.scene_hit ? "hit" : "built"},
                            {"low", prepared.low_hit ? "hit" : "built"}};
        if (!bake) {
            fields["backend"] = prepared.scene->setup->backend;
            fields["seconds"] = {{"queue", queue_seconds}, {"prepare", prepare_seconds}, {"bvh", prepared.bvh_seconds}};
            fields["cache"] = cache;
        } else {
            if (state->cancel.load()) throw Cancelled();
            pipeline::Resources resources;
            resources.name_groups = &prepared.groups->groups;
            resources.tracer_setup = prepared.scene->setup.get();
            resources.low_prep = prepared.low_entry->prep.get();
            resources.resident_low = prepared.low_entry->resident.get();

            std::optional<PreviewEventSink> preview;
            if (job.preview.present) {
                preview.emplace(std::make_unique<pipeline::SectionPreviewSink>(
                                    job.preview.section, int32_t(job.preview.width), int32_t(job.preview.height),
                                    uint32_t(s.width), uint32_t(s.height)),
                                [target](uint32_t seq) { emit_event(target, "preview", json{{"seq", seq}}); });
            }
            TileTracker tiles(target, s.width, s.height);
            pipeline::Hooks hooks;
            hooks.phase = [&](std::string_view name) {
                if (name == "padding" && preview) preview->announce_latest();
                run.gpu_stage = name == "bake" && run.gpu_wanted;
                phase_event(target, std::string(name));
            };
            hooks.region = [&tiles](const BakeRegion& region, const NormalBakeResult&) { tiles.report(region); };
            hooks.cancel = &state->cancel;
            hooks.default_budget_mb = service.memory_budget_mb;
            hooks.notice = [target](const MemoryNotice& notice) {
                emit_event(target, "notice", notice_fields(notice));
            };

            memtrace("serve.bake.prepared");
            pipeline::Report report = pipeline::run_bake(*prepared.low, *prepared.high, options, outputs,
                                                         preview ? &*preview : nullptr, hooks, &resources);
            staged.commit_all();
            memtrace("serve.bake.end");
            run.gpu_stage = false;
            report_scene(report, prepared);
            const std::vector<BakeWarning> warnings = warn_about_bake(report, options, *prepared.low, *prepared.high);

            fields["backend"] = report.backend;
            fields["outputs"] = {{"normal", output_fields(job.normal)}, {"opacity", output_fields(job.opacity)}};
            fields["cache"] = cache;
            const json summary = json::parse(pipeline::report_json(report, options));
            for (const auto& [key, value] : summary.items()) {
                if (key == "backend" || key == "low" || key == "high" || key == "out_normal" || key == "out_opacity")
                    continue;
                fields[key] = value;
                if (key == "seconds" && value.is_object()) {
                    fields[key]["queue"] = queue_seconds;
                    fields[key]["prepare"] = prepare_seconds;
                }
            }
            fields["low_memory"] = !report.notices.empty() || run.fallback;
            fields["gpu_fallback_cpu"] = run.fallback;
            fields["gpu_fallback_cause"] = run.fallback_cause;
            fields["warnings"] = warnings_field("normal", warnings);
        }
    } catch (...) {
        std::tie(event, fields) = failure_event(service, run, std::current_exception());
    }
    service.end_job(state);
    writer.write_line(
        finish_job(service, state->id, event, std::move(fields), run.private_start, run.failed, job.release_after));
}

}  // namespace kr::service
