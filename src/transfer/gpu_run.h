#pragma once
// The pieces the two GPU transfer runs share: the output limit, the binding-size checks, the
// uploads and the band loop. Internal to the transfer.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "bake/uv_raster.h"
#include "core/stopwatch.h"
#include "gpu/vk_context.h"
#include "gpu/vk_host_memory.h"
#include "transfer/gpu_layout.h"
#include "transfer/gpu_transfer.h"
#include "transfer/records.h"
#include "transfer/settings.h"

namespace kr::transfer::gpu {

// The checks both runs begin with: the device, the settings (check_settings), then more than
// 8 outputs and any binding with source tiles; zeroes the times. The settings' failures are
// kr::Error, the others the GPU's (kr::GpuStepError).
void check_gpu_run(const vk::Context& context, bool mesh_to_mesh, const Settings& settings,
                   std::span<const tex::ImageView> textures, std::span<const OutputSpec> outputs,
                   VulkanTransferTimes& times);

// Bytes of every buffer a run binds, named for the error; checked against the device's storage
// range before anything is uploaded. An empty table still takes 16 bytes.
struct BindingSizes {
    std::vector<std::pair<std::string, uint64_t>> tables;
    uint64_t texture_bytes = 0;  // the textures together, refused with their own message
    uint64_t host_copy_bytes = 0;  // the tables written out on the host for their upload
};
uint64_t table_bytes(uint64_t elements, uint64_t element_bytes);
void add_raster_sizes(BindingSizes& sizes, const UvRasterView& view, uint64_t triangles, uint64_t snapped_values);
void add_texture_sizes(BindingSizes& sizes, const TriangleUvSet& uvs, std::span<const tex::ImageView> textures,
                       const BindTables& bind_tables);
// Throws the kr::Error of the first table past the range, then of a band row past it.
void check_binding_sizes(const vk::Context& context, const BindingSizes& sizes, const Settings& settings,
                         uint32_t outputs);

// The run's largest tables, known before its raster: the UVs of `uv_triangles` source triangles
// with their validity bits, and the textures' words with the staging buffer they are uploaded
// through, which a driver whose memory is the host's keeps once it is freed.
uint64_t input_table_bytes(uint64_t uv_triangles, std::span<const tex::ImageView> textures);

// What a run holds of the host's memory on a device whose memory is the host's, besides its
// lanes of band results: `tables`, every table and the texture words, bound from the uploads to
// the end of the padding; and `beside` them, never with the lanes, the larger of the uploads'
// host copies with the largest staging buffer (before the bands) and the padding's planes
// (after them). The host copies and the planes count as host_figure weighs them; the tables and
// the staging buffer are the driver's.
struct HostRunBytes {
    uint64_t tables = 0;
    uint64_t beside = 0;
};
HostRunBytes host_run_bytes(const BindingSizes& sizes, const Settings& settings);

// The most rows a band may take when its two lanes, `row_bytes` a row each, must fit half of
// what `room` leaves beside the run's tables: `cap` when they do, fewer when only fewer do; 0
// when the tables and what comes beside them do not fit, or not even a one-row band does.
uint32_t band_rows_within(const HostRunBytes& run, uint64_t row_bytes, uint32_t cap, uint64_t room);

// What compiling a run's kernel takes of the process (vk::CompileBytes) beside what it holds
// already, the device open: the job compiles it before it reads its textures
// (make_transfer_kernel), so the compile is a phase of its own. Measured on lavapipe (LLVM 15,
// 256-bit vectors) as the cgroup's charge from the open device to the compile's peak, on 8 and
// on 2 CPUs alike: read back from the shader cache 14 MiB for uv2uv and 19 for m2m; from nothing
// 75 to 76 and 108 to 110, whose kernel traces rays. The least groups those compiles finished in
// were 10 MiB lower: the peak holds the page cache of the cache's new files, which the kernel
// takes back. A cold figure below that (60 and 84, measured as the rise of a whole run's peak
// when the kernel was compiled at its first band) let the compile be ended by the kernel.
inline constexpr vk::CompileBytes kUvToUvCompileBytes{uint64_t{16} << 20, uint64_t{76} << 20};
inline constexpr vk::CompileBytes kMeshToMeshCompileBytes{uint64_t{20} << 20, uint64_t{110} << 20};

// What a compiled kernel keeps of the process once the heap has handed back the compile's
// working memory: its pipeline and compiled code, 6 to 9 MiB measured read back and 15 to 22
// compiled from nothing, the shader cache's new files among them, which the kernel takes back.
// Counted before the device is opened, whichever way the kernel will come; once it is compiled,
// what it keeps is measured with everything else the process holds.
inline constexpr uint64_t kKernelKeptBytes = uint64_t{12} << 20;

// What compiling the kernel of a run in mode m2m (else uv2uv) takes of the process on a device
// whose memory is the host's, beside what the run allocates there: warm or cold as the
// driver's shader cache is known to hold it (vk::compile_host_bytes).
uint64_t kernel_compile_bytes(const vk::Context& context, bool m2m);

// The largest band of the run: gpu_band_cap, and on a device whose memory is the host's no more
// than fits the memory the process can still take beside the run's tables (host_run_bytes) and,
// unless the kernel was compiled before (`kernel_compiled`: make_transfer_kernel), what
// compiling it takes there at its first band (kernel_compile_bytes). Throws kr::OutOfMemory
// (host) when the tables and the compile, or a one-row band beside them, do not fit there; 0
// when one row passes the storage range (run_bands refuses it).
uint32_t run_band_cap(const vk::Context& context, const BindingSizes& sizes, const Settings& settings,
                      uint32_t outputs, bool m2m, bool kernel_compiled);

// The kernel of mode m2m (else uv2uv) on `context`, made and not compiled yet where the driver
// compiles at the first dispatch.
vk::Pipeline kernel_pipeline(vk::Context& context, bool m2m);

// Bindings 5 to 9.
struct RasterBuffers {
    vk::Buffer cell_start, cell_triangles, low_uvs, determinants, snapped;
};
RasterBuffers upload_raster(vk::Context& context, const Mesh& target, const UvRasterView& view,
                            const std::vector<double>& snapped);

// Bindings 12 to 17.
struct TextureBuffers {
    vk::Buffer source_uvs, source_valid, tex_words, tex_info, bind_table, out_info;
};
TextureBuffers upload_textures(vk::Context& context, const TriangleUvSet& uvs, std::span<const tex::ImageView> textures,
                               const BindTables& bind_tables, const Result& result);

// A device-local storage buffer of the bytes; an empty table becomes 16 zero bytes.
vk::Buffer upload_table(vk::Context& context, const void* data, uint64_t bytes);
template <class T>
vk::Buffer upload_table(vk::Context& context, const std::vector<T>& values) {
    return upload_table(context, values.data(), values.size() * sizeof(T));
}

// The push block's fields both kernels share: sizes, raster, snapping and sampling flags and
// the output count (y0 and rows are the band loop's).
GpuPush base_push(const Settings& settings, const UvRasterView& view, size_t outputs);

// Binds the raster (5 to 9) and texture tables (12 to 17).
void bind_tables(vk::Context& context, vk::Pipeline& pipeline, const RasterBuffers& raster,
                 const TextureBuffers& textures);

// Runs the pipeline, whose bindings but 18 and 19 are bound, over bands of at most `cap` rows
// (run_band_cap) and unpacks every band into the result's images, valid bytes and masks; adds
// the bands' counters to `counters`.
void run_bands(vk::Context& context, vk::Pipeline& pipeline, GpuPush push, const Settings& settings, Result& result,
               uint32_t cap, detail::Counters& counters, VulkanTransferTimes& times);

// The end of both runs once the pipeline is bound: the set-up time (since `clock` started),
// the bands of at most `cap` rows, the transfer time and the padding.
void finish_run(vk::Context& context, vk::Pipeline& pipeline, const GpuPush& push, const Settings& settings,
                uint32_t cap, Result& result, Stopwatch& clock, VulkanTransferTimes& times);

}  // namespace kr::transfer::gpu
