// The FBX reader's conversion of a scene into one mesh, on small scenes written by the tests
// in ASCII and binary form (32- and 64-bit records, plain and compressed arrays).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "core/error.h"
#include "fbx_fixture.h"
#include "mesh/fbx.h"
#include "mesh/mesh_load.h"
#include "support/mesh_invariants.h"

namespace fs = std::filesystem;
using namespace kr::test::fbx;

namespace {

// The folder is a function-local static: the first call creates it, and later calls in the same
// process get the same path. Scenes written under the same file name therefore share one path, so
// a test that needs a file to stay put gives it its own name.
fs::path temp_dir() {
    static const TempFolder folder("korrin-fbx-reader");
    return folder.path;
}

// The three encodings that write_scene can produce: text, binary at version 7400 with plain
// arrays, and binary at version 7500 with compressed arrays.
enum class Form { kAscii, kBinary32, kBinary64Compressed };

// Returns the full path of the written file. The default name matters: the error tests compare
// whole messages, and those contain "scene.fbx".
std::string write_scene(const Scene& s, Form form, const std::string& file = "scene.fbx") {
    const std::string bytes = form == Form::kAscii ? s.ascii() : form == Form::kBinary32 ? s.binary(7400, false)
                                                                                        : s.binary(7500, true);
    return write_file(temp_dir() / file, bytes).string();
}

// Writes the scene and reads it straight back, so a second call may reuse the default path: the
// earlier mesh is already in memory by then.
kr::Mesh read(const Scene& s, Form form, kr::ObjReadReport* report = nullptr, kr::ObjReadOptions options = {}) {
    return kr::read_fbx(write_scene(s, form), options, report);
}

// Gives the message of the kr::Error that the read throws. A read that succeeds yields "(no
// error)", so a failed comparison shows plainly that nothing was thrown. Exceptions of other types
// pass through and fail the test.
std::string error_of(const Scene& s, Form form = Form::kAscii, kr::ObjReadOptions options = {}) {
    try {
        kr::read_fbx(write_scene(s, form), options, nullptr);
    } catch (const kr::Error& e) {
        return e.what();
    }
    return "(no error)";
}

// One model (id 10) with one mesh (id 20) made of these vertices and polygons.
Scene single(std::vector<double> vertices, std::vector<int32_t> polygons, std::vector<FNode> layers = {},
             std::vector<FNode> model_props = {}, const std::string& model_name = "Thing") {
    // In the polygon list a negative entry closes a face and holds the bitwise complement of its
    // last index: {0, 1, 2, -4} is the one quad 0, 1, 2, 3, because ~3 is -4.
    Scene s;
    s.settings = {int_prop("UpAxis", 1), prop("UnitScaleFactor", {f64(100)}, "double")};  // metres, Y up
    s.objects = {model(10, model_name, std::move(model_props)), geometry(20, "ThingMesh", std::move(vertices), std::move(polygons), std::move(layers))};
    // Each pair is child first, then parent: the model hangs under the root, id 0, and the mesh
    // under the model. Tests that add materials append to this list.
    s.connections = {oo(10, 0), oo(20, 10)};
    return s;
}

// A unit square at z = 0, counter-clockwise seen from +Z, with three coordinates to a vertex.
const std::vector<double> kQuad = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0};

// Follows a corner's position index into the shared position list; k runs from 0 to 2.
kr::Vec3f pos(const kr::Mesh& m, const kr::Triangle& t, int k) { return m.positions[t.corners[k].position]; }

void expect_vec(const kr::Vec3f& v, double x, double y, double z, double tol = 1e-6) {
    EXPECT_NEAR(v.x, x, tol);
    EXPECT_NEAR(v.y, y, tol);
    EXPECT_NEAR(v.z, z, tol);
}

// Each TEST_P on this fixture runs once for each encoding listed below, with the encoding
// available from GetParam().
class EveryForm : public ::testing::TestWithParam<Form> {};
INSTANTIATE_TEST_SUITE_P(Fbx, EveryForm, ::testing::Values(Form::kAscii, Form::kBinary32, Form::kBinary64Compressed));

TEST_P(EveryForm, QuadSplitsIntoTwoTrianglesWhateverTheQuadsMode) {
    for (uint32_t quads : {0u, 1u}) {
        kr::ObjReadOptions options;
        options.quads = quads;
        kr::ObjReadReport report;
        // A stale value put in on purpose: the check for 0 further down shows that the reader
        // overwrites the report it is handed instead of adding to it.
        report.lines = 99;
        const kr::Mesh m = read(single(kQuad, {0, 1, 2, -4}), GetParam(), &report, options);
        EXPECT_MESH_VALID(m);
        ASSERT_EQ(m.triangles.size(), 2u);
        // The quad is cut along the diagonal from corner 1 to corner 3, and both halves keep the
        // winding of the face.
        const uint32_t want[2][3] = {{0, 1, 3}, {1, 2, 3}};
        for (int t = 0; t < 2; ++t) {
            for (int k = 0; k < 3; ++k) EXPECT_EQ(m.triangles[t].corners[k].position, want[t][k]) << t << "," << k;
        }
        EXPECT_EQ(report.quads_split, 1u);
        // A quad counts only under quads_split; the polygons counter is for faces with more than
        // four corners.
        EXPECT_EQ(report.polygons, 0u);
        EXPECT_EQ(report.lines, 0u);
        EXPECT_EQ(m.objects, std::vector<std::string>{"Thing"});
        // With no material connected and no colour layer, these lists stay empty; they are not
        // filled with default entries for each triangle.
        EXPECT_TRUE(m.materials.empty());
        EXPECT_TRUE(m.triangle_materials.empty());
        EXPECT_TRUE(m.corner_colors.empty());
    }
}

TEST_P(EveryForm, EveryFormReadsIntoTheSameMesh) {
    // Normals, UVs through an index, colours, two materials and a pentagon, under a rotated and
    // scaled node: the ASCII and binary forms must agree to the last bit.
    std::vector<double> verts = {0, 0, 0, 2, 0, 0, 3, 1, 0, 1, 2, 0, -1, 1, 0, 0, 0, 1, 1, 0, 1, 1, 1, 1, 0, 1, 1};
    // Nine vertices and nine face corners: the pentagon 0 to 4, closed by -5, then the quad 5 to
    // 8, closed by -9. Normals and the UV index have one entry per corner, colours have four
    // components for each of the nine vertices.
    Scene s = single(verts, {0, 1, 2, 3, -5, 5, 6, 7, -9},
                     {layer("LayerElementNormal", "ByPolygonVertex", "Direct", "Normals",
                            {0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 0, 1, 0, 0, 0, 1, 0}),
                      layer("LayerElementUV", "ByPolygonVertex", "IndexToDirect", "UV", {0, 0, 1, 0, 1, 1, 0.5, 0.25},
                            "UVIndex", {0, 1, 2, 3, 0, 1, 2, 3, 0}),
                      layer("LayerElementColor", "ByVertice", "Direct", "Colors",
                            {1, 0, 0, 1, 0, 1, 0, 1, 0, 0, 1, 1, 1, 1, 0, 1, 0, 1, 1, 1, 1, 0, 1, 1, .5, .5, .5, 1, .25, .25, .25, 1,
                             .75, .5, .25, 1}),
                      material_layer("ByPolygon", {1, 0})},
                     {vec3("Lcl Rotation", 10, 20, 30), vec3("Lcl Scaling", 1, 2, 3), vec3("Lcl Translation", 4, 5, 6)});
    s.objects.push_back(material(30, "Paint"));
    s.objects.push_back(material(31, "Metal"));
    // The order of these connections sets the numbering that the material layer uses: Paint is 0
    // and Metal is 1. The layer's {1, 0} thus gives the pentagon Metal and the quad Paint.
    s.connections.push_back(oo(30, 10));
    s.connections.push_back(oo(31, 10));
    kr::ObjReadReport report;
    const kr::Mesh m = read(s, GetParam(), &report);
    EXPECT_MESH_VALID(m);
    // The pentagon gives three triangles and the quad two. That makes 15 corner colours, and three
    // triangles with Metal followed by two with Paint.
    EXPECT_EQ(m.triangles.size(), 5u);
    EXPECT_EQ(report.polygons, 1u);
    EXPECT_EQ(report.quads_split, 1u);
    EXPECT_EQ(m.materials, (std::vector<std::string>{"", "Metal", "Paint"}));
    EXPECT_EQ(m.triangle_materials, (std::vector<uint32_t>{1, 1, 1, 2, 2}));
    EXPECT_EQ(m.corner_colors.size(), 15u);
    const kr::Mesh ascii = read(s, Form::kAscii);
    EXPECT_EQ(kr::mesh_hash(m), kr::mesh_hash(ascii));
}

TEST(FbxReader, FacesOfFewerThanThreeCornersAreSkipped) {
    const std::vector<double> verts = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    // Three faces: 0,1 then 0,1,2 then 2,0. Only the middle one has enough corners to become a
    // triangle.
    const kr::Mesh m = read(single(verts, {0, -2, 0, 1, -3, 2, -1}), Form::kAscii);
    EXPECT_EQ(m.triangles.size(), 1u);
    // Here the faces are 0,1 then 1,2 then the single corner 2, so nothing is left after skipping,
    // and an empty result is an error, not an empty mesh.
    EXPECT_EQ(error_of(single(verts, {0, -2, 1, -3, -3})), "the mesh file scene.fbx has no triangles");
}

TEST(FbxReader, MirroringNodeReversesTrianglesAndTheirColours) {
    const std::vector<double> verts = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    // Corner 0 is red, corner 1 green and corner 2 blue, so a swap of corners shows in the
    // colours.
    const std::vector<FNode> colours = {layer("LayerElementColor", "ByPolygonVertex", "Direct", "Colors",
                                              {1, 0, 0, 1, 0, 1, 0, 1, 0, 0, 1, 1})};
    const kr::Mesh plain = read(single(verts, {0, 1, -3}, colours), Form::kAscii);
    // A negative scale on one axis turns the triangle inside out. The reader makes up for it by
    // swapping the last two corners: (1,0,0) becomes (-1,0,0) and moves from place 1 to place 2.
    const kr::Mesh mirrored = read(single(verts, {0, 1, -3}, colours, {vec3("Lcl Scaling", -1, 1, 1)}), Form::kAscii);
    ASSERT_EQ(mirrored.triangles.size(), 1u);
    const kr::Triangle& t = mirrored.triangles[0];
    expect_vec(pos(mirrored, t, 0), 0, 0, 0);
    expect_vec(pos(mirrored, t, 1), 0, 1, 0);
    expect_vec(pos(mirrored, t, 2), -1, 0, 0);
    ASSERT_EQ(mirrored.corner_colors.size(), 3u);
    // The colours must move with their corners: blue now comes second and green third. The
    // unmirrored mesh, checked last, keeps green second.
    expect_vec(mirrored.corner_colors[1], 0, 0, 1);
    expect_vec(mirrored.corner_colors[2], 0, 1, 0);
    expect_vec(plain.corner_colors[1], 0, 1, 0);
}

TEST(FbxReader, ZeroScaleKeepsPositionsButDropsNormals) {
    const std::vector<double> verts = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    const std::vector<FNode> normals = {layer("LayerElementNormal", "ByPolygonVertex", "Direct", "Normals", {0, 0, 1, 0, 0, 1, 0, 0, 1})};
    // A scale of zero on Z makes the node's matrix singular, so it has no inverse to carry normals
    // through. The triangle lies at z = 0 and keeps its three distinct positions.
    const kr::Mesh m = read(single(verts, {0, 1, -3}, normals, {vec3("Lcl Scaling", 1, 1, 0)}), Form::kAscii);
    EXPECT_MESH_VALID(m);
    EXPECT_EQ(m.positions.size(), 3u);
    EXPECT_TRUE(m.normals.empty());
    // -1 is the index of a corner that has no normal.
    for (const kr::Corner& c : m.triangles[0].corners) EXPECT_EQ(c.normal, -1);
}

TEST(FbxReader, UvsAreStoredAsTheFileHasThem) {
    const kr::Mesh m = read(single({0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, -3},
                                   {layer("LayerElementUV", "AllSame", "Direct", "UV", {0.25, 0.25})}),
                            Form::kAscii);
    // One value mapped to the whole mesh is stored once, and all three corners point to it. A
    // flipped V would come out as 0.75; 0.25 is exact in binary, so the comparison needs no
    // tolerance.
    ASSERT_EQ(m.uvs.size(), 1u);
    EXPECT_EQ(m.uvs[0].u, 0.25);
    EXPECT_EQ(m.uvs[0].v, 0.25);
    for (const kr::Corner& c : m.triangles[0].corners) EXPECT_EQ(c.uv, 0);
}

TEST(FbxReader, ObjectNamesComeFromNodeMeshOrTypedId) {
    const std::vector<double> tri = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    Scene s;
    s.settings = {prop("UnitScaleFactor", {f64(100)}, "double")};
    s.objects = {model(10, "Same"), model(11, "Same"), model(12, ""), model(13, ""),
                 geometry(20, "", tri, {0, 1, -3}), geometry(21, "Named", tri, {0, 1, -3})};
    // Mesh 20 hangs under three models and is therefore read three times, once for each; mesh 21
    // hangs under the last. Models 12 and 13 have empty names, which forces the fallbacks.
    s.connections = {oo(10, 0), oo(11, 0), oo(12, 0), oo(13, 0), oo(20, 10), oo(20, 11), oo(20, 12), oo(21, 13)};
    const kr::Mesh m = read(s, Form::kBinary32);
    // Equal names share one object, so four models give three. Model 12 and its mesh are both
    // unnamed, which leaves the numbered name; model 13 takes the name of its mesh.
    EXPECT_MESH_VALID(m);
    // The scene's root is node 0, so the third model is node 3.
    EXPECT_EQ(m.objects, (std::vector<std::string>{"Same", "node_3", "Named"}));
    ASSERT_EQ(m.triangles.size(), 4u);
    EXPECT_EQ(m.triangles[0].object, 0u);
    EXPECT_EQ(m.triangles[1].object, 0u);

    // The listing must agree with the mesh above although it reads the ASCII form. "Same" counts
    // two triangles, one from each model of that name, and none with UVs, since the meshes have no
    // UV layer.
    const std::string path = write_scene(s, Form::kAscii, "listed.fbx");
    const std::vector<kr::MeshObjectInfo> rows = kr::list_fbx_objects(path, {});
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].name, "Same");
    EXPECT_EQ(rows[0].triangles, 2u);
    EXPECT_EQ(rows[0].uv_triangles, 0u);
    EXPECT_EQ(rows[2].name, "Named");
    // The general lister must reach the same rows from the path alone.
    EXPECT_EQ(kr::list_mesh_objects(path, {}).size(), 3u);
}

TEST(FbxReader, FaceMaterialsIndexTheNodeListOrFallBackToTheEmptyName) {
    const std::vector<double> verts = {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0};
    struct Case {
        const char* what;
        std::vector<FNode> layers;
        std::vector<uint32_t> want;  // per triangle, into {"", "Red", "Blue"} in order of first use
        // The expected material list, which the numbers in want index. The empty name stands at 0
        // and only materials that a face uses follow: "all same" lists Red but not Blue.
        std::vector<std::string> names;
    };
    // The node's list is Red at 0 and Blue at 1. Unlike the layer values tested further down, a
    // material index outside the list is not clamped: 2 and -1, or a missing entry, give the empty
    // name. With no layer at all, faces take the node's first material.
    const Case cases[] = {
        {"by polygon", {material_layer("ByPolygon", {1, 0})}, {1, 2}, {"", "Blue", "Red"}},
        {"all same", {material_layer("AllSame", {0})}, {1, 1}, {"", "Red"}},
        {"past the end and negative", {material_layer("ByPolygon", {2, -1})}, {0, 0}, {""}},
        {"shorter than the faces", {material_layer("ByPolygon", {1})}, {1, 0}, {"", "Blue"}},
        {"no material layer", {}, {1, 1}, {"", "Red"}},
    };
    for (const Case& c : cases) {
        Scene s = single(verts, {0, 1, -3, 1, 3, -3}, c.layers);
        s.objects.push_back(material(30, "Red"));
        s.objects.push_back(material(31, "Blue"));
        s.connections.push_back(oo(30, 10));
        s.connections.push_back(oo(31, 10));
        const kr::Mesh m = read(s, Form::kAscii);
        EXPECT_MESH_VALID(m);
        EXPECT_EQ(m.triangle_materials, c.want) << c.what;
        EXPECT_EQ(m.materials, c.names) << c.what;
    }
}

TEST(FbxReader, MaterialsOnTheMeshServeWhenTheNodeHasNone) {
    Scene s = single({0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, -3}, {material_layer("AllSame", {0})});
    s.objects.push_back(material(30, "OnMesh"));
    // The material is connected to the mesh, id 20, and the model has none of its own, so index 0
    // has to be looked up in the mesh's list.
    s.connections.push_back(oo(30, 20));
    const kr::Mesh m = read(s, Form::kAscii);
    EXPECT_EQ(m.materials, (std::vector<std::string>{"", "OnMesh"}));
    EXPECT_EQ(m.triangle_materials, std::vector<uint32_t>{1});
}

TEST(FbxReader, LargerPolygonsGoThroughTheTriangulator) {
    // A planar L-shaped hexagon (not convex) and a self-crossing pentagon.
    const std::vector<double> verts = {0, 0, 0, 2, 0, 0, 2, 1, 0, 1, 1, 0, 1, 2, 0, 0, 2, 0,
                                       0, 0, 1, 2, 0, 1, 0, 2, 1, 2, 2, 1, 1, -1, 1};
    kr::ObjReadReport report;
    // The hexagon uses vertices 0 to 5 and the pentagon 6 to 10. A face of n corners gives n - 2
    // triangles, hence 4 and 3, also for the self-crossing one, which is the one counted as
    // inexact.
    const kr::Mesh m = read(single(verts, {0, 1, 2, 3, 4, -6, 6, 7, 8, 9, -11}), Form::kAscii, &report);
    EXPECT_MESH_VALID(m);
    EXPECT_EQ(m.triangles.size(), 4u + 3u);
    EXPECT_EQ(report.polygons, 2u);
    EXPECT_EQ(report.polygons_inexact, 1u);
    EXPECT_EQ(report.quads_split, 0u);
    // The hexagon's triangles cover its area exactly (3 square units), none outside it.
    double area = 0;
    for (int t = 0; t < 4; ++t) {
        const kr::Vec3f a = pos(m, m.triangles[t], 0), b = pos(m, m.triangles[t], 1), c = pos(m, m.triangles[t], 2);
        // Half the cross product is the signed area in the XY plane, so a triangle wound the wrong
        // way would subtract. The loop relies on the hexagon, first in the file, supplying the
        // first four triangles.
        area += 0.5 * ((b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x));
    }
    EXPECT_NEAR(area, 3.0, 1e-9);
}

TEST(FbxReader, LayerMappingsAndClampedIndices) {
    // Two triangles sharing an edge: corners 0,1,2 and 1,3,2 over four control points.
    const std::vector<double> verts = {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0};
    const std::vector<int32_t> polys = {0, 1, -3, 1, 3, -3};
    // Normal values are axis-aligned unit vectors: value k is +X (0), +Y (1), +Z (2), -X (3).
    const std::vector<double> four = {1, 0, 0, 0, 1, 0, 0, 0, 1, -1, 0, 0};
    struct Case {
        const char* what;
        FNode layer;
        std::vector<int> want;  // the normal value of each of the six corners
    };
    // An example of the two-step lookup: "by vertex, index to direct" goes from the corner's
    // control point to the index list {2, 2, 1, 0} and then to the value. Control points 0, 1, 2
    // give 2, 2, 1, and 1, 3, 2 give 2, 0, 1.
    const Case cases[] = {
        {"by polygon vertex, direct", layer("LayerElementNormal", "ByPolygonVertex", "Direct", "Normals",
                                            {1, 0, 0, 0, 1, 0, 0, 0, 1, -1, 0, 0, 1, 0, 0, 0, 1, 0}),
         {0, 1, 2, 3, 0, 1}},
        {"by polygon vertex, index to direct", layer("LayerElementNormal", "ByPolygonVertex", "IndexToDirect", "Normals",
                                                     four, "NormalsIndex", {3, 2, 1, 0, 0, 0}),
         {3, 2, 1, 0, 0, 0}},
        {"by control point, direct", layer("LayerElementNormal", "ByVertice", "Direct", "Normals", four), {0, 1, 2, 1, 3, 2}},
        {"by vertex, index to direct", layer("LayerElementNormal", "ByVertex", "IndexToDirect", "Normals", four,
                                             "NormalsIndex", {2, 2, 1, 0}),
         {2, 2, 1, 2, 0, 1}},
        {"by polygon", layer("LayerElementNormal", "ByPolygon", "Direct", "Normals", four), {0, 0, 0, 1, 1, 1}},
        {"all same", layer("LayerElementNormal", "AllSame", "Direct", "Normals", four), {0, 0, 0, 0, 0, 0}},
        // Out-of-range entries are clamped into the value list: past the end to the last value,
        // negative to the first; a missing index entry counts as past the end.
        {"clamped indices", layer("LayerElementNormal", "ByPolygonVertex", "IndexToDirect", "Normals", four,
                                  "NormalsIndex", {7, -5, 2, 1}),
         {3, 0, 2, 1, 3, 3}},
        {"direct values too few", layer("LayerElementNormal", "ByPolygonVertex", "Direct", "Normals", four),
         {0, 1, 2, 3, 3, 3}},
    };
    const kr::Vec3f axes[4] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {-1, 0, 0}};
    for (const Case& c : cases) {
        const kr::Mesh m = read(single(verts, polys, {c.layer}), Form::kAscii);
        EXPECT_MESH_VALID(m);
        ASSERT_EQ(m.triangles.size(), 2u) << c.what;
        // k counts corners in file order across both triangles: k = 4 is corner 1 of the second
        // triangle, control point 3.
        for (int k = 0; k < 6; ++k) {
            const kr::Corner& corner = m.triangles[k / 3].corners[k % 3];
            // The assertion comes before the lookup because a corner without a normal holds -1,
            // which must not be used as an index.
            ASSERT_GE(corner.normal, 0) << c.what;
            const kr::Vec3f& n = m.normals[corner.normal];
            const kr::Vec3f& w = axes[c.want[k]];
            // The node has no rotation or scale, so axis-aligned unit normals must come through
            // exactly and are compared without a tolerance.
            EXPECT_TRUE(n.x == w.x && n.y == w.y && n.z == w.z) << c.what << ", corner " << k;
        }
    }
    // ByEdge and unknown mappings are not per-corner data: the corners get none.
    const kr::Mesh by_edge = read(single(verts, polys, {layer("LayerElementNormal", "ByEdge", "Direct", "Normals", four)}),
                                  Form::kAscii);
    EXPECT_TRUE(by_edge.normals.empty());
    EXPECT_EQ(by_edge.triangles[0].corners[0].normal, -1);
}

TEST(FbxReader, PositionIndicesPastTheControlPointsAreClamped) {
    // -10 closes the face with index 9, but there are only three control points, so the corner
    // gets the last one, 2.
    const kr::Mesh m = read(single({0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, -10}), Form::kAscii);
    EXPECT_MESH_VALID(m);
    EXPECT_EQ(m.triangles[0].corners[2].position, 2u);
}

TEST(FbxReader, ValuesThatAreNotFiniteAreRefused) {
    const std::vector<double> tri = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    const double inf = HUGE_VAL;
    EXPECT_EQ(error_of(single(tri, {0, 1, -3}, {}, {vec3("Lcl Translation", inf, 0, 0)})),
              "the FBX file scene.fbx has a transform that is not finite");
    // 1e300 is finite as a double but too large for a float, so this covers a coordinate that only
    // stops being finite when it is narrowed.
    EXPECT_EQ(error_of(single({0, 0, 0, 1e300, 0, 0, 0, 1, 0}, {0, 1, -3}), Form::kBinary32),
              "the FBX file scene.fbx has a position that is not finite");
    EXPECT_EQ(error_of(single(tri, {0, 1, -3}, {layer("LayerElementUV", "AllSame", "Direct", "UV", {0, NAN})}), Form::kBinary32),
              "the FBX file scene.fbx has a UV that is not finite");
}

TEST(FbxReader, ProgressHookCanCancelWhileReadingAndAtTheEnd) {
    // All the reads below use this one file, so their numbers of progress calls can be compared.
    const std::string path = write_scene(single(kQuad, {0, 1, 2, -4}), Form::kBinary32);
    const uint64_t size = fs::file_size(path);
    int calls = 0;
    kr::ObjReadOptions counting;
    counting.progress = [&](uint64_t done, uint64_t total) {
        ++calls;
        EXPECT_EQ(total, size);
        EXPECT_LE(done, total);
        return true;
    };
    kr::read_fbx(path, counting);
    ASSERT_GE(calls, 2);  // at least one while reading, one at the end
    // Refuses the first call, made while reading, and then the last, made at the end. Each must
    // end the read with kr::Cancelled. With fewer than two calls both rounds would test the same
    // one, hence the assertion above.
    for (int refuse : {1, calls}) {
        int seen = 0;
        kr::ObjReadOptions options;
        // Returns false only on the call whose number equals refuse.
        options.progress = [&](uint64_t, uint64_t) { return ++seen != refuse; };
        EXPECT_THROW(kr::read_fbx(path, options), kr::Cancelled) << "refusing call " << refuse;
    }
    // The lister makes only the calls of the reading stage.
    int listed = 0;
    kr::ObjReadOptions listing;
    listing.progress = [&](uint64_t, uint64_t) { return ++listed, true; };
    kr::list_fbx_objects(path, listing);
    // The full read makes one more call, at its end, which the lister does not.
    EXPECT_EQ(listed, calls - 1);
}

TEST(FbxReader, MemoryLimitBoundsTheParseAndTheMesh) {
    const Scene s = single(kQuad, {0, 1, 2, -4});
    kr::ObjReadOptions tight;
    tight.memory_limit_bytes = 4096;
    try {
        kr::read_fbx(write_scene(s, Form::kAscii), tight);
        FAIL() << "no error";
    } catch (const kr::OutOfMemory& e) {
        EXPECT_EQ(e.kind, kr::kErrorHostOutOfMemory);
        EXPECT_EQ(e.limit_bytes, 4096u);
        EXPECT_GT(e.needed_bytes, 4096u);
        // The fields carry exact byte counts, while the message speaks in whole megabytes, where a
        // limit of 4096 bytes shows as 0.
        EXPECT_EQ(std::string(e.what()), "the mesh file scene.fbx needs about 1 MB; the limit is 0 MB");
    }
    kr::ObjReadOptions roomy;
    // 64 MiB, enough for the same scene to load normally, which shows that the limit and not the
    // scene caused the error.
    roomy.memory_limit_bytes = 64u << 20;
    EXPECT_EQ(read(s, Form::kAscii, nullptr, roomy).triangles.size(), 2u);
}

TEST(FbxReader, LoadMeshReachesTheReader) {
    // The upper-case extension must lead load_mesh to the FBX reader just as a lower-case one
    // would.
    const std::string path = write_scene(single(kQuad, {0, 1, 2, -4}), Form::kAscii, "by_extension.FBX");
    EXPECT_EQ(kr::load_mesh(path, {}).triangles.size(), 2u);
}

}  // namespace
