// `korrin transfer`: parse the request, read the two meshes, run the transfer job and print its
// report as one summary line.
#include <iostream>

#include "app/commands.h"
#include "core/error.h"
#include "core/stopwatch.h"
#include "mesh/mesh_load.h"
#include "mesh/read_admission.h"
#include "platform/termination.h"
#include "transfer/job.h"
#include "transfer/preparation.h"
#include "transfer/request.h"

namespace kr::app {
namespace {

bool binds_materials(const transfer_job::Request& request) {
    for (const transfer_job::Output& out : request.outputs)
        for (const transfer_job::Texture& t : out.textures)
            if (!t.bind_material.empty()) return true;
    return false;
}

Mesh read_mesh(const std::filesystem::path& path, bool needs_materials, int32_t threads,
               const std::atomic<bool>& stop) {
    ObjReadOptions options;
    options.threads = threads;
    options.progress = [&stop](uint64_t, uint64_t) { return !stop.load(std::memory_order_relaxed); };
    Mesh mesh = load_mesh_within_room(path, options);
    if (needs_materials && mesh.materials.empty() && detect_mesh_format(path) == MeshFormat::obj)
        attach_obj_attributes_within_room(mesh, path, &stop);
    return mesh;
}

}  // namespace

int run_transfer(const Args& args) {
    transfer_job::Request request;
    transfer_job::parse_request(request, args, 2, true);
    if (request.help) {
        write_console_utf8(transfer_job::usage_text());
        return 0;
    }
    // Nothing is read before the paths are known to be safe to write: no output may replace a
    // mesh, a source texture or another output, nor a pipe, device or folder.
    const OutputPlaces places = transfer_job::check_files(request);
    // From here on SIGINT and SIGTERM cancel the run at its next check; the entry turns the
    // cancellation into the signal's exit code.
    platform::catch_termination_signals();
    transfer_job::Hooks hooks;
    hooks.cancel = &platform::termination_requested();
    const transfer::Settings& settings = request.settings;
    const Stopwatch loading;
    const Mesh target = read_mesh(request.target, !settings.raster_material.empty(), settings.threads, *hooks.cancel);
    // --raster-object and --raster-material names only the target can confirm; a wrong one is an
    // option mistake, told before the source mesh is read rather than after the textures and the
    // tracer are made.
    if (!settings.raster_object.empty() || !settings.raster_material.empty())
        transfer::raster_object_triangles(target, settings);
    const std::filesystem::path& source_path = request.mode == "uv2uv" ? request.source_uvs : request.high;
    const Mesh source = read_mesh(source_path, binds_materials(request), settings.threads, *hooks.cancel);
    const double load_seconds = loading.seconds();

    // The outputs, masks, dump and report replace their targets together, and only when no
    // signal came: a report that cannot be written or a late signal leaves every old file.
    StagedFiles staged(&places);
    const std::string report = transfer_job::run(target, source, request, hooks, load_seconds, &staged);
    const std::string line = "{\"transfer\":" + report + "}";
    if (!request.report.empty()) stage_report_file(staged, request.report, line);
    if (hooks.cancel->load()) throw Cancelled();
    staged.commit_all();
    std::cout << line << '\n';
    std::cout.flush();
    return 0;
}

}  // namespace kr::app
