/*
 * Checks validate_normal_bake_settings at the limits of what it accepts, the rounding of
 * to_unorm16 and the initial contents of a MapU16. The validation cases share one path: a function
 * alters default settings, failure() runs the validator on them and turns a thrown kr::Error into
 * its text, and an empty text means they were accepted. Messages are compared whole, so new
 * wording in the validator has to be repeated here.
 */
#include "bake/normal_bake_settings.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "core/error.h"
#include "mesh/mesh.h"

namespace {

// One triangle but two object names, so a name group list that fits this mesh has two entries, not
// one per triangle.
kr::Mesh two_object_mesh() {
    kr::Mesh mesh;
    mesh.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    kr::Triangle t;
    for (uint32_t k = 0; k < 3; ++k) t.corners[k].position = k;
    mesh.triangles = {t};
    mesh.objects = {"a", "b"};
    return mesh;
}

// Only kr::Error is caught; an exception of another type leaves the helper and fails the calling
// test.
std::string failure(const kr::Mesh& mesh, const std::vector<int32_t>& groups,
                    const std::function<void(kr::NormalBakeSettings&)>& change) {
    kr::NormalBakeSettings settings;
    change(settings);
    try {
        kr::validate_normal_bake_settings(mesh, groups, settings);
    } catch (const kr::Error& e) {
        EXPECT_EQ(e.kind, 0);
        return e.what();
    }
    return "";
}

TEST(NormalBakeSettings, ChecksEachFieldWithItsMessage) {
    const float inf = std::numeric_limits<float>::infinity();
    // NaN needs its own cases because every ordered comparison with it is false: a check written
    // only as value < 0 would let it pass.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::string size = "output size must be 1 to 16384 texels per side";
    const std::string aa = "antialiasing must be 1, 2, 4 or 8 sub-samples per side";
    const std::string snap = "UV snap bits must be -1 (off) or 0 to 16";
    const std::string distance = "ray distances must be finite and not negative";
    struct Case { const char* name; std::function<void(kr::NormalBakeSettings&)> change; std::string message; };
    const Case cases[] = {
        {"defaults", [](auto&) {}, ""},
        {"width 16384", [](auto& s) { s.width = 16384; }, ""},
        {"width 16385", [](auto& s) { s.width = 16385; }, size},
        {"width 0", [](auto& s) { s.width = 0; }, size},
        {"height 16385", [](auto& s) { s.height = 16385; }, size},
        {"height 0", [](auto& s) { s.height = 0; }, size},
        {"aa 3", [](auto& s) { s.aa = 3; }, aa},
        {"aa 8", [](auto& s) { s.aa = 8; }, ""},
        {"snap -1", [](auto& s) { s.uv_snap_bits = -1; }, ""},
        {"snap 16", [](auto& s) { s.uv_snap_bits = 16; }, ""},
        {"snap -2", [](auto& s) { s.uv_snap_bits = -2; }, snap},
        {"snap 17", [](auto& s) { s.uv_snap_bits = 17; }, snap},
        {"udim 1000", [](auto& s) { s.udim = 1000; }, "UDIM tile must be 1001 to 1999"},
        {"udim 1999", [](auto& s) { s.udim = 1999; }, ""},
        {"band 0", [](auto& s) { s.band_samples = 0; }, "band_samples must be at least 1"},
        {"front 0", [](auto& s) { s.front = 0.0f; }, ""},
        {"rear negative", [](auto& s) { s.rear = -0.5f; }, distance},
        {"rear infinite", [=](auto& s) { s.rear = inf; }, distance},
        {"rear NaN", [=](auto& s) { s.rear = nan; }, distance},
        {"front NaN", [=](auto& s) { s.front = nan; }, distance},
        // The first failed check wins.
        {"size before aa", [](auto& s) { s.width = 0; s.aa = 3; }, size},
        {"aa before distances", [](auto& s) { s.aa = 5; s.rear = -1; }, aa},
    };
    // The mesh and the empty group list are valid, so any message comes from the changed setting.
    const kr::Mesh mesh = two_object_mesh();
    for (const Case& c : cases) EXPECT_EQ(failure(mesh, {}, c.change), c.message) << c.name;
}

TEST(NormalBakeSettings, ChecksTheLowMeshAndItsNameGroups) {
    const auto keep = [](kr::NormalBakeSettings&) {};
    const kr::Mesh mesh = two_object_mesh();
    EXPECT_EQ(failure(mesh, {}, keep), "");
    EXPECT_EQ(failure(mesh, {0, 1}, keep), "");
    // One group for two objects is refused, while the empty list above passes.
    EXPECT_EQ(failure(mesh, {0}, keep), "name groups do not match the objects of the low mesh");
    kr::Mesh empty = mesh;
    empty.triangles.clear();
    EXPECT_EQ(failure(empty, {}, keep), "low mesh has no triangles");
    // Settings are checked before the mesh.
    EXPECT_EQ(failure(empty, {}, [](auto& s) { s.udim = 2000; }), "UDIM tile must be 1001 to 1999");
}

TEST(NormalBakeSettings, Unorm16Quantisation) {
    struct Case { double value; int32_t code; };
    // Codes are value * 65535 rounded to nearest, halves up: 0.5 gives 32767.5 and so 32768, and
    // 0.49 / 65535 gives 0.49 and so 0. Values outside 0 to 1 are clamped, and NaN becomes 0.
    const Case cases[] = {
        {0.5, 32768}, {1.0, 65535}, {2.0, 65535}, {-0.0, 0}, {-1.0, 0},
        {std::numeric_limits<double>::quiet_NaN(), 0}, {1.0 / 65535.0, 1},
        {0.5 / 65535.0, 1}, {0.49 / 65535.0, 0}, {65534.5 / 65535.0, 65535},
    };
    for (const Case& c : cases) EXPECT_EQ(kr::to_unorm16(c.value), c.code) << c.value;
}

TEST(NormalBakeSettings, NewMapU16IsZeroFilled) {
    kr::MapU16 map(3, 2, 3);
    // 3 x 2 texels with 3 channels each make 18 codes.
    ASSERT_EQ(map.codes.size(), 18u);
    for (uint16_t code : map.codes) EXPECT_EQ(code, 0);
}

}  // namespace
