// The steps of one secondary-evaluator call that the single-batch loop and the ring share:
// the input checks and the choice of kernel, the push block, the uploads, the recording of a
// batch and the reading back of its values.
#include "meshmaps/gpu/secondary_call.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <thread>

#include "core/error.h"
#include "gpu/vk_limits.h"
#include "meshmaps/gpu/diagnostics.h"

namespace kr::meshmaps_gpu {
namespace {

constexpr uint64_t kJobBytes = sizeof(MeshMapsJob);
// Four floats per job, the same stride read_back_results uses when it steps by 4.
constexpr uint64_t kValueBytes = 16;
constexpr uint64_t kLowSurfaceBytes = sizeof(LowSurface);

// Consulted only for compact inputs. They replace the per-job low surfaces with a table of 20
// words per triangle, so low_surfaces must be empty. A normal field is accepted only together with
// curvature traced on the mesh, which in turn needs noise of exactly kCompactNoiseFloats. Width
// and height are held to 16 bits and k to 1 through 16.
bool compact_inputs_ok(const Call& c) {
    const MeshMapsSecondaryInputs& in = c.in;
    const uint64_t triangles = c.scene.view().triangle_count;
    const bool mesh_curvature = in.curvature && !in.curvature_from_normal_map;
    return in.low_surfaces.empty() && !(in.curvature && in.curvature_from_normal_map) && !in.bent &&
           !c.options.parallel_samples && (in.normal_field.empty() || mesh_curvature) &&
           (!mesh_curvature || in.noise.size() == kCompactNoiseFloats) && in.lah_k >= 1 && in.lah_k <= 16 &&
           in.lah_width >= 1 && in.lah_width <= 65535 && in.lah_height >= 1 && in.lah_height <= 65535 &&
           in.low_frames.size() == 20 * triangles;
}

// The normal field, the encoded curvature image and the normal map beside them.
void check_field_inputs(const Call& c, bool field_kind) {
    const MeshMapsSecondaryInputs& in = c.in;
    // Four floats per pixel; the leading 4ull keeps the product in 64 bits for large maps.
    const uint64_t map_floats = 4ull * in.normal_width * in.normal_height;
    if (!in.cv_image.empty()) {
        if (!field_kind || in.normal_field.empty() || in.cv_image_width < 1 || in.cv_image_height < 1 ||
            in.cv_image.size() != 4ull * in.cv_image_width * in.cv_image_height)
            throw Error("meshmaps Vulkan: invalid encoded curvature field");
    }
    // An encoded curvature image also requires the normal field and its map, so either one
    // triggers the whole check. The field holds 27 doubles per triangle, and the scale must equal
    // one of the three listed values exactly.
    if (!in.normal_field.empty() || !in.cv_image.empty()) {
        const float scale = in.normal_scale;
        if (!field_kind || in.normal_width < 1 || in.normal_height < 1 ||
            in.normal_field.size() != 27ull * c.scene.view().triangle_count || in.normal_pixels.size() != map_floats ||
            !(scale == 1.0f || scale == 255.0f || scale == 65535.0f))
            throw Error("meshmaps Vulkan: invalid coherent normal-field inputs");
    }
}

// Every buffer the call binds, before anything is uploaded: past maxStorageBufferRange a
// shader reads beyond its bound range without an error. Those that grow with the job come
// first; the rest have sizes every device binds.
void check_input_ranges(const Call& call) {
    const vk::Context& c = call.context;
    const MeshMapsSecondaryInputs& in = call.in;
    MeshMapsGpuInputBytes growing;
    growing.normal_map = in.normal_pixels.size() * sizeof(float);
    growing.curvature_image = in.cv_image.size() * sizeof(float);
    // Other modules get the zero placeholder instead of the field in prepare_inputs, so its size
    // matters only here.
    if (module_field(call.module)) growing.normal_field = in.normal_field.size() * sizeof(double);
    if (in.compact) growing.corner_frames = in.low_frames.size() * sizeof(uint32_t);
    check_mesh_maps_buffer_ranges(c, growing);
    vk::check_storage_buffer_range(c, in.noise.size() * sizeof(float), "the mesh-maps noise");
    vk::check_storage_buffer_range(c, in.th_dirs.size() * sizeof(Vec3f), "the thickness directions");
    vk::check_storage_buffer_range(c, in.cv_dirs.size() * sizeof(Vec3f), "the curvature directions");
    vk::check_storage_buffer_range(c, in.bent_dirs.size() * sizeof(Vec3f), "the bent-normal directions");
    vk::check_storage_buffer_range(c, in.triangle_groups.size() * sizeof(int32_t), "the name groups");
}

}  // namespace

// Picks by precedence: bent first, then parallel samples, then compact with mesh curvature,
// compact, field and plain. Bent and parallel kernels have no size variants.
Module choose_module(const MeshMapsCallKind& kind, const MeshMapsGpuOptions& o) {
    const bool groups = kind.name_groups;
    if (kind.bent) return groups ? kBentGroups : kBent;
    if (o.parallel_samples) return groups ? kParallelGroups : kParallel;
    // The arithmetic relies on the enumerators of a family standing in the order 32, 64, 128. A
    // compact call with workgroup size 128 yields kCompact32 + 2; a size other than 64 or 128
    // falls back to the 32-lane kernel.
    const int size = o.workgroup_size == 64 ? 1 : o.workgroup_size == 128 ? 2 : 0;
    Module first = groups ? kGroups32 : kPlain32;
    if (kind.compact && kind.mesh_curvature) first = groups ? kCompactCurvatureGroups32 : kCompactCurvature32;
    else if (kind.compact) first = groups ? kCompactGroups32 : kCompact32;
    else if (kind.field) first = groups ? kFieldGroups32 : kField32;
    return static_cast<Module>(first + size);
}

// A null cancel pointer means the call cannot be cancelled. Otherwise the flag is polled, so
// cancelling takes effect only where this is called.
void throw_if_cancelled(const MeshMapsGpuOptions& options) {
    if (options.cancel != nullptr && options.cancel->load()) throw Cancelled();
}

// Validates the call and, on the way, stores c.name_groups and c.module, which prepare_inputs and
// the batch loop read later. It therefore has to run before them. The order inside matters as
// well: the field, range and device checks depend on the module already being chosen.
void check_call_inputs(Call& c) {
    const MeshMapsSecondaryInputs& in = c.in;
    const uint64_t n = c.jobs.size();
    // Low surfaces are given either for no job or for each one, because they are matched to jobs
    // by index.
    if (!in.low_surfaces.empty() && in.low_surfaces.size() != n)
        throw Error("meshmaps Vulkan: low-surface count mismatch");
    if (!in.low_surfaces.empty() && c.options.parallel_samples)
        throw Error("meshmaps Vulkan: low-surface baking needs serial samples");
    // Outside compact mode, curvature from the normal map needs both the low surfaces and a
    // complete map of four floats per pixel.
    if (in.curvature_from_normal_map && !in.compact &&
        (in.low_surfaces.empty() || in.normal_width < 1 || in.normal_height < 1 ||
         in.normal_pixels.size() != 4ull * in.normal_width * in.normal_height))
        throw Error("meshmaps Vulkan: invalid normal-map curvature inputs");
    // A null entry point shows that the acceleration-structure extension was not loaded on this
    // device.
    if (!c.context.fns.vkCreateAccelerationStructureKHR) throw Error("meshmaps Vulkan: ray queries required");
    // Vulkan objects belong to the device that created them, so the scene must come from this very
    // context.
    if (c.scene.context() != &c.context) throw Error("meshmaps Vulkan: scene belongs to another context");
    const uint32_t triangles = c.scene.view().triangle_count;
    // Compact jobs keep the triangle index in the low 24 bits and use the upper 8 for other data.
    // A compact value of 0x05000010 is checked as triangle 16; without the mask it would be
    // rejected as out of range.
    const uint32_t mask = in.compact ? 0xFFFFFFu : 0xFFFFFFFFu;
    for (const MeshMapsJob& job : c.jobs)
        if ((job.triangle & mask) >= triangles) throw Error("meshmaps Vulkan: job triangle out of range");
    if (in.compact && !compact_inputs_ok(c)) throw Error("meshmaps Vulkan: invalid compact low-surface inputs");
    const MeshMapsCallKind kind = meshmaps::call_kind(in);
    c.name_groups = kind.name_groups;
    if (c.name_groups) {
        // The size is compared first; a negative entry anywhere also rejects the list.
        const bool one_each = in.triangle_groups.size() == triangles &&
                              std::none_of(in.triangle_groups.begin(), in.triangle_groups.end(),
                                           [](int32_t g) { return g < 0; });
        if (!one_each) throw Error("meshmaps Vulkan: expected one nonnegative name group per triangle");
    }
    c.module = choose_module(kind, c.options);
    check_field_inputs(c, module_field(c.module));
    check_input_ranges(c);
    // Compact modules need both 64-bit types in the shader, field modules only float64. A compact
    // module is handled by the first branch even if it also reads the field.
    if (module_compact(c.module)) {
        if (!c.context.float64_enabled || !c.context.int64_enabled)
            throw Error("meshmaps Vulkan: compact low-surface jobs need a float64 and int64 context");
    } else if (module_field(c.module) && !c.context.float64_enabled) {
        throw Error("low-surface mesh Curvature requires a float64-enabled Vulkan context");
    }
    if (module_exact(c.module)) vk::check_round_to_nearest(c.context, "meshmaps Vulkan: the low-as-high kernels");
}

// Translates the inputs and options into the block the kernels read. The count is not set here,
// since it changes with each batch or pass and is filled in before recording.
Push make_push(const MeshMapsSecondaryInputs& in, const MeshMapsGpuOptions& o, bool name_groups) {
    Push p;
    uint32_t f = 0;
    // A bent call sends its directions and distance range through the thickness fields, matching
    // prepare_inputs, which binds the bent directions in the thickness slot. The AO, thickness and
    // curvature flags stay clear.
    if (in.bent) {
        p.th_count = static_cast<uint32_t>(in.bent_dirs.size());
        p.th_min = in.bent_min;
        p.th_max = in.bent_max;
        // A low-as-high bent ray starts on its own triangle and must not find it again.
        if (in.low_as_high) f |= kFlagExcludeSelf;
        if (name_groups) f |= kFlagThicknessSameName;
    } else {
        if (in.ao) f |= kFlagAo;
        if (in.thickness) f |= kFlagThickness;
        // Curvature from the normal map is not traced: the bake's field pass makes that map,
        // and the CPU evaluator leaves its value 0 as well.
        if (in.curvature && !in.curvature_from_normal_map) f |= kFlagCurvature;
        // Weighting is flagged only along with per-job low surfaces.
        if (!in.low_surfaces.empty()) {
            f |= kFlagLowSurfaces;
            if (in.lah_weighted) f |= kFlagWeighted;
        }
        if (in.ao_uniform) f |= kFlagUniform;
        if (in.ground_plane) f |= kFlagGroundPlane;
        if (in.ao_same_name) f |= kFlagAoSameName;
        if (in.th_same_name) f |= kFlagThicknessSameName;
        if (in.cv_same_name) f |= kFlagCurvatureSameName;
        p.th_count = static_cast<uint32_t>(in.th_dirs.size());
        p.th_min = in.th_min;
        p.th_max = in.th_max;
    }
    // Compact calls have an empty low_surfaces, so the low-surface flag has to be raised here
    // separately.
    if (in.compact) f |= kFlagCompact | kFlagLowSurfaces;
    if (in.curvature_from_normal_map) f |= kFlagFromNormalMap;
    if (in.normal_map_directx) f |= kFlagDirectX;
    if (!in.normal_field.empty()) {
        f |= kFlagField;
        if (in.field_detail) f |= kFlagDetail;
    }
    // The curvature image sits behind the normal map in one buffer, so pad2 is the float index
    // where it starts: a 512 x 512 map puts it at 4 * 512 * 512 = 1048576. Its width and height
    // travel as floats.
    if (!in.cv_image.empty()) {
        f |= kFlagRaster;
        p.pad2 = static_cast<uint32_t>(in.normal_pixels.size());
        p.pad4 = static_cast<float>(in.cv_image_width);
        p.pad5 = static_cast<float>(in.cv_image_height);
    }
    if (o.opaque_rays) f |= kFlagOpaque;
    if (o.binary_ao) f |= kFlagBinaryAo;
    p.flags = f;
    p.ao_rays = in.ao_rays;
    p.cv_count = static_cast<uint32_t>(in.cv_dirs.size());
    p.pad0 = in.normal_width;
    p.pad1 = in.normal_height;
    p.ao_min = in.ao_min;
    p.ao_max = in.ao_max;
    p.ao_cos = in.ao_cos;
    p.ao_smooth = in.ao_smooth;
    p.ao_linear = in.ao_linear;
    p.ground_offset = in.ground_offset;
    p.radius = in.radius;
    p.pad3 = in.normal_scale;
    p.lah_k = in.lah_k;
    p.lah_width = in.lah_width;
    p.lah_height = in.lah_height;
    p.lah_pad = mesh_maps_debug_job();
    p.lah_tile_u = static_cast<int32_t>(in.lah_tile_u);
    p.lah_tile_v = static_cast<int32_t>(in.lah_tile_v);
    p.lah_scale = in.lah_scale;
    return p;
}

// Uploads the inputs the call needs and returns pointers to buffers, not buffers. The state they
// live in must stay alive and unchanged until the GPU work that uses them has finished. Unused
// slots get a placeholder, because the descriptors are bound whatever the kernel reads.
InputBuffers prepare_inputs(Call& c) {
    MeshMapsGpuState& s = *c.state;
    vk::Context& ctx = c.context;
    const MeshMapsSecondaryInputs& in = c.in;
    // The placeholders are made once per state and shared by later calls. The low-surface one is a
    // full record long, so that it covers one whole element.
    if (s.zero.buffer == VK_NULL_HANDLE) {
        const std::byte zeros[16] = {};
        s.zero = ctx.device_buffer(zeros, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
        s.zero_noise = ctx.device_buffer(zeros, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
        const std::byte low[kLowSurfaceBytes] = {};
        s.low_placeholder = ctx.device_buffer(low, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
    }
    InputBuffers b;
    b.noise = &upload_if_changed(ctx, s.noise, bytes_of(in.noise), s.zero_noise, c.times);
    // Both kinds of directions share the slot samples8 but have separate caches, so alternating
    // main and bent calls do not push out each other's upload.
    if (in.bent) {
        b.samples8 = &upload_if_changed(ctx, s.bent_dirs, bytes_of(in.bent_dirs), s.zero, c.times);
    } else {
        b.samples8 = &upload_if_changed(ctx, s.th_dirs, bytes_of(in.th_dirs), s.zero, c.times);
    }
    b.samples9 = &upload_if_changed(ctx, s.cv_dirs, bytes_of(in.cv_dirs), s.zero, c.times);
    b.groups = c.name_groups ? &upload_if_changed(ctx, s.groups, bytes_of(in.triangle_groups), s.zero, c.times)
                             : &s.zero;
    b.field = module_field(c.module) ? &upload_if_changed(ctx, s.normal_field, bytes_of(in.normal_field), s.zero, c.times)
                                     : &s.zero;
    // The low slot holds the corner table for compact calls and per-job surfaces otherwise. s.low
    // is only pointed to here; its contents have to be supplied separately.
    if (in.compact) b.low = &upload_if_changed(ctx, s.compact_table, bytes_of(in.low_frames), s.zero, c.times);
    else b.low = in.low_surfaces.empty() ? &s.low_placeholder : &s.low;
    if (in.normal_pixels.empty() && in.cv_image.empty()) {
        b.images = &s.zero;
    } else if (in.generation != 0 && in.generation == s.image_generation && s.images.buffer.buffer != VK_NULL_HANDLE) {
        b.images = &s.images.buffer;
    } else {
        // The encoded curvature image follows the normal map in the same buffer.
        std::vector<float> joined;
        // Without a curvature image the normal map is passed on directly, which avoids copying it.
        const std::vector<float>* floats = &in.normal_pixels;
        if (!in.cv_image.empty()) {
            joined.reserve(in.normal_pixels.size() + in.cv_image.size());
            joined.assign(in.normal_pixels.begin(), in.normal_pixels.end());
            joined.insert(joined.end(), in.cv_image.begin(), in.cv_image.end());
            floats = &joined;
        }
        b.images = &upload_if_changed(ctx, s.images, bytes_of(*floats), s.zero, c.times);
        // Recorded only after the upload returned, so a failed upload is not taken for the new
        // generation.
        s.image_generation = in.generation;
        image_hash_line(in.compact ? "compact" : "plain", *floats, in.normal_pixels.size());
    }
    return b;
}

// The returned recording holds references to the context's functions, the pipeline and the timer,
// so these must outlive it. The push block is copied, which lets the caller build it as a local
// for each batch.
vk::Recording batch_recording(Call& c, vk::Pipeline& pipeline, const vk::QueryPool& timer, const Push& push,
                              uint64_t groups_x, uint64_t groups_y) {
    const vk::Functions& f = c.context.fns;
    return [&f, &pipeline, &timer, push, groups_x, groups_y](VkCommandBuffer cmd) {
        // A null pool turns timing off. Vulkan requires queries to be reset before they are
        // written again, hence the reset ahead of the first timestamp.
        if (timer.pool != VK_NULL_HANDLE) {
            f.vkCmdResetQueryPool(cmd, timer.pool, 0, 2);
            f.vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, timer.pool, 0);
        }
        vk::bind_compute_pipeline(cmd, pipeline);
        f.vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline.layout, 0, 1, &pipeline.set, 0,
                                  nullptr);
        f.vkCmdPushConstants(cmd, pipeline.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(Push), &push);
        f.vkCmdDispatch(cmd, static_cast<uint32_t>(groups_x), static_cast<uint32_t>(groups_y), 1);
        if (timer.pool != VK_NULL_HANDLE)
            f.vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, timer.pool, 1);
        // Waiting on the fence alone does not make shader writes visible to the CPU; this barrier
        // does, so it must follow the dispatch before the values are read through mapped memory.
        VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr, VK_ACCESS_SHADER_WRITE_BIT,
                                VK_ACCESS_HOST_READ_BIT};
        f.vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier,
                               0, nullptr, 0, nullptr);
    };
}

// Writes one fixed-size record per job, so out needs room for count * kCompactRecordBytes. The
// bytes are copied because out carries no alignment promise.
void pack_compact_jobs(const MeshMapsJob* jobs, uint64_t count, std::byte* out) {
    for (uint64_t j = 0; j < count; ++j) {
        const MeshMapsCompactJob c = as_compact(jobs[j]);
        const MeshMapsSampleRecord r{c.texel, c.sample_triangle, c.b1, c.b2};
        std::memcpy(out + j * kCompactRecordBytes, &r, kCompactRecordBytes);
    }
}

// Copies the surfaces whole and, when rotating, overwrites u and v of each record with the cosine
// and sine of a per-texel angle. The out memory is only written, never read back. Rotation needs
// noise of at least 3 * 256 * 256 floats.
void pack_low_surfaces(const LowSurface* low, const MeshMapsJob* jobs, uint64_t count, const std::vector<float>& noise,
                       bool rotate, std::byte* out) {
    std::memcpy(out, low, count * sizeof(LowSurface));
    if (!rotate) return;
    for (uint64_t j = 0; j < count; ++j) {
        // The noise tile repeats every 256 texels and holds three floats per entry, of which the
        // first is used. Texel (300, 2) wraps to (44, 2) and reads index 3 * (44 + 512) = 1668; a
        // value of 0.5 there turns by half a circle.
        const uint32_t x = texel_x(jobs[j].texel) % 256, y = texel_y(jobs[j].texel) % 256;
        const float angle = noise[3 * (x + 256 * y)] * 6.2831855f;
        const float turn[2] = {std::cos(angle), std::sin(angle)};
        std::byte* record = out + j * sizeof(LowSurface);
        std::memcpy(record + offsetof(LowSurface, u), &turn[0], sizeof(float));
        std::memcpy(record + offsetof(LowSurface, v), &turn[1], sizeof(float));
    }
}

// Copies a batch into its place in the output, where `first` counts jobs and so is scaled by four
// floats. Then the fourth value of each job is decoded in place.
void read_back_results(Call& c, uint64_t first, uint64_t count, const void* mapped) {
    using Clock = std::chrono::steady_clock;
    auto t0 = Clock::now();
    float* values = c.out.values.data() + 4 * first;
    std::memcpy(values, mapped, count * kValueBytes);
    c.times.readback_bytes += count * kValueBytes;
    auto t1 = Clock::now();
    c.times.seconds_readback += std::chrono::duration<double>(t1 - t0).count();
    // The dump sees the raw values, before the ray counts are replaced. The clock is read again
    // afterwards so that its cost lands in neither the readback nor the decode time.
    append_dump(std::as_bytes(std::span<const float>(values, 4 * count)));
    t1 = Clock::now();
    // The kernels write the job's ray count as the fourth value, as -(count + 1) when they
    // marked the job uncertain.
    uint64_t rays = 0;
    for (uint64_t j = 0; j < count; ++j) {
        float& w = values[4 * j + 3];
        // The offset of one keeps an uncertain job with no rays distinguishable, as -1. A value of
        // -6 means 5 rays and uncertain, leaving w = 1; a value of 5 means 5 rays, leaving w = 0.
        if (w < 0.0f) {
            rays += static_cast<uint32_t>(-w - 1.0f);
            w = 1.0f;
        } else {
            rays += static_cast<uint32_t>(w);
            w = 0.0f;
        }
    }
    c.times.rays += rays;
    c.times.seconds_decode += std::chrono::duration<double>(Clock::now() - t1).count();
}

namespace {

// Host-visible memory the host fills per batch, device-local where the device offers it.
vk::Buffer batch_input_buffer(vk::Context& context, uint64_t bytes) {
    // If the preferred memory cannot be had, plain host memory is tried; an error from that second
    // attempt reaches the caller.
    try {
        return context.create_buffer(bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, vk::MemoryKind::host_prefer_device);
    } catch (const Error&) {
        return context.create_buffer(bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, vk::MemoryKind::host);
    }
}

}  // namespace

vk::Buffer make_job_buffer(vk::Context& context, uint64_t capacity) {
    return batch_input_buffer(context, capacity * kJobBytes);
}

vk::Buffer make_low_buffer(vk::Context& context, uint64_t capacity) {
    return batch_input_buffer(context, capacity * kLowSurfaceBytes);
}

// The CPU reads this buffer back, and reads from uncached mapped memory are slow, hence the
// preference for cached memory.
vk::Buffer make_value_buffer(vk::Context& context, uint64_t capacity) {
    return context.create_buffer(capacity * kValueBytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                                 vk::MemoryKind::host_prefer_cached);
}

// The array order is lock, record, submit, fence wait. Values are added, so the ring can report
// submitting and waiting for one batch in two separate calls.
void add_submit_times(MeshMapsGpuTimes& t, const double (&s)[4]) {
    t.seconds_lock += s[0];
    t.seconds_record += s[1];
    t.seconds_submit += s[2];
    t.seconds_fence_wait += s[3];
}

void pause_ms(double ms) {
    // Written as a negated comparison so that NaN returns at once, as zero and negative values do.
    if (!(ms > 0.0)) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double, std::milli>(ms);
    std::this_thread::sleep_until(until);
}

}  // namespace kr::meshmaps_gpu
