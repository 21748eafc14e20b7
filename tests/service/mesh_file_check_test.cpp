/*
 * Checks the two steps around reading a mesh file: deciding whether a path may be opened at all,
 * and cutting a loaded mesh down to named objects. The path tests compare exact messages and then
 * follow the descriptor of a checked file through a rename, a move and its closing. The selection
 * tests build one small mesh by hand, call select_objects on it and look at how the remaining
 * arrays are renumbered. They also show that a selection that fails leaves its input as it was.
 */
#include "service/mesh_file_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "core/error.h"
#include "mesh/mesh_load.h"

namespace kr::service {
namespace {

// Turns both outcomes into one string, "size N" or the error's text, so that a table row needs
// only one expected value.
std::string check(const std::string& path) {
    try {
        return "size " + std::to_string(check_mesh_path(path).size());
    } catch (const Error& e) {
        return e.what();
    }
}

TEST(CheckMeshPath, RefusesDevicesAndWhatIsNotARegularFile) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("korrin-path-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // COM10 is an ordinary name, as the reserved ones stop at COM9. The line written below is 8
    // bytes long, which gives the row "size 8".
    const std::string file = (dir / "COM10.obj").string();
    std::ofstream(file) << "v 0 0 0\n";
    const std::string fifo = (dir / "pipe.obj").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string missing = (dir / "missing.obj").string();
    const struct {
        std::string path, expected;
    } rows[] = {
        {"\\\\.\\PhysicalDrive0", "not a mesh file (a device path): PhysicalDrive0"},
        {"//./pipe/x", "not a mesh file (a device path): x"},
        {"\\\\?\\GLOBALROOT\\Device\\Null", "not a mesh file (a device path): Null"},
        {"/scenes/con.obj", "not a mesh file (a device name): con.obj"},
        {"aux.fbx", "not a mesh file (a device name): aux.fbx"},
        {"C:\\meshes\\COM1.obj", "not a mesh file (a device name): COM1.obj"},
        {"lpt9.glb", "not a mesh file (a device name): lpt9.glb"},
        {"nul .obj", "not a mesh file (a device name): nul .obj"},
        {"clock$:stream", "not a mesh file (a device name): clock$:stream"},
        {file, "size 8"},
        {(dir / "console.obj").string(),
         "cannot open mesh file: " + (dir / "console.obj").string() + ": No such file or directory (errno 2)"},
        {missing, "cannot open mesh file: " + missing + ": No such file or directory (errno 2)"},
        {dir.string(), "not a mesh file (not a regular file): " + dir.string()},
        {fifo, "not a mesh file (not a regular file): " + fifo},  // must not wait for a writer
        {"/dev/zero", "not a mesh file (not a regular file): /dev/zero"},
    };
    for (const auto& row : rows) EXPECT_EQ(check(row.path), row.expected) << row.path;
    std::filesystem::remove_all(dir);
}

// The checked file stays open for the read: a file renamed into the path after the check is
// not the one read, and the descriptor closes with the last owner of the checked file.
TEST(CheckMeshPath, TheReadTakesTheCheckedFileThroughItsDescriptor) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("korrin-held-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::filesystem::path path = dir / "mesh.obj", other = dir / "other.obj";
    std::ofstream(path) << "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";
    std::ofstream(other) << "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nf 1 2 3 4\n";
    CheckedMeshFile checked = check_mesh_path(path);
    // The rename replaces the name only. The first file, with 1 triangle, lives on through the
    // open descriptor, while the path now leads to a quad that loads as 2.
    std::filesystem::rename(other, path);
    ObjReadOptions options;
    options.source_fd = checked.fd();
    EXPECT_EQ(load_mesh(path, options).triangles.size(), 1u);
    EXPECT_EQ(load_mesh(path, {}).triangles.size(), 2u);

    const int fd = checked.fd();
    {
        const CheckedMeshFile owner = std::move(checked);
        // The move must leave -1 behind; otherwise both objects would close the same number, and
        // the second close could hit a file opened in between.
        EXPECT_EQ(checked.fd(), -1);
        EXPECT_EQ(owner.fd(), fd);
        // The descriptor is marked close-on-exec, so a program started meanwhile does not inherit
        // it.
        EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC);
    }
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    std::filesystem::remove_all(dir);
}

TEST(CheckMeshPath, FileTypes) {
    using std::filesystem::file_type;
    // Only the two values that say there is no known file give false. A directory or a pipe gives
    // true, so refusing those is left to check_mesh_path.
    EXPECT_FALSE(is_mesh_file_type(file_type::none));
    EXPECT_FALSE(is_mesh_file_type(file_type::not_found));
    for (const file_type type : {file_type::regular, file_type::directory, file_type::symlink, file_type::fifo,
                                 file_type::character, file_type::unknown})
        EXPECT_TRUE(is_mesh_file_type(type));
}

// Body (objects Head, Torso) and Eyes (objects EyeL, EyeR), one triangle each, with UVs on some.
Mesh blocks_mesh() {
    Mesh mesh;
    for (int i = 0; i < 8; ++i) mesh.positions.push_back({static_cast<float>(i), 0, 0});
    for (int i = 0; i < 4; ++i) mesh.uvs.push_back({i * 0.25, 0});
    mesh.normals.push_back({0, 0, 1});
    mesh.objects = {"Head", "EyeL", "Torso", "EyeR"};
    mesh.blocks = {"Body", "Eyes"};
    mesh.object_blocks = {0, 1, 0, 1};
    mesh.materials = {"Skin", "Iris"};
    const uint32_t corners[4][3] = {{0, 1, 2}, {5, 6, 7}, {2, 3, 4}, {7, 6, 5}};
    for (uint32_t t = 0; t < 4; ++t) {
        Triangle tri;
        tri.object = t;
        for (int k = 0; k < 3; ++k) tri.corners[k] = {corners[t][k], t == 3 ? 3 : -1, 0};
        mesh.triangles.push_back(tri);
        mesh.triangle_materials.push_back(t % 2);
        mesh.polygroups.push_back(10 + t);
        for (int k = 0; k < 3; ++k) mesh.corner_colors.push_back({static_cast<float>(t), 0, 0});
    }
    return mesh;
}

// "Eyes" is a block name and stands for its objects EyeL and EyeR, so triangles 1 and 3 remain.
// Everything that counts per object, triangle or corner shrinks with them.
TEST(SelectObjects, KeepsNamedGroupsWithCompactedArrays) {
    Mesh mesh = blocks_mesh();
    select_objects(mesh, {"Eyes"});
    EXPECT_EQ(mesh.objects, (std::vector<std::string>{"EyeL", "EyeR"}));
    EXPECT_EQ(mesh.blocks, (std::vector<std::string>{"Eyes"}));
    EXPECT_EQ(mesh.object_blocks, (std::vector<uint32_t>{0, 0}));
    ASSERT_EQ(mesh.triangles.size(), 2u);
    ASSERT_EQ(mesh.positions.size(), 3u);  // 5, 6, 7 in order of first use
    EXPECT_FLOAT_EQ(mesh.positions[0].x, 5);
    // Triangle 3 starts at old position 7, which the kept triangle before it used third, so its
    // new number is 2. In the same way old UV 3 becomes 0, and -1 stays -1.
    EXPECT_EQ(mesh.triangles[1].corners[0].position, 2u);
    EXPECT_EQ(mesh.triangles[1].object, 1u);
    EXPECT_EQ(mesh.uvs.size(), 1u);
    EXPECT_EQ(mesh.triangles[1].corners[0].uv, 0);
    EXPECT_EQ(mesh.triangles[0].corners[0].uv, -1);
    EXPECT_EQ(mesh.triangle_materials, (std::vector<uint32_t>{1, 1}));
    EXPECT_EQ(mesh.polygroups, (std::vector<uint32_t>{11, 13}));
    EXPECT_FLOAT_EQ(mesh.corner_colors[3].x, 3);
    // The material list is not compacted: both names stay, so the kept triangles can go on using
    // index 1.
    EXPECT_EQ(mesh.materials.size(), 2u);
}

TEST(SelectObjects, ByObjectNameWithoutBlocksAndFailuresLeaveTheMeshAlone) {
    Mesh mesh = blocks_mesh();
    mesh.blocks.clear();
    mesh.object_blocks.clear();
    mesh.match_names = {"h", "l", "t", "r"};
    // The names are given in reverse, but the result keeps the mesh's own order. match_names runs
    // parallel to objects and must be cut with it. Positions 0 to 4 remain, 5 in all, as Head and
    // Torso share position 2.
    select_objects(mesh, {"Torso", "Head"});
    EXPECT_EQ(mesh.objects, (std::vector<std::string>{"Head", "Torso"}));
    EXPECT_EQ(mesh.match_names, (std::vector<std::string>{"h", "t"}));
    EXPECT_EQ(mesh.positions.size(), 5u);

    const Mesh before = blocks_mesh();
    Mesh copy = before;
    try {
        // "Body" exists and "Legs" does not. All names must be found before anything is cut, or
        // the mesh would be left half selected.
        select_objects(copy, {"Body", "Legs"});
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "the file has no object named \"Legs\"");
    }
    EXPECT_EQ(copy.triangles.size(), before.triangles.size());
    // Adds an object without triangles in a block of its own. The name is found this time, so the
    // call fails at the later step, and the 5 objects must still be there afterwards.
    copy.objects.push_back("Empty");
    copy.blocks.push_back("Nothing");
    copy.object_blocks.push_back(2);
    try {
        select_objects(copy, {"Nothing"});
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "the named objects have no triangles");
    }
    EXPECT_EQ(copy.objects.size(), 5u);
}

}  // namespace
}  // namespace kr::service
