#include "service/meshmaps_service_job.h"

#include <iostream>
#include <tuple>

#include "core/error.h"
#include "core/memory_budget.h"
#include "core/paths.h"
#include "core/staged_file.h"
#include "meshmaps/job/job.h"
#include "pipeline/pipeline.h"
#include "service/job_clock.h"
#include "service/job_events.h"
#include "service/job_meshes.h"
#include "service/job_output_checks.h"
#include "service/memory_figures.h"
#include "service/memory_ops.h"
#include "service/section_pages.h"

namespace kr::service {
namespace {

using json = nlohmann::ordered_json;

// The state of one mesh-maps job that its failure handler reads.
struct MapsRun {
    uint64_t private_start = 0;
    uint64_t budget_mb = 0;
    bool prepared = false;
    bool failed = false;
    bool gpu = false;  // set just before the run, so only the run's own failures drop the GPU cache
};

std::pair<std::string, json> failure_event(Service& service, MapsRun& run, std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const Cancelled&) {
        return {"cancelled", json::object()};
    } catch (const pipeline::UsageError& e) {
        return {"error", json{{"message", e.what()}}};
    } catch (const BudgetRefused& e) {
        return {"error", refused_job_fields(e)};
    } catch (const OutOfMemory& e) {
        if (run.gpu) service.meshmaps_cache.release_gpu();
        run.failed = run.prepared;
        service.release_caches();
        release_heap_memory();
        // The room the refusal saw, where it says, named by what sets the room now.
        MemoryRoom room = process_room(run.budget_mb);
        if (e.limit_bytes != 0) room.bytes = e.limit_bytes;
        return {"error", out_of_memory_reply("the mesh maps", e.where == 1, e.needed_bytes, room.bytes, e.what(),
                                             run.budget_mb * 1048576, room.limited_by)};
    } catch (const std::exception& e) {
        if (run.gpu) {
            service.meshmaps_cache.release_gpu();
            std::cerr << "korrin serve: failure in a GPU mesh-maps job, released its context and scene: " << e.what()
                      << "\n"
                      << std::flush;
        }
        run.failed = run.prepared;
        const MemoryFailure m = memory_failure_of(e);
        if (!m.memory) return {"error", json{{"message", e.what()}}};
        // An allocation that failed outside the bake, which tells its own (the meshes' merge, the
        // outputs' checks): answered as the bake's are.
        service.release_caches();
        release_heap_memory();
        const MemoryRoom room = process_room(run.budget_mb);
        return {"error", out_of_memory_reply("the mesh maps", m.on_gpu, m.needed, room.bytes, e.what(),
                                             run.budget_mb * 1048576, room.limited_by)};
    } catch (...) {
        run.failed = run.prepared;
        return {"error", json{{"message", "internal error: unknown exception"}}};
    }
}

// The maps' outputs before any work, as the command checks its own: no file may replace a kept
// mesh's file, an input of the settings or another output, nor a pipe, device or folder, no two
// maps may share a section, no map section may be declared smaller than its map, and every map
// file can be made where it goes.
OutputPlaces check_outputs(const Service& service, const Job& job, const meshmaps_job::Request& request) {
    std::vector<NamedOutput> outputs;
    for (size_t m = 0; m < job.maps.size(); ++m)
        if (job.maps[m].present) outputs.push_back({"outputs." + std::string(kMeshMapNames[m]), job.maps[m]});
    check_output_sections(outputs);
    check_map_section_sizes(outputs, request.settings.width, request.settings.height);
    return meshmaps_job::check_files(request, kept_mesh_files(service.meshes), output_files(outputs));
}

}  // namespace

void run_meshmaps_job(const std::shared_ptr<JobState>& state, const Job& job,
                      std::chrono::steady_clock::time_point queued, Service& service, LineWriter& writer) {
    if (!service.start_job(state)) return;
    const JobEventTarget target{&writer, state->id};
    MapsRun run;
    const double queue_seconds = seconds_since(queued);
    run.private_start = private_bytes();
    run.budget_mb = service.memory_budget_mb;
    std::string event = "done";
    json fields = json::object();
    // The high mesh the cache was built on stays alive until this job's run is over, even when
    // this job replaces it: the old tracer is dropped inside the run.
    std::shared_ptr<const Mesh> previous_high = service.meshmaps_high;
    try {
        phase_event(target, "prepare");
        memtrace("serve.meshmaps.start");
        const auto prepare_start = std::chrono::steady_clock::now();
        meshmaps_job::Request request;
        meshmaps_job::parse_options(request, job.settings, 0, false);
        MeshMapsSettings& s = request.settings;
        if (s.threads == 0) s.threads = service.threads;
        if (request.memory_budget_set) run.budget_mb = request.memory_budget_mb;
        if (s.low_as_high && !job.high.empty())
            throw pipeline::UsageError("meshmaps: --low-as-high takes no high keys");
        if (!s.low_as_high && job.high.empty())
            throw pipeline::UsageError("meshmaps: high keys are needed unless --low-as-high");
        const OutputPlaces places = check_outputs(service, job, request);

        admit_key_lists(service, {&job.low, &job.high}, kJobBytesPerListing, 2);
        const std::vector<ResolvedMesh> lows = resolve_meshes(service.meshes, job.low);
        const std::vector<ResolvedMesh> highs = s.low_as_high ? lows : resolve_meshes(service.meshes, job.high);
        const std::vector<uint64_t> ids = entry_ids(highs);
        const uint64_t mesh_key = entries_key(ids);

        uint64_t high_triangles = 0;
        for (const ResolvedMesh& high : highs) high_triangles += high.mesh->mesh.triangles.size();
        uint64_t maps = 0;
        for (const OutputLocation& output : job.maps) maps += output.present ? 1 : 0;
        const uint64_t texels = uint64_t(uint32_t(s.width)) * uint64_t(uint32_t(s.height));
        // Besides the bake's own figure, what the job builds from its key lists and its low mesh
        // that the bake's admission does not count: the merged meshes (the high one unless the
        // last job's serves, which a release of the caches drops) and the low mesh's frames.
        const uint64_t bake_bytes = 54 * high_triangles + (std::max<uint64_t>(maps, 1) + 2) * texels * 4;
        const auto reuses_high = [&] { return service.meshmaps_high && service.meshmaps_ids == ids; };
        const auto need = [&] {
            return bake_bytes + (reuses_high() ? 0 : merge_bytes(highs)) + (s.low_as_high ? 0 : merge_bytes(lows)) +
                   low_side_bytes(side_triangles(lows));
        };
        // Taken first, so that what the job then admits is admitted beside them.
        std::vector<const OutputLocation*> map_outputs;
        for (const OutputLocation& output : job.maps) map_outputs.push_back(&output);
        take_section_pages(service, map_section_writes(map_outputs, s.width, s.height));
        ensure_available_memory(service, need, "the mesh maps");
        run.prepared = true;

        const std::shared_ptr<const Mesh> high = reuses_high() ? service.meshmaps_high
                                                               : merge_meshes(highs, &state->cancel);
        const std::shared_ptr<const Mesh> low = s.low_as_high ? high : merge_meshes(lows, &state->cancel);
        // A single kept mesh that is its file's content is handed over as that file, so that
        // what the job reads beside the mesh (the OBJ attributes of ID maps) comes from it.
        if (highs.size() == 1 && !highs.front().mesh->path.empty())
            (s.low_as_high ? request.low_path : request.high_path) = highs.front().mesh->path;

        StagedFiles staged(&places);
        meshmaps_job::Outputs outputs;
        outputs.staged = &staged;
        for (size_t m = 0; m < job.maps.size(); ++m) {
            const OutputLocation& location = job.maps[m];
            if (!location.present) continue;
            meshmaps_job::MapOutput& output = outputs[int(m)];
            if (!location.path.empty()) output.path = path_from_utf8(location.path);
            output.section = location.section;
            output.section_bytes = location.size;
        }
        if (state->cancel.load()) throw Cancelled();
        const double prepare_seconds = seconds_since(prepare_start);

        meshmaps_job::Hooks hooks;
        hooks.phase = [target](std::string_view name) { phase_event(target, std::string(name)); };
        hooks.notice = [target](const MemoryNotice& notice) { emit_event(target, "notice", notice_fields(notice)); };
        hooks.map_done = [target](std::string_view map) { map_done_event(target, std::string(map)); };
        std::vector<BakeWarning> warnings;
        hooks.warning = [&warnings](const BakeWarning& warning) { warnings.push_back(warning); };
        if (job.stream) {
            hooks.tile = [target, width = s.width](std::string_view map, uint32_t first, uint32_t rows, int32_t done) {
                map_tile_event(target, width, std::string(map), int32_t(first), int32_t(rows), done);
            };
        }
        hooks.cancel = &state->cancel;
        hooks.default_budget_mb = service.memory_budget_mb;
        hooks.release_caches = [&service] { return service.release_bake_scenes(); };

        run.gpu = request.backend_gpu != 0;
        service.meshmaps_ids = ids;
        service.meshmaps_high = high;
        const std::string report = meshmaps_job::run(*low, *high, request, outputs, hooks, service.meshmaps_cache,
                                                     mesh_key, meshmaps_job::LoadInfo{});
        memtrace("serve.meshmaps.end");
        // As the command does: a cancel that comes after the bake still leaves every old file.
        if (state->cancel.load()) throw Cancelled();
        staged.commit_all();
        fields = json::parse(report);
        fields["seconds_queue"] = queue_seconds;
        fields["seconds_prepare"] = prepare_seconds;
        fields["warnings"] = warnings_field("meshmaps", warnings);
    } catch (...) {
        std::tie(event, fields) = failure_event(service, run, std::current_exception());
    }
    previous_high.reset();
    service.end_job(state);
    writer.write_line(
        finish_job(service, state->id, event, std::move(fields), run.private_start, run.failed, job.release_after));
    service.meshmaps_busy.store(service.meshmaps_cache.holds_resources());
}

}  // namespace kr::service
