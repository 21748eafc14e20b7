// The resident low tables: the host fill, the checks that keep every table bindable, and the
// nine uploads.
#include "gpu/resident_low.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <string>

#include "bake/low_prep.h"
#include "core/error.h"
#include "core/parallel.h"
#include "gpu/vk_limits.h"
#include "mesh/mesh_utils.h"

namespace kr {
namespace {

constexpr int kFillChunk = 4096;
// The largest u32, because the cell starts are narrowed to that type for the shaders.
constexpr uint64_t kMaxCellReferences = 4294967295ull;
constexpr uint64_t kEmptyTableBytes = 16;

// The per-triangle arrays filled on the host. They are sized before the parallel fill and never
// grow during it, so pointers into them stay valid.
struct HostTables {
    std::vector<double> low_uvs;
    std::vector<double> frames;
    std::vector<float> low_floats;
    std::vector<int32_t> low_ints;
};

// Bytes of a table as uploaded: an empty one still takes a small buffer, since a binding
// cannot be empty.
uint64_t table_bytes(uint64_t elements, uint64_t element_bytes) {
    return std::max(elements * element_bytes, kEmptyTableBytes);
}

void check_cell_references(uint64_t total) {
    if (total > kMaxCellReferences) throw Error("the UV raster has too many cell references for the GPU bake");
}

// Writes only the slots of triangle t in the four arrays, which is why chunks can run at once
// without a lock. The arrays must already be sized and zeroed, as some slots are left untouched.
void fill_triangle(const LowPrep& prep, const NormalBakeSettings& settings, size_t t, HostTables& h) {
    const Mesh& low = prep.low();
    const Triangle& tri = low.triangles[t];
    const std::vector<CornerFrame>& frames = prep.corner_frames();
    int32_t usable = 1;
    for (int j = 0; j < 3; ++j) {
        const Corner& corner = tri.corners[j];
        const Vec3f& p = low.positions[corner.position];
        float* f = &h.low_floats[kResidentFloatsPerTriangle * t];
        f[3 * j] = p.x;
        f[3 * j + 1] = p.y;
        f[3 * j + 2] = p.z;

        Vec3f n{0.0f, 0.0f, 0.0f};
        // Averaged normals are taken as they are, so usable stays 1 on this path.
        if (settings.average_normals != 0) {
            n = prep.averaged_normals()[3 * t + static_cast<size_t>(j)];
        } else if (!corner_normal(low, t, j, n)) {
            // One corner without a normal marks the whole triangle unusable. The loop still goes
            // on, so the positions, UVs and frames of the other corners are filled in as usual.
            n = {0.0f, 0.0f, 0.0f};
            usable = 0;
        }
        // Normals follow the nine position floats: corner 1 has its position at 3 to 5 and its
        // normal at 12 to 14.
        f[9 + 3 * j] = n.x;
        f[9 + 3 * j + 1] = n.y;
        f[9 + 3 * j + 2] = n.z;

        double* uv = &h.low_uvs[kResidentUvsPerTriangle * t + 2 * static_cast<size_t>(j)];
        // A corner without a UV has a negative index and keeps the zeros the array was filled
        // with.
        if (corner.uv >= 0) {
            uv[0] = low.uvs[static_cast<size_t>(corner.uv)].u;
            uv[1] = low.uvs[static_cast<size_t>(corner.uv)].v;
        }

        const CornerFrame& frame = frames[3 * t + static_cast<size_t>(j)];
        double* fr = &h.frames[kResidentFramesPerTriangle * t];
        const std::array<double, 3> b = bitangent(frame);
        // Vectors are grouped by kind, not by corner: tangents at 0 to 8, normals at 9 to 17,
        // bitangents at 18 to 26.
        fr[3 * j] = frame.tangent.x;
        fr[3 * j + 1] = frame.tangent.y;
        fr[3 * j + 2] = frame.tangent.z;
        fr[9 + 3 * j] = frame.normal.x;
        fr[9 + 3 * j + 1] = frame.normal.y;
        fr[9 + 3 * j + 2] = frame.normal.z;
        fr[18 + 3 * j] = b[0];
        fr[18 + 3 * j + 1] = b[1];
        fr[18 + 3 * j + 2] = b[2];
    }
    // The triangle has one sign, read from its corner 0, in the slot after the 27 vector
    // components. A sign of zero is stored as 1.
    h.frames[kResidentFramesPerTriangle * t + 27] = frames[3 * t].sign < 0.0f ? -1.0 : 1.0;
    const std::vector<int32_t>& groups = prep.low_object_groups();
    h.low_ints[kResidentIntsPerTriangle * t] = usable;
    // Without name groups every triangle gets -1; otherwise the triangle's object index picks the
    // group.
    h.low_ints[kResidentIntsPerTriangle * t + 1] = groups.empty() ? -1 : groups[tri.object];
}

vk::Buffer upload_table(vk::Context& context, const void* values, uint64_t bytes) {
    // Static, so the span over it stays valid while the upload reads it.
    static const std::array<std::byte, kEmptyTableBytes> zeros{};
    const std::span<const std::byte> data =
        bytes == 0 ? std::span<const std::byte>(zeros) : std::span<const std::byte>(static_cast<const std::byte*>(values), bytes);
    return context.device_buffer(data, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
}

template <class T>
vk::Buffer upload_table(vk::Context& context, const std::vector<T>& values) {
    // The byte count follows the element type. An empty vector may give a null pointer, which is
    // not read because zero bytes select the zero block.
    return upload_table(context, values.data(), values.size() * sizeof(T));
}

}  // namespace

std::vector<uint32_t> narrow_cell_starts(const uint64_t* starts, uint64_t count) {
    // Checking the last start is enough because starts are running totals: none before it is
    // larger, so no element loses bits when narrowed.
    if (count > 0) check_cell_references(starts[count - 1]);
    return std::vector<uint32_t>(starts, starts + count);
}

namespace {

struct Table {
    const char* name;
    uint64_t bytes;
};

// The nine tables in the order they are uploaded, with their bytes on the device.
std::array<Table, 9> device_tables(const LowPrep& prep) {
    // The sizes come from counts alone, so limits and memory needs can be worked out before any
    // table is filled.
    const UvRasterView view = prep.raster().view();
    const uint64_t n = prep.low().triangles.size();
    return {{
        {"cell_start", table_bytes(view.cell_starts_count, 4)},
        {"cell_triangles", table_bytes(view.refs_count, 4)},
        {"low_uvs", table_bytes(kResidentUvsPerTriangle * n, 8)},
        {"determinants", table_bytes(view.dets_count, 8)},
        {"snapped", table_bytes(prep.snapped_aa().size(), 8)},
        {"snapped_centre", table_bytes(prep.snapped_texel().size(), 8)},
        {"low_floats", table_bytes(kResidentFloatsPerTriangle * n, 4)},
        {"low_ints", table_bytes(kResidentIntsPerTriangle * n, 4)},
        {"frames", table_bytes(kResidentFramesPerTriangle * n, 8)},
    }};
}

}  // namespace

void check_resident_low_limits(const vk::Context& context, const LowPrep& prep) {
    const UvRasterView view = prep.raster().view();
    // The same test as in narrow_cell_starts, made here so that an oversized raster is refused
    // before the host arrays are allocated.
    if (view.cell_starts_count > 0) check_cell_references(view.cell_starts[view.cell_starts_count - 1]);
    for (const Table& t : device_tables(prep))
        vk::check_storage_buffer_range(context, t.bytes, std::string("the low mesh's ") + t.name + " table");
}

vk::DeviceBytes resident_low_device_bytes(const LowPrep& prep) {
    uint64_t tables = 0, largest = 0;
    for (const Table& t : device_tables(prep)) {
        tables += t.bytes;
        largest = std::max(largest, t.bytes);
    }
    // The host tables (per-triangle UVs, floats, ints and frames, and the narrowed cell starts)
    // stay until the last upload, each of which stages its table whole.
    const uint64_t n = prep.low().triangles.size();
    // For 1000 triangles the doubles take 8 * 34 * 1000 = 272,000 bytes and the 32-bit values 4 *
    // 20 * 1000 = 80,000, plus 4 bytes for each cell start.
    const uint64_t host = 8 * (kResidentUvsPerTriangle + kResidentFramesPerTriangle) * n +
                          4 * (kResidentFloatsPerTriangle + kResidentIntsPerTriangle) * n +
                          4 * prep.raster().view().cell_starts_count;
    // The first figure is the peak, with all nine tables, the host arrays and one staging copy
    // counted together; the second is what stays afterwards.
    return {tables + host + largest, tables};
}

std::unique_ptr<ResidentLow> ResidentLow::upload(vk::Context& context, const LowPrep& prep,
                                                 const NormalBakeSettings& settings) {
    // Comes first because the tables mix values from the LowPrep with choices from the settings,
    // such as averaged normals, and the two must agree.
    if (!prep.matches(settings))
        throw Error("the bake settings do not match the LowPrep (size, UDIM, anti-aliasing, UV snap, average "
                    "normals or tangent space)");
    const UvRasterView view = prep.raster().view();
    check_resident_low_limits(context, prep);
    const size_t n = prep.low().triangles.size();

    HostTables h;
    h.low_uvs.assign(kResidentUvsPerTriangle * n, 0.0);
    h.frames.assign(kResidentFramesPerTriangle * n, 0.0);
    h.low_floats.assign(kResidentFloatsPerTriangle * n, 0.0f);
    h.low_ints.assign(kResidentIntsPerTriangle * n, 0);
    // Rounds up so the last partial chunk is counted: 5000 triangles give 2 chunks, the second
    // covering 4096 to 4999. No triangles give no chunks.
    const int chunks = static_cast<int>((n + kFillChunk - 1) / kFillChunk);
    parallel_for(chunks, settings.threads, [&](int chunk) {
        const size_t first = static_cast<size_t>(chunk) * kFillChunk;
        const size_t end = std::min(first + kFillChunk, n);
        for (size_t t = first; t < end; ++t) fill_triangle(prep, settings, t, h);
    });

    const std::vector<uint32_t> starts = narrow_cell_starts(view.cell_starts, view.cell_starts_count);

    auto low = std::make_unique<ResidentLow>();
    // Both tags are plain pointers that own nothing; they record which LowPrep and context the
    // buffers belong to.
    low->prep = &prep;
    low->context = &context;
    low->cell_start = upload_table(context, starts);
    // Triangle indices stay below 2^31, so the raster's u32 references are the shaders' i32.
    low->cell_triangles = upload_table(context, view.refs, view.refs_count * sizeof(uint32_t));
    low->low_uvs = upload_table(context, h.low_uvs);
    low->determinants = upload_table(context, view.dets, view.dets_count * sizeof(double));
    low->snapped = upload_table(context, prep.snapped_aa());
    low->snapped_centre = upload_table(context, prep.snapped_texel());
    low->low_floats = upload_table(context, h.low_floats);
    low->low_ints = upload_table(context, h.low_ints);
    low->frames = upload_table(context, h.frames);
    return low;
}

}  // namespace kr
