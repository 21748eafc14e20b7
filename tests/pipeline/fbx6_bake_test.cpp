// A low and high pair in FBX 6 files bakes, byte for byte, the maps the same pair gives as OBJ
// files: the low in a Z-up file under a scaled and moved parent in half-metre units, the high
// a pyramid in a plain metre, Y-up file.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "mesh/fbx_fixture.h"
#include "mesh/mesh_load.h"
#include "pipeline/pipeline.h"
#include "support/temp_path.h"

namespace fs = std::filesystem;
using namespace kr::test::fbx;

namespace {

// A 3 x 3 grid of quads facing +Z in the world, x from 0.25 to 1, y from 0 to 0.75, its
// UVs a grid inside the unit square. In the file (Z up, front -Y, half-metre units) it lies in
// the plane y = 0 facing -Y, under a parent that scales by 2 and moves by 0.5 units along X.
// Every coordinate is a multiple of 1/8, so both readers give the same floats.
Scene6 low_scene() {
    std::vector<double> vertices, normals, uvs;
    std::vector<int32_t> polygons, uv_index;
    for (int j = 0; j <= 3; ++j) {
        for (int i = 0; i <= 3; ++i) {
            vertices.insert(vertices.end(), {i * 0.25, 0, j * 0.25});
            normals.insert(normals.end(), {0, -1, 0});
            uvs.insert(uvs.end(), {i * 0.25 + 0.125, j * 0.25 + 0.125});
        }
    }
    for (int j = 0; j < 3; ++j) {
        for (int i = 0; i < 3; ++i) {
            const int v = j * 4 + i;
            polygons.insert(polygons.end(), {v, v + 1, v + 5, ~(v + 4)});
            uv_index.insert(uv_index.end(), {v, v + 1, v + 5, v + 4});
        }
    }
    Scene6 s;
    s.settings = {int_prop60("UpAxis", 2), int_prop60("UpAxisSign", 1), int_prop60("FrontAxis", 1),
                  int_prop60("FrontAxisSign", -1), int_prop60("CoordAxis", 0), int_prop60("CoordAxisSign", 1),
                  prop60("UnitScaleFactor", {f64(50)}, "double")};
    s.objects = {model6("Rig", "Null", {vec3_60("Lcl Translation", 0.5, 0, 0), vec3_60("Lcl Scaling", 2, 2, 2)}),
                 mesh_model6("Low", vertices, polygons,
                             {layer("LayerElementNormal", "ByVertice", "Direct", "Normals", normals),
                              layer("LayerElementUV", "ByPolygonVertex", "IndexToDirect", "UV", uvs, "UVIndex", uv_index)})};
    s.connections = {connect6("Model", "Low", "Model", "Rig"), connect6("Model", "Rig", "Model", "Scene")};
    return s;
}

std::string low_obj() {
    std::string obj = "o Low\n";
    char line[96];
    for (int j = 0; j <= 3; ++j) {
        for (int i = 0; i <= 3; ++i) {
            std::snprintf(line, sizeof line, "v %g %g 0\nvt %g %g\nvn 0 0 1\n", i * 0.25 + 0.25, j * 0.25, i * 0.25 + 0.125,
                          j * 0.25 + 0.125);
            obj += line;
        }
    }
    for (int j = 0; j < 3; ++j) {
        for (int i = 0; i < 3; ++i) {
            const int v = j * 4 + i + 1;
            std::snprintf(line, sizeof line, "f %d/%d/%d %d/%d/%d %d/%d/%d %d/%d/%d\n", v, v, v, v + 1, v + 1, v + 1, v + 5, v + 5,
                          v + 5, v + 4, v + 4, v + 4);
            obj += line;
        }
    }
    return obj;
}

// A pyramid over the low grid, its apex 0.25 above the grid's middle.
Scene6 high_scene() {
    Scene6 s;
    s.settings = {int_prop60("UpAxis", 1), prop60("UnitScaleFactor", {f64(100)}, "double")};
    s.objects = {mesh_model6("High", {-0.5, -0.5, -0.125, 1.5, -0.5, -0.125, 1.5, 1.5, -0.125, -0.5, 1.5, -0.125, 0.625, 0.375, 0.25},
                             {0, 1, -5, 1, 2, -5, 2, 3, -5, 3, 0, -5})};
    s.connections = {connect6("Model", "High", "Model", "Scene")};
    return s;
}

const char* const kHighObj =
    "o High\nv -0.5 -0.5 -0.125\nv 1.5 -0.5 -0.125\nv 1.5 1.5 -0.125\nv -0.5 1.5 -0.125\nv 0.625 0.375 0.25\n"
    "f 1 2 5\nf 2 3 5\nf 3 4 5\nf 4 1 5\n";

std::string file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Folder {
    fs::path path = kr::test::process_temp_path("korrin_fbx6_bake");
    Folder() { fs::create_directories(path); }
    ~Folder() { fs::remove_all(path); }
};

// The Normal map (EXR) and Opacity map (PNG) of a bake of these files.
std::pair<std::string, std::string> bake(const Folder& folder, const fs::path& low, const fs::path& high) {
    kr::pipeline::Options options;
    options.settings.width = options.settings.height = 64;
    options.settings.relative_scale = 0;
    options.settings.front = options.settings.rear = 0.5f;
    kr::pipeline::Outputs outputs;
    outputs.out_normal = folder.path / "normal.exr";
    outputs.out_opacity = folder.path / "opacity.png";
    const kr::Mesh low_mesh = kr::load_mesh(low, {});
    const kr::Mesh high_mesh = kr::load_mesh(high, {});
    const kr::pipeline::Report r = kr::pipeline::run_bake(low_mesh, high_mesh, options, outputs, nullptr, {}, nullptr);
    EXPECT_GT(r.coverage_hits, 0u);
    return {file_bytes(outputs.out_normal), file_bytes(outputs.out_opacity)};
}

TEST(Fbx6Bake, PairBakesTheMapsOfTheSamePairInObj) {
    const Folder folder;
    const fs::path low_obj_path = write_file(folder.path / "low.obj", low_obj());
    const fs::path high_obj_path = write_file(folder.path / "high.obj", kHighObj);
    const auto [normal, opacity] = bake(folder, low_obj_path, high_obj_path);
    ASSERT_FALSE(normal.empty());
    ASSERT_FALSE(opacity.empty());
    const struct {
        const char* what;
        std::string low, high;
    } forms[] = {
        {"ascii", low_scene().ascii(), high_scene().ascii()},
        {"binary", low_scene().binary(), high_scene().binary(6100, true)},
    };
    for (const auto& f : forms) {
        const fs::path low = write_file(folder.path / "low.fbx", f.low);
        const fs::path high = write_file(folder.path / "high.fbx", f.high);
        const auto [fbx_normal, fbx_opacity] = bake(folder, low, high);
        EXPECT_TRUE(fbx_normal == normal) << f.what;
        EXPECT_TRUE(fbx_opacity == opacity) << f.what;
    }
}

}  // namespace
