// The resident band's own kernels on lavapipe against the CPU: the raster records against
// UvRaster::sample and the CPU's low-normal test bit for bit, the finish words against the
// CPU's reduction of the same records bit for bit, and the bent normals of the records
// against the CPU's cone rays within the tolerance of the secondary evaluator's tests.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "bake/uv_raster.h"
#include "core/error.h"
#include "gpu_evaluator_fixture.h"
#include "image/image.h"
#include "meshmaps/gpu/gpu_state.h"
#include "meshmaps/gpu/resident_passes.h"
#include "meshmaps/normal_map_input.h"
#include "meshmaps/primary_pass.h"
#include "meshmaps/uv_gradients.h"
#include "shaders/mm_resident_bent.h"
#include "shaders/mm_resident_finish.h"
#include "shaders/mm_resident_raster.h"
#include "support/spirv_exactness.h"

namespace kr {
namespace {

using meshmaps_gpu::BandTables;
using meshmaps_gpu::InputBuffers;
using meshmaps_gpu::Push;
using meshmaps_gpu::ResidentBuffers;

// In a record, word 0 holding this value means no job and word 1 holding it means no triangle
// covers the sub-sample. The two are separate: a covered sub-sample without a valid low normal has
// it in word 0 only.
constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr int32_t kSize = 16;  // texels per side of every fixture map

// One triangle: positions, UVs and a normal index per corner (-1: none).
void add_triangle(Mesh& m, std::array<Vec3f, 3> p, std::array<Vec2d, 3> uv, std::array<int32_t, 3> normal) {
    // Each corner appends its own position and UV, so triangles share no vertices and an edge is
    // shared only where two triangles are given equal coordinates. Normals are indexed instead, so
    // they must already be in the mesh.
    Triangle t{};
    for (int k = 0; k < 3; ++k) {
        m.positions.push_back(p[k]);
        m.uvs.push_back(uv[k]);
        t.corners[k] = Corner{static_cast<uint32_t>(m.positions.size() - 1), static_cast<int32_t>(m.uvs.size() - 1),
                              normal[k]};
    }
    m.triangles.push_back(t);
}

// The fixture's low mesh, its UVs shifted by `tile_u` whole tiles:
//   0, 1  a floor quad (UVs [0, 0.5] x [0.5, 1]) cut along its UV diagonal, whose sub-samples on
//         the diagonal lie exactly on the shared edge; stored corner normals, not unit
//   2, 3  a wall standing on the floor's edge (UVs [0.5, 1] x [0.5, 1]) without stored normals:
//         face normals
//   4     a triangle whose stored normals are zero: covered, but no valid low normal
//   5     a sliver whose UV corners are collinear once snapped
//   6     a triangle with collinear UVs (no UV area at all)
//   7     a triangle so small that its face normal's square leaves the float range
Mesh fixture_mesh(double tile_u = 0) {
    Mesh m;
    // The corner normals given below index this list. Entry 3 is the zero normal that triangle 4
    // uses on all three corners.
    m.normals = {{0.1f, 1.0f, 0.0f}, {0.0f, 2.0f, 0.3f}, {-0.2f, 1.0f, 0.1f}, {0.0f, 0.0f, 0.0f}};
    // Turns a floor UV into its position: u 0 to 0.5 becomes x -1 to 1 and v 0.5 to 1 becomes z -1
    // to 1, at height 0. The wall below therefore stands at x = 1, where the floor ends.
    auto floor = [](double u, double v) { return Vec3f{float(4 * u - 1), 0.0f, float(4 * v - 3)}; };
    // Only the UVs move with the tile; the positions, and with them the scene the rays meet, stay
    // the same.
    auto uv = [&](double u, double v) { return Vec2d{u + tile_u, v}; };
    add_triangle(m, {floor(0, 0.5), floor(0.5, 0.5), floor(0.5, 1)}, {uv(0, 0.5), uv(0.5, 0.5), uv(0.5, 1)},
                 {0, 1, 2});
    add_triangle(m, {floor(0, 0.5), floor(0.5, 1), floor(0, 1)}, {uv(0, 0.5), uv(0.5, 1), uv(0, 1)}, {0, 2, 1});
    add_triangle(m, {Vec3f{1, 0, -1}, Vec3f{1, 0, 1}, Vec3f{1, 1, 1}}, {uv(0.5, 0.5), uv(1, 0.5), uv(1, 1)}, {-1, -1, -1});
    add_triangle(m, {Vec3f{1, 0, -1}, Vec3f{1, 1, 1}, Vec3f{1, 1, -1}}, {uv(0.5, 0.5), uv(1, 1), uv(0.5, 1)}, {-1, -1, -1});
    add_triangle(m, {Vec3f{-1, -2, -1}, Vec3f{1, -2, -1}, Vec3f{1, -2, 1}}, {uv(0.05, 0.05), uv(0.45, 0.05), uv(0.45, 0.45)},
                 {3, 3, 3});
    const double x = 0.7;  // a sliver thinner than a snap step
    add_triangle(m, {Vec3f{0, -3, 0}, Vec3f{1, -3, 0}, Vec3f{1, -3, 1}}, {uv(x, 0.1), uv(x + 1e-4, 0.4), uv(x - 1e-4, 0.25)},
                 {-1, -1, -1});
    add_triangle(m, {Vec3f{0, -4, 0}, Vec3f{1, -4, 0}, Vec3f{1, -4, 1}}, {uv(0.6, 0.3), uv(0.8, 0.3), uv(0.9, 0.3)},
                 {-1, -1, -1});
    // The edges of 3e-21 and 2e-21 give a cross product of about 6e-42, whose square is zero in
    // float. The UVs are of ordinary size, 0.15 on a side, so the triangle still covers
    // sub-samples.
    add_triangle(m, {Vec3f{0, 5e-21f, 0}, Vec3f{3e-21f, 5e-21f, 0}, Vec3f{0, 5e-21f, 2e-21f}},
                 {uv(0.8, 0.3), uv(0.95, 0.3), uv(0.95, 0.45)}, {-1, -1, -1});
    return m;
}

// The band spans of a raster, as the bake hands them over.
struct BandSpans {
    // These arrays are made here and kept beside the band that is filled from them, while the cell
    // references and determinants come from the raster itself. Keep this object and the raster
    // alive until the band's tables are uploaded.
    std::vector<uint32_t> cell_starts;
    std::vector<double> uvs;
    std::vector<double> snapped;
    MeshMapsResidentBand band;

    BandSpans(const Mesh& mesh, const UvRaster& raster, int32_t k, int32_t first_row, int32_t rows) {
        // The raster's cell starts are narrowed to the 32-bit words the band takes, which holds as
        // long as the reference count fits in 32 bits.
        for (uint64_t s : raster.cell_starts()) cell_starts.push_back(static_cast<uint32_t>(s));
        // Six doubles per triangle, u and v of each corner in turn, in mesh order, so a triangle
        // index from the raster finds its UVs at six times that index.
        for (const Triangle& t : mesh.triangles)
            for (const Corner& c : t.corners) uvs.insert(uvs.end(), {mesh.uvs[c.uv].u, mesh.uvs[c.uv].v});
        // cpu_record samples with this same array, so the kernel and the CPU start from identical
        // snapped corners and a difference in their records comes from the sampling.
        snapped = raster.snapped_corners(k, 1);
        band.first_row = first_row;
        band.rows = rows;
        band.cell_starts = cell_starts;
        band.cell_refs = raster.refs();
        band.triangle_uvs = uvs;
        band.uv_dets = raster.dets();
        band.snapped_corners = snapped;
        band.cell_size = UvRaster::kCellSize;
        band.cells_x = static_cast<uint32_t>(raster.cells_x());
    }
};

// Inputs that carry only the layout of the map: sub-samples per texel side, size and tile. Tests
// that need a normal map add it to the result.
MeshMapsSecondaryInputs layout_inputs(uint32_t k, uint32_t tile_u = 0) {
    MeshMapsSecondaryInputs in;
    in.compact = true;
    in.lah_k = k;
    in.lah_width = kSize;
    in.lah_height = kSize;
    in.lah_tile_u = tile_u;
    return in;
}

template <typename T>
vk::Buffer device_copy(vk::Context& c, const std::vector<T>& v) {
    // A Vulkan buffer may not have size zero, so an empty vector is replaced by a few zero
    // elements, just over 16 bytes: five for a 4-byte type, three for a double.
    static const std::vector<T> zero(16 / sizeof(T) + 1);
    return c.device_buffer(std::as_bytes(std::span<const T>(v.empty() ? zero : v)), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
}

// A storage buffer that the shader writes and the test reads, or fills beforehand, through its
// mapped pointer.
vk::Buffer host_buffer(vk::Context& c, uint64_t bytes) {
    return c.create_buffer(bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, vk::MemoryKind::host_prefer_cached);
}

// Runs one pass and waits; its writes are visible to the host afterwards.
void run_pass(vk::Context& c, const vk::Pipeline& p, const Push& push) {
    c.submit([&](VkCommandBuffer cmd) {
        meshmaps_gpu::record_resident_pass(c.fns, cmd, p, push);
        // Waiting for a submission to end does not by itself make shader writes visible to host
        // reads. This barrier does, and without it the mapped results could be stale.
        VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr, VK_ACCESS_SHADER_WRITE_BIT,
                                VK_ACCESS_HOST_READ_BIT};
        c.fns.vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1,
                                   &barrier, 0, nullptr, 0, nullptr);
    });
}

// A mesh's GPU scene with the resident pipelines and the placeholder inputs.
struct ResidentRig : test::GpuBake {
    // One slot per module, handed to module_pipeline with the module that is wanted, so the
    // pipelines live as long as the rig and the references returned below stay usable.
    std::array<vk::Pipeline, meshmaps_gpu::kModuleCount> pipelines;
    MeshMapsGpuTimes times;
    vk::Buffer zero;
    explicit ResidentRig(Mesh m) : GpuBake(std::move(m)) {
        // Without a ready device there is no context to allocate from, so the buffer stays empty.
        // Tests assert ready() before they touch anything else in the rig.
        if (ready()) zero = device_copy(*context, std::vector<uint32_t>(4, 0u));
    }
    vk::Pipeline& pipeline(meshmaps_gpu::Module module) {
        return meshmaps_gpu::module_pipeline(*context, pipelines, module, MeshMapsGpuOptions{}, times);
    }
    // Points five inputs at the zero buffer and leaves the last null; a test then replaces the
    // ones its pass is to read. The pointers lead into this rig, so it must outlive their use.
    InputBuffers placeholders() const { return InputBuffers{&zero, &zero, &zero, &zero, &zero, nullptr}; }
};

// The records of a band as the raster kernel leaves them (6 words per sub-sample).
std::vector<uint32_t> gpu_records(ResidentRig& rig, const BandSpans& spans, const MeshMapsSecondaryInputs& in,
                                  vk::Buffer& records) {
    vk::Context& c = *rig.context;
    // A record takes 24 bytes (six words) and a value 16 (four floats). For the 9-row band with k
    // = 2, n is 9 * 16 * 4 = 576.
    const uint64_t n = meshmaps_gpu::band_sub_samples(spans.band, in);
    // Room for a row more than the band: the kernel must leave it as it was.
    const uint64_t spare = uint64_t(kSize) * in.lah_k * in.lah_k;
    records = host_buffer(c, 24 * (n + spare));
    // The fill makes a skipped write visible: a record the kernel leaves out reads as 0xABABABAB,
    // which is not the empty record the CPU expects, and the spare row has to keep the pattern.
    std::memset(records.mapped, 0xAB, 24 * (n + spare));
    vk::Buffer values = host_buffer(c, 16 * n);
    const BandTables tables = meshmaps_gpu::upload_band_tables(c, spans.band);
    vk::Pipeline& p = rig.pipeline(meshmaps_gpu::kResidentRaster);
    meshmaps_gpu::bind_raster_pass(c, p, *rig.scene, rig.placeholders(), tables, ResidentBuffers{&records, &values});
    run_pass(c, p, meshmaps_gpu::raster_push(meshmaps_gpu::make_push(in, {}, false), spans.band, in));
    const auto* words = static_cast<const uint32_t*>(records.mapped);
    for (uint64_t w = 6 * n; w < 6 * (n + spare); ++w) EXPECT_EQ(words[w], 0xABABABABu) << "beyond the band";
    // The words are copied out for comparison, while the buffer itself goes back through `records`
    // so that a later pass can bind what the kernel wrote.
    return std::vector<uint32_t>(words, words + 6 * n);
}

// The record the CPU expects for sub-sample (sx, sy) of texel (x, y).
std::array<uint32_t, 6> cpu_record(const Mesh& mesh, const UvRaster& raster, const std::vector<double>& snapped,
                                   int32_t k, int32_t x, int32_t y, int32_t sx, int32_t sy) {
    // The raster is asked in sub-sample coordinates of the whole map: with k = 2, sub-sample 1 of
    // texel 5 is column 11. The band's first row plays no part here.
    const UvSample s = raster.sample(int64_t(x) * k + sx, int64_t(y) * k + sy, k, snapped);
    std::array<uint32_t, 6> r{kNone, kNone, 0, 0, 0, 0};
    // An uncovered sub-sample has both marker words set and zero barycentrics. The comparison is
    // bytewise, so the zeros are part of the expected record.
    if (s.tri < 0) return r;
    Vec3f n;
    // The normal test takes the barycentrics narrowed to float, while the record keeps the full
    // doubles. Testing with the doubles could decide differently on a borderline normal.
    const bool valid = meshmaps::interpolate_corner_vec3(mesh, static_cast<size_t>(s.tri), static_cast<float>(s.b1),
                                                         static_cast<float>(s.b2), n);
    r[0] = valid ? pack_texel(uint32_t(x), uint32_t(y)) : kNone;
    // The low 24 bits hold the triangle and the sub-sample number goes with them, counted row by
    // row: with k = 2, sx = 1 and sy = 1 give 3.
    r[1] = pack_sample_triangle(uint32_t(sy * k + sx), uint32_t(s.tri));
    // Each double is split over two words by its bytes, with no rounding. On a little-endian host
    // 0.25 becomes 0 in word 2 and 0x3FD00000 in word 3.
    std::memcpy(&r[2], &s.b1, 8);
    std::memcpy(&r[4], &s.b2, 8);
    return r;
}

// One raster setup. The snap values go to UvRaster unchanged, k is the number of sub-samples along
// a texel side, and tile_u is applied to the mesh, the raster and the kernel's inputs together.
struct RasterCase {
    int32_t snap_bits;
    uint8_t snap_unit;
    int32_t k;
    int32_t tile_u;
};

// The raster and the finish promise the CPU's bits: no multiply-add may be fused in them.
TEST(ResidentPasses, ExactModulesFuseNoMultiplyAdd) {
    // A fused multiply-add rounds once where separate operations round twice, which can change the
    // last bit. The check reads the shader words alone, so it needs no device, and an empty list
    // of findings means nothing was fused.
    for (const auto words : {shaders::mm_resident_raster(), shaders::mm_resident_finish()})
        EXPECT_EQ(test::contraction_findings(words), std::vector<std::string>{});
}

// For each setup the kernel's records for one band are compared with cpu_record byte by byte. The
// counters beside the comparison prove that the fixture reached the hard cases: shared edges,
// invalid normals and the tiny triangle.
TEST(ResidentPasses, RasterRecordsEqualTheCpuRaster) {
    const RasterCase cases[] = {{-1, 0, 2, 0}, {-1, 0, 3, 0}, {-1, 0, 1, 0}, {4, 0, 2, 0},
                                {0, 0, 1, 0},  {8, 1, 3, 0},  {-1, 0, 2, 1}, {6, 0, 2, 1}};
    for (const RasterCase& rc : cases) {
        SCOPED_TRACE("snap " + std::to_string(rc.snap_bits) + " unit " + std::to_string(rc.snap_unit) + " k " +
                     std::to_string(rc.k) + " tile " + std::to_string(rc.tile_u));
        // The mesh is shifted by the same tile that the raster and the inputs are given below. If
        // one of the three differed, the UVs and the sampled tile would no longer line up.
        ResidentRig rig(fixture_mesh(rc.tile_u));
        ASSERT_TRUE(rig.ready());
        const UvRaster raster(rig.mesh, kSize, kSize, rc.tile_u, 0, rc.snap_bits, rc.snap_unit, nullptr, 0);
        // A band inside the map: rows 3 to 11 of 16.
        const int32_t first = 3, rows = 9, k = rc.k;
        const BandSpans spans(rig.mesh, raster, k, first, rows);
        const MeshMapsSecondaryInputs in = layout_inputs(uint32_t(k), uint32_t(rc.tile_u));
        vk::Buffer records;
        const std::vector<uint32_t> gpu = gpu_records(rig, spans, in, records);
        // Six words for each sub-sample of the band: with k = 2 that is 6 * 9 * 16 * 4 = 3456.
        ASSERT_EQ(gpu.size(), size_t(6) * rows * kSize * k * k);

        uint64_t mismatches = 0, on_edge_later = 0, on_edge_earlier = 0, invalid_normal = 0, covered = 0, tiny = 0;
        for (int32_t y = first; y < first + rows; ++y) {
            for (int32_t x = 0; x < kSize; ++x) {
                for (int32_t sy = 0; sy < k; ++sy) {
                    for (int32_t sx = 0; sx < k; ++sx) {
                        // Records are ordered by band row, texel, then sub-sample, with rows
                        // counted from the band's first. For k = 2, texel (5, 4) and sub-sample
                        // (1, 0) this is (1 * 16 + 5) * 4 + 1 = 85.
                        const size_t i = (size_t(y - first) * kSize + x) * k * k + size_t(sy * k + sx);
                        const std::array<uint32_t, 6> want = cpu_record(rig.mesh, raster, spans.snapped, k, x, y, sx, sy);
                        // Comparing bytes is stricter than comparing numbers: 0.0 and -0.0 count
                        // as different.
                        const bool same = std::memcmp(want.data(), &gpu[6 * i], 24) == 0;
                        // Every mismatch is counted, but only the first five are printed, so a
                        // broken kernel does not flood the log.
                        if (!same && ++mismatches <= 5)
                            ADD_FAILURE() << "texel " << x << "," << y << " sub-sample " << sx << "," << sy
                                          << ": gpu triangle word " << gpu[6 * i + 1] << " cpu " << want[1];
                        // Uncovered records have been compared by now; they are left out of the
                        // coverage counts only.
                        if (want[1] == kNone) continue;
                        ++covered;
                        const uint32_t tri = want[1] & 0xFFFFFFu;
                        EXPECT_TRUE(tri != 5 && tri != 6) << "the degenerate triangles cover nothing";
                        if (tri == 7) ++tiny;
                        // Word 1 names a triangle but word 0 is empty: the sub-sample is covered
                        // and yet gets no secondary job.
                        if (want[0] == kNone) ++invalid_normal;
                        // The floor's UV diagonal runs through the sub-samples with sx + sy + 1 = N / 2.
                        const int32_t gx = x * k + sx, gy = y * k + sy, n = kSize * k;
                        // With k of 1 or 2 the sub-sample centres are binary fractions, so they
                        // lie on the diagonal exactly. For k = 2, n is 32 and the condition picks
                        // gx + gy = 15. Thirds of a texel have no exact binary form, so k = 3 is
                        // left out, as are the setups with a snap value of 0 or more.
                        if (rc.snap_bits < 0 && k != 3 && 2 * (gx + gy + 1) == n && gx < n / 2) {
                            if (tri == 1) ++on_edge_later;
                            if (tri == 0) ++on_edge_earlier;
                        }
                    }
                }
            }
        }
        EXPECT_EQ(mismatches, 0u);
        EXPECT_GT(covered, 0u);
        EXPECT_GT(invalid_normal, 0u) << "the zero-normal triangle's sub-samples have no valid low normal";
        // Despite its vanishing face normal, triangle 7 has to show up in the records, otherwise
        // the comparison would say nothing about it.
        EXPECT_GT(tiny, 0u);
        if (rc.snap_bits < 0 && k != 3) {
            EXPECT_GT(on_edge_later, 0u);
            EXPECT_EQ(on_edge_earlier, 0u) << "a shared edge belongs to the later triangle";
        }
    }
}

// ---- The finish ----

// Corner frames of the fixture: a bent floor frame on 0, a singular frame (tangent along the
// normal, so no bitangent and a zero determinant) on 1, the wall's on 2 and 3, zero normals on
// 4 (an invalid low normal), plain frames on the rest.
std::vector<CornerFrame> fixture_frames(size_t triangles) {
    // Three frames per triangle, each a tangent, a sign and a normal. They are separate from the
    // normals in the mesh: the mesh decides which records have a job, and these frames feed the
    // finish.
    std::vector<CornerFrame> f(3 * triangles, CornerFrame{{1, 0, 0}, 1, {0, 0, 1}});
    f[0] = {{1, 0, 0}, 1, {0, 1, 0}};
    f[1] = {{1, 0.1f, 0}, 1, {0.1f, 1, 0}};
    f[2] = {{0.9f, 0, 0.2f}, 1, {0, 1, 0.2f}};
    // A bent value on triangle 1 has to go through this singular frame, and the finish test counts
    // such jobs to be sure that it happens.
    for (int c = 3; c < 6; ++c) f[c] = {{0.3f, 0.5f, 0.8f}, -1, {0.3f, 0.5f, 0.8f}};
    for (int c = 6; c < 12; ++c) f[c] = {{0, 1, 0}, 1, {-1, 0, 0}};
    for (int c = 12; c < 15; ++c) f[c] = {{1, 0, 0}, 1, {0, 0, 0}};
    return f;
}

std::vector<uint32_t> compact_table(const std::vector<CornerFrame>& frames) {
    // Twenty words per triangle: six for each corner's tangent and normal, the sign in word 18,
    // and word 19 left at zero. Corner 2 of triangle 1 has its normal's x at 20 + 12 + 3 = 35.
    std::vector<uint32_t> table(frames.size() / 3 * 20, 0u);
    for (size_t t = 0; t < frames.size() / 3; ++t) {
        for (size_t k = 0; k < 3; ++k) {
            const CornerFrame& f = frames[3 * t + k];
            const float w[6] = {f.tangent.x, f.tangent.y, f.tangent.z, f.normal.x, f.normal.y, f.normal.z};
            for (size_t i = 0; i < 6; ++i) table[20 * t + 6 * k + i] = std::bit_cast<uint32_t>(w[i]);
        }
        // Only the first corner's sign is stored, so the three corners of a triangle must agree on
        // it, as those of fixture_frames do.
        table[20 * t + 18] = std::bit_cast<uint32_t>(frames[3 * t].sign);
    }
    return table;
}

// A small normal map of the given type with codes that vary from texel to texel.
tex::ImageData normal_map(tex::ComponentType type) {
    tex::ImageData image(5, 3, 3, type);
    for (int t = 0; t < 15; ++t) {
        // The channels stay between 0.42 and 0.97, so no code needs clamping. Texel 0 is (0.46,
        // 0.52, 0.9), and its red rounds to 117 in 8 bits.
        const double rgb[3] = {0.5 + 0.03 * (t % 4) - 0.04, 0.5 - 0.05 * (t % 3) + 0.02, 0.9 + 0.005 * t};
        for (int c = 0; c < 3; ++c) {
            const size_t at = size_t(3 * t + c);
            if (type == tex::ComponentType::u8) {
                image.bytes[at] = static_cast<uint8_t>(rgb[c] * 255 + 0.5);
            } else if (type == tex::ComponentType::u16) {
                // The image is a plain byte array, so wider components are copied in at the
                // channel index times their size.
                const uint16_t v = static_cast<uint16_t>(rgb[c] * 65535 + 0.5);
                std::memcpy(&image.bytes[2 * at], &v, 2);
            } else {
                const float v = static_cast<float>(rgb[c]);
                std::memcpy(&image.bytes[4 * at], &v, 4);
            }
        }
    }
    return image;
}

// The code that stands for 1.0 in the encoding normal_map uses. Float maps hold the value itself,
// hence 1.
uint32_t map_scale_word(tex::ComponentType type) {
    return type == tex::ComponentType::u8 ? 255u : type == tex::ComponentType::u16 ? 65535u : 1u;
}

// Synthetic per-sub-sample values: every fifth main value uncertain.
std::vector<float> main_values(size_t n) {
    std::vector<float> v(4 * n);
    for (size_t i = 0; i < n; ++i) {
        v[4 * i] = 0.01f * float(i % 37);
        v[4 * i + 1] = 0.5f + 0.003f * float(i % 11);
        v[4 * i + 2] = -0.02f * float(i % 7);
        // The fourth float is a ray count, with a negative value marking uncertainty: count_rays
        // reads -5 as four rays and one uncertain result, and 6 as six rays.
        v[4 * i + 3] = i % 5 == 0 ? -5.0f : 6.0f;
    }
    return v;
}

std::vector<float> bent_values(size_t n) {
    std::vector<float> v(4 * n);
    for (size_t i = 0; i < n; ++i) {
        // The directions are not of unit length, so the reduction has to add them as they are. The
        // count of 8 is positive throughout, so bent values add rays but no uncertain results.
        v[4 * i] = std::sin(0.7f * float(i));
        v[4 * i + 1] = std::cos(0.3f * float(i));
        v[4 * i + 2] = 0.5f;
        v[4 * i + 3] = 8.0f;
    }
    return v;
}

// Sums are kept in float, and float addition depends on order. Callers must add the sub-samples in
// the order the kernel does, or the last bits will differ.
void add3(float* sum, const Vec3f& v) {
    sum[0] += v.x;
    sum[1] += v.y;
    sum[2] += v.z;
}

// Word 23 adds up rays and word 24 counts uncertain values. A negative w stores the count as -w -
// 1, so even zero rays can be marked uncertain, as -1.
void count_rays(float w, uint32_t* words) {
    if (w < 0) {
        words[24] += 1;
        words[23] += static_cast<uint32_t>(-w - 1);
    } else {
        words[23] += static_cast<uint32_t>(w);
    }
}

// One configuration of the finish. `flags` picks the outputs to reduce, while `directx` applies to
// the normal map alone; the bent normals take theirs from a bit in `flags`.
struct FinishCase {
    uint32_t flags;
    tex::ComponentType map_type;
    bool raw_pixels;  // the inputs carry the normal field, and with it the stored codes
    bool directx;
};

// What the CPU bake makes of one texel's sub-samples (the same records and values).
std::array<uint32_t, 25> cpu_texel(const Mesh& mesh, const std::vector<CornerFrame>& frames,
                                   const std::vector<float>& ids, const tex::ImageData& map, const FinishCase& fc,
                                   const uint32_t* records, const float* main, const float* bent, int32_t k) {
    // The words are: 0-2 position, 3-5 normal, 6-8 id colour, 9-11 bent normal, 12-14 the three
    // main sums, 15-20 the representative's position and normal, 21 its triangle, 22 packed
    // counts, 23 rays and 24 uncertain values.
    std::array<uint32_t, 25> out{};
    float pos[3] = {0, 0, 0}, nrm[3] = {0, 0, 0}, id[3] = {0, 0, 0}, bsum[3] = {0, 0, 0};
    float ao = 0, th = 0, cv = 0;
    uint32_t covered = 0, jobs = 0, bents = 0, error = 0, found = 0;
    for (int32_t s = 0; s < k * k; ++s) {
        const uint32_t* r = records + 6 * s;
        if (r[1] == kNone) continue;
        ++covered;
        const size_t tri = r[1] & 0xFFFFFFu;
        double b1, b2;
        std::memcpy(&b1, r + 2, 8);
        std::memcpy(&b2, r + 4, 8);
        // Positions and corner colours use the barycentrics narrowed to float, while normals and
        // bent normals use the doubles. The split matters for bit equality.
        const float u = float(b1), v = float(b2);
        if (fc.flags & kResidentPosition) add3(pos, meshmaps::triangle_point(mesh, tri, u, v));
        if (fc.flags & kResidentWorldNormal) {
            // When the low normal throws, nothing is added to the sum and the texel's error bit is
            // set. The sub-sample still counts as covered and its other outputs are still added.
            try {
                add3(nrm, low_normal_at(frames, tri, b1, b2));
            } catch (const Error&) {
                error = 1;
            }
        }
        // Colours per triangle take three floats each and colours per corner nine, so the same
        // array is stepped differently in the two modes.
        if (fc.flags & kResidentIdPerTriangle) add3(id, {ids[3 * tri], ids[3 * tri + 1], ids[3 * tri + 2]});
        if (fc.flags & kResidentIdPerCorner) {
            const float* c = &ids[9 * tri];
            add3(id, meshmaps::blend_corners({c[0], c[1], c[2]}, {c[3], c[4], c[5]}, {c[6], c[7], c[8]}, u, v));
        }
        // From here on a job is needed. A covered sub-sample without a valid low normal has
        // already added its position, normal and colour, but it has no secondary or bent value to
        // add.
        if (r[0] == kNone) continue;
        ++jobs;
        if (fc.flags & kResidentSecondary) {
            ao += main[4 * s];
            th += main[4 * s + 1];
            cv += main[4 * s + 2];
            count_rays(main[4 * s + 3], out.data());
        }
        if (fc.flags & kResidentBent) {
            const auto local = meshmaps::interpolate_hit_f64(frames, tri, b1, b2, false,
                                                             (fc.flags & kResidentBentDirectX) ? 1 : 0, bent + 4 * s);
            // Each component is narrowed to float before it is added. Summing in double and
            // narrowing at the end would give other bits.
            for (int c = 0; c < 3; ++c) bsum[c] += static_cast<float>(local[c]);
            ++bents;
            count_rays(bent[4 * s + 3], out.data());
        }
    }
    if (fc.flags & kResidentNormalField) {
        // The search runs from the last sub-sample down and stops at the first usable one, so a
        // later sub-sample wins over an earlier one.
        for (int32_t s = k * k - 1; s >= 0; --s) {
            const uint32_t* r = records + 6 * s;
            if (r[0] == kNone || r[1] == kNone) continue;
            const size_t tri = r[1] & 0xFFFFFFu;
            double b1, b2;
            std::memcpy(&b1, r + 2, 8);
            std::memcpy(&b2, r + 4, 8);
            const int32_t sx = s % k, sy = s / k;
            // The texel comes from the record, not from its place in the band, so a record can
            // describe a texel anywhere in the map.
            const double x = texel_x(r[0]), y = texel_y(r[0]);
            // The centre of the sub-sample in UV, with v running against the rows. For texel (4,
            // 12), k = 2 and sub-sample 3, su is 4.75 / 16 = 0.296875 and sv is 1 - 12.75 / 16 =
            // 0.203125.
            const double su = ((sx + 0.5) / k + x) / kSize;
            const double sv = 1.0 - ((sy + 0.5) / k + y) / kSize;
            LowSurface scratch;
            const Vec3f n = normal_from_normal_map(frames, TriangleUvGradient{}, tri, b1, b2, su, sv, &map,
                                                   fc.directx, scratch);
            const float sum[3] = {n.x, n.y, n.z};
            float unit[3];
            // A normal that cannot be brought to unit length does not end the search; the next
            // lower sub-sample is tried.
            if (!meshmaps::unit_sum(sum, unit)) continue;
            const Vec3f p = meshmaps::triangle_point(mesh, tri, float(b1), float(b2));
            const float rep[6] = {p.x, p.y, p.z, unit[0], unit[1], unit[2]};
            for (int i = 0; i < 6; ++i) out[15 + i] = std::bit_cast<uint32_t>(rep[i]);
            out[21] = static_cast<uint32_t>(tri);
            found = 1;
            break;
        }
    }
    const float sums[15] = {pos[0], pos[1], pos[2], nrm[0], nrm[1], nrm[2], id[0], id[1],
                            id[2],  bsum[0], bsum[1], bsum[2], ao, th, cv};
    for (int i = 0; i < 15; ++i) out[size_t(i)] = std::bit_cast<uint32_t>(sums[i]);
    // Nine bits each for covered and bent counts, one bit each for found and error, and the jobs
    // from bit 20. Four covered, three bent, a representative and three jobs give 4 + 1536 +
    // 262144 + 3145728 = 3409412.
    out[22] = covered | (bents << 9) | (found << 18) | (error << 19) | (jobs << 20);
    return out;
}

// The kernel's 25 words per texel are compared with cpu_texel for several sets of flags. The last
// set asks for no outputs at all, which leaves the counts of covered sub-samples and jobs.
TEST(ResidentPasses, FinishWordsEqualTheCpuReduction) {
    const FinishCase cases[] = {
        {kResidentPosition | kResidentWorldNormal | kResidentIdPerTriangle | kResidentSecondary | kResidentBent |
             kResidentNormalField,
         tex::ComponentType::u8, true, false},
        {kResidentIdPerCorner | kResidentBent | kResidentBentDirectX | kResidentNormalField,
         tex::ComponentType::u16, false, true},
        {kResidentNormalField | kResidentSecondary, tex::ComponentType::f32, true, false},
        {0, tex::ComponentType::u8, false, false},
    };
    ResidentRig rig(fixture_mesh());
    ASSERT_TRUE(rig.ready());
    vk::Context& c = *rig.context;
    const int32_t k = 2, first = 3, rows = 9;
    const UvRaster raster(rig.mesh, kSize, kSize, 0, 0, -1, 0, nullptr, 0);
    // Not const, because each case below sets its own flags and colours in the band.
    BandSpans spans(rig.mesh, raster, k, first, rows);
    const size_t texels = size_t(rows) * kSize, samples = texels * k * k;

    // The band's records as the CPU raster makes them (the raster kernel's equal them).
    std::vector<uint32_t> records;
    for (int32_t y = first; y < first + rows; ++y)
        for (int32_t x = 0; x < kSize; ++x)
            for (int32_t sy = 0; sy < k; ++sy)
                for (int32_t sx = 0; sx < k; ++sx) {
                    const auto r = cpu_record(rig.mesh, raster, spans.snapped, k, x, y, sx, sy);
                    records.insert(records.end(), r.begin(), r.end());
                }
    const std::vector<CornerFrame> frames = fixture_frames(rig.mesh.triangles.size());
    const std::vector<float> mains = main_values(samples), bents = bent_values(samples);
    // Sized for nine floats per triangle, the larger of the two layouts. The cases without
    // per-corner colours use the first third.
    std::vector<float> ids(9 * rig.mesh.triangles.size());
    for (size_t i = 0; i < ids.size(); ++i) ids[i] = 0.05f * float(i % 17) + 0.01f;

    // Records, values and frames are the same for every case, so they are uploaded once; the
    // normal map and the band tables are made anew each time.
    vk::Buffer record_buffer = device_copy(c, records), main_buffer = device_copy(c, mains),
               bent_buffer = device_copy(c, bents), table = device_copy(c, compact_table(frames));
    vk::Buffer out = host_buffer(c, 100 * texels);
    for (const FinishCase& fc : cases) {
        SCOPED_TRACE("flags " + std::to_string(fc.flags));
        const tex::ImageData map = normal_map(fc.map_type);
        MeshMapsSecondaryInputs in = layout_inputs(uint32_t(k));
        in.normal_pixels = validate_normal_map(map, fc.raw_pixels);
        in.normal_width = uint32_t(map.width);
        in.normal_height = uint32_t(map.height);
        // The scale is passed twice, as a float and as an integer word, and both must match the
        // type of the map.
        in.normal_scale = float(map_scale_word(fc.map_type));
        in.lah_scale = map_scale_word(fc.map_type);
        in.normal_map_directx = fc.directx;
        if (fc.raw_pixels) in.normal_field.assign(27 * rig.mesh.triangles.size(), 0.0);
        spans.band.flags = fc.flags;
        spans.band.id_colours = std::span<const float>(ids.data(), (fc.flags & kResidentIdPerCorner) ? ids.size()
                                                                                                     : ids.size() / 3);
        // Uploaded only after the case's flags and colours are in the band, so that the tables
        // belong to this case.
        const BandTables tables = meshmaps_gpu::upload_band_tables(c, spans.band);
        vk::Buffer pixels = device_copy(c, in.normal_pixels);
        InputBuffers inputs = rig.placeholders();
        inputs.low = &table;
        inputs.images = &pixels;
        vk::Pipeline& p = rig.pipeline(meshmaps_gpu::kResidentFinish);
        meshmaps_gpu::bind_finish_pass(c, p, *rig.scene, inputs, tables,
                                       ResidentBuffers{&record_buffer, &main_buffer, &bent_buffer, &out});
        // The buffer is shared by all cases. Refilling it keeps words from the previous case from
        // passing as results of this one.
        std::memset(out.mapped, 0xAB, 100 * texels);
        run_pass(c, p, meshmaps_gpu::finish_push(meshmaps_gpu::make_push(in, {}, false), spans.band, in));

        const auto* gpu = static_cast<const uint32_t*>(out.mapped);
        uint64_t mismatches = 0, empty = 0, represented = 0, singular_bent = 0;
        for (size_t t = 0; t < texels; ++t) {
            const size_t s0 = t * k * k;
            const std::array<uint32_t, 25> want = cpu_texel(rig.mesh, frames, ids, map, fc, &records[6 * s0],
                                                            &mains[4 * s0], &bents[4 * s0], k);
            for (int w = 0; w < 25; ++w) {
                if (gpu[25 * t + w] != want[size_t(w)] && ++mismatches <= 5)
                    ADD_FAILURE() << "texel " << t << " word " << w << ": gpu " << gpu[25 * t + w] << " cpu "
                                  << want[size_t(w)];
            }
            if (resident_covered(want[22]) == 0) {
                ++empty;
                // A texel that nothing covers must be written as 25 zeros; skipping it would leave
                // the fill pattern behind.
                EXPECT_EQ(std::vector<uint32_t>(gpu + 25 * t, gpu + 25 * t + 25), std::vector<uint32_t>(25, 0u));
            }
            if (resident_field_present(want[22])) ++represented;
            for (int s = 0; s < k * k; ++s) {
                const uint32_t* r = &records[6 * (s0 + size_t(s))];
                // Counts the bent jobs on triangle 1, the one with the singular frame.
                if ((fc.flags & kResidentBent) && r[0] != kNone && (r[1] & 0xFFFFFFu) == 1u) ++singular_bent;
            }
        }
        EXPECT_EQ(mismatches, 0u);
        EXPECT_GT(empty, 0u) << "the fixture has texels without a covered sub-sample";
        if (fc.flags & kResidentNormalField) {
            EXPECT_GT(represented, 0u);
        }
        if (fc.flags & kResidentBent) {
            EXPECT_GT(singular_bent, 0u) << "bent normals in the singular frame";
        }
    }
}

// The representative is the highest-numbered sub-sample with a job: in a texel whose
// sub-samples 1 and 3 alone are covered, sub-sample 3.
TEST(ResidentPasses, FinishRepresentativeIsTheLastSubSampleWithAJob) {
    ResidentRig rig(fixture_mesh());
    ASSERT_TRUE(rig.ready());
    vk::Context& c = *rig.context;
    const std::vector<CornerFrame> frames = fixture_frames(rig.mesh.triangles.size());
    // Builds a record by hand for texel (4, 12), laid out as in cpu_record. Its barycentrics are
    // binary fractions, so narrowing them to float loses nothing.
    auto record = [](uint32_t sub, uint32_t tri, double b1, double b2) {
        std::array<uint32_t, 6> r{pack_texel(4, 12), pack_sample_triangle(sub, tri), 0, 0, 0, 0};
        std::memcpy(&r[2], &b1, 8);
        std::memcpy(&r[4], &b2, 8);
        return r;
    };
    std::vector<uint32_t> records;
    // One texel with k = 2 takes four records in sub-sample order, so the empty ones have to be
    // there to put the others at places 1 and 3.
    for (const auto& r : {std::array<uint32_t, 6>{kNone, kNone, 0, 0, 0, 0}, record(1, 0, 0.25, 0.5),
                          std::array<uint32_t, 6>{kNone, kNone, 0, 0, 0, 0}, record(3, 1, 0.125, 0.75)})
        records.insert(records.end(), r.begin(), r.end());
    // No raster stands behind this band. The finish works from the records, so the cell and corner
    // tables are left empty.
    MeshMapsResidentBand band;
    band.first_row = 12;
    band.rows = 1;
    band.flags = kResidentNormalField;
    MeshMapsSecondaryInputs in = layout_inputs(2);
    in.lah_width = 1;  // one texel, at x = 4 by its record
    const tex::ImageData map = normal_map(tex::ComponentType::u8);
    in.normal_pixels = validate_normal_map(map, false);
    in.normal_width = uint32_t(map.width);
    in.normal_height = uint32_t(map.height);
    in.lah_scale = 255;
    vk::Buffer record_buffer = device_copy(c, records), table = device_copy(c, compact_table(frames)),
               pixels = device_copy(c, in.normal_pixels), out = host_buffer(c, 100);
    InputBuffers inputs = rig.placeholders();
    inputs.low = &table;
    inputs.images = &pixels;
    const BandTables tables = meshmaps_gpu::upload_band_tables(c, band);
    vk::Pipeline& p = rig.pipeline(meshmaps_gpu::kResidentFinish);
    meshmaps_gpu::bind_finish_pass(c, p, *rig.scene, inputs, tables,
                                   ResidentBuffers{&record_buffer, &rig.zero, &rig.zero, &out});
    run_pass(c, p, meshmaps_gpu::finish_push(meshmaps_gpu::make_push(in, {}, false), band, in));
    const auto* words = static_cast<const uint32_t*>(out.mapped);
    EXPECT_EQ(resident_covered(words[22]), 2u);
    EXPECT_EQ(resident_jobs(words[22]), 2u);
    EXPECT_TRUE(resident_field_present(words[22]));
    // Sub-sample 1 lies on triangle 0, so this word alone tells which of the two was chosen.
    EXPECT_EQ(words[21], 1u) << "sub-sample 3 lies on triangle 1";
    const Vec3f p3 = meshmaps::triangle_point(rig.mesh, 1, 0.125f, 0.75f);
    EXPECT_EQ(std::bit_cast<float>(words[15]), p3.x);
    EXPECT_EQ(std::bit_cast<float>(words[16]), p3.y);
    EXPECT_EQ(std::bit_cast<float>(words[17]), p3.z);
}

// ---- Bent normals of the records ----

TEST(ResidentPasses, BentNormalsOfTheRecordsMatchTheCpu) {
    ResidentRig rig(fixture_mesh());
    ASSERT_TRUE(rig.ready());
    vk::Context& c = *rig.context;
    const int32_t k = 2, first = 0, rows = kSize;
    const UvRaster raster(rig.mesh, kSize, kSize, 0, 0, -1, 0, nullptr, 0);
    const BandSpans spans(rig.mesh, raster, k, first, rows);
    const MeshMapsSecondaryInputs main = layout_inputs(uint32_t(k));
    vk::Buffer records;
    // The records come from the raster kernel and stay in `records`, which the bent pass binds
    // directly. The copy in `words` tells the CPU side which point and normal to use.
    const std::vector<uint32_t> words = gpu_records(rig, spans, main, records);
    const size_t samples = words.size() / 6;

    test::Maps m = test::all_maps(16, 2.0f);
    m.s.low_as_high = 1;
    const MeshMapsSecondaryInputs bent = test::bent_inputs(rig, m);
    vk::Buffer noise = device_copy(c, bent.noise), dirs = device_copy(c, bent.bent_dirs);
    vk::Buffer values = host_buffer(c, 16 * samples);
    InputBuffers inputs = rig.placeholders();
    inputs.noise = &noise;
    inputs.samples8 = &dirs;
    vk::Pipeline& p = rig.pipeline(meshmaps_gpu::kResidentBent);
    meshmaps_gpu::bind_bent_pass(c, p, *rig.scene, inputs, ResidentBuffers{&records, nullptr, &values});
    // Two sets of inputs meet here: `bent` holds the settings of the cone rays and `main` the
    // layout of the band.
    run_pass(c, p, meshmaps_gpu::bent_push(meshmaps_gpu::make_push(bent, {}, false), spans.band, main));

    const auto* gpu = static_cast<const float*>(values.mapped);
    uint64_t jobs = 0, tilted = 0;
    for (size_t i = 0; i < samples; ++i) {
        const uint32_t* r = &words[6 * i];
        // A sub-sample without a job must still be written, as four zeros.
        if (r[0] == kNone) {
            EXPECT_EQ(std::vector<float>(gpu + 4 * i, gpu + 4 * i + 4), std::vector<float>(4, 0.0f)) << i;
            continue;
        }
        ++jobs;
        const size_t tri = r[1] & 0xFFFFFFu;
        double b1, b2;
        std::memcpy(&b1, r + 2, 8);
        std::memcpy(&b2, r + 4, 8);
        const Vec3f point = meshmaps::triangle_point(rig.mesh, tri, float(b1), float(b2));
        Vec3f normal;
        ASSERT_TRUE(meshmaps::interpolate_corner_vec3(rig.mesh, tri, float(b1), float(b2), normal));
        uint64_t rays = 0;
        // The CPU casts its cone from the same point, normal and texel as the record gives, and is
        // told the triangle the point lies on.
        const Vec3f cpu = meshmaps::cone_rays_cpu(*rig.cpu, m.p, point, normal, texel_x(r[0]), texel_y(r[0]), rays,
                                                  -1, static_cast<int32_t>(tri));
        EXPECT_NEAR(gpu[4 * i], cpu.x, 1e-4f) << i;
        EXPECT_NEAR(gpu[4 * i + 1], cpu.y, 1e-4f) << i;
        EXPECT_NEAR(gpu[4 * i + 2], cpu.z, 1e-4f) << i;
        // The ray count is exact even though the direction has a tolerance. Being positive, it
        // also says that the result is not marked uncertain.
        EXPECT_EQ(gpu[4 * i + 3], 16.0f);
        const float along = cpu.x * normal.x + cpu.y * normal.y + cpu.z * normal.z;
        // A dot product under 0.99 means, for unit vectors, a tilt of more than about 8 degrees
        // from the low normal. With no such sample the test would have compared only unobstructed
        // cones.
        if (along < 0.99f) ++tilted;
    }
    EXPECT_GT(jobs, 0u);
    EXPECT_GT(tilted, 0u) << "the wall turns the bent normals of the floor beside it";
}

}  // namespace
}  // namespace kr
