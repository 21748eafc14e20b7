// `korrin meshmaps`: parse the request, install the user noise, read the meshes (through the
// mesh cache), run the mesh-maps job and print its report as one summary line.
#include <iostream>
#include <optional>

#include "app/commands.h"
#include "core/error.h"
#include "core/memory_budget.h"
#include "core/stopwatch.h"
#include "mesh/mesh_load.h"
#include "mesh/read_admission.h"
#include "meshmaps/job/job.h"
#include "meshmaps/noise.h"
#include "meshmaps/noise_files.h"
#include "platform/termination.h"

namespace kr::app {
namespace {

// One mesh read through the mesh cache, with what the run needs to store it afterwards.
struct MapsMesh {
    Mesh mesh;
    ObjReadReport report;
    std::optional<std::string> key_to_store;
};

MapsMesh load_mesh_cached_for_maps(const MeshCache* cache, const ObjReadOptions& options,
                                   const std::filesystem::path& path, meshmaps_job::LoadInfo& info) {
    MapsMesh m;
    CachedRead read = load_mesh_cached(cache, options, path, m.report);
    if (read.hit) ++info.mesh_cache_hits;
    m.mesh = std::move(read.mesh);
    m.key_to_store = std::move(read.key_to_store);
    return m;
}

// Nothing is read before the paths are known to be safe to write: no output may replace an
// input or another output, nor a pipe, device or folder, and every output file can be made.
OutputPlaces check_command_line_paths(const meshmaps_job::Request& r) {
    std::vector<NamedPath> outputs;
    static const char* const kOptions[meshmaps_job::kMapCount] = {
        "--out-opacity", "--out-ao", "--out-thickness", "--out-curvature", "--out-height",
        "--out-world-normal", "--out-id", "--out-position", "--out-bent-normals", "--out-raw"};
    for (int m = 0; m < meshmaps_job::kMapCount; ++m) outputs.push_back({kOptions[m], r.outputs[m].path});
    outputs.push_back(report_output("--report", r.report_path));
    return meshmaps_job::check_files(r, {}, outputs);
}

}  // namespace

int run_meshmaps(const Args& args) {
    meshmaps_job::Request request;
    meshmaps_job::parse_options(request, args, 2, true);
    if (request.help) {
        write_console_utf8(meshmaps_job::usage_text());
        return 0;
    }
    meshmaps_job::check_outputs(request.outputs);
    // As the Normal bake: what the bake would refuse in its settings is refused before any read.
    check_option_values([&] { meshmaps_job::check_settings(request, request.outputs); });
    const OutputPlaces places = check_command_line_paths(request);
    if (!request.noise_path.empty()) set_mesh_maps_noise(read_noise_png(request.noise_path), request.noise_flip_y != 0);
    if (!request.noise_x_path.empty()) set_mesh_maps_noise_codes(read_noise_codes(request.noise_x_path));
    // From here on SIGINT and SIGTERM cancel the run at its next check, which removes the
    // temporary files; the entry turns the cancellation into the signal's exit code.
    platform::catch_termination_signals();
    const std::atomic<bool>& stop = platform::termination_requested();

    meshmaps_job::Cache cache;
    // The context is made while the meshes load, where its opening fits the room; the loads are
    // admitted beside it. Refused, the job leaves the GPU out as for any scene that does not fit.
    if (request.backend_gpu) {
        cache.start_context(meshmaps_job::needs_float64_context(request, request.outputs), [](uint64_t bytes) {
            if (const auto refusal = refusal_beyond_room(bytes, memory_room(), "opening the GPU", "it needs",
                                                         "what the command holds",
                                                         "close other programs, raise the memory limit or bake on the CPU"))
                throw *refusal;
        });
    }

    meshmaps_job::LoadInfo info;
    info.start = std::chrono::steady_clock::now();
    info.start_known = 1;
    const Stopwatch loading;
    std::optional<MeshCache> mesh_cache;
    if (!request.cache_dir.empty()) mesh_cache.emplace(request.cache_dir, kCommandLineCacheCap);
    const MeshCache* cache_ptr = mesh_cache ? &*mesh_cache : nullptr;
    const MeshMapsSettings& settings = request.settings;
    ObjReadOptions read;
    read.threads = settings.threads;
    read.progress = [&stop](uint64_t, uint64_t) { return !stop.load(std::memory_order_relaxed); };

    MapsMesh low = load_mesh_cached_for_maps(cache_ptr, read, request.low_path, info);
    if (!settings.raster_materials.empty() && low.mesh.materials.empty() &&
        detect_mesh_format(request.low_path) == MeshFormat::obj)
        attach_obj_attributes_within_room(low.mesh, request.low_path, &stop);
    info.seconds_read_low = loading.seconds();
    std::optional<MapsMesh> high;
    if (!settings.low_as_high) {
        high = load_mesh_cached_for_maps(cache_ptr, read, request.high_path, info);
        info.seconds_read_high = loading.seconds() - info.seconds_read_low;
    }

    StagedFiles staged(&places);
    meshmaps_job::Outputs outputs = request.outputs;
    outputs.staged = &staged;
    meshmaps_job::Hooks hooks;
    hooks.cancel = &stop;
    const std::string report = meshmaps_job::run(low.mesh, high ? high->mesh : low.mesh, request, outputs, hooks,
                                                 cache, 0, info);
    const std::string line = "{\"meshmaps\":" + report + "}";
    if (!request.report_path.empty()) stage_report_file(staged, request.report_path, line);
    if (stop.load()) throw Cancelled();
    staged.commit_all();
    std::cout << line << '\n';
    std::cout.flush();

    cache.clear();
    // A signal after the outputs are in place still ends the run; only the mesh cache is skipped.
    if (stop.load()) throw Cancelled();
    store_mesh_cached(cache_ptr, low.key_to_store, low.mesh, low.report);
    if (high) store_mesh_cached(cache_ptr, high->key_to_store, high->mesh, high->report);
    return 0;
}

}  // namespace kr::app
