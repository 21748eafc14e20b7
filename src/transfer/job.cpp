// The transfer job: textures, skip list, the transfer (on the GPU when the backend allows and
// a device can, else on the CPU), the write phase and the report, in that order.
#include "transfer/job.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>

#include "bake/coverage_warnings.h"
#include "bake/embree_tracer.h"
#include "bake/low_prep.h"
#include "bake/name_groups.h"
#include "core/error.h"
#include "core/json.h"
#include "core/memory_budget.h"
#include "core/memory_give_back.h"
#include "core/parallel.h"
#include "core/paths.h"
#include "core/stopwatch.h"
#include "gpu/gpu_step.h"
#include "gpu/vk_host_memory.h"
#include "gpu/vulkan_tracer.h"
#include "image/png.h"
#include "pipeline/bake_need.h"
#include "transfer/cpu_transfer.h"
#include "transfer/fixed_need.h"
#include "transfer/gpu_attempt.h"
#include "transfer/gpu_run.h"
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

// Loads every texture of every output in request order through `load`, which returns the
// texture's index, and turns the bindings' names into source indices.
std::vector<transfer::OutputSpec> load_outputs(const Mesh& source, const Request& request,
                                               const transfer::Settings& settings,
                                               const std::function<int32_t(const std::filesystem::path&)>& load) {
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
            binding.texture = load(texture.texture);
            check_cancel(settings);
            for (const SourceTile& tile : texture.source_tile) {
                const int32_t index = load(tile.path);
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

constexpr const char* kRefusalAdvice =
    "close other programs, raise the memory limit or transfer a smaller size or antialiasing";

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

// What trying the GPU adds to the checks made before its device is opened; `device_kept` as
// transfer::gpu_part_before_device's.
transfer::GpuPart gpu_part_before_device(const Request& request, bool gpu, bool device_kept) {
    return gpu ? transfer::gpu_part_before_device(request.backend == "auto", device_kept) : transfer::GpuPart{};
}

// The same once the device is open and its kernel compiled (open_gpu): both are held, and
// counted in every room measured since.
transfer::GpuPart gpu_part_opened(const Request& request, bool gpu) {
    return gpu ? transfer::GpuPart{true, request.backend == "auto", 0, 0} : transfer::GpuPart{};
}

// Whether a caller's cache keeps open a device the run takes: a mesh-to-mesh run opens another
// where the kept one has no ray queries.
bool keeps_device(GpuCache* cache, bool m2m) {
    return cache != nullptr && cache->holds_gpu() && (!m2m || cache->state().ray_queries);
}

// What the caller's cache holds that the run does not take: its device where the run does not
// try the GPU, its source scene where that is another mesh's or the run maps UVs to UVs. A
// caller that keeps the cache between jobs (the service) would see the run refused for memory
// it holds. A scene the run replaces is dropped before the new one is built, and the one kept
// for this run's source is never let go.
bool let_go_of_unused(GpuCache& cache, bool gpu, bool m2m, uint64_t mesh_key) {
    if (!cache.holds_gpu()) return false;
    if (!gpu) {
        cache.reset();
        return true;
    }
    GpuCache::State& s = cache.state();
    if (!s.scene || (m2m && mesh_key != 0 && s.mesh_key == mesh_key)) return false;
    cache.set_scene(nullptr);
    s.mesh_key = 0;
    s.groups_key = 0;
    return true;
}

// Whether the GPU is tried: not with --backend cpu, and not for a dump, which is made on the
// CPU whatever the backend (under auto the report says so; --backend gpu then traces its rays
// on the GPU instead).
bool tries_gpu(const Request& request, const transfer::Settings& settings, std::string& unavailable) {
    if (request.backend == "cpu") return false;
    if (settings.keep_hits) {
        if (request.backend == "auto") unavailable = "--dump-hits runs on the CPU";
        return false;
    }
    return true;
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
                                const std::function<void(uint64_t)>& admit, transfer::Settings& settings) {
    const auto tracer_once = [&]() -> const Tracer& { return tracer.get(); };
    settings.skip_triangles = transfer::stacked_skip_triangles(target, source, tracer_once, admit, settings);
    return settings.skip_triangles.size();
}

// The transfer itself, in the request's mode; `tracer_text` names the tracer of mode m2m. A
// batched GPU tracer's device is opened once `admit_opening` has taken what the opening takes.
transfer::Result run_transfer(const Mesh& target, const Mesh& source, const Request& request, const Hooks& hooks,
                              const TextureStore& store, const std::vector<transfer::OutputSpec>& specs,
                              const transfer::Settings& settings, SourceTracer& tracer, std::string& tracer_text,
                              const std::function<void(uint64_t)>& admit_opening,
                              const vk::HostMemoryCheck& gpu_tracer_check) {
    if (request.mode != "m2m") {
        report_phase(hooks, "transfer");
        const transfer::TriangleUvSet uvs = transfer::triangle_uv_set_from(target, source);
        return transfer::run_uv_to_uv(target, uvs, store.views(), specs, settings);
    }
    report_phase(hooks, "scene");
    if (request.backend == "gpu") {
        // The skip list's Embree scene is not held beside the GPU's.
        tracer.tracer.reset();
        admit_opening(vk::context_host_bytes());
        tracer.tracer = make_vulkan_tracer(source, tracer.groups, gpu_tracer_check);
    }
    tracer_text = tracer.get().describe();
    report_phase(hooks, "transfer");
    const transfer::TriangleUvSet uvs = transfer::triangle_uv_set_of(source);
    transfer::Result result = transfer::run_mesh_to_mesh(target, source, *tracer.tracer, uvs, store.views(), specs,
                                                         settings);
    tracer.tracer.reset();
    return result;
}

// The most writing holds at once besides the images: the outputs are written one after the
// other, each image's writer and then its mask's (write_peak_bytes), so the largest of them,
// with the file it writes and those written before it where their file system keeps files in
// memory (memory_held_by_output): they are staged until the run's files replace their targets
// together, the hit dump's last. A PNG writer is counted on one task, the least it takes: how
// much more its tasks hold turns on how well the image deflates, which is known only once it is
// written, so each writer takes as many tasks as the room holds when it starts (write_outputs).
uint64_t write_peak(const Request& request, std::span<const transfer::OutputSpec> specs,
                    std::span<const tex::ImageView> textures, const transfer::Settings& settings) {
    uint64_t peak = 0, written = 0;
    const auto write = [&](const std::filesystem::path& path, int channels, tex::ComponentType type) {
        const uint64_t file = memory_held_by_output(path, settings.width, settings.height, channels, type);
        peak = std::max(peak, written + file +
                                  write_peak_bytes(path, settings.width, settings.height, channels, type, 1));
        written += file;
    };
    for (size_t o = 0; o < specs.size(); ++o) {
        const tex::ImageView& first = textures[static_cast<size_t>(specs[o].bindings[0].texture)];
        const Output& out = request.outputs[o];
        write(out.out, first.channels, first.type);
        if (!out.out_mask.empty()) write(out.out_mask, 1, tex::ComponentType::u8);
    }
    if (!request.dump_hits.empty()) {
        const uint64_t samples = uint64_t(settings.width) * settings.height * settings.aa * settings.aa;
        peak = std::max(peak, written + memory_held_by_file(request.dump_hits,
                                                            kHitDumpHeaderBytes + kHitDumpRecordBytes * samples));
    }
    return peak;
}

// An image written on as many tasks as the room holds now. The blocks the heap keeps of what
// was freed before (the padding's planes, the run's tables, the last writer's chunks) are
// handed back first: the room would count them as held, and the heap as free.
void write_within_room(const std::filesystem::path& path, const tex::ImageView& view, StagedFiles& files) {
    release_heap_memory();
    write_texture(path, view, files, write_tasks_within(path, view, memory_room().bytes));
}

// Writes every output, its mask and the dump into `files`, and returns the report's "outputs"
// array. Files are staged only: they replace their targets together when the set commits, so a
// failure or a cancellation part-way leaves every old file as it was. The cancel flag is read
// after each file, so a signal never waits for more than one image's encoding.
std::string write_outputs(const Request& request, const transfer::Result& result, const transfer::Settings& settings,
                          uint64_t raster, StagedFiles& files) {
    std::string outputs = "[";
    for (size_t o = 0; o < request.outputs.size(); ++o) {
        const Output& out = request.outputs[o];
        const transfer::OutputResult& made = result.outputs[o];
        check_cancel(settings);
        write_within_room(out.out, made.image.view(), files);
        check_cancel(settings);
        if (!out.out_mask.empty()) write_within_room(out.out_mask, made.mask.view(), files);
        if (o > 0) outputs += ',';
        outputs += output_json(out.out, made, raster);
    }
    outputs += ']';
    check_cancel(settings);
    if (!request.dump_hits.empty()) files.add(stage_hit_dump(request.dump_hits, result, settings, files.places()));
    check_cancel(settings);
    return outputs;
}

// A transfer that moves nothing, or mostly makes its outputs up, writes outputs that look like
// a success; the exit code and the report stay as they are, but standard error (and the
// caller's hook) says so and what usually causes it.
std::vector<BakeWarning> transfer_warnings(const Mesh& target, const Mesh& source, const Request& request,
                                           const transfer::Settings& settings, const transfer::Result& result) {
    const bool m2m = request.mode == "m2m";
    UnmatchedLowObjects unmatched;
    if (m2m && settings.match_names)
        unmatched = find_unmatched_low_objects(target, source, settings.low_suffix, settings.high_suffix,
                                               settings.match_objects);
    const std::string matching = match_setting(settings.match_objects, settings.low_suffix, settings.high_suffix);
    char distances[200];
    std::snprintf(distances, sizeof distances, "--front, --rear, --relative-scale: front %.9g and rear %.9g%s",
                  double(settings.front), double(settings.rear),
                  settings.relative_scale ? " times the high mesh's largest side" : "");
    const std::string size = std::to_string(settings.width) + " x " + std::to_string(settings.height);
    // Reversed source faces, when they turned away most of the rays that found nothing.
    const std::string backface =
        m2m ? backface_cause_if_dominant(result.rays, result.hits, result.backface_misses, "--ignore-backface 0")
            : std::string();
    std::vector<BakeWarning> warnings;
    const bool none_hit = m2m && result.hits == 0;
    if (result.covered == 0) {
        warnings.push_back({"nothing_covered", "no texel of the " + size +
                                                   " outputs lies on the target mesh's UVs (are they all in one "
                                                   "point, outside UDIM tile " + std::to_string(settings.udim) +
                                                   ", or on triangles of zero area?); the outputs hold no "
                                                   "transferred value"});
    } else if (none_hit) {
        warnings.push_back(nothing_hit_warning(
            "none of the " + std::to_string(result.covered) + " covered sub-samples found the high mesh",
            "check the ray distances (--front, --rear, --relative-scale), the placement of the high mesh over the "
            "target, and the scale of both meshes",
            unmatched, matching, backface));
    } else if (m2m && few_hits(result.covered, result.hits)) {
        warnings.push_back(few_hits_warning(
            result.covered, result.hits, "covered sub-samples",
            missed_texels(settings.padding, settings.dilation, "no transferred value"), distances, backface));
    } else if (result.invalid_uv * 2 > result.covered) {
        warnings.push_back({"no_source_uvs", std::to_string(result.invalid_uv) + " of the " +
                                                 std::to_string(result.covered) +
                                                 " covered sub-samples found no usable UVs on the " +
                                                 (m2m ? "high mesh" : "source-UV mesh") +
                                                 "; their texels hold no transferred value"});
    } else if (result.texels_valid == 0) {
        warnings.push_back(
            {"nothing_sampled", "no texel received a value from the textures; check --address and the bindings"});
    }
    add_unmatched_warning(warnings, unmatched, none_hit, matching);
    return warnings;
}

void warn_about_coverage(const std::vector<BakeWarning>& warnings, const Hooks& hooks) {
    for (const BakeWarning& w : warnings) {
        std::cerr << "korrin transfer: warning: " << w.text << '\n';
        std::cerr.flush();
        if (hooks.warning) hooks.warning(w);
    }
}

// What the admission worked out from the textures' headers, for the run to use as it is: the
// textures' paths in load order (a texture's index is its position, as in TextureStore), the
// outputs' bindings to them and the most writing an output holds.
struct AdmittedTextures {
    std::vector<std::filesystem::path> paths;
    std::vector<transfer::OutputSpec> specs;
    uint64_t largest_write = 0;
};

constexpr uint64_t kProbeWorkingBytes = uint64_t(4) << 20;

// What the run needs before its scene is built, with the target's preparation, which it builds
// before its rays and keeps beside them. Mode m2m builds the Normal bake's preparation (once
// for the stacked triangles and again for the run, one after the other), counted beside the
// run as the bake counts it: the preparation's building figure, measured on smaller lows, passes
// what a large target's build holds by more than the source's scene held beside it (a target of
// 200,000 triangles at 1024 texels built in about 70 % of it). Mode uv2uv builds its raster
// alone, counted in the CPU run's figure, and its cell references beside the run and its
// padding, which they are gone before: the writing does not hold them. Both count the raster's
// cell references on their own, which are what can grow: a target whose triangles lie stacked
// over the whole map is referenced from every cell, thousands of times over.
transfer::RunMeshes run_meshes(const Mesh& target, const Mesh& source, const transfer::Settings& s, bool m2m,
                               bool tracer_given = false) {
    const uint64_t references = m2m ? 0 : raster_reference_bytes(target, transfer::raster_settings(s));
    return {m2m, target.triangles.size(), m2m ? source.triangles.size() : 0, tracer_given, references};
}

// What a run needs on each way it may take: on the CPU alone; and where the GPU is tried, on
// the GPU alone and with the CPU after it (under --backend auto), beside the driver's start-up.
struct WayNeeds {
    uint64_t cpu = 0;
    uint64_t gpu_alone = 0;
    uint64_t gpu = 0;  // gpu_alone, or with the CPU after it where it falls back
};

WayNeeds way_needs(const Mesh& target, const Mesh& source, const transfer::Settings& s, bool m2m,
                   std::span<const transfer::OutputSpec> specs, std::span<const tex::ImageView> textures,
                   uint64_t largest_write, const transfer::GpuPart& gpu, bool tracer_given = false) {
    const NormalBakeSettings raster = transfer::raster_settings(s);
    const transfer::RunMeshes meshes = run_meshes(target, source, s, m2m, tracer_given);
    // On the GPU the source's UVs and the textures' words are uploaded beside the bands.
    const uint64_t gpu_tables =
        transfer::gpu::input_table_bytes(m2m ? source.triangles.size() : target.triangles.size(), textures);
    const auto with_preparation = [&](const transfer::GpuPart& part) {
        const uint64_t fixed = transfer::fixed_need_bytes(s, specs, textures, largest_write, meshes, part,
                                                          part.tried ? gpu_tables : 0);
        return m2m ? fixed + host_figure(low_prep_beside_bytes(target, raster, fixed)) : fixed;
    };
    WayNeeds needs;
    needs.cpu = with_preparation({});
    if (!gpu.tried) return needs;
    needs.gpu_alone = with_preparation({true, false, gpu.start_up, gpu.compile});
    needs.gpu = gpu.cpu_after ? std::max(needs.gpu_alone, needs.cpu + gpu.start_up) : needs.gpu_alone;
    return needs;
}

uint64_t run_need(const Mesh& target, const Mesh& source, const transfer::Settings& s, bool m2m,
                  std::span<const transfer::OutputSpec> specs, std::span<const tex::ImageView> textures,
                  uint64_t largest_write, const transfer::GpuPart& gpu, bool tracer_given = false) {
    const WayNeeds needs = way_needs(target, source, s, m2m, specs, textures, largest_write, gpu, tracer_given);
    return gpu.tried ? needs.gpu : needs.cpu;
}

// Admits the run on the way it takes (`gpu`: whether the GPU is tried), or throws its refusal.
// Under --backend auto the GPU is tried where it fits with the CPU after it, which falls back
// beside the driver's start-up; else the run goes to the CPU where that fits, the device never
// opened (`unavailable` says why); else to the GPU alone, its fall-back admitted again if it
// comes to that. A run that fits no way is refused with the least it needs.
void admit_way(bool& gpu, std::string& unavailable, const Request& request, const WayNeeds& needs,
               const std::string& besides) {
    // Measured for each way: a way refused may have let go of what the caller kept beside the run
    // (kr::MemoryGiveBack), which the next is weighed with.
    MemoryRoom room;
    const auto refusal = [&](uint64_t need) {
        room = memory_room();
        return refusal_beyond_room(need, room, "the texture transfer", "it needs", besides, kRefusalAdvice);
    };
    if (!gpu) {
        if (const auto refused = refusal(needs.cpu)) throw *refused;
        return;
    }
    const auto on_gpu = refusal(needs.gpu);
    if (!on_gpu) return;
    if (request.backend != "auto") throw *on_gpu;
    if (!refusal(needs.cpu)) {
        gpu = false;
        unavailable = memory_refusal(needs.gpu, room, "the texture transfer on the GPU", "it needs", besides,
                                     "close other programs, raise the memory limit or transfer on the CPU")
                          .what();
        return;
    }
    if (!refusal(needs.gpu_alone)) return;
    if (const auto refused = refusal(std::min(needs.cpu, needs.gpu_alone))) throw *refused;
}

// The textures are admitted from their headers before any is decoded: a decode holds its file,
// its inflated rows and its samples at once, so a large texture would otherwise be ended by
// the kernel while it is read. Loading holds the textures before it and its own peak, beside
// the device and its compiled kernel where the GPU is tried; after the loads, the textures stay
// beside everything fixed_need_bytes counts.
AdmittedTextures admit_textures(const Mesh& target, const Mesh& source, const Request& request,
                                const transfer::Settings& settings, bool m2m, bool device_kept, bool& gpu,
                                std::string& unavailable) {
    AdmittedTextures admitted;
    std::vector<tex::DecodeNeed> needs;
    admitted.specs = load_outputs(source, request, settings, [&](const std::filesystem::path& path) {
        needs.push_back(texture_need(path));
        admitted.paths.push_back(path);
        return static_cast<int32_t>(needs.size() - 1);
    });
    std::vector<tex::ImageView> shapes;
    uint64_t held = 0, loading = 0;
    for (const tex::DecodeNeed& need : needs) {
        loading = std::max(loading, held + need.peak_bytes);
        held += need.held_bytes;
        shapes.push_back(need.shape);
    }
    // The first read may start the worker pool: a PNG's copies its samples on it.
    loading = host_figure(loading + pool_start_bytes());
    held = host_figure(held);
    check_output_types(request, admitted.specs, shapes);
    admitted.largest_write = write_peak(request, admitted.specs, shapes, settings);
    const transfer::GpuPart part = gpu_part_before_device(request, gpu, device_kept);
    // A run on the GPU alone is checked again once its kernel is compiled and its textures read,
    // against the room then measured, before it allocates anything more: here what the kernel
    // keeps (6 to 22 MiB as it comes) goes only beside the textures' loading, which follows the
    // compile. Counted beside the run as well, the kernel and the driver's start-up put small
    // runs, whose peak they are most of, above a quarter more than that peak. Under auto the way
    // is chosen here, where opening the device for a run that then falls back would leave the
    // driver's start-up beside the CPU's run.
    transfer::GpuPart run_part = part;
    if (!part.cpu_after) run_part.compile = 0;
    WayNeeds after =
        way_needs(target, source, settings, m2m, admitted.specs, shapes, admitted.largest_write, run_part);
    after.cpu = std::max(loading, held + after.cpu);
    for (uint64_t* need : {&after.gpu_alone, &after.gpu})
        *need = std::max(loading + part.start_up + part.compile, held + *need);
    admit_way(gpu, unavailable, request, after, "the meshes");
    return admitted;
}

}  // namespace

std::string run(const Mesh& target, const Mesh& source, const Request& request, const Hooks& hooks,
                double seconds_before, StagedFiles* staged) {
    return run(target, source, request, hooks, nullptr, 0, seconds_before, staged);
}

std::string run(const Mesh& target, const Mesh& source, const Request& request, const Hooks& hooks, GpuCache* cache,
                uint64_t mesh_key, double seconds_before, StagedFiles* staged) {
    const Stopwatch total;
    transfer::Settings settings = request.settings;
    if (hooks.progress) settings.progress = hooks.progress;
    if (hooks.cancel) settings.cancel = hooks.cancel;
    const bool m2m = request.mode == "m2m";
    // The hits a dump keeps are refused now if they cannot fit, not after the textures are read.
    transfer::check_hit_memory(settings, memory_room_bytes());
    ReportFacts facts;
    bool gpu = tries_gpu(request, settings, facts.gpu_unavailable);
    const MemoryGiveBack unused([&] { return cache != nullptr && let_go_of_unused(*cache, gpu, m2m, mesh_key); });

    report_phase(hooks, "textures");
    const Stopwatch textures_watch;
    const bool device_kept = keeps_device(cache, m2m);
    const AdmittedTextures admitted =
        admit_textures(target, source, request, settings, m2m, device_kept, gpu, facts.gpu_unavailable);
    const std::vector<transfer::OutputSpec>& specs = admitted.specs;

    // The command's device is its own, closed once its run is done; a caller's stays open for
    // its next job, but the kernel this job compiles is dropped at its end whatever happens.
    GpuCache own_gpu;
    GpuCache& gpu_cache = cache != nullptr ? *cache : own_gpu;
    const struct KernelDrop {
        GpuCache& cache;
        ~KernelDrop() { cache.drop_kernel(); }
    } kernel_drop{gpu_cache};
    const auto close_own_device = [&] {
        gpu_cache.drop_kernel();
        if (cache == nullptr) own_gpu.reset();
    };
    // The device is opened and the kernel compiled before the textures are read, beside the
    // meshes alone: the driver's compile holds for a while more than the compiled kernel and,
    // made at the first band, came on top of everything the run holds.
    double seconds_kernel = 0;
    if (gpu) {
        const Stopwatch kernel_watch;
        const vk::HostMemoryCheck compile_check = [&](const vk::DeviceBytes&, uint64_t compile) {
            if (const auto refusal = refusal_beyond_room(compile, memory_room(), "the texture transfer on the GPU",
                                                         "compiling its kernel needs", "the meshes and the device",
                                                         "close other programs, raise the memory limit or "
                                                         "transfer on the CPU"))
                throw *refusal;
        };
        try {
            open_gpu(m2m, gpu_cache, compile_check);
        } catch (const GpuStepError& e) {
            // As a failure of the run itself: only --backend auto goes on, on the CPU.
            if (request.backend == "gpu") throw;
            facts.gpu_unavailable = e.what();
            gpu = false;
            close_own_device();
        }
        seconds_kernel = kernel_watch.seconds();
        check_cancel(settings);
    }
    TextureStore store;
    for (const std::filesystem::path& path : admitted.paths) {
        store.load(path);
        // The decode's file bytes and rows are freed now but kept by the heap, which the
        // admission below and the room of every later step would count as held.
        release_heap_memory();
        check_cancel(settings);
    }
    const double seconds_textures = textures_watch.seconds() - seconds_kernel;
    // The textures are held now and counted in what the process uses, measured rather than
    // estimated from their headers; the outputs' images and the source scene come on top and
    // cannot shrink, so a run they do not fit is refused here rather than ended by the kernel
    // during the transfer.
    const bool gpu_opened = gpu;
    admit_way(gpu, facts.gpu_unavailable, request,
              way_needs(target, source, settings, m2m, specs, store.views(), admitted.largest_write,
                        gpu_part_opened(request, gpu)),
              "the meshes and textures");
    if (gpu_opened && !gpu) close_own_device();

    SourceTracer tracer;
    tracer.source = &source;
    if (m2m && settings.match_names) {
        tracer.groups =
            match_name_groups(target, source, settings.low_suffix, settings.high_suffix, settings.match_objects)
                .high_triangle_groups;
    }
    check_cancel(settings);
    // The stacked triangles' search and probe hold their own beside the target's preparation,
    // which the room holds then, with the source's Embree scene they trace (on the GPU too, at
    // its build's most) and the workers' stacks and tracer state (4 MiB, as the Normal bake
    // counts them); the outputs and the band of rays come after them.
    // The run beside them is counted without the preparation the room holds already.
    const pipeline::TracerNeed probe_tracer = pipeline::embree_tracer_need(source.triangles.size());
    const uint64_t scene = std::max(probe_tracer.building, probe_tracer.tracing);
    const uint64_t beside_preparation =
        transfer::fixed_need_bytes(settings, specs, store.views(), admitted.largest_write,
                                   run_meshes(target, source, settings, m2m), gpu_part_opened(request, gpu));
    const auto admit_step = [&](uint64_t bytes) {
        const uint64_t need = std::max(beside_preparation, host_figure(bytes + scene + kProbeWorkingBytes));
        if (const auto refusal = refusal_beyond_room(need, memory_room(), "the texture transfer", "it needs",
                                                     "the meshes and textures", kRefusalAdvice))
            throw *refusal;
    };
    if (m2m) facts.stacked_skipped = skip_stacked_triangles(target, source, tracer, admit_step, settings);
    check_cancel(settings);

    std::optional<transfer::Result> gpu_result;
    if (gpu) {
        // The skip list's tracer is not needed on the GPU; a fall-back builds its own.
        tracer.tracer.reset();
        try {
            // On a device whose memory is the host's the scene is kept beside the outputs and
            // the run's largest tables while the bands run, in place of the CPU's own scene, or
            // what its building took where the driver keeps that; and on beside the padding
            // and the writing where the caller keeps the device. The kernel is compiled by now.
            // The run checks its other tables and its bands itself.
            const vk::HostMemoryCheck scene_check = [&](const vk::DeviceBytes& scene, uint64_t compile) {
                const std::span<const tex::ImageView> views = store.views();
                const uint64_t tables = transfer::gpu::input_table_bytes(source.triangles.size(), views);
                const uint64_t device = std::max(scene.building, scene.kept + tables);
                const transfer::GpuPart part{true, false, 0, compile};
                // The scene is `device` here, not the least a source's triangles take.
                const transfer::RunMeshes meshes{m2m, target.triangles.size(), 0};
                const uint64_t need =
                    cache != nullptr
                        ? transfer::fixed_need_bytes(settings, specs, views, admitted.largest_write, meshes, part) +
                              device
                        : transfer::fixed_need_bytes(settings, specs, views, admitted.largest_write, meshes, part,
                                                     device);
                if (const auto refusal = refusal_beyond_room(need, memory_room(), "the texture transfer", "it needs",
                                                             "the meshes and textures", kRefusalAdvice))
                    throw *refusal;
            };
            GpuOutcome outcome = run_on_gpu(target, source, request, hooks, store.views(), specs, settings,
                                            tracer.groups, gpu_cache, mesh_key, scene_check);
            gpu_result = std::move(outcome.result);
            gpu_result->seconds_setup += seconds_kernel;
            facts.gpu = true;
            facts.gpu_device = outcome.device;
            facts.gpu_scene = outcome.scene;
            facts.seconds_gpu_scene = outcome.seconds_scene;
            facts.gpu_times = outcome.times;
        } catch (const GpuStepError& e) {
            // Only the GPU's own failures are worth a second try on the CPU: a failure of the
            // inputs would come back from the CPU run the same, reported twice.
            if (request.backend == "gpu") throw;
            facts.gpu_unavailable = e.what();
        }
        close_own_device();
        // The CPU takes over beside what the driver keeps of its start-up: admitted where the
        // GPU was tried with it, and refused here where the GPU was tried alone and it does
        // not fit now.
        if (!gpu_result) {
            gpu = false;
            admit_way(gpu, facts.gpu_unavailable, request,
                      way_needs(target, source, settings, m2m, specs, store.views(), admitted.largest_write, {}),
                      "the meshes and textures");
        }
    }
    // A dump traced by the batched GPU tracer (--backend gpu) opens its device, then holds its
    // scene and compiles its kernel on a device whose memory is the host's, each beside
    // everything the CPU run counts but the Embree scene it does not build; its batches keep to
    // pieces whose buffers never grow past those the tracer starts with.
    const auto admit_beside_dump = [&](uint64_t bytes) {
        const uint64_t need =
            run_need(target, source, settings, m2m, specs, store.views(), admitted.largest_write, {}, true) + bytes;
        if (const auto refusal = refusal_beyond_room(need, memory_room(), "the texture transfer", "it needs",
                                                     "the meshes and textures", kRefusalAdvice))
            throw *refusal;
    };
    const vk::HostMemoryCheck gpu_tracer_check = [&](const vk::DeviceBytes& scene, uint64_t compile) {
        admit_beside_dump(std::max(scene.building, scene.kept) + compile);
    };
    const transfer::Result result =
        gpu_result ? std::move(*gpu_result)
                   : run_transfer(target, source, request, hooks, store, specs, settings, tracer, facts.tracer,
                                  admit_beside_dump, gpu_tracer_check);

    check_cancel(settings);
    report_phase(hooks, "write");
    const Stopwatch write_watch;
    const uint64_t texels = uint64_t(settings.width) * settings.height;
    facts.raster = texels - result.texels_gutter;
    StagedFiles own_files;
    StagedFiles& files = staged != nullptr ? *staged : own_files;
    facts.outputs = write_outputs(request, result, settings, facts.raster, files);
    if (staged == nullptr) own_files.commit_all();
    memtrace("transfer.written");
    warn_about_coverage(transfer_warnings(target, source, request, settings, result), hooks);
    facts.seconds_write = write_watch.seconds();
    facts.seconds_load = seconds_before + seconds_textures;
    facts.seconds_total = seconds_before + total.seconds();
    return job_report(request, settings, result, facts);
}

}  // namespace kr::transfer_job
