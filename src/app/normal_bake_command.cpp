#include <atomic>
#include <iostream>
#include <memory>
#include <optional>
#include <utility>

#include "app/commands.h"
#include "core/error.h"
#include "core/json.h"
#include "core/output_paths.h"
#include "core/staged_file.h"
#include "core/stopwatch.h"
#include "image/map_file.h"
#include "mesh/mesh_cache.h"
#include "mesh/mesh_load.h"
#include "mesh/read_admission.h"
#include "pipeline/bake_warnings.h"
#include "pipeline/pipeline.h"
#include "pipeline/pipeline_options.h"
#include "pipeline/pipeline_report.h"
#include "pipeline/preview.h"
#include "platform/output_target.h"
#include "platform/termination.h"

namespace kr::app {
namespace {

// Owns the live preview file from the moment the bake starts until padding begins, so the
// file keeps the Normal map as it was before padding.
class PreviewRelay : public pipeline::PreviewSink {
public:
    void write(const BakeRegion& region, const NormalBakeResult& result) override {
        if (file_) file_->write(region, result);
    }
    std::unique_ptr<pipeline::PreviewSink> file_;
};

// The state the command line's hooks share.
struct ProgressState {
    const pipeline::Options* options = nullptr;
    const OutputPlaces* places = nullptr;  // where the output check found the files go
    PreviewRelay relay;
    uint64_t done = 0;
    uint64_t total = 0;
};

void emit_progress_line(const ProgressState& state, const std::string& object) {
    if (!state.options->progress) return;
    std::cout << json_object(object) << '\n';
    std::cout.flush();
}

void emit_phase(const ProgressState& state, std::string_view name) {
    std::string o;
    json_add_string(o, "event", "phase");
    json_add_string(o, "phase", name);
    emit_progress_line(state, o);
}

// The live preview's width and height in pixels: --preview-size wide, 2048 at most by default,
// its height after the bake's sides.
std::pair<int32_t, int64_t> preview_shape(const pipeline::Options& opt) {
    const NormalBakeSettings& s = opt.settings;
    const int32_t pw = opt.preview_size >= 1 ? opt.preview_size : std::min(s.width, 2048);
    return {pw, std::max<int64_t>(int64_t(s.height) * pw / s.width, 1)};
}

void emit_bake_started(ProgressState& state, const std::string& backend) {
    const pipeline::Options& opt = *state.options;
    const NormalBakeSettings& s = opt.settings;
    if (!opt.preview.empty()) {
        const auto [pw, ph] = preview_shape(opt);
        state.relay.file_ =
            pipeline::make_file_preview_sink(opt.preview, pw, static_cast<int32_t>(ph), s.width, s.height, state.places);
        std::string o;
        json_add_string(o, "event", "preview");
        json_add_string(o, "path", opt.preview.string());
        json_add_uint(o, "width", static_cast<uint64_t>(pw));
        json_add_uint(o, "height", static_cast<uint64_t>(ph));
        emit_progress_line(state, o);
    }
    std::string o;
    json_add_string(o, "event", "bake");
    json_add_string(o, "backend", backend);
    json_add_uint(o, "width", static_cast<uint64_t>(s.width));
    json_add_uint(o, "height", static_cast<uint64_t>(s.height));
    json_add_uint(o, "tile", 64);
    emit_progress_line(state, o);
}

void emit_region(ProgressState& state, const BakeRegion& r) {
    state.done += uint64_t(r.width) * uint64_t(r.height);
    std::string o;
    json_add_string(o, "event", "region");
    json_add_uint(o, "x", static_cast<uint64_t>(r.x));
    json_add_uint(o, "y", static_cast<uint64_t>(r.y));
    json_add_uint(o, "w", static_cast<uint64_t>(r.width));
    json_add_uint(o, "h", static_cast<uint64_t>(r.height));
    json_add_uint(o, "done", state.done);
    json_add_uint(o, "total", state.total);
    emit_progress_line(state, o);
}

void emit_notice(const ProgressState& state, const MemoryNotice& n) {
    std::string o;
    json_add_string(o, "event", "notice");
    json_add_string(o, "notice", "low_memory");
    json_add_string(o, "stage", n.stage);
    json_add_string(o, "reason", n.reason);
    json_add_uint(o, "from", n.from);
    json_add_uint(o, "to", n.to);
    emit_progress_line(state, o);
}

// A budget the bake could not keep is said where a run without --progress shows it too.
void warn_if_over_budget(const MemoryNotice& n) {
    if (n.reason != "over_budget") return;
    std::cerr << "korrin: warning: the memory budget of " << n.from << " MB could not be kept: the bake held " << n.to
              << " MB, and the meshes, the ray-tracing scene and the maps do not shrink with the budget\n";
    std::cerr.flush();
}

// Nothing is read before the paths are known to be safe to write: no output may replace an
// input or another output, nor a pipe, device or folder, no map may be named for an image
// format it is not written in, and every output file can be made where it goes.
OutputPlaces check_command_line_paths(const pipeline::Options& o) {
    check_map_file_name(o.out_normal);
    check_map_file_name(o.out_opacity);
    OutputPlaces places = check_output_paths({{"--low", o.low}, {"--high", o.high}},
                       {{"--out-normal", o.out_normal},
                        {"--out-opacity", o.out_opacity},
                        report_output("--report", o.report),
                        {"--preview", o.preview, false, OutputFile::in_place,
                         "cannot write the preview file: " + o.preview.string()}});
    return places;
}

}  // namespace

CachedRead load_mesh_cached(const MeshCache* cache, const ObjReadOptions& options, const std::filesystem::path& path,
                            ObjReadReport& report) {
    CachedRead read = load_through_cache(cache, path, options, &report);
    if (!read.refused.empty()) {
        std::cerr << "korrin: warning: " << read.refused << "; " << path.filename().string() << " is read from its file\n";
        std::cerr.flush();
    }
    // A hit was warned about when its entry was read fresh.
    if (!read.hit && report.polygons_inexact != 0) {
        std::cerr << "korrin: warning: " << report.polygons_inexact << " faces of " << path.filename().string()
                  << " could not be triangulated exactly\n";
        std::cerr.flush();
    }
    return read;
}

// A cache that cannot be written never fails the run: the bake is done and reported by now.
void store_mesh_cached(const MeshCache* cache, const std::optional<std::string>& key, const Mesh& mesh,
                       const ObjReadReport& report) {
    if (!cache || !key) return;
    try {
        cache->store(*key, mesh, report);
    } catch (const std::exception& e) {
        std::cerr << "korrin: warning: the mesh cache was not written: " << e.what() << '\n';
        std::cerr.flush();
    }
}

void stage_report_file(StagedFiles& staged, const std::filesystem::path& path, const std::string& line) {
    const std::string text = line + '\n';
    const std::string failure = "cannot write the report file: " + path.string();
    // Resolved once here, so a link that cannot be followed is named with its reason; the
    // staging below resolves again only for the name it writes at.
    platform::OutputTarget where;
    if (const int error = platform::resolve_output_target(path, where); error != 0)
        throw Error(failure + ": " + platform::output_error_text(error, where.refused_link));
    if (where.stream) {
        staged.add(StagedFile::into_stream(path, text, failure));
        return;
    }
    staged.add(stage_bytes(path, text.data(), text.size(), OutputFolders::must_exist, staged.places(), failure));
}

int run_normal_bake(const Args& args) {
    const pipeline::Options options = pipeline::parse_command_line(args);
    if (options.help) {
        write_console_utf8(pipeline::usage_text());
        return 0;
    }
    // The settings that need no mesh are checked before any file is read, so a bad --size fails
    // at once instead of after a multi-gigabyte read; the bake checks them again with the mesh.
    check_option_values([&] { validate_normal_bake_numbers(options.settings); });
    const OutputPlaces places = check_command_line_paths(options);
    // From here on SIGINT and SIGTERM cancel the run at its next check, which removes the
    // temporary files; the entry turns the cancellation into the signal's exit code.
    platform::catch_termination_signals();
    const std::atomic<bool>& stop = platform::termination_requested();
    const Stopwatch total;
    ProgressState state;
    state.options = &options;
    state.places = &places;
    emit_phase(state, "load");
    const Stopwatch loading;

    std::optional<MeshCache> cache;
    if (!options.cache_dir.empty()) cache.emplace(options.cache_dir, kCommandLineCacheCap);
    ObjReadOptions read;
    read.quads = options.quads;
    read.threads = options.settings.threads;
    read.progress = [&stop](uint64_t, uint64_t) { return !stop.load(std::memory_order_relaxed); };
    const MeshCache* cache_ptr = cache ? &*cache : nullptr;
    ObjReadReport low_report, high_report;
    CachedRead low_read = load_mesh_cached(cache_ptr, read, options.low, low_report);
    Mesh& low = low_read.mesh;
    if (!options.settings.raster_materials.empty() && low.materials.empty() &&
        detect_mesh_format(options.low) == MeshFormat::obj)
        attach_obj_attributes_within_room(low, options.low, &stop);
    CachedRead high_read = load_mesh_cached(cache_ptr, read, options.high, high_report);
    const Mesh& high = high_read.mesh;
    const double load_seconds = loading.seconds();

    StagedFiles staged(&places);
    pipeline::Outputs outputs;
    outputs.out_normal = options.out_normal;
    outputs.out_opacity = options.out_opacity;
    outputs.staged = &staged;
    if (!options.preview.empty()) {
        const auto [pw, ph] = preview_shape(options);
        outputs.files_held_bytes = uint64_t(static_cast<uint32_t>(pw)) * static_cast<uint64_t>(ph) * 4;
    }

    const NormalBakeSettings& s = options.settings;
    state.total = uint64_t(static_cast<uint32_t>(s.width)) * uint64_t(static_cast<uint32_t>(s.height));
    pipeline::Hooks hooks;
    hooks.phase = [&state](std::string_view name) {
        if (name == "padding") state.relay.file_.reset();
        if (name != "bake") emit_phase(state, name);
    };
    hooks.started = [&state](const std::string& backend) { emit_bake_started(state, backend); };
    if (options.progress)
        hooks.region = [&state](const BakeRegion& r, const NormalBakeResult&) { emit_region(state, r); };
    hooks.notice = [&state](const MemoryNotice& n) {
        emit_notice(state, n);
        warn_if_over_budget(n);
    };
    hooks.cancel = &stop;

    pipeline::Report report =
        pipeline::run_bake(low, high, options, outputs, options.preview.empty() ? nullptr : &state.relay, hooks, nullptr);
    report.load_seconds = load_seconds;
    report.low_quads_split = low_report.quads_split;
    report.high_quads_split = high_report.quads_split;
    report.total_seconds = total.seconds();

    const std::string line = pipeline::report_json(report, options);
    if (!options.report.empty()) stage_report_file(staged, options.report, line);
    if (stop.load()) throw Cancelled();
    staged.commit_all();
    for (const BakeWarning& w : pipeline::bake_warnings(report, options, low, high))
        std::cerr << "korrin: warning: " << w.text << '\n';
    std::cerr.flush();
    std::cout << line << '\n';
    std::cout.flush();

    // A signal after the outputs are in place still ends the run; only the cache is skipped.
    if (stop.load()) throw Cancelled();
    store_mesh_cached(cache_ptr, low_read.key_to_store, low, low_report);
    store_mesh_cached(cache_ptr, high_read.key_to_store, high, high_report);
    return 0;
}

}  // namespace kr::app
