// The GPU transfer's checks and uploads: the output limit, every binding's size against the
// device's storage range (all before the first upload), the raster tables and the texture
// tables.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "core/error.h"
#include "core/memory_budget.h"
#include "gpu/gpu_step.h"
#include "gpu/vk_host_memory.h"
#include "gpu/vk_limits.h"
#include "gpu/vk_memory_type.h"
#include "transfer/fixed_need.h"
#include "transfer/gpu_run.h"
#include "transfer/preparation.h"
#include "shaders/transfer_mesh_to_mesh.h"
#include "shaders/transfer_uv_to_uv.h"

namespace kr::transfer {

void check_vulkan_support(const vk::Context& context, bool mesh_to_mesh) {
    if (!context.float64_enabled || !context.int64_enabled)
        throw Error("Vulkan: the GPU transfer needs shaderFloat64 and shaderInt64");
    // Ray query support is read from the loaded entry point: a context without acceleration
    // structures has a null pointer here.
    if (mesh_to_mesh && !context.fns.vkCreateAccelerationStructureKHR)
        throw Error("Vulkan: the GPU mesh-to-mesh transfer needs ray queries");
    if (!vk::has_subgroup_arithmetic(context))
        throw Error("Vulkan: the GPU transfer needs subgroup arithmetic in compute shaders");
    // The kernels repeat the CPU's arithmetic to the bit, which takes round-to-nearest floats.
    vk::check_round_to_nearest(context, "Vulkan: the GPU transfer");
}

namespace gpu {
namespace {

// Vulkan does not allow a buffer of size zero, so an empty table is given this many zero bytes and
// its binding stays valid.
constexpr uint64_t kEmptyTableBytes = 16;
// Words per texture in the description table; upload_textures fills the first six and leaves the
// other two zero.
constexpr uint32_t kTextureInfoWords = 8;

// The kernels receive these numbers both for the source textures and for the output formats, so a
// changed code has to change in the shader as well.
uint32_t component_code(tex::ComponentType type) {
    switch (type) {
        case tex::ComponentType::u8: return 0;
        case tex::ComponentType::u16: return 1;
        case tex::ComponentType::f16: return 2;
        case tex::ComponentType::f32: return 3;
    }
    throw Error("transfer: unknown component type");
}

uint64_t texture_bytes(const tex::ImageView& t) {
    return tex::check_shape(t.width, t.height, t.channels, t.type);
}

// Next multiple of 4: 27 becomes 28, and 28 stays 28.
uint64_t round_up4(uint64_t bytes) { return (bytes + 3) & ~uint64_t{3}; }

}  // namespace

void check_gpu_run(const vk::Context& context, bool mesh_to_mesh, const Settings& settings,
                   std::span<const tex::ImageView> textures, std::span<const OutputSpec> outputs,
                   VulkanTransferTimes& times) {
    times = VulkanTransferTimes{};
    // Only the device check is wrapped. check_settings stays outside because its errors concern
    // the caller's input and must remain kr::Error.
    on_the_gpu([&] { check_vulkan_support(context, mesh_to_mesh); });
    check_settings(settings, textures, outputs);
    if (outputs.size() > kGpuMaxOutputs)
        throw GpuStepError("transfer: the GPU path takes at most " + std::to_string(kGpuMaxOutputs) + " outputs");
    for (const OutputSpec& out : outputs)
        for (const Binding& b : out.bindings)
            if (!b.source_tiles.empty()) throw GpuStepError("transfer: UDIM source tiles are read on the CPU");
}

// Counts at least the 16 bytes of an empty table: 0 elements give 16, 3 words also give 16, and 5
// words give 20.
uint64_t table_bytes(uint64_t elements, uint64_t element_bytes) {
    return std::max(elements * element_bytes, kEmptyTableBytes);
}

void add_raster_sizes(BindingSizes& sizes, const UvRasterView& view, uint64_t triangles, uint64_t snapped_values) {
    // Covers only what upload_raster rewrites on the host: the starts narrowed to 4 bytes each and
    // six doubles, 48 bytes, of corner UVs per triangle. The references, determinants and snapped
    // corners are uploaded from the arrays they already lie in.
    sizes.host_copy_bytes += 4 * view.cell_starts_count + 48 * triangles;
    sizes.tables.emplace_back("the UV raster's cell starts", table_bytes(view.cell_starts_count, 4));
    sizes.tables.emplace_back("the UV raster's cell references", table_bytes(view.refs_count, 4));
    sizes.tables.emplace_back("the target's corner UVs", table_bytes(6 * triangles, 8));
    sizes.tables.emplace_back("the target's UV determinants", table_bytes(view.dets_count, 8));
    sizes.tables.emplace_back("the target's snapped corners", table_bytes(snapped_values, 8));
}

// Rounds each texture up separately, as upload_textures does when it lays them out; rounding only
// the sum would come out too small.
uint64_t words_bytes(std::span<const tex::ImageView> textures) {
    uint64_t total = 0;
    for (const tex::ImageView& t : textures) total += round_up4(texture_bytes(t));
    return total;
}

// For 100 triangles the UVs take 6 * 100 * 8 = 4800 bytes and the validity bits 4 words, 16 bytes.
// The sizes follow add_texture_sizes and have to change together with it.
uint64_t input_table_bytes(uint64_t uv_triangles, std::span<const tex::ImageView> textures) {
    const uint64_t words = table_bytes(words_bytes(textures), 1);
    // The words go up through a staging buffer of up to 64 MiB, which the driver keeps once it
    // is freed (host_run_bytes).
    return table_bytes(6 * uv_triangles, 8) + table_bytes((uv_triangles + 31) / 32, 4) + words +
           std::min(words, 4 * vk::upload_chunk_elements(4));
}

void add_texture_sizes(BindingSizes& sizes, const TriangleUvSet& uvs, std::span<const tex::ImageView> textures,
                       const BindTables& bind_tables) {
    const uint64_t n = uvs.uvs.size();
    sizes.tables.emplace_back("the source UVs", table_bytes(6 * n, 8));
    sizes.tables.emplace_back("the source UV validity", table_bytes((n + 31) / 32, 4));
    // The validity bits are packed into a new vector for the upload, 33 triangles needing 2 words.
    // The source UVs add nothing here, as they go up from the caller's own array.
    sizes.host_copy_bytes += (n + 31) / 32 * 4;
    sizes.tables.emplace_back("the texture descriptions", table_bytes(kTextureInfoWords * textures.size(), 4));
    uint64_t entries = 0;
    for (const auto& table : bind_tables) entries += table.size();
    sizes.tables.emplace_back("the bind tables", table_bytes(entries, 4));
    sizes.tables.emplace_back("the output formats", table_bytes(2 * bind_tables.size(), 4));
    // The descriptions, the joined bind tables and the two format words per output are built on
    // the host. The textures are left out because they are streamed.
    sizes.host_copy_bytes += (kTextureInfoWords * textures.size() + entries + 2 * bind_tables.size()) * 4;
    sizes.texture_bytes = words_bytes(textures);
}

void check_binding_sizes(const vk::Context& context, const BindingSizes& sizes, const Settings& settings,
                         uint32_t outputs) {
    const uint64_t range = context.properties.limits.maxStorageBufferRange;
    // The textures are tested on their own because their total is kept outside `tables`; the loop
    // below would miss them.
    if (sizes.texture_bytes > range)
        throw Error("transfer: the source textures exceed the GPU's storage buffer range");
    for (const auto& [what, bytes] : sizes.tables) vk::check_storage_buffer_range(context, bytes, what);
    if (gpu_band_cap(settings.width, settings.height, outputs, range) == 0) {
        // Each texel takes four words per output and one more: at width 1000 with 2 outputs that
        // is 9 words, so a row is 36000 bytes. run_band_cap repeats this formula, and the two must
        // agree.
        const uint64_t row = uint64_t(settings.width) * (4 * uint64_t(outputs) + 1) * 4;
        vk::check_storage_buffer_range(context, row, "one row of the transfer's band results");
    }
}

// Adds up what is held at the same time and takes the larger of what is not. The named tables and
// texture words are summed, while the staging buffer counts once, at its largest, because it is
// reused from table to table.
HostRunBytes host_run_bytes(const BindingSizes& sizes, const Settings& settings) {
    uint64_t tables = 0, largest = 0;
    for (const auto& table : sizes.tables) {
        tables += table.second;
        largest = std::max(largest, table.second);
    }
    const uint64_t words = table_bytes(sizes.texture_bytes, 1);
    // The uploads stage one table at a time, the words in chunks of at most 64 MiB; the lanes
    // are made once they are done and gone before the outputs are padded.
    const uint64_t staging = std::max(largest, std::min(words, 4 * vk::upload_chunk_elements(4)));
    HostRunBytes bytes;
    // The last term is the counters, one small buffer for each of the two lanes. The lanes' result
    // words are left out here, since band_rows_within sizes them.
    bytes.tables = tables + words + 2 * table_bytes(kGpuCounters, 4);
    // The staging buffer is the driver's; the host copies and the padding's planes the host's.
    bytes.beside = std::max(host_figure(sizes.host_copy_bytes) + staging, host_figure(padding_plane_bytes(settings)));
    return bytes;
}

uint32_t band_rows_within(const HostRunBytes& run, uint64_t row_bytes, uint32_t cap, uint64_t room) {
    if (room == kNoLimit) return cap;
    // Also keeps the unsigned subtraction below from wrapping when the tables alone exceed the
    // room.
    if (run.tables + run.beside > room) return 0;
    // The lanes take half of what the room leaves beside the tables: the driver's own memory
    // for the bands and their commands, the unpacking and the heap's slack come beside them,
    // and lanes that took all of it were ended by the kernel at the first band.
    const uint64_t lane_room = (room - run.tables) / 4;
    // The division by 4 is half the remaining room, shared by two lanes. With 1000 MiB of room and
    // 400 MiB of tables a lane gets 150 MiB, so rows of 1 MiB allow 150 rows, or `cap` if that is
    // lower. Rows of zero bytes take `cap` and avoid a division by zero.
    return static_cast<uint32_t>(std::min<uint64_t>(cap, row_bytes == 0 ? cap : lane_room / row_bytes));
}

// Shader and figures are chosen by the same mode as in kernel_pipeline, so the estimate is for the
// kernel the run will really use.
uint64_t kernel_compile_bytes(const vk::Context& context, bool m2m) {
    return m2m ? vk::compile_host_bytes(context, shaders::transfer_mesh_to_mesh(), kMeshToMeshCompileBytes)
               : vk::compile_host_bytes(context, shaders::transfer_uv_to_uv(), kUvToUvCompileBytes);
}

uint32_t run_band_cap(const vk::Context& context, const BindingSizes& sizes, const Settings& settings,
                      uint32_t outputs, bool m2m, bool kernel_compiled) {
    const uint32_t cap =
        gpu_band_cap(settings.width, settings.height, outputs, context.properties.limits.maxStorageBufferRange);
    // A cap of 0 is passed on for run_bands to refuse. A device with memory of its own is limited
    // by the storage range alone, as its buffers do not draw on the host's room.
    if (cap == 0 || !context.host_memory) return cap;
    const uint64_t row = uint64_t(settings.width) * (4 * uint64_t(outputs) + 1) * 4;
    HostRunBytes run = host_run_bytes(sizes, settings);
    // A kernel not compiled before is compiled at the first band, beside the tables and the lanes.
    if (!kernel_compiled) run.tables += kernel_compile_bytes(context, m2m);
    const MemoryRoom room = memory_room();
    const uint32_t rows = band_rows_within(run, row, cap, room.bytes);
    // The amount reported is the least that a run needs: its tables, any compile still to come,
    // and the larger of `beside` and two lanes of one row each. The two are not added, because
    // they are never held together.
    if (rows == 0)
        throw memory_refusal(run.tables + std::max(run.beside, 2 * row), room, "the texture transfer on the GPU",
                             "its tables and bands need", "what it holds already",
                             "close other programs, raise the memory limit or transfer on the CPU");
    return rows;
}

// With zero bytes `data` is not read and may be null. The zeros are static, so the span over them
// stays valid during the upload.
vk::Buffer upload_table(vk::Context& context, const void* data, uint64_t bytes) {
    static const std::array<std::byte, kEmptyTableBytes> zeros{};
    const std::span<const std::byte> span =
        bytes == 0 ? std::span<const std::byte>(zeros)
                   : std::span<const std::byte>(static_cast<const std::byte*>(data), bytes);
    return context.device_buffer(span, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
}

RasterBuffers upload_raster(vk::Context& context, const Mesh& target, const UvRasterView& view,
                            const std::vector<double>& snapped) {
    // Tested before the starts are narrowed to 32 bits below, where a larger value would lose its
    // high bits without any error.
    if (view.cell_starts_count > 0 && view.cell_starts[view.cell_starts_count - 1] > UINT32_MAX)
        throw Error("transfer: the UV raster has too many cell references for the GPU");
    const std::vector<uint32_t> starts(view.cell_starts, view.cell_starts + view.cell_starts_count);
    std::vector<double> corner_uvs(6 * target.triangles.size(), 0.0);
    for (size_t t = 0; t < target.triangles.size(); ++t) {
        for (int k = 0; k < 3; ++k) {
            const int32_t uv = target.triangles[t].corners[k].uv;
            // A corner with no UV, or with an index outside the UV array, keeps (0, 0) and raises
            // no error. Its slot stays in place so that later triangles keep their offsets.
            if (uv < 0 || static_cast<uint64_t>(uv) >= target.uvs.size()) continue;
            // Two doubles per corner and six per triangle: triangle 2's corner 1 is at entries 14
            // and 15.
            corner_uvs[6 * t + 2 * static_cast<size_t>(k)] = target.uvs[static_cast<size_t>(uv)].u;
            corner_uvs[6 * t + 2 * static_cast<size_t>(k) + 1] = target.uvs[static_cast<size_t>(uv)].v;
        }
    }
    RasterBuffers b;
    b.cell_start = upload_table(context, starts);
    // Triangle indices stay below 2^31, so the raster's u32 references are the kernels' i32.
    b.cell_triangles = upload_table(context, view.refs, view.refs_count * sizeof(uint32_t));
    b.low_uvs = upload_table(context, corner_uvs);
    b.determinants = upload_table(context, view.dets, view.dets_count * sizeof(double));
    b.snapped = upload_table(context, snapped);
    return b;
}

TextureBuffers upload_textures(vk::Context& context, const TriangleUvSet& uvs, std::span<const tex::ImageView> textures,
                               const BindTables& bind_tables, const Result& result) {
    // The UVs are uploaded straight from the vector as 48 bytes per triangle, so three pairs of
    // doubles must have no padding between them.
    static_assert(sizeof(std::array<Vec2d, 3>) == 48);
    const uint64_t n = uvs.uvs.size();
    std::vector<uint32_t> valid((n + 31) / 32, 0);
    // One bit per triangle, lowest bit first: triangle 37 is bit 5 of word 1.
    for (uint64_t t = 0; t < n; ++t)
        if (uvs.valid[t]) valid[t / 32] |= 1u << (t % 32);

    std::vector<uint64_t> offsets(textures.size());
    std::vector<uint32_t> info(kTextureInfoWords * textures.size(), 0);
    uint64_t total = 0;
    for (size_t i = 0; i < textures.size(); ++i) {
        const tex::ImageView& t = textures[i];
        offsets[i] = total;
        uint32_t* w = &info[kTextureInfoWords * i];
        // The byte offset is split into a low and a high word because the table holds 32-bit
        // words.
        w[0] = static_cast<uint32_t>(total);
        w[1] = static_cast<uint32_t>(total >> 32);
        w[2] = static_cast<uint32_t>(t.width);
        w[3] = static_cast<uint32_t>(t.height);
        w[4] = static_cast<uint32_t>(t.channels);
        w[5] = component_code(t.type);
        // Starts the next texture on a word boundary: after 27 bytes of texels the following one
        // begins at offset 28.
        total += round_up4(texture_bytes(t));
    }
    if (total > context.properties.limits.maxStorageBufferRange)
        throw Error("transfer: the source textures exceed the GPU's storage buffer range");

    std::vector<int32_t> binds;
    std::vector<uint32_t> formats;
    // The bind tables are joined in output order without separators, the push block's `objects`
    // giving the entries per output. The formats take two words per output, channels and then
    // component code, so output 3 starts at word 6.
    for (size_t o = 0; o < bind_tables.size(); ++o) {
        binds.insert(binds.end(), bind_tables[o].begin(), bind_tables[o].end());
        formats.push_back(static_cast<uint32_t>(result.outputs[o].image.channels));
        formats.push_back(component_code(result.outputs[o].image.type));
    }

    TextureBuffers b;
    b.source_uvs = upload_table(context, uvs.uvs.data(), n * 48);
    b.source_valid = upload_table(context, valid);
    if (total == 0) {
        b.tex_words = upload_table(context, nullptr, 0);
    } else {
        // Streamed through the staging buffer texture by texture: the textures are never
        // copied into one host array. Bytes between textures are zero.
        const auto fill = [&](uint64_t first, uint64_t count, std::byte* out) {
            // The range arrives in words and is turned into bytes of the joined texture layout. It
            // may begin or end inside a texture, or span several.
            const uint64_t begin = first * 4, end = (first + count) * 4;
            // Clears the chunk first, since the copies below do not write the gaps between
            // textures.
            std::memset(out, 0, count * 4);
            for (size_t i = 0; i < textures.size(); ++i) {
                const uint64_t t0 = offsets[i], t1 = t0 + texture_bytes(textures[i]);
                // Intersects the chunk with the texture. For bytes 16 to 48 and a 27-byte texture
                // at 0, 11 bytes go to the chunk's start; a longer texture at 28 then fills the
                // chunk from byte 12. No overlap gives a >= z and no copy.
                const uint64_t a = std::max(begin, t0), z = std::min(end, t1);
                if (a < z) std::memcpy(out + (a - begin), textures[i].data + (a - t0), z - a);
            }
        };
        // The division is exact because each texture's size was rounded up to 4 before it was
        // added to the total.
        b.tex_words = context.device_buffer(total / 4, 4, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, fill);
    }
    b.tex_info = upload_table(context, info);
    b.bind_table = upload_table(context, binds);
    b.out_info = upload_table(context, formats);
    return b;
}

GpuPush base_push(const Settings& settings, const UvRasterView& view, size_t outputs) {
    GpuPush push;
    push.width = settings.width;
    push.height = settings.height;
    push.k = settings.aa;
    push.cell = view.cell_size;
    push.cells_x = view.cells_x;
    push.tile_u = static_cast<int32_t>(view.tile_u);
    push.tile_v = static_cast<int32_t>(view.tile_v);
    // A negative snap_bits means no snapping; zero still sets the flag.
    if (view.snap_bits >= 0) push.flags |= kGpuSnapping;
    if (settings.filter != 0) push.flags |= kGpuBilinear;
    if (settings.weights != 0) push.flags |= kGpuExactWeights;
    // Address mode 1 sets the clamp flag and 2 the window flag; any other value leaves both clear.
    if (settings.address == 1) push.flags |= kGpuClamp;
    if (settings.address == 2) push.flags |= kGpuWindow;
    push.outputs = static_cast<uint32_t>(outputs);
    return push;
}

void bind_tables(vk::Context& context, vk::Pipeline& pipeline, const RasterBuffers& raster,
                 const TextureBuffers& textures) {
    // Position i in this array is binding 5 + i. The two nulls hold the places of bindings 10 and
    // 11, the target triangle tables, which the mesh-to-mesh run binds itself; removing them would
    // shift the source UVs and everything after them.
    const vk::Buffer* bound[] = {&raster.cell_start,     &raster.cell_triangles,  &raster.low_uvs,
                                 &raster.determinants,   &raster.snapped,         nullptr,
                                 nullptr,                &textures.source_uvs,    &textures.source_valid,
                                 &textures.tex_words,    &textures.tex_info,      &textures.bind_table,
                                 &textures.out_info};
    for (uint32_t i = 0; i < std::size(bound); ++i)
        if (bound[i] != nullptr) context.bind_storage_buffer(pipeline, 5 + i, *bound[i]);
}

}  // namespace gpu
}  // namespace kr::transfer
