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
#include "core/stopwatch.h"
#include "gpu/vulkan.h"
#include "image/file_bytes.h"
#include "image/png.h"
#include "transfer/cpu_transfer.h"
#include "transfer/hit_dump.h"
#include "transfer/preparation.h"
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

    // A dump is made on the CPU whatever the backend; otherwise the GPU would be tried first,
    // and this build has no GPU transfer.
    std::string gpu_unavailable;
    if (request.backend != "cpu") {
        if (settings.keep_hits) {
            if (request.backend == "auto") gpu_unavailable = "--dump-hits runs on the CPU";
        } else if (request.backend == "gpu") {
            throw Error(kNoGpuTransfer);
        } else {
            gpu_unavailable = kNoGpuTransfer;
        }
    }

    report_phase(hooks, "textures");
    const Stopwatch textures_watch;
    TextureStore store;
    const std::vector<transfer::OutputSpec> specs = load_outputs(source, request, settings, store);
    const double seconds_textures = textures_watch.seconds();
    check_output_types(request, specs, store.views());

    std::unique_ptr<Tracer> tracer;
    std::vector<int32_t> groups;
    if (m2m && settings.match_names) {
        groups = match_name_groups(target, source, settings.low_suffix, settings.high_suffix, settings.match_objects)
                     .high_triangle_groups;
    }
    uint64_t stacked_skipped = 0;
    if (m2m) {
        const auto tracer_once = [&]() -> const Tracer& {
            if (!tracer) tracer = make_embree_tracer_for_transfer(source, groups);
            return *tracer;
        };
        settings.skip_triangles = transfer::stacked_skip_triangles(target, source, tracer_once, settings);
        stacked_skipped = settings.skip_triangles.size();
    }

    transfer::Result result;
    std::string tracer_text;
    if (!m2m) {
        report_phase(hooks, "transfer");
        const transfer::TriangleUvSet uvs = transfer::triangle_uv_set_from(target, source);
        result = transfer::run_uv_to_uv(target, uvs, store.views(), specs, settings);
    } else {
        report_phase(hooks, "scene");
        if (request.backend == "gpu") tracer = make_vulkan_tracer(source, groups);
        else if (!tracer) tracer = make_embree_tracer_for_transfer(source, groups);
        tracer_text = tracer->describe();
        report_phase(hooks, "transfer");
        const transfer::TriangleUvSet uvs = transfer::triangle_uv_set_of(source);
        result = transfer::run_mesh_to_mesh(target, source, *tracer, uvs, store.views(), specs, settings);
        tracer.reset();
    }

    report_phase(hooks, "write");
    const Stopwatch write_watch;
    const uint64_t texels = uint64_t(settings.width) * settings.height;
    const uint64_t raster = texels - result.texels_gutter;
    // Output files replace their targets together once every one of them (and the dump) is
    // finished: a failure part-way leaves every old file as it was.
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
    if (!request.dump_hits.empty()) write_hit_dump(request.dump_hits, result, settings);
    files.commit_all();
    const double seconds_write = write_watch.seconds();

    std::string r;
    json_add_string(r, "mode", request.mode);
    json_add_uint(r, "width", settings.width);
    json_add_uint(r, "height", settings.height);
    json_add_uint(r, "aa", settings.aa);
    json_add_uint(r, "dilation", static_cast<uint64_t>(settings.dilation));
    json_add_string(r, "padding", padding_mode_name(settings.padding));
    json_add_string(r, "backend_request", request.backend);
    json_add_string(r, "engine", "cpu");
    if (m2m) json_add_string(r, "tracer", tracer_text);
    if (!gpu_unavailable.empty()) json_add_string(r, "gpu_unavailable", gpu_unavailable);
    json_add_raw(r, "outputs", outputs);
    json_add_uint(r, "samples", result.samples);
    json_add_uint(r, "covered", result.covered);
    json_add_uint(r, "rays", result.rays);
    json_add_uint(r, "hits", result.hits);
    json_add_uint(r, "invalid_uv", result.invalid_uv);
    json_add_uint(r, "window_rejects", result.window_rejects);
    json_add_uint(r, "stacked_skipped", stacked_skipped);
    json_add_uint(r, "texels_gutter", result.texels_gutter);
    json_add_uint(r, "texels_raster", raster);
    json_add_double(r, "seconds_load", seconds_before + seconds_textures);
    json_add_double(r, "seconds_setup", result.seconds_setup);
    json_add_double(r, "seconds_transfer", result.seconds_transfer);
    json_add_double(r, "seconds_padding", result.seconds_padding);
    json_add_double(r, "seconds_write", seconds_write);
    json_add_double(r, "seconds_total", seconds_before + total.seconds());
    return json_object(r);
}

}  // namespace kr::transfer_job
