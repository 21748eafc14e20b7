// The transfer job: textures, skip list, the transfer on the CPU, the write phase and the
// report, in that order.
#include "transfer/job.h"

#include <algorithm>
#include <memory>
#include <unordered_map>

#include "bake/embree_tracer.h"
#include "bake/name_groups.h"
#include "core/error.h"
#include "core/json.h"
#include "core/memory_budget.h"
#include "core/paths.h"
#include "core/stopwatch.h"
#include "gpu/vulkan_tracer.h"
#include "image/png.h"
#include "transfer/cpu_transfer.h"
#include "transfer/hit_dump.h"
#include "transfer/preparation.h"
#include "transfer/report.h"
#include "transfer/texture_store.h"

namespace kr::transfer_job {
namespace {

void report_phase(const Hooks& hooks, std::string_view name) {
    if (hooks.phase) hooks.phase(name);
}

void check_cancel(const transfer::Settings& settings) {
    if (settings.cancel && settings.cancel->load()) throw Cancelled();
}

// Loads every texture of every output in request order and turns the bindings' names into
// source indices.
std::vector<transfer::OutputSpec> load_outputs(const Mesh& source, const Request& request,
                                               const transfer::Settings& settings, TextureStore& store) {
    std::unordered_map<std::string, uint32_t> objects;
    for (size_t o = 0; o < source.objects.size(); ++o) objects.emplace(source.objects[o], static_cast<uint32_t>(o));
    std::vector<transfer::OutputSpec> specs;
    for (const Output& out : request.outputs) {
        transfer::OutputSpec spec;
        for (const Texture& texture : out.textures) {
            transfer::Binding binding;
            for (const std::string& name : texture.bind_object) {
                const auto it = objects.find(name);
                if (it == objects.end())
                    throw pipeline::UsageError("--bind: the high mesh has no object named " + name);
                binding.objects.push_back(it->second);
            }
            for (const std::string& name : texture.bind_material) {
                const auto it = std::find(source.materials.begin(), source.materials.end(), name);
                if (it == source.materials.end())
                    throw pipeline::UsageError("--bind-material: the high mesh has no material named " + name);
                binding.materials.push_back(static_cast<uint32_t>(it - source.materials.begin()));
            }
            binding.texture = store.load(texture.texture);
            check_cancel(settings);
            for (const SourceTile& tile : texture.source_tile) {
                const int32_t index = store.load(tile.path);
                check_cancel(settings);
                binding.source_tiles.emplace_back(static_cast<int32_t>(tile.tile), index);
            }
            spec.bindings.push_back(std::move(binding));
        }
        spec.mask = !out.out_mask.empty();
        spec.srgb = out.out_srgb;
        if (out.out_padding_color) {
            spec.padding_color = *out.out_padding_color;
            spec.has_padding_color = true;
        }
        specs.push_back(std::move(spec));
    }
    return specs;
}

// An output takes the type of its first texture. A PNG path cannot hold half or float texels;
// finding that out in the write phase would throw away the whole transfer, so it is refused
// now, with the writer's own words.
void check_output_types(const Request& request, std::span<const transfer::OutputSpec> specs,
                        std::span<const tex::ImageView> textures) {
    for (size_t o = 0; o < specs.size(); ++o) {
        const std::filesystem::path& path = request.outputs[o].out;
        if (parse_shm_texture(path) || !png::is_png_path(path)) continue;
        const tex::ImageView& first = textures[static_cast<size_t>(specs[o].bindings[0].texture)];
        if (!tex::is_integer_type(first.type)) {
            throw Error(utf8_from_wide(path) + ": PNG stores 8- or 16-bit integer texels only, not " +
                        tex::component_type_name(first.type));
        }
    }
}

std::string output_json(const std::filesystem::path& path, const transfer::OutputResult& out, uint64_t raster) {
    std::string o;
    json_add_string(o, "path", utf8_from_wide(path));
    json_add_string(o, "type", tex::component_type_name(out.image.type));
    json_add_uint(o, "channels", static_cast<uint64_t>(out.image.channels));
    json_add_uint(o, "valid", out.valid_count);
    json_add_uint(o, "padded", out.padded_count);
    json_add_double(o, "coverage", raster == 0 ? 0.0 : static_cast<double>(out.valid_count) / raster);
    return json_object(o);
}

// Which backend the transfer takes: the report's "gpu_unavailable" text (empty when none is
// due). A dump is made on the CPU whatever the backend; otherwise the GPU would be tried first,
// and this build has no GPU transfer, which --backend gpu makes an error.
std::string gpu_unavailable_text(const Request& request, const transfer::Settings& settings) {
    if (request.backend == "cpu") return {};
    if (settings.keep_hits) return request.backend == "auto" ? "--dump-hits runs on the CPU" : "";
    if (request.backend == "gpu") throw Error(kNoGpuTransfer);
    return kNoGpuTransfer;
}

// The source's tracer of a mesh-to-mesh transfer, built once when the stacked-triangle check
// or the transfer first needs it.
struct SourceTracer {
    const Mesh* source = nullptr;
    std::vector<int32_t> groups;
    std::unique_ptr<Tracer> tracer;

    // The tracer made so far, or an Embree tracer made now.
    const Tracer& get() {
        if (!tracer) tracer = make_embree_tracer_for_transfer(*source, groups);
        return *tracer;
    }
};

// Mode m2m: the target triangles stacked under others that see nothing are left out.
uint64_t skip_stacked_triangles(const Mesh& target, const Mesh& source, SourceTracer& tracer,
                                transfer::Settings& settings) {
    const auto tracer_once = [&]() -> const Tracer& { return tracer.get(); };
    settings.skip_triangles = transfer::stacked_skip_triangles(target, source, tracer_once, settings);
    return settings.skip_triangles.size();
}

// The transfer itself, in the request's mode; `tracer_text` names the tracer of mode m2m.
transfer::Result run_transfer(const Mesh& target, const Mesh& source, const Request& request, const Hooks& hooks,
                              const TextureStore& store, const std::vector<transfer::OutputSpec>& specs,
                              const transfer::Settings& settings, SourceTracer& tracer, std::string& tracer_text) {
    if (request.mode != "m2m") {
        report_phase(hooks, "transfer");
        const transfer::TriangleUvSet uvs = transfer::triangle_uv_set_from(target, source);
        return transfer::run_uv_to_uv(target, uvs, store.views(), specs, settings);
    }
    report_phase(hooks, "scene");
    if (request.backend == "gpu") tracer.tracer = make_vulkan_tracer(source, tracer.groups);
    tracer_text = tracer.get().describe();
    report_phase(hooks, "transfer");
    const transfer::TriangleUvSet uvs = transfer::triangle_uv_set_of(source);
    transfer::Result result = transfer::run_mesh_to_mesh(target, source, *tracer.tracer, uvs, store.views(), specs,
                                                         settings);
    tracer.tracer.reset();
    return result;
}

// Writes every output, its mask and the dump, and returns the report's "outputs" array. Output
// files replace their targets together once every one of them (and the dump) is finished: a
// failure part-way leaves every old file as it was.
std::string write_outputs(const Request& request, const transfer::Result& result, const transfer::Settings& settings,
                          uint64_t raster) {
    StagedFiles files;
    std::string outputs = "[";
    for (size_t o = 0; o < request.outputs.size(); ++o) {
        const Output& out = request.outputs[o];
        const transfer::OutputResult& made = result.outputs[o];
        write_texture(out.out, made.image.view(), files);
        if (!out.out_mask.empty()) write_texture(out.out_mask, made.mask.view(), files);
        if (o > 0) outputs += ',';
        outputs += output_json(out.out, made, raster);
    }
    outputs += ']';
    if (!request.dump_hits.empty()) files.add(stage_hit_dump(request.dump_hits, result, settings));
    files.commit_all();
    return outputs;
}

}  // namespace

std::string run(const Mesh& target, const Mesh& source, const Request& request, const Hooks& hooks,
                double seconds_before) {
    const Stopwatch total;
    transfer::Settings settings = request.settings;
    if (hooks.progress) settings.progress = hooks.progress;
    if (hooks.cancel) settings.cancel = hooks.cancel;
    const bool m2m = request.mode == "m2m";
    // The hits a dump keeps are refused now if they cannot fit, not after the textures are read.
    transfer::check_hit_memory(settings, memory_room_bytes());
    ReportFacts facts;
    facts.gpu_unavailable = gpu_unavailable_text(request, settings);

    report_phase(hooks, "textures");
    const Stopwatch textures_watch;
    TextureStore store;
    const std::vector<transfer::OutputSpec> specs = load_outputs(source, request, settings, store);
    const double seconds_textures = textures_watch.seconds();
    check_output_types(request, specs, store.views());

    SourceTracer tracer;
    tracer.source = &source;
    if (m2m && settings.match_names) {
        tracer.groups =
            match_name_groups(target, source, settings.low_suffix, settings.high_suffix, settings.match_objects)
                .high_triangle_groups;
    }
    if (m2m) facts.stacked_skipped = skip_stacked_triangles(target, source, tracer, settings);

    const transfer::Result result =
        run_transfer(target, source, request, hooks, store, specs, settings, tracer, facts.tracer);

    report_phase(hooks, "write");
    const Stopwatch write_watch;
    const uint64_t texels = uint64_t(settings.width) * settings.height;
    facts.raster = texels - result.texels_gutter;
    facts.outputs = write_outputs(request, result, settings, facts.raster);
    facts.seconds_write = write_watch.seconds();
    facts.seconds_load = seconds_before + seconds_textures;
    facts.seconds_total = seconds_before + total.seconds();
    return job_report(request, settings, result, facts);
}

}  // namespace kr::transfer_job
