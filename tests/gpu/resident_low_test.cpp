// The resident low tables as the device holds them, read back: their layout per triangle, the
// empty tables of 16 zero bytes, the ray normals and their usable flags, the name groups, the
// bitangents and frame signs, and the refusals that come before anything is built.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "bake/low_prep.h"
#include "bake/normal_bake_fixture.h"
#include "core/error.h"
#include "gpu/resident_low.h"
#include "gpu/vulkan_fixture.h"
#include "mesh/mesh_utils.h"
#include "pipeline/tracer_setup.h"

namespace kr {
namespace {

// Uploads a small low mesh's tables to the device, reads the buffers back and compares them with
// the preparation they came from. The table helper turns a buffer into typed values, and the tests
// index these by triangle with a fixed stride per table. Comparisons are exact, so a value rounded
// or computed in another precision fails. The refusal test goes the other way and checks that a
// rejected upload creates no buffer or memory block. The last test needs no device, since it
// checks only how 64-bit cell starts are narrowed.
template <class T>
std::vector<T> table(vk::Context& c, const vk::Buffer& b) {
    const std::vector<std::byte> bytes = test::read_back(c, b, 0, b.size);
    std::vector<T> out(bytes.size() / sizeof(T));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
    return out;
}

// Both the size and the content count: a real table that happens to hold only zeros still fails
// unless it is exactly 16 bytes.
bool empty_table(vk::Context& c, const vk::Buffer& b) {
    const std::vector<std::byte> bytes = test::read_back(c, b, 0, b.size);
    return b.size == 16 && std::all_of(bytes.begin(), bytes.end(), [](std::byte x) { return x == std::byte{0}; });
}

// Two squares: the first with a stored normal (0, 0, 2) that is not unit, plain UVs, in object
// 0; the second without normals, mirrored UVs (negative tangent sign), in object 1; and a
// zero-area triangle (corners on a line) with UVs of its own in object 1.
Mesh sample_low() {
    // Triangles 0 and 1 are the first square, 2 and 3 the mirrored one, and 4 the zero-area one.
    // The tests rely on this order through their literal indices.
    Mesh m;
    m.normals.push_back({0, 0, 2});
    test::add_quad(m, (const Vec3f[4]){{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}},
                   {{0.05, 0.05}, {0.45, 0.05}, {0.45, 0.45}, {0.05, 0.45}}, 0, 0);
    test::add_quad(m, (const Vec3f[4]){{2, 0, 0}, {3, 0, 0}, {3, 1, 0.5f}, {2, 1, 0.5f}},
                   {{0.95, 0.55}, {0.55, 0.55}, {0.55, 0.95}, {0.95, 0.95}}, -1, 1);
    Triangle t;
    for (int k = 0; k < 3; ++k) {
        t.corners[k].position = static_cast<uint32_t>(m.positions.size());
        t.corners[k].uv = static_cast<int32_t>(m.uvs.size());
        m.positions.push_back({5.0f + float(k), 0, 0});
    }
    m.uvs.insert(m.uvs.end(), {{0.55, 0.05}, {0.95, 0.05}, {0.95, 0.45}});
    t.object = 1;
    m.triangles.push_back(t);
    return m;
}

class ResidentLowTables : public testing::Test {
protected:
    // Each test gets a context of its own, so a limit changed in one cannot reach another. A
    // failed assertion here also keeps the test body from running.
    void SetUp() override {
        context_ = test::vulkan_context(resident_context_options());
        ASSERT_TRUE(context_);
    }
    std::unique_ptr<vk::Context> context_;
};

TEST_F(ResidentLowTables, HoldThePreparationPerTriangle) {
    vk::Context& c = *context_;
    const Mesh low = sample_low();
    NormalBakeSettings s = test::bake_settings(32, 32, 2);
    // Averaging is off so that the ray normals come from the stored normal or the face. With
    // averaging on, the zero-area triangle would be flagged usable too, as the next test shows.
    s.average_normals = 0;
    s.uv_snap_bits = 8;
    const std::vector<int32_t> groups = {4, 7};
    const LowPrep prep(low, groups, s);
    const std::unique_ptr<ResidentLow> t = ResidentLow::upload(c, prep, s);
    // The tables keep the address of the preparation, not a copy, so the preparation has to
    // outlive any use of that pointer.
    EXPECT_EQ(t->prep, &prep);
    EXPECT_EQ(t->context, &c);

    const UvRasterView view = prep.raster().view();
    const std::vector<uint32_t> starts = table<uint32_t>(c, t->cell_start);
    ASSERT_EQ(starts.size(), view.cell_starts_count);
    for (size_t i = 0; i < starts.size(); ++i) EXPECT_EQ(starts[i], view.cell_starts[i]);
    const std::vector<int32_t> refs = table<int32_t>(c, t->cell_triangles);
    ASSERT_EQ(refs.size(), view.refs_count);
    for (size_t i = 0; i < refs.size(); ++i) EXPECT_EQ(uint32_t(refs[i]), view.refs[i]);
    EXPECT_EQ(table<double>(c, t->determinants), prep.raster().dets());
    EXPECT_EQ(table<double>(c, t->snapped), prep.snapped_aa());
    EXPECT_EQ(table<double>(c, t->snapped_centre), prep.snapped_texel());

    const std::vector<double> uvs = table<double>(c, t->low_uvs);
    const std::vector<float> floats = table<float>(c, t->low_floats);
    const std::vector<int32_t> ints = table<int32_t>(c, t->low_ints);
    const std::vector<double> frames = table<double>(c, t->frames);
    const size_t n = low.triangles.size();
    // Strides per triangle: 6 doubles of UVs; 18 floats, 9 of positions then 9 of normals; 2 ints,
    // the usable flag then the group; 28 doubles of frames, 9 each of tangents, normals and
    // bitangents, then one sign. The normal of corner 1 in triangle 2 thus starts at float 18 x 2
    // + 9 + 3 = 48.
    ASSERT_EQ(uvs.size(), 6 * n);
    ASSERT_EQ(floats.size(), 18 * n);
    ASSERT_EQ(ints.size(), 2 * n);
    ASSERT_EQ(frames.size(), 28 * n);
    for (size_t tri = 0; tri < n; ++tri) {
        SCOPED_TRACE("triangle " + std::to_string(tri));
        const Triangle& tr = low.triangles[tri];
        const bool zero_area = tri == 4;
        for (int j = 0; j < 3; ++j) {
            const Vec3f& p = low.positions[tr.corners[j].position];
            EXPECT_EQ((std::array<float, 3>{floats[18 * tri + 3 * j], floats[18 * tri + 3 * j + 1],
                                            floats[18 * tri + 3 * j + 2]}),
                      (std::array<float, 3>{p.x, p.y, p.z}));
            const Vec2d& uv = low.uvs[static_cast<size_t>(tr.corners[j].uv)];
            EXPECT_EQ(uvs[6 * tri + 2 * j], uv.u);
            EXPECT_EQ(uvs[6 * tri + 2 * j + 1], uv.v);
            // The stored normal as it is, else the unit face normal; none for a zero-area face.
            Vec3f want{0, 0, 0};
            // A zero-area face has no direction to fall back on, so the expected normal stays (0,
            // 0, 0) and the flag checked below is 0.
            if (!zero_area) {
                ASSERT_TRUE(corner_normal(low, tri, j, want));
            }
            EXPECT_EQ((std::array<float, 3>{floats[18 * tri + 9 + 3 * j], floats[18 * tri + 10 + 3 * j],
                                            floats[18 * tri + 11 + 3 * j]}),
                      (std::array<float, 3>{want.x, want.y, want.z}));

            const CornerFrame& f = prep.corner_frames()[3 * tri + j];
            const double* fr = &frames[28 * tri];
            EXPECT_EQ(fr[3 * j], double(f.tangent.x));
            EXPECT_EQ(fr[9 + 3 * j + 2], double(f.normal.z));
            // The bitangent (n x t) times the corner's own sign, in double.
            const double s_j = f.sign < 0 ? -1.0 : 1.0;
            // The components are widened to double before the products. Multiplying as floats
            // would round first and miss the exact comparison below.
            const double n_[3] = {f.normal.x, f.normal.y, f.normal.z}, t_[3] = {f.tangent.x, f.tangent.y, f.tangent.z};
            EXPECT_EQ(fr[18 + 3 * j], (n_[1] * t_[2] - n_[2] * t_[1]) * s_j);
            EXPECT_EQ(fr[18 + 3 * j + 1], (n_[2] * t_[0] - n_[0] * t_[2]) * s_j);
            EXPECT_EQ(fr[18 + 3 * j + 2], (n_[0] * t_[1] - n_[1] * t_[0]) * s_j);
        }
        // The triangle's one sign slot comes from corner 0, while each bitangent above already
        // carries its own corner's sign.
        EXPECT_EQ(frames[28 * tri + 27], prep.corner_frames()[3 * tri].sign < 0 ? -1.0 : 1.0);
        EXPECT_EQ(ints[2 * tri], zero_area ? 0 : 1);
        // Groups are looked up by object: triangles 0 and 1 hold 4, and triangles 2 to 4 hold 7.
        EXPECT_EQ(ints[2 * tri + 1], groups[tr.object]);
    }
    // The mirrored square's frames carry the negative sign, so its bitangents are -(n x t).
    EXPECT_EQ(frames[28 * 2 + 27], -1.0);
    // The plain square must give +1, so a sign slot that is always negative cannot pass.
    EXPECT_EQ(frames[28 * 0 + 27], 1.0);
}

// Vulkan does not allow a buffer of size zero, so a table with no content still needs some bytes.
// In these cases the snapped table is filled once snapping is on, and the centre table only when
// more than one sample is taken as well.
TEST_F(ResidentLowTables, OptionalTablesAreSixteenZeroBytes) {
    vk::Context& c = *context_;
    const Mesh low = sample_low();
    const struct {
        int32_t aa, snap_bits;
        bool snapped, snapped_centre;
    } cases[] = {{2, -1, false, false}, {1, 8, true, false}, {4, 8, true, true}};
    for (const auto& k : cases) {
        NormalBakeSettings s = test::bake_settings(16, 16, k.aa);
        s.uv_snap_bits = k.snap_bits;
        const LowPrep prep(low, {}, s);
        const std::unique_ptr<ResidentLow> t = ResidentLow::upload(c, prep, s);
        EXPECT_EQ(empty_table(c, t->snapped), !k.snapped) << "aa " << k.aa << " snap " << k.snap_bits;
        EXPECT_EQ(empty_table(c, t->snapped_centre), !k.snapped_centre) << "aa " << k.aa << " snap " << k.snap_bits;
        // Without groups every triangle's group is -1; averaged normals are all usable.
        const std::vector<int32_t> ints = table<int32_t>(c, t->low_ints);
        for (size_t tri = 0; tri < low.triangles.size(); ++tri) {
            EXPECT_EQ(ints[2 * tri + 1], -1);
            EXPECT_EQ(ints[2 * tri], 1);
        }
        const std::vector<float> floats = table<float>(c, t->low_floats);
        // Index 3 is corner 0 of triangle 1, which matches float 18 + 9, where that triangle's
        // normals begin.
        const Vec3f& averaged = prep.averaged_normals()[3];
        EXPECT_EQ(floats[18 + 9], averaged.x);
        EXPECT_EQ(floats[18 + 11], averaged.z);
    }
}

TEST_F(ResidentLowTables, RefusalsComeBeforeAnythingIsBuilt) {
    vk::Context& c = *context_;
    const Mesh low = sample_low();
    const NormalBakeSettings s = test::bake_settings(16, 16, 2);
    const LowPrep prep(low, {}, s);
    // Counting starts after the context and the preparation exist, so the zeros at the end speak
    // for the upload calls alone.
    const test::AllocationCount made(c);

    const std::string mismatch =
        "the bake settings do not match the LowPrep (size, UDIM, anti-aliasing, UV snap, average normals or tangent space)";
    // Copies the matching settings and alters one field, so each refusal below can only come from
    // that field.
    const auto changed = [&](auto change) {
        NormalBakeSettings other = s;
        change(other);
        return other;
    };
    const NormalBakeSettings others[] = {
        changed([](NormalBakeSettings& o) { o.width = 32; }),
        changed([](NormalBakeSettings& o) { o.udim = 1002; }),
        changed([](NormalBakeSettings& o) { o.aa = 4; }),
        changed([](NormalBakeSettings& o) { o.uv_snap_bits = -1; }),
        changed([](NormalBakeSettings& o) { o.average_normals = 0; }),
        changed([](NormalBakeSettings& o) { o.tangent_space = 1; }),
    };
    for (const NormalBakeSettings& o : others) {
        try {
            ResidentLow::upload(c, prep, o);
            ADD_FAILURE() << "mismatched settings were taken";
        } catch (const Error& e) {
            EXPECT_EQ(e.what(), mismatch);
        }
    }

    // A device that binds less than the frames table (28 doubles per triangle) names it.
    const uint32_t range = c.properties.limits.maxStorageBufferRange;
    // The limit is lowered in the context's own record, one byte short of the frames table. Five
    // triangles need 28 x 8 x 5 = 1120 bytes, so the limit is 1119, while the UVs (240 bytes) and
    // the floats (360) still fit.
    c.properties.limits.maxStorageBufferRange = static_cast<uint32_t>(28 * 8 * low.triangles.size() - 1);
    try {
        ResidentLow::upload(c, prep, s);
        ADD_FAILURE() << "a table past the binding range was uploaded";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "Vulkan: the low mesh's frames table needs " +
                                             std::to_string(28 * 8 * low.triangles.size()) + " bytes, more than the " +
                                             std::to_string(28 * 8 * low.triangles.size() - 1) +
                                             " bytes this GPU binds as one storage buffer (maxStorageBufferRange)");
    }
    c.properties.limits.maxStorageBufferRange = range;
    EXPECT_EQ(made.buffers, 0);
    EXPECT_EQ(made.memory_blocks, 0);
}

TEST(ResidentCellStarts, TheLastStartMayReachTwoToTheThirtyTwoLessOne) {
    const uint64_t fits[] = {0, 17, 4294967295ull};
    const std::vector<uint32_t> narrowed = narrow_cell_starts(fits, 3);
    EXPECT_EQ(narrowed, (std::vector<uint32_t>{0, 17, 4294967295u}));
    EXPECT_TRUE(narrow_cell_starts(nullptr, 0).empty());
    // The last start is the total number of references. Cut to 32 bits, 2^32 would become 0 and
    // the cells would look empty, so it has to be refused.
    const uint64_t too_many[] = {0, 4294967296ull};
    try {
        narrow_cell_starts(too_many, 2);
        ADD_FAILURE() << "2^32 references were narrowed";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "the UV raster has too many cell references for the GPU bake");
    }
}

}  // namespace
}  // namespace kr
