// The OBJ files of the assimp-testmodels package, written by many exporters (and some broken
// on purpose): each must be read or refused with a kr::Error that names the file, never crash,
// and every file that reads must also give attributes that line up with its triangles.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"
#include "mesh/mesh_load.h"
#include "mesh/obj_attributes.h"
#include "mesh/obj_reader.h"
#include "support/mesh_invariants.h"

namespace kr {
namespace {

// Both tests here read from one installed sample folder. The first gathers the .obj files found
// under it and judges each by what read_obj and the attribute calls do with it. The second pins
// exact results for three files by their path.
const std::filesystem::path kModels = "/usr/share/assimp/models";

std::vector<std::filesystem::path> sample_files() {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    // With the error_code forms, a missing folder ends the loop instead of throwing, so the list
    // comes back empty and the caller's size check reports it.
    for (auto it = std::filesystem::recursive_directory_iterator(kModels, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        std::string ext = it->path().extension().string();
        // Taking unsigned char keeps bytes above 127 from reaching tolower as negative values,
        // which is undefined.
        std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
        if (ext == ".obj" && it->is_regular_file()) files.push_back(it->path());
    }
    // Directory iteration has no specified order; sorting keeps the printed lines comparable
    // between runs.
    std::sort(files.begin(), files.end());
    return files;
}

ObjReadOptions threads(int n) {
    ObjReadOptions o;
    o.threads = n;
    return o;
}

TEST(ObjSampleFiles, EachIsReadOrRefusedClearly) {
    const std::vector<std::filesystem::path> files = sample_files();
    // This must stop the test: with no files the last check would pass as 0 >= 0.
    ASSERT_GE(files.size(), 20u) << "assimp-testmodels is not installed (scripts/install-deps.sh installs it)";
    size_t read = 0;
    for (const std::filesystem::path& path : files) {
        SCOPED_TRACE(path.string());
        try {
            ObjReadReport report;
            Mesh mesh = read_obj(path, threads(1), &report);
            EXPECT_MESH_VALID(mesh);
            // The thread count must not change the mesh, so one and eight threads have to hash
            // alike.
            EXPECT_EQ(mesh_hash(read_obj(path, threads(8), nullptr)), mesh_hash(mesh));
            const ObjAttributes attributes = read_obj_attributes(path, mesh);
            EXPECT_EQ(attributes.material_colors.size(), attributes.materials.size());
            attach_obj_attributes(mesh, path);
            EXPECT_MESH_VALID(mesh);
            // Counted only after the attribute steps, so an Error from those makes the file a
            // refusal too.
            ++read;
            std::printf("read    %-40s %7zu triangles %3zu objects %3zu materials\n",
                        path.filename().string().c_str(), mesh.triangles.size(), mesh.objects.size(),
                        mesh.materials.size());
        } catch (const Cancelled&) {
            ADD_FAILURE() << "cancelled without a progress hook";
        } catch (const Error& e) {
            const std::string message = e.what();
            EXPECT_EQ(e.kind, kErrorGeneral);
            EXPECT_NE(message.find(path.string()), std::string::npos) << message;
            std::printf("refused %s\n", message.c_str());
        }
    }
    // Refusals pass one by one, so this catches a reader that refuses nearly everything; of 21
    // files, 10 must read.
    EXPECT_GE(read, files.size() / 2) << "most sample files are valid OBJ";
}

TEST(ObjSampleFiles, KnownFiles) {
    const Mesh box = read_obj(kModels / "OBJ/box.obj", {}, nullptr);
    EXPECT_EQ(box.positions.size(), 8u);
    EXPECT_EQ(box.triangles.size(), 12u);
    EXPECT_THROW(read_obj(kModels / "OBJ/point_cloud.obj", {}, nullptr), Error);
    try {
        read_obj(kModels / "invalid/empty.obj", {}, nullptr);
        // Without this, a read that throws nothing would pass unnoticed.
        ADD_FAILURE() << "an empty file read";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "mesh has no faces: " + (kModels / "invalid/empty.obj").string());
    }
}

}  // namespace
}  // namespace kr
