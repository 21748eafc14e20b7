// One resident band on the GPU: checks, band tables and input arrays, the band's buffers and
// one submission of four passes (raster, main maps, bent normals, finish) whose per-texel
// words the caller reads in place from host-visible memory.
#include <algorithm>
#include <chrono>
#include <memory>

#include "core/error.h"
#include "gpu/vk_limits.h"
#include "meshmaps/gpu/diagnostics.h"
#include "meshmaps/gpu/resident_call.h"
#include "meshmaps/gpu/secondary_call.h"

namespace kr {
namespace {

using namespace meshmaps_gpu;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Holds the two Curvature sources apart and the arrays of the mesh source to their sizes. An
// absent normal field or curvature image is accepted; a present one has to match exactly, since
// the shaders would index by these dimensions.
void check_curvature_inputs(const MeshMapsSecondaryInputs& in, uint64_t triangles) {
    const auto bad = [] { throw Error("meshmaps Vulkan: invalid resident mesh Curvature inputs"); };
    if (in.curvature && in.curvature_from_normal_map) bad();
    if (!in.normal_field.empty()) {
        // 4ull comes first so that the whole product is computed in 64 bits. A dimension below 1
        // may give a meaningless count here, but the test below refuses it by itself.
        const uint64_t pixels = 4ull * in.normal_width * in.normal_height;
        // Comparing floats with == is exact here: the three accepted scales are whole numbers a
        // float holds without rounding.
        const bool scale = in.normal_scale == 1.0f || in.normal_scale == 255.0f || in.normal_scale == 65535.0f;
        // The field is 27 doubles a triangle: 1,000 triangles need 27,000 values, or 216,000
        // bytes. It is accepted only together with mesh Curvature.
        if (!in.curvature || in.normal_width < 1 || in.normal_height < 1 || in.normal_field.size() != 27 * triangles ||
            in.normal_pixels.size() != pixels || !scale)
            bad();
    }
    // The image depends on the normal field, which the block above ties to in.curvature, so an
    // image without mesh Curvature is refused here too.
    if (!in.cv_image.empty()) {
        if (in.normal_field.empty() || in.cv_image_width < 1 || in.cv_image_height < 1 ||
            in.cv_image.size() != 4ull * in.cv_image_width * in.cv_image_height)
            bad();
    }
}

// Every band binds the normal map's pixels (with the curvature image) and, with curvature, the
// normal field. The corner frames are the band tables' check, whose refusal lets the bake go on
// without resident bands.
void check_input_ranges(const vk::Context& context, const MeshMapsSecondaryInputs& in) {
    MeshMapsGpuInputBytes growing;
    growing.normal_map = in.normal_pixels.size() * sizeof(float);
    growing.curvature_image = in.cv_image.size() * sizeof(float);
    growing.normal_field = in.normal_field.size() * sizeof(double);
    check_mesh_maps_buffer_ranges(context, growing);
}

// Compares the band's array lengths with the scene's triangle count and its rows with the image.
// The tables are uploaded as they are, so a short array has to be caught here.
void check_band_inputs(const MeshMapsResidentBand& band, const MeshMapsSecondaryInputs& in,
                       const MeshMapsGpuOptions& options, uint64_t triangles) {
    const auto bad = [] { throw Error("meshmaps Vulkan: invalid resident band inputs"); };
    // Compact jobs take the low mesh as 20 frame values a triangle, so per-job low surfaces must
    // be absent. Parallel samples are refused because the main pass packs workgroup_size jobs into
    // a workgroup, where that kernel wants one workgroup per job.
    if (!in.compact || in.lah_k < 1 || in.lah_k > 16 || in.lah_width < 1 || in.lah_width > 65535 ||
        in.lah_height < 1 || in.lah_height > 65535 || in.low_frames.size() != 20 * triangles ||
        !in.low_surfaces.empty() || options.parallel_samples)
        bad();
    // Curvature comes out of the main pass, which is recorded only with the secondary flag.
    if (in.curvature && (band.flags & kResidentSecondary) == 0) bad();
    // The sign is tested before the casts, and the sum is made in 64 bits so that it cannot wrap.
    // With a height of 1024, first_row 1000 takes 24 rows at most.
    if (band.rows < 1 || band.first_row < 0 || uint64_t(band.first_row) + uint64_t(band.rows) > in.lah_height) bad();
    if (band.cell_size < 1 || band.cells_x < 1) bad();
    if (band.triangle_uvs.size() != 6 * triangles || band.uv_dets.size() != triangles) bad();
    if (!band.snapped_corners.empty() && band.snapped_corners.size() != 6 * triangles) bad();
    // The starts have one entry more than there are cells, the last being the length of the
    // reference list: cells of 3 and 1 references give 0, 3, 4 and four references. The size is
    // tested first because back() on an empty vector is undefined.
    if (band.cell_starts.size() < 2 || band.cell_starts.back() != band.cell_refs.size()) bad();
    // Three values a triangle, or three for each of its corners. With any triangles at all the two
    // flags exclude each other, as one array cannot have both lengths.
    if ((band.flags & kResidentIdPerTriangle) != 0 && band.id_colours.size() != 3 * triangles) bad();
    if ((band.flags & kResidentIdPerCorner) != 0 && band.id_colours.size() != 9 * triangles) bad();
}

// Steps 2 to 7 of a band: everything is checked before anything is uploaded.
void check_band(vk::Context& context, const VulkanScene& scene, const MeshMapsResidentBand& band,
                const MeshMapsGpuOptions& options) {
    if (band.inputs == nullptr) throw Error("meshmaps Vulkan: a resident band needs the compact inputs");
    const MeshMapsSecondaryInputs& in = *band.inputs;
    check_mesh_maps_vulkan_settings(in, options);
    // The kr:: is needed: the using directive also brings in the module enumerator kResidentBent,
    // and the bare name would be ambiguous.
    const bool bent = (band.flags & kr::kResidentBent) != 0;
    if (bent) {
        if (band.bent_inputs == nullptr || !band.bent_inputs->bent)
            throw Error("meshmaps Vulkan: resident Bent Normals need their inputs");
        check_mesh_maps_vulkan_settings(*band.bent_inputs, options);
    }
    // The entry point is null when the context was made without acceleration structures, which
    // serves as the test for ray queries.
    if (!context.fns.vkCreateAccelerationStructureKHR) throw Error("meshmaps Vulkan: ray queries required");
    if (!context.float64_enabled || !context.int64_enabled)
        throw Error("meshmaps Vulkan: resident bands need a float64 and int64 context");
    vk::check_round_to_nearest(context, "meshmaps Vulkan: the resident kernels");
    if (scene.context() != &context) throw Error("meshmaps Vulkan: scene belongs to another context");
    // The scene's own count is the reference for the array lengths, so it is read only once the
    // scene is known to belong to this context.
    const uint64_t triangles = scene.view().triangle_count;
    check_curvature_inputs(in, triangles);
    check_input_ranges(context, in);
    check_band_inputs(band, in, options, triangles);
    const bool secondary = (band.flags & kResidentSecondary) != 0;
    if ((secondary && (in.ao_same_name || in.th_same_name || in.cv_same_name)) ||
        (bent && band.bent_inputs->bent_same_name))
        throw Error("meshmaps Vulkan: resident bands do not take name groups");
    // Last, so that a malformed band gets its plain kr::Error and the limits are computed from
    // counts already checked.
    check_resident_limits(band, in, options.workgroup_size, resident_limits(context));
}

// The band's per-sub-sample and per-texel buffers, remade only when the band outgrows them (or
// the records' memory no longer suits keep_records).
void size_band_buffers(vk::Context& context, ResidentState& b, uint64_t samples, uint64_t texels, bool keep) {
    constexpr uint32_t storage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    if (b.sample_capacity < samples || b.keep_records != keep || b.records.buffer == VK_NULL_HANDLE) {
        b.records.reset();
        b.main_values.reset();
        b.bent_values.reset();
        // Zeroed before the buffers are made again: if one of the creations below throws, the next
        // band finds a capacity of 0 and starts over instead of using a half-made set.
        b.sample_capacity = 0;
        // Kept records are read through their mapping after the band, so they need host-visible
        // memory; otherwise they stay on the device.
        b.records = context.create_buffer(samples * sizeof(MeshMapsSampleRecord), storage,
                                          keep ? vk::MemoryKind::host_prefer_cached : vk::MemoryKind::device_local);
        b.main_values = context.create_buffer(samples * 16, storage, vk::MemoryKind::device_local);
        // Made even for a band without bent normals, so that a later band that has them does not
        // find the buffer missing.
        b.bent_values = context.create_buffer(samples * 16, storage, vk::MemoryKind::device_local);
        b.sample_capacity = samples;
        b.keep_records = keep;
    }
    constexpr uint64_t kTexel = sizeof(MeshMapsResidentTexel);
    // Capacities only grow: a shorter last band reuses the larger buffer, and the copy to the host
    // covers just its own texels.
    if (b.texel_capacity < texels || b.texel_out.buffer == VK_NULL_HANDLE) {
        b.texel_out.reset();
        b.texel_capacity = 0;
        b.texel_out = context.create_buffer(texels * kTexel, storage | VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                                            vk::MemoryKind::device_local);
        b.texel_capacity = texels;
    }
    // Only the host copy this band writes may be remade: the caller may still read the other.
    vk::Buffer& host = b.texel_host[b.next_host];
    // The two host copies grow separately. When bands get larger, the first larger band remakes
    // one copy and the band after it the other.
    if (host.buffer == VK_NULL_HANDLE || host.size < texels * kTexel) {
        host.reset();
        host = context.create_buffer(texels * kTexel, storage | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                     vk::MemoryKind::host_prefer_cached);
    }
}

// What one submission records. raster and finish are set for each band; main and bent stay null
// when the band's flags leave those passes out, and the recording skips them.
struct Passes {
    vk::Pipeline* raster = nullptr;
    vk::Pipeline* main = nullptr;
    vk::Pipeline* bent = nullptr;
    vk::Pipeline* finish = nullptr;
    Push raster_block, main_block, bent_block, finish_block;
    uint32_t main_lanes = 32;
};

// A global memory barrier, not tied to a buffer, so one call covers whatever the named stage
// wrote.
void barrier_to(const vk::Functions& f, VkCommandBuffer cmd, VkAccessFlags from_access, VkPipelineStageFlags from_stage,
                VkAccessFlags to_access, VkPipelineStageFlags to_stage) {
    const VkMemoryBarrier b{VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr, from_access, to_access};
    f.vkCmdPipelineBarrier(cmd, from_stage, to_stage, 0, 1, &b, 0, nullptr, 0, nullptr);
}

// The band's one submission: raster, bent normals, finish, then the texel words copied to the
// host buffer, with the five pass timestamps and the two of the whole band.
vk::Recording band_recording(vk::Context& context, MeshMapsGpuState& s, ResidentState& b, const Passes& p,
                             const vk::Buffer& host, uint64_t texels) {
    // Apart from `texels`, the recording holds references, so the state, the passes and the host
    // buffer must live until it has been run. The caller does this by passing it straight to
    // submit_and_wait.
    const vk::Functions& f = context.fns;
    return [&f, &s, &b, &p, &host, texels](VkCommandBuffer cmd) {
        const VkQueryPool two = s.timer.pool;
        const VkQueryPool five = b.passes.pool;
        // Either pool may be null, in which case the band runs without those timestamps. Vulkan
        // wants a query reset before it is written again, hence the resets at the head of the
        // command buffer.
        if (two != VK_NULL_HANDLE) {
            f.vkCmdResetQueryPool(cmd, two, 0, 2);
            f.vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, two, 0);
        }
        if (five != VK_NULL_HANDLE) f.vkCmdResetQueryPool(cmd, five, 0, 5);
        // Written once earlier commands have finished their compute stage, so stamp i closes the
        // pass before it and opens the next.
        const auto stamp = [&](uint32_t i) {
            if (five != VK_NULL_HANDLE) f.vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, five, i);
        };
        stamp(0);
        record_resident_pass(f, cmd, *p.raster, p.raster_block);
        stamp(1);
        // The passes that follow read the records the raster has just written.
        record_compute_barrier(f, cmd);
        if (p.main != nullptr) {
            vk::bind_compute_pipeline(cmd, *p.main);
            f.vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, p.main->layout, 0, 1, &p.main->set, 0,
                                      nullptr);
            f.vkCmdPushConstants(cmd, p.main->layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(Push), &p.main_block);
            // Rounded up to whole workgroups: 100 sub-samples at 32 lanes give 131 / 32 = 4
            // workgroups, or 128 lanes. The exact count goes to the kernel in the push block.
            f.vkCmdDispatch(cmd, (p.main_block.count + p.main_lanes - 1) / p.main_lanes, 1, 1);
        }
        stamp(2);
        // No barrier separates this from the main pass: each has its own values buffer, and both
        // take the raster's records as input.
        if (p.bent != nullptr) record_resident_pass(f, cmd, *p.bent, p.bent_block);
        stamp(3);
        // With neither pass recorded, nothing was written since the barrier after the raster,
        // which then already covers the finish.
        if (p.main != nullptr || p.bent != nullptr) record_compute_barrier(f, cmd);
        record_resident_pass(f, cmd, *p.finish, p.finish_block);
        stamp(4);
        barrier_to(f, cmd, VK_ACCESS_SHADER_WRITE_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_TRANSFER_READ_BIT,
                   VK_PIPELINE_STAGE_TRANSFER_BIT);
        const VkBufferCopy copy{0, 0, texels * sizeof(MeshMapsResidentTexel)};
        f.vkCmdCopyBuffer(cmd, b.texel_out.buffer, host.buffer, 1, &copy);
        if (two != VK_NULL_HANDLE) f.vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, two, 1);
        // For the records, which the host reads directly when the band is checked. Waiting for the
        // submission does not by itself make device writes visible to the host; this barrier and
        // the next one do.
        barrier_to(f, cmd, VK_ACCESS_SHADER_WRITE_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_HOST_READ_BIT,
                   VK_PIPELINE_STAGE_HOST_BIT);
        barrier_to(f, cmd, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_HOST_READ_BIT,
                   VK_PIPELINE_STAGE_HOST_BIT);
    };
}

}  // namespace

// Checks first, then pipelines, uploads, buffers, descriptors and push blocks, and one blocking
// submission. Buffers must be sized before they are bound, and `out` is filled only after the GPU
// is done, so a call that throws leaves it untouched.
void run_mesh_maps_resident_band(vk::Context& context, const VulkanScene& scene, const MeshMapsResidentBand& band,
                                 MeshMapsResidentOutput& out, const MeshMapsGpuOptions& options,
                                 MeshMapsGpuTimes* times) {
    MeshMapsGpuTimes local;
    MeshMapsGpuTimes& t = times != nullptr ? *times : local;
    throw_if_cancelled(options);
    const auto start = Clock::now();
    check_band(context, scene, band, options);
    const MeshMapsSecondaryInputs& in = *band.inputs;
    const bool secondary = (band.flags & kResidentSecondary) != 0;
    const bool bent = (band.flags & kr::kResidentBent) != 0;
    const uint64_t texels = band_texels(band, in);
    const uint64_t samples = band_sub_samples(band, in);

    MeshMapsGpuState& s = gpu_state(context, scene);
    // A shared_ptr takes its deleter here, where the type is complete, which lets gpu_state.h only
    // declare it.
    if (!s.resident) s.resident = std::make_shared<ResidentState>();
    ResidentState& b = *s.resident;
    const auto pipelines_start = Clock::now();
    Passes passes;
    passes.raster = &module_pipeline(context, s.pipelines, kResidentRaster, options, t);
    passes.finish = &module_pipeline(context, s.pipelines, kResidentFinish, options, t);
    if (bent) passes.bent = &module_pipeline(context, s.pipelines, meshmaps_gpu::kResidentBent, options, t);
    // The compact kernels of the batched calls, which bands without name groups share.
    const Module main = choose_module(meshmaps::call_kind(in), options);
    if (secondary) passes.main = &module_pipeline(context, s.pipelines, main, options, t);
    t.seconds_pipeline_setup += since(pipelines_start);

    const auto upload_start = Clock::now();
    upload_resident_tables(context, b, band, t);
    // Must exist before the uploads below, which hand back this very buffer for an empty array.
    if (s.zero.buffer == VK_NULL_HANDLE) {
        const std::byte zeros[16] = {};
        s.zero = context.device_buffer(zeros, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
    }
    InputBuffers inputs;
    inputs.noise = &upload_if_changed(context, s.noise, bytes_of(in.noise), s.zero, t);
    inputs.samples8 = &upload_if_changed(context, s.th_dirs, bytes_of(in.th_dirs), s.zero, t);
    inputs.samples9 = &upload_if_changed(context, s.cv_dirs, bytes_of(in.cv_dirs), s.zero, t);
    {
        // The encoded curvature image follows the normal map's pixels in one buffer.
        std::vector<float> joined;
        const std::vector<float>* images = &in.normal_pixels;
        // The vector is copied only when there is an image to append. `joined` may die with this
        // block, since inputs.images points to the cache's device buffer and not to it.
        if (!in.cv_image.empty()) {
            joined = in.normal_pixels;
            joined.insert(joined.end(), in.cv_image.begin(), in.cv_image.end());
            images = &joined;
        }
        const uint64_t uploaded = t.upload_bytes;
        inputs.images = &upload_if_changed(context, s.images, bytes_of(*images), s.zero, t);
        // A grown byte count means the images were really uploaded, so a band that finds them
        // cached logs nothing.
        if (t.upload_bytes != uploaded) image_hash_line("resident", *images, in.normal_pixels.size());
    }
    inputs.low = &upload_if_changed(context, s.compact_table, bytes_of(in.low_frames), s.zero, t);
    inputs.groups = &upload_if_changed(context, s.groups, bytes_of(in.triangle_groups), s.zero, t);
    inputs.field = module_field(main) && secondary
                       ? &upload_if_changed(context, s.normal_field, bytes_of(in.normal_field), s.zero, t)
                       : &s.zero;
    InputBuffers bent_buffers = inputs;
    if (bent) {
        const MeshMapsSecondaryInputs& bi = *band.bent_inputs;
        // Bent normals have caches of their own for noise and directions. Sharing one cache with
        // the main pass would make the two arrays replace each other and upload again on each
        // band.
        bent_buffers.noise = &upload_if_changed(context, b.bent_noise, bytes_of(bi.noise), s.zero, t);
        bent_buffers.samples8 = &upload_if_changed(context, s.bent_dirs, bytes_of(bi.bent_dirs), s.zero, t);
    }

    size_band_buffers(context, b, samples, texels, band.check);
    const vk::Buffer& host = b.texel_host[b.next_host];
    // `host` stays bound to the copy chosen above while the index moves on: bands write copies 0,
    // 1, 0, 1, so the previous answer survives this one.
    b.next_host ^= 1;
    const meshmaps_gpu::ResidentBuffers buffers{&b.records, &b.main_values, &b.bent_values, &b.texel_out};
    // Descriptors are written anew for each band because any buffer may have been remade above.
    bind_raster_pass(context, *passes.raster, scene, inputs, b.tables, buffers);
    // The raster's records take the place of the job buffer, so the batched compact kernel runs on
    // them unchanged.
    if (secondary) bind_job_buffers(context, *passes.main, main, scene, b.records, b.main_values, inputs);
    if (bent) bind_bent_pass(context, *passes.bent, scene, bent_buffers, buffers);
    bind_finish_pass(context, *passes.finish, scene, inputs, b.tables, buffers);
    const Push main_push = make_push(in, options, false);
    // A copy, because the sub-sample count belongs to the main pass alone; the raster and finish
    // blocks are derived from main_push without it.
    passes.main_block = main_push;
    passes.main_block.count = static_cast<uint32_t>(samples);
    passes.main_lanes = options.workgroup_size;
    passes.raster_block = raster_push(main_push, band, in);
    if (bent) passes.bent_block = bent_push(make_push(*band.bent_inputs, options, false), band, in);
    passes.finish_block = finish_push(main_push, band, in);
    t.seconds_upload += since(upload_start);
    // The last chance to stop before the GPU is given the band; once submitted, it runs to its
    // end.
    throw_if_cancelled(options);

    // Needs its own flag, since a pool may be null even after it was made.
    if (!b.passes_made) {
        b.passes = context.query_pool(5);
        b.passes_made = true;
    }
    double submit[4] = {0, 0, 0, 0};
    context.submit_and_wait(band_recording(context, s, b, passes, host, texels), submit);
    add_submit_times(t, submit);
    t.seconds_busy += s.timer.elapsed_seconds(0);
    ++t.batches;
    ++t.resident_bands;
    // The four intervals between the five stamps: raster, main, bent, finish. A skipped pass still
    // has its two stamps, with next to nothing between them.
    t.seconds_resident_cover_gpu += b.passes.elapsed_seconds(0);
    t.seconds_resident_main_gpu += b.passes.elapsed_seconds(1);
    t.seconds_resident_bent_gpu += b.passes.elapsed_seconds(2);
    t.seconds_resident_reduce_gpu += b.passes.elapsed_seconds(3);
    // `words` counts units of 8 bytes, as it is doubled and then multiplied by 4 below: 200 bytes
    // a texel and 56 a sub-sample. 1,000 texels and 4,000 sub-samples come to 424,000 bytes before
    // the tables. Capacities are used, so memory left from a larger band counts too.
    const uint64_t words = 25 * b.texel_capacity + 7 * b.sample_capacity + band.snapped_corners.size() +
                           band.uv_dets.size() + band.triangle_uvs.size();
    t.resident_gpu_bytes = std::max<uint64_t>(
        t.resident_gpu_bytes,
        4 * (band.id_colours.size() + 2 * words + band.cell_refs.size() + band.cell_starts.size()));
    throw_if_cancelled(options);

    const auto read_start = Clock::now();
    // No copy is made: the pointer goes into the mapped host buffer, which the band after next
    // writes again.
    out.texels = static_cast<const uint32_t*>(host.mapped);
    out.word_count = kResidentTexelWords * texels;
    out.complete = true;
    t.resident_readback_bytes += sizeof(MeshMapsResidentTexel) * texels;
    if (band.check) {
        const auto* records = static_cast<const uint32_t*>(b.records.mapped);
        // Copied out, unlike the texels, because there is a single records buffer and the next
        // band overwrites it.
        out.check_records.assign(records, records + kResidentCheckWords * samples);
        t.resident_readback_bytes += sizeof(MeshMapsSampleRecord) * samples;
    } else {
        out.check_records.clear();
    }
    // Word 23 of a texel is its ray count; the total is added to what earlier bands left in the
    // figures.
    for (uint64_t i = 0; i < texels; ++i) t.rays += out.texels[i * kResidentTexelWords + 23];
    t.seconds_resident_readback += since(read_start);
    t.seconds_call += since(start);
}

MeshMapsResidentEvaluator make_mesh_maps_resident_evaluator(vk::Context& context, const VulkanScene& scene,
                                                            MeshMapsGpuOptions options, MeshMapsGpuTimes* totals) {
    // The options are owned by the hook, but `totals` is kept as a plain pointer, so when not null
    // it has to outlive the hook like the context and the scene.
    return [&context, &scene, options = std::move(options), totals](const MeshMapsResidentBand& band,
                                                                    MeshMapsResidentOutput& out) {
        run_mesh_maps_resident_band(context, scene, band, out, options, totals);
    };
}

// As size_band_buffers makes them: the record, and four floats of each of the two passes.
uint64_t mesh_maps_resident_subsample_bytes() { return sizeof(MeshMapsSampleRecord) + 2 * 16; }

uint64_t mesh_maps_resident_texel_bytes() { return 3 * sizeof(MeshMapsResidentTexel); }

uint64_t mesh_maps_gpu_host_bytes(const MeshMapsSettings& s, uint64_t low_triangles) {
    // Clamped before the cast, as a negative size would turn into a huge unsigned one.
    const uint64_t width = static_cast<uint64_t>(std::max(s.width, 0));
    const uint64_t texels = width * static_cast<uint64_t>(std::max(s.height, 0));
    const uint64_t aa = static_cast<uint64_t>(std::max(s.aa, 1));
    // One row at aa squared sub-samples a texel: aa 4 means 16 records with their values beside
    // each texel's words.
    const uint64_t row = width * (aa * aa * mesh_maps_resident_subsample_bytes() + mesh_maps_resident_texel_bytes());
    // The raster's cells at 16 bytes per 64 texels are a quarter byte a texel: 1024 by 1024 gives
    // 262,144 bytes, and 10,000 triangles add 5,120,000.
    return 512 * low_triangles + texels / 4 + row;
}

// Asks the same device questions as check_band, in the same order, but returns the reason so that
// a caller can choose another path without catching an exception.
std::string mesh_maps_resident_refusal(const vk::Context& context) {
    if (!context.fns.vkCreateAccelerationStructureKHR) return "ray queries required";
    if (!context.float64_enabled || !context.int64_enabled) return "no float64 and int64 context";
    try {
        vk::check_round_to_nearest(context, "the resident kernels");
    } catch (const Error& e) {
        // Only kr::Error is turned into a reason; other exceptions pass through to the caller.
        return e.what();
    }
    return {};
}

}  // namespace kr
