// Mesh to mesh on the GPU: the CPU run's checks, keys and target preparation, the tables
// uploaded once, and the mesh-to-mesh kernel tracing against the source's GPU scene over bands
// of rows.
#include <cmath>

#include "bake/low_prep.h"
#include "bake/make_ray.h"
#include "core/error.h"
#include "core/parallel.h"
#include "core/stopwatch.h"
#include "gpu/gpu_step.h"
#include "mesh/mesh_utils.h"
#include "transfer/gpu_run.h"
#include "transfer/gpu_transfer.h"
#include "transfer/preparation.h"

namespace kr::transfer {
namespace {

// Triangles per parallel task.
constexpr int kFillChunk = 4096;
constexpr size_t kFloatsPerTriangle = 18;  // 3 corner positions, then 3 corner normals
constexpr size_t kIntsPerTriangle = 2;     // normal flag, name group

struct TriangleTables {
    std::vector<float> floats;
    std::vector<int32_t> ints;
};

// Flattens each target triangle into fixed-stride rows, so triangle t starts at float 18 * t and
// int 2 * t. Every task writes only its own triangles' slots in vectors sized beforehand, so the
// tasks need no lock and the tables do not depend on the thread count.
TriangleTables triangle_tables(const LowPrep& prep, const Settings& settings) {
    const Mesh& target = prep.low();
    const size_t n = target.triangles.size();
    const std::vector<int32_t>& groups = prep.low_object_groups();
    TriangleTables h;
    h.floats.assign(kFloatsPerTriangle * n, 0.0f);
    h.ints.assign(kIntsPerTriangle * n, 0);
    // Rounds up so that a partial last chunk is still run: 10000 triangles give 3 chunks, the last
    // one cut at n to 1808 triangles. No triangles give no chunks.
    const int chunks = static_cast<int>((n + kFillChunk - 1) / kFillChunk);
    parallel_for(chunks, settings.threads, [&](int chunk) {
        const size_t first = static_cast<size_t>(chunk) * kFillChunk;
        const size_t end = std::min(first + kFillChunk, n);
        for (size_t t = first; t < end; ++t) {
            const Triangle& tri = target.triangles[t];
            float* f = &h.floats[kFloatsPerTriangle * t];
            // One flag for the whole triangle: a single corner without a normal clears it, though
            // the positions and the other corners' normals are still written.
            int32_t usable = 1;
            for (int j = 0; j < 3; ++j) {
                const Vec3f& p = target.positions[tri.corners[j].position];
                f[3 * j] = p.x;
                f[3 * j + 1] = p.y;
                f[3 * j + 2] = p.z;
                Vec3f normal{0.0f, 0.0f, 0.0f};
                if (settings.average_normals) {
                    // Averaged normals are stored per corner, three to a triangle, so triangle 5's
                    // corner 1 is entry 16. This path never clears the flag.
                    normal = prep.averaged_normals()[3 * t + static_cast<size_t>(j)];
                } else if (!corner_normal(target, t, j, normal)) {
                    // Overwrites whatever the failed call left, so the table holds defined values.
                    normal = {0.0f, 0.0f, 0.0f};
                    usable = 0;
                }
                // Normals follow the nine position floats: corner 2's normal takes floats 15 to 17
                // of the triangle's row.
                f[9 + 3 * j] = normal.x;
                f[9 + 3 * j + 1] = normal.y;
                f[9 + 3 * j + 2] = normal.z;
            }
            h.ints[kIntsPerTriangle * t] = usable;
            // The name group belongs to the triangle's object, not to the triangle; -1 stands for
            // a run without groups.
            h.ints[kIntsPerTriangle * t + 1] = groups.empty() ? -1 : groups[tri.object];
        }
    });
    return h;
}

}  // namespace

// Runs in two halves. The first validates the inputs and prepares the target on the CPU; the
// second, inside on_the_gpu, sizes, uploads, binds and dispatches. Input errors must be raised in
// the first half, or they would be reported as the GPU's.
Result run_mesh_to_mesh_vulkan(vk::Context& context, const Mesh& target, const Mesh& source,
                               const VulkanScene& scene, const TriangleUvSet& uvs,
                               std::span<const tex::ImageView> textures, std::span<const OutputSpec> outputs,
                               const Settings& settings, VulkanTransferTimes* times, vk::Pipeline* kernel) {
    Stopwatch stopwatch;
    VulkanTransferTimes own_times;
    VulkanTransferTimes& t = times != nullptr ? *times : own_times;
    // Also clears the times, so a run refused further down leaves zeros and not the figures of an
    // earlier run.
    gpu::check_gpu_run(context, true, settings, textures, outputs, t);
    // A pipeline of another device in this run's dispatches would not fail: it would crash.
    if (kernel != nullptr && kernel->context != &context)
        throw Error("Vulkan: the transfer kernel belongs to another Vulkan context");
    if (settings.keep_hits) throw GpuStepError("transfer: keeping hits needs the CPU path");
    const auto distance_ok = [](float d) { return std::isfinite(d) && d >= 0.0f; };
    // The finite test turns away NaN and infinity; zero is accepted for either distance.
    if (!distance_ok(settings.front) || !distance_ok(settings.rear))
        throw Error("transfer: ray distances must be finite and not negative");
    if (source.triangles.empty()) throw Error("transfer: the high mesh has no triangles");
    // Both arrays are read by source triangle index, and upload_textures walks `valid` by the
    // length of `uvs`, so the two lengths have to agree with the mesh and with each other.
    if (uvs.uvs.size() != source.triangles.size() || uvs.valid.size() != source.triangles.size())
        throw Error("transfer: the source UV set does not match the high triangles");
    const SourceKeys keys = check_material_binding(source, outputs);
    const BindTables bind_tables = resolve_bindings(outputs, source.objects.size(), keys.material_count);
    if (settings.match_names && !scene.has_name_groups())
        throw Error("transfer: name matching needs a scene built with name groups");
    // Buffers of another device in this pipeline's bindings would not fail: they would crash.
    if (scene.context() != &context) throw Error("Vulkan: the GPU scene belongs to another Vulkan context");

    const NormalBakeSettings bake = raster_settings(target, settings);
    const LowPrep prep(target, match_groups(target, source, settings), bake);
    const UvRasterView view = prep.raster().view();
    const RayDistances distances = make_ray_distances(bake, ray_distance_scale(source, bake));

    Result result;
    // Has to precede upload_textures, which reads each output's channels and component type from
    // the result.
    check_output_textures(result, textures, outputs, static_cast<int>(settings.width),
                          static_cast<int>(settings.height));
    // The inputs have passed the CPU run's checks: what fails from here on is the GPU's.
    on_the_gpu([&] {
        const Stopwatch upload_clock;
        const size_t n = target.triangles.size();
        // Every table is sized before the first one is uploaded, so a run the device cannot bind
        // is refused while it holds no buffers. A table uploaded below but not listed here would
        // escape both the range check and the memory estimate.
        gpu::BindingSizes sizes;
        gpu::add_texture_sizes(sizes, uvs, textures, bind_tables);
        gpu::add_raster_sizes(sizes, view, n, prep.snapped_aa().size());
        sizes.tables.emplace_back("the source keys", gpu::table_bytes(keys.keys.size(), 4));
        sizes.tables.emplace_back("the target triangles' positions and normals",
                                  gpu::table_bytes(kFloatsPerTriangle * n, 4));
        sizes.tables.emplace_back("the target triangles' flags", gpu::table_bytes(kIntsPerTriangle * n, 4));
        // Both tables are written out on the host first, at (18 + 2) * 4 = 80 bytes a triangle: a
        // million target triangles add 80 MB.
        sizes.host_copy_bytes += (kFloatsPerTriangle + kIntsPerTriangle) * 4 * n;
        gpu::check_binding_sizes(context, sizes, settings, static_cast<uint32_t>(outputs.size()));
        // A kernel passed in counts as compiled already, so its compile is not reserved again. On
        // a device sharing the host's memory this can throw before anything is uploaded.
        const uint32_t cap = gpu::run_band_cap(context, sizes, settings, static_cast<uint32_t>(outputs.size()), true,
                                                kernel != nullptr);

        // These buffers stay in scope until finish_run returns, because the pipeline's descriptors
        // refer to them during every band.
        const gpu::RasterBuffers r = gpu::upload_raster(context, target, view, prep.snapped_aa());
        const gpu::TextureBuffers tx = gpu::upload_textures(context, uvs, textures, bind_tables, result);
        const vk::Buffer source_keys = gpu::upload_table(context, keys.keys);
        vk::Buffer low_floats, low_ints;
        {
            // Written out for the upload only: the bands need them on the device alone.
            const TriangleTables tables = triangle_tables(prep, settings);
            low_floats = gpu::upload_table(context, tables.floats);
            low_ints = gpu::upload_table(context, tables.ints);
        }
        t.seconds_upload = upload_clock.seconds();

        // Declared outside the `if` so that the reference taken below stays valid until the last
        // band.
        vk::Pipeline own;
        if (kernel == nullptr) own = gpu::kernel_pipeline(context, true);
        vk::Pipeline& pipeline = kernel != nullptr ? *kernel : own;
        context.bind_acceleration_structure(pipeline, 0, scene.tlas());
        const vk::Buffer* scene_bound[] = {&scene.positions(), &scene.indices(), &scene.groups(), &source_keys};
        // The array's order is the binding order: positions 1, indices 2, groups 3 and source keys
        // 4. Bindings 18 and 19 are left to run_bands.
        for (uint32_t i = 0; i < std::size(scene_bound); ++i)
            context.bind_storage_buffer(pipeline, 1 + i, *scene_bound[i]);
        context.bind_storage_buffer(pipeline, 10, low_floats);
        context.bind_storage_buffer(pipeline, 11, low_ints);
        gpu::bind_tables(context, pipeline, r, tx);

        // base_push fills what both kernels share; the fields set after it are those of the
        // mesh-to-mesh run. y0 and rows stay zero until the band loop sets them.
        GpuPush push = gpu::base_push(settings, view, outputs.size());
        if (settings.ignore_backface) push.flags |= kGpuIgnoreBackFaces;
        push.has_groups = scene.has_name_groups() ? 1 : 0;
        push.front = distances.front;
        push.rear = distances.rear;
        push.t_max = distances.tmax;
        // Entries per output, one for each pair of object and material: 3 objects and 2 materials
        // give 6.
        push.objects = static_cast<uint32_t>(source.objects.size() * keys.material_count);
        gpu::finish_run(context, pipeline, push, settings, cap, result, stopwatch, t);
    });
    return result;
}

}  // namespace kr::transfer
