#include "mesh/obj_attributes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "core/error.h"
#include "mesh/obj_reader.h"
#include "obj_test_files.h"
#include "support/mesh_invariants.h"

namespace kr {
namespace {

using ObjAttributesTest = test::ScratchFolder;

const std::string kSquare = "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nv 2 2 0\nv 3 1 0\n";

std::vector<float> flatten(const std::vector<Vec3f>& v) {
    std::vector<float> out;
    for (const Vec3f& c : v) out.insert(out.end(), {c.x, c.y, c.z});
    return out;
}

TEST_F(ObjAttributesTest, MaterialRunsFollowTheReadersTriangles) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> materials;
        std::vector<uint32_t> triangle_materials;
    } cases[] = {
        {"no usemtl", kSquare + "f 1 2 3\nf 1 2 3 4\n", {"default"}, {0, 0, 0}},
        {"faces before the first usemtl, then default named again",
         kSquare + "f 1 2 3\nusemtl  Red Paint # r\r\nf 1 2 3 4\nusemtl default\nf 1 2 3 4 5 6\nusemtl Red Paint # r\nf 1 2 3\n",
         {"default", "Red Paint # r"}, {0, 1, 1, 0, 0, 0, 0, 1}},
        {"an empty usemtl is a material of its own", kSquare + "usemtl\nf 1 2 3\nusemtl B\nf 1 2 3\n", {"", "B"}, {0, 1}},
        {"a comment after the corners", kSquare + "usemtl A\nf 1 2 3 4 # 5 6\n", {"A"}, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::filesystem::path path = write("m.obj", c.text);
        Mesh mesh = read_obj(path, {}, nullptr);
        const ObjAttributes a = read_obj_attributes(path, mesh);
        EXPECT_EQ(a.materials, c.materials);
        EXPECT_EQ(a.triangle_materials, c.triangle_materials);
        EXPECT_TRUE(a.vertex_colors.empty());
        EXPECT_EQ(flatten(a.material_colors), std::vector<float>(3 * c.materials.size(), 0.8f));

        attach_obj_attributes(mesh, path);
        EXPECT_EQ(mesh.materials, c.materials);
        EXPECT_EQ(mesh.triangle_materials, c.triangle_materials);
        EXPECT_MESH_VALID(mesh);
    }
}

TEST_F(ObjAttributesTest, VertexColours) {
    struct Case {
        std::string vertices;
        std::vector<float> colors;
    } cases[] = {
        {"v 1 2 3 0.5 0.5 0.5\nv 4 5 6\nv 0 0 1 1 0.25 +1\n", {0.5f, 0.5f, 0.5f, 0, 0, 0, 0, 0, 0}},
        {"v 1 2 3 1\nv 4 5 6 1 # 0 0 0\nv 0 0 1 2 3 4 5\n", {0, 0, 0, 0, 0, 0, 2, 3, 4}},
        {"v 1 2 3\nv 4 5 6 1\nv 0 0 1 0.1 0.2\n", {}},
        {"v 1 2 3 -1 7 inf\nv 4 5 6\nv 0 0 1\n", {-1, 7, std::numeric_limits<float>::infinity(), 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vertices);
        const std::filesystem::path path = write("c.obj", c.vertices + "f 1 2 3\n");
        const ObjAttributes a = read_obj_attributes(path, read_obj(path, {}, nullptr));
        EXPECT_EQ(flatten(a.vertex_colors), c.colors);
    }
}

TEST_F(ObjAttributesTest, LibrariesAreReadOnlyBesideTheFile) {
    write("obj/a.mtl", "newmtl A\nKd 1 0 0\nnewmtl  Twice \nKd 0.1 0.1 0.1\nnewmtl Bad\nKd 1 x 0\nnewmtl Short\nKd 1 0\n");
    write("obj/sub/b.mtl", "# second library\r\nnewmtl Twice\r\nKd 0 0 1\r\nnewmtl NoColour\r\nKd\r\n");
    write("shared.mtl", "newmtl Shared\nKd 0 1 0\n");
    write("obj/sub/c.mtl", "Kd 0.5 0.5 0.5\nnewmtl\nKd 0.5 0.5 0.5\n");
    const std::string text = kSquare +
                             "mtllib a.mtl ../shared.mtl C:/lib/a.mtl /etc/a.mtl sub/../a.mtl\n"
                             "mtllib sub\\b.mtl sub/c.mtl missing.mtl sub # b.mtl\n"
                             "usemtl A\nf 1 2 3\nusemtl Twice\nf 1 2 3\nusemtl Shared\nf 1 2 3\nusemtl Bad\nf 1 2 3\n"
                             "usemtl Short\nf 1 2 3\nusemtl NoColour\nf 1 2 3\nusemtl Unknown\nf 1 2 3\n";
    const std::filesystem::path path = write("obj/m.obj", text);
    const ObjAttributes a = read_obj_attributes(path, read_obj(path, {}, nullptr));
    const std::filesystem::path obj = folder_ / "obj";
    const std::vector<std::filesystem::path> libraries = {obj / "a.mtl", obj / "a.mtl", obj / "sub/b.mtl",
                                                          obj / "sub/c.mtl", obj / "missing.mtl", obj / "sub"};
    EXPECT_EQ(a.material_libraries, libraries);
    EXPECT_EQ(a.materials,
              (std::vector<std::string>{"A", "Twice", "Shared", "Bad", "Short", "NoColour", "Unknown"}));
    const float g = 0.8f;
    EXPECT_EQ(flatten(a.material_colors),
              (std::vector<float>{1, 0, 0, 0, 0, 1, g, g, g, g, g, g, g, g, g, g, g, g, g, g, g}));
}

// The bytes this process has read through system calls so far (Linux's rchar).
uint64_t bytes_read_so_far() {
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    ADD_FAILURE() << "no rchar in /proc/self/io";
    return 0;
}

// A library's colours replace those of the libraries before it, so what counts is the order of
// each library's last naming; every library is read once however often it is named.
TEST_F(ObjAttributesTest, ALibraryNamedAgainIsReadOnceAndKeepsItsLastPlace) {
    write("red.mtl", "newmtl M\nKd 1 0 0\nnewmtl Red\nKd 1 0 0\n");
    write("blue.mtl", "newmtl M\nKd 0 0 1\n");
    // A 4 MB library: read for each of its 100 namings, it would take 400 MB of reads.
    std::string large;
    while (large.size() < (4u << 20)) large += "newmtl filler" + std::to_string(large.size()) + "\nKd 0.5 0.5 0.5\n";
    write("large.mtl", large + "newmtl M\nKd 0 1 0\n");
    std::string hundred;
    for (int i = 0; i < 100; ++i) hundred += i % 2 == 0 ? " large.mtl" : " ./large.mtl";
    struct Case {
        std::string names;
        std::vector<float> m;  // the colour of material M
    } cases[] = {
        {"red.mtl blue.mtl", {0, 0, 1}},
        {"red.mtl blue.mtl red.mtl", {1, 0, 0}},
        {"red.mtl blue.mtl ./red.mtl blue.mtl", {0, 0, 1}},
        {"blue.mtl red.mtl sub/../blue.mtl red.mtl blue.mtl", {0, 0, 1}},
        {"red.mtl" + hundred + " blue.mtl", {0, 0, 1}},
        {"blue.mtl" + hundred, {0, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.names);
        const std::filesystem::path path = write("m.obj", kSquare + "mtllib " + c.names + "\nusemtl M\nf 1 2 3\n");
        const Mesh mesh = read_obj(path, {}, nullptr);
        const uint64_t before = bytes_read_so_far();
        const ObjAttributes a = read_obj_attributes(path, mesh);
        EXPECT_LT(bytes_read_so_far() - before, 3 * large.size());
        EXPECT_EQ(flatten(a.material_colors), c.m);
        size_t names = 0;
        for (size_t at = 0; at != std::string::npos; at = c.names.find(' ', at + 1)) ++names;
        EXPECT_EQ(a.material_libraries.size(), names) << "every naming is still listed";
    }
}

TEST_F(ObjAttributesTest, ASetCancelFlagStopsTheRead) {
    write("a.mtl", "newmtl M\nKd 1 0 0\n");
    const std::filesystem::path path = write("m.obj", kSquare + "mtllib a.mtl\nusemtl M\nf 1 2 3\n");
    Mesh mesh = read_obj(path, {}, nullptr);
    const std::atomic<bool> stop{true}, go{false};
    EXPECT_THROW(read_obj_attributes(path, mesh, &stop), Cancelled);
    EXPECT_THROW(attach_obj_attributes(mesh, path, &stop), Cancelled);
    EXPECT_TRUE(mesh.materials.empty());
    attach_obj_attributes(mesh, path, &go);
    EXPECT_EQ(mesh.materials, std::vector<std::string>{"M"});
}

TEST_F(ObjAttributesTest, Failures) {
    const std::filesystem::path path = write("m.obj", kSquare + "f 1 2 3\n");
    const std::filesystem::path other = write("other.obj", kSquare + "f 1 2 3 4\n");
    const std::filesystem::path missing = folder_ / "gone.obj";
    struct Case {
        std::filesystem::path path;
        Mesh mesh;
        std::string message;
    } cases[] = {
        {path, read_obj(other, {}, nullptr), "OBJ attributes do not match the mesh read from " + path.string()},
        {other, read_obj(write("fewer.obj", "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nf 1 2 3 4\n"), {}, nullptr),
         "OBJ attributes do not match the mesh read from " + other.string()},
        {missing, read_obj(path, {}, nullptr), "cannot open " + missing.string()},
        {folder_, read_obj(path, {}, nullptr), "cannot open " + folder_.string()},
    };
    for (Case& c : cases) {
        try {
            attach_obj_attributes(c.mesh, c.path);
            ADD_FAILURE() << c.message;
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        EXPECT_TRUE(c.mesh.materials.empty()) << "a failed attach leaves the mesh as it was";
    }
}

}  // namespace
}  // namespace kr
