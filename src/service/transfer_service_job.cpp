#include "service/transfer_service_job.h"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <new>
#include <system_error>
#include <tuple>

#include "core/error.h"
#include "core/memory_budget.h"
#include "core/staged_file.h"
#include "gpu/gpu_step.h"
#include "mesh/mesh_load.h"
#include "mesh/mesh_utils.h"
#include "mesh/read_admission.h"
#include "pipeline/pipeline.h"
#include "service/job_clock.h"
#include "service/job_events.h"
#include "service/job_meshes.h"
#include "service/job_output_checks.h"
#include "service/memory_figures.h"
#include "service/memory_ops.h"
#include "service/section_pages.h"
#include "transfer/job.h"
#include "transfer/texture_store.h"

namespace kr::service {
namespace {

using json = nlohmann::ordered_json;

// The state of one transfer job that its failure handler reads.
struct TransferRun {
    uint64_t private_start = 0;
    bool prepared = false;
    bool failed = false;
    bool gpu_stage = false;  // the transfer is in its scene or transfer phase with the GPU allowed
};

bool binds_materials(const transfer_job::Request& request) {
    for (const transfer_job::Output& output : request.outputs)
        for (const transfer_job::Texture& texture : output.textures)
            if (!texture.bind_material.empty()) return true;
    return false;
}

// The outputs (and masks) the transfer writes into client sections: each is written whole.
std::vector<SectionWrite> output_sections(const transfer_job::Request& request) {
    std::vector<SectionWrite> writes;
    for (const transfer_job::Output& output : request.outputs)
        for (const std::filesystem::path* path : {&output.out, &output.out_mask})
            if (const std::optional<transfer_job::SectionText> shm = transfer_job::parse_shm_texture(*path))
                writes.push_back({shm->name, shm->size});
    return writes;
}

// Whether a kept mesh of the side has material names (the merged mesh has them exactly then).
bool any_materials(const std::vector<ResolvedMesh>& side) {
    for (const ResolvedMesh& entry : side)
        if (!entry.mesh->mesh.materials.empty()) return true;
    return false;
}

// What merge_with_file_materials builds: the side merged once more (a single mesh copied) with
// a material a triangle, and the copy of one mesh being appended.
uint64_t rebuild_bytes(const std::vector<ResolvedMesh>& side) {
    uint64_t largest = 0;
    for (const ResolvedMesh& entry : side) largest = std::max<uint64_t>(largest, entry.mesh->bytes);
    const uint64_t merged = side.size() > 1 ? merge_bytes(side, true)
                                            : side.front().mesh->bytes + 4 * side_triangles(side);
    return merged + largest;
}

// Whether the kept mesh is given the material names of the OBJ file it was read from (meshes
// sent by the client, and meshes that have names, are not).
bool reads_file_materials(const StoredMesh& stored) {
    return stored.mesh.materials.empty() && !stored.path.empty() && detect_mesh_format(stored.path) == MeshFormat::obj;
}

// What the largest read of the side's OBJ files for their materials holds before it meets a name
// (the reads run one at a time; each counts its names against the room it then finds).
uint64_t material_read_bytes(const std::vector<ResolvedMesh>& side) {
    uint64_t largest = 0;
    for (const ResolvedMesh& entry : side) {
        const StoredMesh& stored = *entry.mesh;
        if (!reads_file_materials(stored)) continue;
        std::error_code ec;
        const uint64_t size = std::filesystem::file_size(stored.path, ec);
        largest = std::max(largest, obj_attributes_base_bytes(ec ? 0 : size, stored.mesh));
    }
    return largest;
}

// The side merged again, each kept mesh without material names first given those of its OBJ
// file and material library when it was read from one.
std::shared_ptr<const Mesh> merge_with_file_materials(const std::vector<ResolvedMesh>& side,
                                                      const std::atomic<bool>& cancel) {
    const auto with_materials = [&side, &cancel](size_t i) {
        const StoredMesh& stored = *side[i].mesh;
        Mesh copy = stored.mesh;
        if (reads_file_materials(stored)) attach_obj_attributes_within_room(copy, stored.path, &cancel);
        return copy;
    };
    auto merged = std::make_shared<Mesh>(with_materials(0));
    reserve_merge(*merged, side, true);
    MeshAppender appender(*merged);
    for (size_t i = 1; i < side.size(); ++i) {
        if (cancel.load()) throw Cancelled();
        appender.append(with_materials(i));
    }
    return merged;
}

std::pair<std::string, json> failure_event(Service& service, TransferRun& run, std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const Cancelled&) {
        return {"cancelled", json::object()};
    } catch (const pipeline::UsageError& e) {
        return {"error", json{{"message", e.what()}}};
    } catch (const BudgetRefused& e) {
        // Refused before anything was built, as the other jobs' refusals are told.
        return {"error", refused_job_fields(e)};
    } catch (const std::exception& e) {
        // A failure of the inputs, even while the GPU stage runs, says nothing of the device.
        if (run.gpu_stage && dynamic_cast<const GpuStepError*>(&e) != nullptr) {
            service.transfer_cache.reset();
            std::cerr << "korrin serve: GPU failure in a transfer, released its context and scene: " << e.what()
                      << "\n"
                      << std::flush;
        }
        run.failed = run.prepared;
        const MemoryFailure m = memory_failure_of(e);
        if (!m.memory) return {"error", json{{"message", e.what()}}};
        service.release_caches();
        release_heap_memory();
        // The transfer's reply names no bytes needed, even where the error carries them.
        const MemoryRoom room = process_room(service.memory_budget_mb);
        return {"error", out_of_memory_reply("the texture transfer", m.on_gpu, 0, room.bytes, e.what(),
                                             service.memory_budget_mb * 1048576, room.limited_by)};
    } catch (...) {
        run.failed = run.prepared;
        return {"error", json{{"message", "internal error: unknown exception"}}};
    }
}

}  // namespace

void run_transfer_job(const std::shared_ptr<JobState>& state, const Job& job,
                      std::chrono::steady_clock::time_point queued, Service& service, LineWriter& writer) {
    if (!service.start_job(state)) return;
    const JobEventTarget target{&writer, state->id};
    TransferRun run;
    const double queue_seconds = seconds_since(queued);
    run.private_start = private_bytes();
    std::string event = "done";
    json fields = json::object();
    try {
        phase_event(target, "prepare");
        const auto prepare_start = std::chrono::steady_clock::now();
        admit_key_lists(service, {&job.low, &job.high}, kJobBytesPerListing, 2);
        const std::vector<ResolvedMesh> targets = resolve_meshes(service.meshes, job.low);
        const std::vector<ResolvedMesh> sources = resolve_meshes(service.meshes, job.high);
        transfer_job::Request request;
        transfer_job::parse_request(request, job.settings, 0, false);
        if (request.settings.threads == 0) request.settings.threads = service.threads;
        // As the command checks its own: no output may replace a kept mesh's file, a texture or
        // another output, nor a pipe, device or folder.
        const OutputPlaces places = transfer_job::check_files(request, kept_mesh_files(service.meshes));

        take_section_pages(service, output_sections(request));

        const bool source_materials = binds_materials(request) && !any_materials(sources);
        const bool target_materials = !request.settings.raster_material.empty() && !any_materials(targets);
        // The transfer's own admission counts its source scene, textures and images, not what the
        // job builds from its key lists before it: the merged meshes, each merged again where
        // materials are read for it (beside the first merge) with the largest of those reads, and
        // the target mesh's frames.
        ensure_available_memory(service,
                                merge_bytes(targets) + merge_bytes(sources) +
                                    (target_materials ? rebuild_bytes(targets) : 0) +
                                    (source_materials ? rebuild_bytes(sources) : 0) +
                                    std::max(target_materials ? material_read_bytes(targets) : 0,
                                             source_materials ? material_read_bytes(sources) : 0) +
                                    low_side_bytes(side_triangles(targets)),
                                "the meshes of the texture transfer", "close other programs or name each mesh once");
        std::shared_ptr<const Mesh> target_mesh = merge_meshes(targets, &state->cancel);
        std::shared_ptr<const Mesh> source_mesh = merge_meshes(sources, &state->cancel);
        if (source_materials) source_mesh = merge_with_file_materials(sources, state->cancel);
        if (target_materials) target_mesh = merge_with_file_materials(targets, state->cancel);
        const std::vector<uint64_t> ids = entry_ids(sources);
        const uint64_t mesh_key = entries_key(ids);
        run.prepared = true;
        if (state->cancel.load()) throw Cancelled();
        const double prepare_seconds = seconds_since(prepare_start);

        ProgressThrottle progress(target);
        transfer_job::Hooks hooks;
        hooks.phase = [&run, &target, gpu = request.backend != "cpu"](std::string_view name) {
            run.gpu_stage = gpu && (name == "scene" || name == "transfer");
            phase_event(target, std::string(name));
        };
        hooks.progress = [&progress](uint64_t done, uint64_t total) { progress.report(done, total); };
        hooks.cancel = &state->cancel;
        std::vector<BakeWarning> warnings;
        hooks.warning = [&warnings](const BakeWarning& warning) { warnings.push_back(warning); };

        service.transfer_ids = ids;
        StagedFiles staged(&places);
        const std::string report = transfer_job::run(*target_mesh, *source_mesh, request, hooks,
                                                     &service.transfer_cache, mesh_key, prepare_seconds, &staged);
        run.gpu_stage = false;
        // As the command does: a cancel that comes after the transfer still leaves every old file.
        if (state->cancel.load()) throw Cancelled();
        staged.commit_all();
        fields = json::parse(report);
        fields["seconds_queue"] = queue_seconds;
        fields["seconds_prepare"] = prepare_seconds;
        fields["warnings"] = warnings_field("transfer", warnings);
    } catch (...) {
        std::tie(event, fields) = failure_event(service, run, std::current_exception());
    }
    service.transfer_busy.store(service.transfer_cache.holds_gpu());
    service.end_job(state);
    writer.write_line(
        finish_job(service, state->id, event, std::move(fields), run.private_start, run.failed, job.release_after));
    service.transfer_busy.store(service.transfer_cache.holds_gpu());
}

}  // namespace kr::service
