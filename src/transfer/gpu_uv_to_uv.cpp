// UV to UV on the GPU: the CPU run's checks and raster, the tables uploaded once, and the
// UV-to-UV kernel over bands of rows.
#include "bake/uv_raster.h"
#include "core/error.h"
#include "core/stopwatch.h"
#include "gpu/gpu_step.h"
#include "transfer/gpu_run.h"
#include "transfer/gpu_transfer.h"
#include "transfer/preparation.h"

namespace kr::transfer {

// Maps textures from a second UV set of the target's own triangles onto the target's UV layout,
// with no rays traced. Input checks and the raster run on the CPU first and throw ordinary errors;
// only then does the block handed to on_the_gpu size the tables, upload them, bind them to a
// kernel and let finish_run fill the result. The caller may pass null for `times` and `kernel`:
// timings then go to a local, and a kernel is made for this run alone.
Result run_uv_to_uv_vulkan(vk::Context& context, const Mesh& target, const TriangleUvSet& uvs,
                           std::span<const tex::ImageView> textures, std::span<const OutputSpec> outputs,
                           const Settings& settings, VulkanTransferTimes* times, vk::Pipeline* kernel) {
    Stopwatch stopwatch;
    VulkanTransferTimes own_times;
    VulkanTransferTimes& t = times != nullptr ? *times : own_times;
    gpu::check_gpu_run(context, false, settings, textures, outputs, t);
    // A pipeline of another device in this run's dispatches would not fail: it would crash.
    if (kernel != nullptr && kernel->context != &context)
        throw Error("Vulkan: the transfer kernel belongs to another Vulkan context");
    // The size test comes first, so bindings[0] is never read from an empty list.
    for (const OutputSpec& out : outputs) {
        if (out.bindings.size() != 1 || !out.bindings[0].objects.empty() || !out.bindings[0].materials.empty())
            throw Error("transfer: a UV-to-UV output reads one texture over every object");
    }
    if (uvs.uvs.size() != target.triangles.size() || uvs.valid.size() != target.triangles.size())
        throw Error("transfer: the source UV set does not match the target triangles");
    const BindTables bind_tables = resolve_bindings(outputs, 1, 1);

    const RasterFilterSpec spec = raster_object_triangles(target, settings);
    const std::vector<uint8_t> filter = make_raster_filter(target, spec.materials, spec.uv_tile, spec.skip_triangles);
    const int32_t udim = static_cast<int32_t>(settings.udim);
    const int32_t aa = static_cast<int32_t>(settings.aa);
    // The tile number splits into column and row: 1025 gives 24, so column 4 and row 2; 1001 gives
    // 0 and 0.
    const UvRaster raster(target, static_cast<int32_t>(settings.width), static_cast<int32_t>(settings.height),
                          (udim - 1001) % 10, (udim - 1001) / 10, settings.snap, 0, filter.data(), filter.size(),
                          settings.cancel);
    const UvRasterView view = raster.view();

    Result result;
    check_output_textures(result, textures, outputs, static_cast<int>(settings.width),
                          static_cast<int>(settings.height));
    // The inputs have passed the CPU run's checks: what fails from here on is the GPU's.
    on_the_gpu([&] {
        // This clock also covers corner snapping and the size checks, not the uploads alone.
        const Stopwatch upload_clock;
        // A negative snap turns snapping off; the empty vector then counts as zero corners in the
        // sizes below.
        const std::vector<double> snapped =
            settings.snap >= 0 ? raster.snapped_corners(aa, settings.threads) : std::vector<double>{};

        // Sizes are gathered and checked before the first upload, so a table that does not fit is
        // refused before any is uploaded.
        gpu::BindingSizes sizes;
        gpu::add_texture_sizes(sizes, uvs, textures, bind_tables);
        gpu::add_raster_sizes(sizes, view, target.triangles.size(), snapped.size());
        gpu::check_binding_sizes(context, sizes, settings, static_cast<uint32_t>(outputs.size()));
        const uint32_t cap = gpu::run_band_cap(context, sizes, settings, static_cast<uint32_t>(outputs.size()), false,
                                                kernel != nullptr);

        const gpu::RasterBuffers r = gpu::upload_raster(context, target, view, snapped);
        const gpu::TextureBuffers tx = gpu::upload_textures(context, uvs, textures, bind_tables, result);
        t.seconds_upload = upload_clock.seconds();

        // Declared outside the `if` because `pipeline` may refer to it until finish_run returns.
        vk::Pipeline own;
        if (kernel == nullptr) own = gpu::kernel_pipeline(context, false);
        vk::Pipeline& pipeline = kernel != nullptr ? *kernel : own;
        gpu::bind_tables(context, pipeline, r, tx);
        const GpuPush push = gpu::base_push(settings, view, outputs.size());
        // The stopwatch has run since entry, so a time read from it here includes the CPU checks
        // and raster.
        gpu::finish_run(context, pipeline, push, settings, cap, result, stopwatch, t);
    });
    return result;
}

}  // namespace kr::transfer
