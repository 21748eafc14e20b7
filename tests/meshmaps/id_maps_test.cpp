#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/error.h"
#include "meshmaps/job/id_maps.h"

namespace {

using kr::Vec3f;

bool same(const Vec3f& a, const Vec3f& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

// Appends a unit quad (two triangles) at x offset `dx` in object `object`.
void add_quad(kr::Mesh& m, float dx, uint32_t object, float y = 0) {
    const uint32_t base = static_cast<uint32_t>(m.positions.size());
    for (const auto& p : {Vec3f{dx, y, 0}, Vec3f{dx + 1, y, 0}, Vec3f{dx + 1, y + 1, 0}, Vec3f{dx, y + 1, 0}})
        m.positions.push_back(p);
    kr::Triangle a, b;
    const uint32_t ia[3] = {0, 1, 2}, ib[3] = {0, 2, 3};
    for (int k = 0; k < 3; ++k) {
        a.corners[k].position = base + ia[k];
        b.corners[k].position = base + ib[k];
    }
    a.object = b.object = object;
    m.triangles.push_back(a);
    m.triangles.push_back(b);
    if (m.objects.size() <= object) m.objects.resize(object + 1);
}

// The id pattern of a colour list: triangle t gets the index of the first triangle with its colour.
std::vector<size_t> pattern(const std::vector<Vec3f>& colours) {
    std::vector<size_t> ids;
    for (size_t t = 0; t < colours.size(); ++t) {
        size_t first = t;
        for (size_t u = 0; u < t; ++u)
            if (same(colours[u], colours[t])) {
                first = u;
                break;
            }
        ids.push_back(first);
    }
    return ids;
}

TEST(IdPalette, HueGrayAndRandom) {
    const std::vector<Vec3f> hue = kr::id_palette(6, kr::kIdHue, 0);
    const Vec3f wheel[6] = {{1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 1, 1}, {0, 0, 1}, {1, 0, 1}};
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(same(hue[i], wheel[i])) << i;
    const std::vector<Vec3f> gray = kr::id_palette(2, kr::kIdGray, 0);
    EXPECT_TRUE(same(gray[0], {0.25f, 0.25f, 0.25f}));
    EXPECT_TRUE(same(gray[1], {0.75f, 0.75f, 0.75f}));
    EXPECT_TRUE(kr::id_palette(0, kr::kIdHue, 0).empty());

    // Random: colour i depends on i, the seed and nothing else; channels lie in [0, 1).
    const std::vector<Vec3f> a = kr::id_palette(50, kr::kIdRandom, 7);
    const std::vector<Vec3f> b = kr::id_palette(60, kr::kIdRandom, 7);
    const std::vector<Vec3f> other_seed = kr::id_palette(50, kr::kIdRandom, 8);
    const std::vector<Vec3f> unknown_generator = kr::id_palette(50, 9, 7);
    size_t differ = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_TRUE(same(a[i], b[i])) << i;
        EXPECT_TRUE(same(a[i], unknown_generator[i])) << i;
        differ += !same(a[i], other_seed[i]);
        for (float c : {a[i].x, a[i].y, a[i].z}) {
            EXPECT_GE(c, 0.0f);
            EXPECT_LT(c, 1.0f);
        }
    }
    EXPECT_EQ(differ, a.size());
    // Colour 0 of seed 0 comes from mix(0x9e3779b97f4a7c15): the same bits in every run.
    const Vec3f first = kr::id_palette(1, kr::kIdRandom, 0)[0];
    EXPECT_TRUE(same(first, kr::id_palette(3, kr::kIdRandom, 0)[0]));
    const std::set<float> channels = {first.x, first.y, first.z};
    EXPECT_EQ(channels.size(), 3u);
}

TEST(IdColours, IslandSourcesOnTouchingAndSplitObjects) {
    // Objects 0 and 1 touch along x = 1; object 2 is two separate quads. Blocks: {0, 1} and {2}.
    kr::Mesh m;
    add_quad(m, 0, 0);
    add_quad(m, 1, 1);
    add_quad(m, 5, 2);
    add_quad(m, 5, 2, 3);
    m.blocks = {"left", "right"};
    m.object_blocks = {0, 0, 1};
    const std::vector<size_t> per_object_piece = {0, 0, 2, 2, 4, 4, 6, 6};
    const std::vector<size_t> per_block_piece = {0, 0, 0, 0, 4, 4, 6, 6};
    EXPECT_EQ(pattern(kr::id_colours(m, nullptr, kr::kIdSubmesh, kr::kIdHue, 0)), per_object_piece);
    EXPECT_EQ(pattern(kr::id_colours(m, nullptr, kr::kIdMeshIsland, kr::kIdHue, 0)), per_block_piece);
    // Object ids follow the blocks when the mesh has them.
    EXPECT_EQ(pattern(kr::id_colours(m, nullptr, kr::kIdObject, kr::kIdHue, 0)), (std::vector<size_t>{0, 0, 0, 0, 4, 4, 4, 4}));
    m.blocks.clear();
    m.object_blocks.clear();
    EXPECT_EQ(pattern(kr::id_colours(m, nullptr, kr::kIdMeshIsland, kr::kIdHue, 0)), per_object_piece);
    EXPECT_EQ(pattern(kr::id_colours(m, nullptr, kr::kIdObject, kr::kIdHue, 0)), (std::vector<size_t>{0, 0, 2, 2, 4, 4, 4, 4}));

    // Hue colours number the islands in order of first appearance: 4 islands, hue i / 4.
    const std::vector<Vec3f> colours = kr::id_colours(m, nullptr, kr::kIdSubmesh, kr::kIdHue, 0);
    const std::vector<Vec3f> palette = kr::id_palette(4, kr::kIdHue, 0);
    for (size_t t = 0; t < 8; ++t) EXPECT_TRUE(same(colours[t], palette[t / 2])) << t;
}

TEST(IdColours, CornersWeldByPositionBits) {
    kr::Mesh m;
    add_quad(m, 0, 0);
    add_quad(m, 0, 0);  // a second copy of the quad
    m.positions[4].x = -0.0f;  // welds with +0.0
    m.positions[7].x = -0.0f;
    EXPECT_EQ(pattern(kr::id_colours(m, nullptr, kr::kIdSubmesh, kr::kIdHue, 0)), (std::vector<size_t>{0, 0, 0, 0}));
    for (size_t p = 4; p < 8; ++p) m.positions[p].z = 1e-7f;  // a bit apart: no longer welded
    EXPECT_EQ(pattern(kr::id_colours(m, nullptr, kr::kIdSubmesh, kr::kIdHue, 0)), (std::vector<size_t>{0, 0, 2, 2}));
}

TEST(IdColours, MaterialAndPolygroupSources) {
    kr::Mesh m;
    add_quad(m, 0, 0);
    add_quad(m, 2, 1);
    m.triangle_materials = {3, 1, 3, 1};
    EXPECT_EQ(pattern(kr::id_colours(m, nullptr, kr::kIdMaterial, kr::kIdRandom, 5)), (std::vector<size_t>{0, 1, 0, 1}));
    // OBJ attributes give the material colours themselves.
    kr::ObjAttributes attributes;
    attributes.material_colors = {{0.1f, 0.2f, 0.3f}, {0.9f, 0.8f, 0.7f}};
    attributes.triangle_materials = {1, 1, 0, 1};
    const std::vector<Vec3f> direct = kr::id_colours(m, &attributes, kr::kIdMaterial, kr::kIdHue, 0);
    EXPECT_TRUE(same(direct[2], {0.1f, 0.2f, 0.3f}));
    EXPECT_TRUE(same(direct[3], {0.9f, 0.8f, 0.7f}));

    // Polygroups count per object: the pair (object, group) is the key; no polygroups mean group 0.
    m.polygroups = {0, 1, 0, 0};
    EXPECT_EQ(pattern(kr::id_colours(m, nullptr, kr::kIdPolygroup, kr::kIdHue, 0)), (std::vector<size_t>{0, 1, 2, 2}));
    m.polygroups.clear();
    EXPECT_EQ(pattern(kr::id_colours(m, nullptr, kr::kIdPolygroup, kr::kIdHue, 0)), (std::vector<size_t>{0, 0, 2, 2}));

    const struct {
        uint32_t source;
        std::function<void(kr::Mesh&)> change;
        const char* message;
    } errors[] = {
        {kr::kIdVertexColours, [](kr::Mesh&) {}, "ID: vertex colours are not per triangle"},
        {kr::kIdMaterial, [](kr::Mesh& mesh) { mesh.triangle_materials.pop_back(); },
         "ID: material colours need the OBJ materials or the material slots of the mesh"},
    };
    for (const auto& e : errors) {
        kr::Mesh copy = m;
        e.change(copy);
        try {
            kr::id_colours(copy, nullptr, e.source, kr::kIdHue, 0);
            ADD_FAILURE() << e.message;
        } catch (const kr::Error& error) {
            EXPECT_STREQ(error.what(), e.message);
        }
    }
    // A mesh without triangles: empty for every source but vertex colours.
    const kr::Mesh empty;
    for (uint32_t source = 1; source <= 5; ++source) EXPECT_TRUE(kr::id_colours(empty, nullptr, source, kr::kIdHue, 0).empty());
}

}  // namespace
