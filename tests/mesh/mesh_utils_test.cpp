/*
 * Checks the mesh helpers on small hand-built meshes whose results can be worked out on paper: box
 * size, corner angles and normals, welded smooth normals, and appending one mesh to another. The
 * tests fill the tables of a Mesh directly, so triangles must index into entries the same test has
 * set up. Smooth normals and corner colours hold one entry per corner, at 3 * triangle + corner.
 * The append tests run EXPECT_MESH_VALID on the merged mesh and then compare shifted indices and
 * merged names.
 */
#include "mesh/mesh_utils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/error.h"
#include "support/mesh_invariants.h"

namespace {

using kr::Mesh;
using kr::Triangle;
using kr::Vec3f;

// All three corners share one uv index and one normal index; -1 stands for a corner without that
// attribute.
Triangle tri(uint32_t a, uint32_t b, uint32_t c, uint32_t object = 0, int32_t uv = -1, int32_t normal = -1) {
    return {{{a, uv, normal}, {b, uv, normal}, {c, uv, normal}}, object};
}

void expect_vec(const Vec3f& v, float x, float y, float z) {
    EXPECT_EQ(v.x, x);
    EXPECT_EQ(v.y, y);
    EXPECT_EQ(v.z, z);
}

TEST(MeshUtils, LargestSideOfTheBox) {
    Mesh m;
    EXPECT_EQ(kr::mesh_largest_side(m), 0.0);
    m.positions = {{1, -2, 5}, {4, 2, -7}, {2, 0, 0}};
    EXPECT_EQ(kr::mesh_largest_side(m), 12.0);  // sides 3 x 4 x 12, not the 13 of the true diagonal
    m.positions = {{0.1f, 0, 0}, {0.3f, 0, 0}};
    EXPECT_EQ(kr::mesh_largest_side(m), double(0.3f) - double(0.1f));  // difference taken in double
}

TEST(MeshUtils, CornerAnglesAndNormals) {
    Mesh m;
    m.positions = {{0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {1, 0, 0}, {5, 5, 5}};
    m.normals = {{0, 1, 0}};
    // Triangle 0 has its right angle at the origin with legs of 2, triangle 1 lies on the x axis
    // without any area, and triangle 2 uses position 0 twice.
    m.triangles = {tri(0, 1, 2), tri(0, 3, 1), tri(0, 0, 4)};
    m.triangles[0].corners[2].normal = 0;
    m.objects = {"o"};
    EXPECT_DOUBLE_EQ(kr::corner_angle(m, 0, 0), M_PI / 2);
    EXPECT_DOUBLE_EQ(kr::corner_angle(m, 0, 1), M_PI / 4);
    EXPECT_DOUBLE_EQ(kr::corner_angle(m, 1, 1), M_PI);  // collinear, corner between the others
    EXPECT_EQ(kr::corner_angle(m, 1, 0), 0.0);
    EXPECT_EQ(kr::corner_angle(m, 2, 0), 0.0);  // two equal positions: no cross, no dot product

    Vec3f n{9, 9, 9};
    ASSERT_TRUE(kr::corner_normal(m, 0, 0, n));
    expect_vec(n, 0, 0, 1);
    ASSERT_TRUE(kr::corner_normal(m, 0, 2, n));  // the stored normal wins
    expect_vec(n, 0, 1, 0);
    n = {9, 9, 9};
    // Neither triangle has an area or a stored normal to take a direction from, so the call
    // returns false and must leave n alone.
    EXPECT_FALSE(kr::corner_normal(m, 1, 0, n));
    EXPECT_FALSE(kr::corner_normal(m, 2, 1, n));
    expect_vec(n, 9, 9, 9);
    // The result isn't scaled to unit length: (2, 0, 0) x (0, 2, 0) is (0, 0, 4), twice the
    // triangle's area of 2.
    expect_vec(kr::face_normal(m, 0), 0, 0, 4);
}

TEST(MeshUtils, NormalizeVec3d) {
    const double inf = std::numeric_limits<double>::infinity();
    const double in[3] = {3, 4, 0};
    double out[3] = {7, 7, 7};
    ASSERT_TRUE(kr::normalize_vec3d(in, out));
    // Built as component times reciprocal because 3 * (1.0 / 5) and 3.0 / 5 differ in the last
    // bit, and EXPECT_EQ is exact.
    EXPECT_EQ(out[0], 3 * (1.0 / 5));
    EXPECT_EQ(out[1], 4 * (1.0 / 5));
    EXPECT_EQ(out[2], 0.0);
    // The last input has finite components, but 1e300 squared overflows to infinity, so it is
    // refused like the zero, infinite and NaN vectors.
    for (const auto& bad : {std::array<double, 3>{0, 0, 0}, {inf, 0, 0}, {std::nan(""), 1, 1}, {1e300, 1e300, 0}}) {
        double untouched[3] = {7, 7, 7};
        EXPECT_FALSE(kr::normalize_vec3d(bad.data(), untouched));
        EXPECT_EQ(untouched[0], 7.0);
    }
}

// Two right triangles folded at 90 degrees along the edge from the origin to (0, 1, 0).
Mesh fold(uint32_t second_object) {
    Mesh m;
    // Positions 0 and 3, and 2 and 4, are the same points under different indices, so welding has
    // to go by coordinates. The first triangle faces +z, the second +x.
    m.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {-0.0f, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    m.triangles = {tri(0, 1, 2), tri(3, 4, 5, second_object)};
    m.objects = {"a", "b"};
    return m;
}

TEST(MeshUtils, SmoothNormalsWeldWithinAnObjectAtIdenticalPositions) {
    const float h = float(1 / std::sqrt(2.0));
    // The second triangle's origin is -0: it still welds with the first triangle's +0.
    const std::vector<Vec3f> welded = kr::smooth_normals(fold(0));
    ASSERT_EQ(welded.size(), 6u);
    // Corners 0 and 3 meet at the origin, 2 and 4 at (0, 1, 0). The two triangles have equal areas
    // and equal angles at each of these points, so the average of (0, 0, 1) and (1, 0, 0) is (h,
    // 0, h) under either weighting.
    for (int c : {0, 2, 3, 4}) {
        SCOPED_TRACE(c);
        EXPECT_NEAR(welded[c].x, h, 1e-7);
        EXPECT_EQ(welded[c].y, 0.0f);
        EXPECT_NEAR(welded[c].z, h, 1e-7);
    }
    EXPECT_EQ(welded[0].x, welded[3].x);
    EXPECT_EQ(welded[2].z, welded[4].z);
    expect_vec(welded[1], 0, 0, 1);
    expect_vec(welded[5], 1, 0, 0);

    const std::vector<Vec3f> split = kr::smooth_normals(fold(1));
    for (int c : {0, 1, 2}) expect_vec(split[c], 0, 0, 1);
    for (int c : {3, 4, 5}) expect_vec(split[c], 1, 0, 0);
}

TEST(MeshUtils, SmoothNormalsSkipDegenerateCornersAndAverageStoredNormals) {
    Mesh m;
    m.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {7, 7, 7}};
    m.normals = {{1, 0, 0}};
    // Triangle 2 runs 0, 2, 1, so its own face normal would be (0, 0, -1) and cancel triangle 0;
    // the x part in the averages below comes from the stored normal.
    m.triangles = {tri(0, 1, 2), tri(0, 0, 3), tri(0, 2, 1, 0, -1, 0)};
    m.objects = {"o"};
    // Triangle 2 carries a stored normal (1, 0, 0) but has the same corners as triangle 0
    // mirrored: the average at shared positions mixes (0, 0, 1) and (1, 0, 0).
    const std::vector<Vec3f> n = kr::smooth_normals(m);
    const float h = float(1 / std::sqrt(2.0));
    EXPECT_NEAR(n[0].x, h, 1e-7);
    EXPECT_NEAR(n[0].z, h, 1e-7);
    // The degenerate triangle adds nothing but its corners still get the welded averages.
    EXPECT_EQ(n[3].x, n[0].x);
    EXPECT_EQ(n[4].z, n[0].z);
    expect_vec(n[5], 0, 0, 0);  // nobody else at (7, 7, 7)
}

TEST(MeshUtils, AppendMergesObjectsByName) {
    Mesh dst, src;
    dst.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    dst.uvs = {{0, 0}};
    dst.normals = {{0, 0, 1}};
    dst.triangles = {tri(0, 1, 2, 0, 0, 0), tri(0, 1, 2, 1)};
    dst.objects = {"b", "c"};
    src.positions = {{5, 0, 0}, {6, 0, 0}, {5, 1, 0}};
    src.uvs = {{1, 1}, {2, 2}};
    src.normals = {{0, 1, 0}};
    src.triangles = {tri(0, 1, 2, 0, 1, 0), tri(2, 1, 0, 1, -1, -1)};
    src.objects = {"a", "b"};
    src.polygroups = {4, 5};

    kr::append_mesh(dst, src);
    EXPECT_MESH_VALID(dst);
    EXPECT_EQ(dst.objects, (std::vector<std::string>{"b", "c", "a"}));
    ASSERT_EQ(dst.triangles.size(), 4u);
    EXPECT_EQ(dst.triangles[2].object, 2u);
    EXPECT_EQ(dst.triangles[3].object, 0u);  // src's b joins dst's b
    // Indices move by the size dst's tables had before the append: position 0 + 3, uv 1 + 1,
    // normal 0 + 1. The -1 of the last triangle must stay -1, since adding an offset would make it
    // point at a real entry.
    EXPECT_EQ(dst.triangles[2].corners[0].position, 3u);
    EXPECT_EQ(dst.triangles[2].corners[0].uv, 2);
    EXPECT_EQ(dst.triangles[2].corners[0].normal, 1);
    EXPECT_EQ(dst.triangles[3].corners[0].uv, -1);
    EXPECT_EQ(dst.triangles[3].corners[0].normal, -1);
    // dst had no polygroups, so its two triangles get 0 before src's 4 and 5 follow. Tables that
    // are empty on both sides stay empty, as the next check shows.
    EXPECT_EQ(dst.polygroups, (std::vector<uint32_t>{0, 0, 4, 5}));
    EXPECT_TRUE(dst.materials.empty() && dst.blocks.empty() && dst.match_names.empty() && dst.corner_colors.empty());
}

TEST(MeshUtils, AppendMergesMaterialsAndFillsMissingTables) {
    Mesh dst, src;
    dst.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    dst.triangles = {tri(0, 1, 2)};
    dst.objects = {"o"};
    dst.corner_colors = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    src = dst;
    src.corner_colors.clear();
    src.triangles.push_back(tri(2, 1, 0));
    src.materials = {"steel", "", "wood"};
    src.triangle_materials = {2, 1};
    src.match_names = {"low_o"};
    src.objects = {"p"};

    kr::append_mesh(dst, src);
    EXPECT_MESH_VALID(dst);
    // dst had no materials, so the empty name comes first for its one triangle. src's steel, empty
    // and wood then map to 1, 0 and 2, which turns its triangle materials {2, 1} into {2, 0}.
    EXPECT_EQ(dst.materials, (std::vector<std::string>{"", "steel", "wood"}));
    EXPECT_EQ(dst.triangle_materials, (std::vector<uint32_t>{0, 2, 0}));
    EXPECT_EQ(dst.match_names, (std::vector<std::string>{"o", "low_o"}));
    ASSERT_EQ(dst.corner_colors.size(), 9u);
    expect_vec(dst.corner_colors[2], 0, 0, 1);
    expect_vec(dst.corner_colors[8], 0, 0, 0);

    // A src without materials puts its triangles on the empty-named one.
    Mesh plain;
    plain.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    plain.triangles = {tri(0, 1, 2)};
    plain.objects = {"o"};
    kr::append_mesh(dst, plain);
    EXPECT_EQ(dst.triangle_materials.back(), 0u);
    EXPECT_EQ(dst.match_names.size(), dst.objects.size());
}

TEST(MeshUtils, AppendMergesObjectsWithinBlocks) {
    Mesh dst, src;
    dst.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    dst.triangles = {tri(0, 1, 2, 0), tri(0, 1, 2, 1)};
    dst.objects = {"x", "y"};
    src = dst;
    src.objects = {"y", "x"};
    src.blocks = {"x", "g"};
    src.object_blocks = {0, 1};

    kr::append_mesh(dst, src);
    EXPECT_MESH_VALID(dst);
    // dst's objects became blocks of their own; src's y in block x is new, its x in block g too.
    EXPECT_EQ(dst.blocks, (std::vector<std::string>{"x", "y", "g"}));
    // An object is identified by its name together with its block, so a name may stand in the list
    // twice.
    EXPECT_EQ(dst.objects, (std::vector<std::string>{"x", "y", "y", "x"}));
    EXPECT_EQ(dst.object_blocks, (std::vector<uint32_t>{0, 1, 0, 2}));
    EXPECT_EQ(dst.triangles[2].object, 2u);
    EXPECT_EQ(dst.triangles[3].object, 3u);

    // The same src again merges every object into the ones just made.
    kr::append_mesh(dst, src);
    EXPECT_EQ(dst.objects.size(), 4u);
    EXPECT_EQ(dst.triangles[4].object, 2u);
    EXPECT_EQ(dst.triangles[5].object, 3u);
}

TEST(MeshUtils, AppendMatchesManyMaterialNames) {
    // 200,000 names on each side, half of them shared: a search per name would take minutes.
    constexpr uint32_t kNames = 200'000;
    Mesh dst, src;
    for (Mesh* m : {&dst, &src}) {
        m->positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
        m->objects = {"o"};
    }
    const auto name = [](uint32_t i) { return std::string("m").append(std::to_string(i)); };
    for (uint32_t i = 0; i < kNames; ++i) {
        dst.materials.push_back(name(i));
        src.materials.push_back(name(i + kNames / 2));
    }
    dst.materials.push_back("m7");  // a repeated name: the first keeps its index
    dst.triangles = {tri(0, 1, 2)};
    dst.triangle_materials = {kNames};
    src.triangles = {tri(0, 1, 2), tri(0, 1, 2), tri(0, 1, 2)};
    // These select m100000, which dst has at 100000, then m299999, which is new and ends up last,
    // then the entry renamed to m7 below, which must find index 7 and not the repeat at 200000.
    src.triangle_materials = {0, kNames - 1, kNames / 2 - 1};
    src.materials[kNames / 2 - 1] = "m7";

    kr::append_mesh(dst, src);
    EXPECT_MESH_VALID(dst);
    ASSERT_EQ(dst.materials.size(), kNames + 1 + kNames / 2);
    EXPECT_EQ(dst.materials[kNames + 1], name(kNames));
    EXPECT_EQ(dst.materials.back(), name(kNames + kNames / 2 - 1));
    EXPECT_EQ(dst.triangle_materials,
              (std::vector<uint32_t>{kNames, kNames / 2, static_cast<uint32_t>(dst.materials.size() - 1), 7}));
}

TEST(MeshUtils, AppendToItselfAndMaterialLookup) {
    Mesh m;
    m.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    m.triangles = {tri(0, 1, 2)};
    m.objects = {"o"};
    m.materials = {"a"};
    m.triangle_materials = {0};
    // Source and destination are one object, so the tables being read are the ones being extended;
    // the offsets must come from the sizes before the call, three positions and one triangle.
    kr::append_mesh(m, m);
    EXPECT_MESH_VALID(m);
    EXPECT_EQ(m.positions.size(), 6u);
    EXPECT_EQ(m.triangles[1].corners[2].position, 5u);
    EXPECT_EQ(m.objects.size(), 1u);
    EXPECT_EQ(m.triangle_materials, (std::vector<uint32_t>{0, 0}));

    EXPECT_EQ(kr::find_or_add_material(m, "a"), 0u);
    EXPECT_EQ(kr::find_or_add_material(m, "A"), 1u);
    EXPECT_EQ(kr::find_or_add_material(m, "A"), 1u);
    EXPECT_EQ(m.materials.size(), 2u);
}

}  // namespace
