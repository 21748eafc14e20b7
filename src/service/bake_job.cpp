#include "service/bake_job.h"

#include <iostream>
#include <new>
#include <optional>
#include <tuple>

#include "core/error.h"
#include "core/memory_budget.h"
#include "core/paths.h"
#include "pipeline/pipeline.h"
#include "pipeline/preview.h"
#include "service/job_clock.h"
#include "service/job_events.h"
#include "service/job_meshes.h"
#include "service/memory_figures.h"
#include "service/memory_ops.h"
#include "service/reply.h"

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
        json fields = {{"message", e.what()}};
        const json memory = out_of_memory_fields(e);
        for (const auto& [key, value] : memory.items()) fields[key] = value;
        return {"error", fields};
    } catch (const std::exception& e) {
        bool memory = false, on_gpu = false;
        uint64_t needed = 0;
        if (const auto* oom = dynamic_cast<const OutOfMemory*>(&e)) {
            memory = true;
            on_gpu = oom->where == 1;
            needed = oom->needed_bytes;
        } else if (const auto* error = dynamic_cast<const Error*>(&e)) {
            memory = error->kind == kErrorHostOutOfMemory || error->kind == kErrorGpuOutOfMemory;
            on_gpu = error->kind == kErrorGpuOutOfMemory;
        } else if (dynamic_cast<const std::bad_alloc*>(&e)) {
            memory = true;
        }
        run.failed = run.prepared;
        if (!memory) return {"error", json{{"message", e.what()}}};
        service.release_caches();
        release_heap_memory();
        if (needed == 0) needed = normal_bake_bytes(run.high_triangles, run.pixels, run.gpu_wanted);
        std::cerr << "korrin serve: the Normal bake ran out of memory: " << e.what() << "\n" << std::flush;
        return {"error", out_of_memory_reply("the Normal bake", on_gpu, needed, process_available_memory(run.budget_mb),
                                             e.what(), run.budget_mb * 1048576)};
    } catch (...) {
        run.failed = run.prepared;
        return {"error", json{{"message", "internal error: unknown exception"}}};
    }
}

}  // namespace

void run_bake_job(const std::shared_ptr<JobState>& state, const Job& job,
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
        const std::vector<ResolvedMesh> lows = resolve_meshes(service.meshes, job.low);
        const std::vector<ResolvedMesh> highs = resolve_meshes(service.meshes, job.high);
        pipeline::Options options = pipeline::parse_settings(job.settings);
        if (options.settings.threads == 0) options.settings.threads = service.threads;
        for (const ResolvedMesh& high : highs) run.high_triangles += high.mesh->mesh.triangles.size();
        const NormalBakeSettings& s = options.settings;
        run.pixels = uint64_t(uint32_t(s.width)) * uint64_t(uint32_t(s.height));
        if (options.memory_budget_given) run.budget_mb = options.memory_budget_mb;
        run.gpu_wanted = run.gpu_stage = options.backend != "cpu";
        ensure_available_memory(service, 54 * run.high_triangles + 12 * run.pixels, "the Normal bake");
        run.prepared = true;

        Mesh merged_low, merged_high;
        const Mesh& low = merge_side(lows, merged_low);
        const Mesh& high = merge_side(highs, merged_high);
        run.gpu_stage = false;
        const double prepare_seconds = seconds_since(prepare_start);
        const json cache = {{"scene", "built"}, {"low", "built"}};
        if (state->cancel.load()) throw Cancelled();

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
        hooks.notice = [target](const MemoryNotice& notice) { emit_event(target, "notice", notice_fields(notice)); };

        memtrace("serve.bake.prepared");
        const pipeline::Report report =
            pipeline::run_bake(low, high, options, outputs, preview ? &*preview : nullptr, hooks, nullptr);
        memtrace("serve.bake.end");
        run.gpu_stage = false;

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
        fields["low_memory"] = !report.notices.empty();
        fields["gpu_fallback_cpu"] = false;
        fields["gpu_fallback_cause"] = "none";
    } catch (...) {
        std::tie(event, fields) = failure_event(service, run, std::current_exception());
    }
    service.end_job(state);
    writer.write_line(
        finish_job(service, state->id, event, std::move(fields), run.private_start, run.failed, job.release_after));
}

}  // namespace kr::service
