/*
 * Tests four mesh operations on small hand-made data: packing a preview buffer, deriving one
 * normal per position, applying a 4x4 matrix, and merging several meshes into one. Each test
 * builds its own copy of the same one-triangle mesh and adjusts it, so no state passes between
 * them. Expected values are exact floats, which works because the inputs are small whole numbers.
 */
#include "service/mesh_preview.h"

#include <cstring>

#include <gtest/gtest.h>

#include "core/error.h"

namespace kr::service {
namespace {

Mesh one_triangle() {
    Mesh mesh;
    // The triangle runs counterclockwise in the z = 0 plane, so its face normal is (0, 0, 1). The
    // fourth position belongs to no triangle; tests rely on that.
    mesh.positions = {{0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {5, 5, 5}};
    mesh.normals = {{0, 1, 0}, {0, 0, 0}};
    Triangle t;
    for (uint32_t k = 0; k < 3; ++k) t.corners[k] = {k, -1, static_cast<int32_t>(k == 0 ? 0 : 1)};
    mesh.triangles = {t};
    mesh.objects = {"T"};
    return mesh;
}

TEST(MeshPreview, LayoutIsPositionsNormalsThenIndices) {
    Mesh mesh = one_triangle();
    // Without the unused position, 3 positions and 3 normals of 12 bytes each plus 3 indices of 4
    // bytes make 84.
    mesh.positions.pop_back();
    ASSERT_EQ(preview_bytes(mesh), 84u);
    std::vector<unsigned char> out(84, 0xee);
    write_preview(mesh, out.data(), 2);
    float values[18];
    std::memcpy(values, out.data(), 72);
    EXPECT_EQ(values[3], 2.0f);                         // position 1 at byte 12
    for (int p = 0; p < 3; ++p) EXPECT_EQ(values[9 + 3 * p + 2], 1.0f);  // normals at byte 36
    uint32_t indices[3];
    std::memcpy(indices, out.data() + 72, 12);
    EXPECT_EQ(indices[2], 2u);
}

TEST(MeshPreview, UnusedPositionsGetNoNormal) {
    const std::vector<Vec3f> normals = preview_normals(one_triangle());
    EXPECT_EQ(normals[3].x, 0.0f);
    EXPECT_EQ(normals[3].z, 0.0f);
    EXPECT_EQ(normals[0].z, 1.0f);
}

TEST(TransformMesh, Table) {
    const struct {
        const char* label;
        // Row by row, with the translation in the fourth column: "mirror" takes x = 2 to -2 + 1 =
        // -1.
        std::array<double, 16> matrix;
        Vec3f position1;   // where (2, 0, 0) goes
        Vec3f normal0;     // where (0, 1, 0) goes
        // A mirroring matrix turns the triangle over, so corners 1 and 2 trade places to keep its
        // winding facing outward.
        uint32_t corner1;  // position index of corner 1 afterwards
        std::string error;
    } rows[] = {
        {"up Y", {1, 0, 0, 0, 0, 0, -1, 0, 0, 1, 0, 0, 0, 0, 0, 1}, {2, 0, 0}, {0, 0, 1}, 1, ""},
        {"mirror", {-1, 0, 0, 1, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, {-1, 0, 0}, {0, 1, 0}, 2, ""},
        {"scale", {2, 0, 0, 0, 0, 4, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, {4, 0, 0}, {0, 1, 0}, 1, ""},
        {"singular", {1e-13, 0, 0, 0, 0, 1e-13, 0, 0, 0, 0, 1e-13, 0, 0, 0, 0, 1}, {2, 0, 0}, {0, 1, 0}, 1,
         "the axis matrix cannot be inverted"},
        {"overflow", {1e38, 0, 0, 0, 0, 1e38, 0, 0, 0, 0, 1e38, 0, 0, 0, 0, 1}, {}, {}, 1,
         "the axis matrix moves positions out of float range"},
    };
    for (const auto& row : rows) {
        Mesh mesh = one_triangle();
        // Times 1e38 this is 1e39, beyond the float limit of about 3.4e38, while the triangle's
        // own largest coordinate, 2e38, still fits. So positions no triangle uses are
        // range-checked too.
        mesh.positions[3] = {10, 10, 10};
        std::string error;
        try {
            transform_mesh(mesh, row.matrix, 3);
        } catch (const Error& e) {
            error = e.what();
        }
        EXPECT_EQ(error, row.error) << row.label;
        if (!row.error.empty()) {
            // The label is a plain char pointer; the std::string makes this compare text rather
            // than addresses.
            if (row.label == std::string("singular")) {
                EXPECT_EQ(mesh.positions[1].x, 2.0f);  // nothing changed
            }
            continue;
        }
        EXPECT_EQ(mesh.positions[1].x, row.position1.x) << row.label;
        EXPECT_EQ(mesh.positions[1].y, row.position1.y) << row.label;
        EXPECT_EQ(mesh.normals[0].x, row.normal0.x) << row.label;
        EXPECT_EQ(mesh.normals[0].y, row.normal0.y) << row.label;
        EXPECT_EQ(mesh.normals[0].z, row.normal0.z) << row.label;
        EXPECT_EQ(mesh.normals[1].z, 1.0f) << row.label;  // a zero normal becomes (0, 0, 1)
        EXPECT_EQ(mesh.triangles[0].corners[1].position, row.corner1) << row.label;
    }
}

}  // namespace
}  // namespace kr::service

#include "service/merge_geometry.h"

namespace kr::service {
namespace {

TEST(MergeGeometry, OffsetsPositionsAndCapsRepeatedMeshes) {
    const Mesh a = one_triangle();
    const Mesh merged = merge_geometry({&a, &a});
    EXPECT_EQ(merged.positions.size(), 8u);
    // The second copy's indices move up by the first copy's 4 positions: 2 + 4 = 6.
    EXPECT_EQ(merged.triangles[1].corners[2].position, 6u);
    EXPECT_EQ(merged.triangles[1].corners[2].normal, -1);
    EXPECT_EQ(merged.objects, std::vector<std::string>{"default"});
    // A key listed many times: the counts, not the memory, decide.
    Mesh wide;
    wide.triangles.resize(1 << 20);
    // 2048 pointers to one mesh of 2^20 triangles count as 2^31, one over the limit, while only
    // one mesh is held in memory.
    std::vector<const Mesh*> many(2048, &wide);
    try {
        merge_geometry(many);
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "the merged meshes hold more than 2^31 - 1 triangles");
    }
}

}  // namespace
}  // namespace kr::service
