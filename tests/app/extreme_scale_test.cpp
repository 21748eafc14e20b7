// A sphere pair far from unit size bakes the maps of the same pair at size 1: the tracer works
// in a power-of-two frame, face normals come from double precision where float squares would
// leave its range, and occlusion weighs hits within however short a window. Fixtures: the
// sample sphere pair scaled by 1e-8, 1e12 and beyond, and by 1e-40, which is refused; a UV
// sphere pair without normals, facing inward, from 1e-12 to 1e12 (occlusion) and from 1e-30 to
// 1e12 (ray curvature, the normal-map AO field).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "image/png.h"
#include "platform/os.h"
#include "support/exr_oracle.h"
#include "support/run_korrin.h"
#include "support/temp_path.h"

namespace fs = std::filesystem;

namespace {

using kr::test::quoted;

// The OBJ file with every vertex position multiplied by `scale`.
void write_scaled(const fs::path& from, const fs::path& to, double scale) {
    std::ifstream in(from);
    std::ofstream out(to);
    char text[128];
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("v ", 0) == 0) {
            std::istringstream words(line.substr(2));
            double x, y, z;
            words >> x >> y >> z;
            std::snprintf(text, sizeof text, "v %.9g %.9g %.9g", x * scale, y * scale, z * scale);
            out << text << '\n';
        } else {
            out << line << '\n';
        }
    }
}

// The samples of a map (an EXR) or a texture (a PNG), in [0, 1].
std::vector<double> values(const fs::path& file) {
    std::vector<double> v;
    if (file.extension() == ".exr") {
        const kr::test::ExrPlanes map = kr::test::read_exr_planes(file);
        for (const std::vector<float>& plane : map.planes) v.insert(v.end(), plane.begin(), plane.end());
        return v;
    }
    const kr::tex::ImageData image = kr::png::read_file(file);
    const bool wide = image.type == kr::tex::ComponentType::u16;
    const size_t n = image.bytes.size() / (wide ? 2 : 1);
    for (size_t i = 0; i < n; ++i) {
        if (wide) {
            uint16_t c;
            std::memcpy(&c, image.bytes.data() + 2 * i, 2);
            v.push_back(c / 65535.0);
        } else {
            v.push_back(image.bytes[i] / 255.0);
        }
    }
    return v;
}

// Texels more than 0.02 apart, as a fraction of all: a few texels may differ by one AO ray of
// 16 where a rounding at another scale tips a grazing ray.
double differing(const fs::path& a, const fs::path& b) {
    const std::vector<double> x = values(a), y = values(b);
    EXPECT_EQ(x.size(), y.size());
    size_t count = 0;
    for (size_t i = 0; i < x.size() && i < y.size(); ++i) count += std::fabs(x[i] - y[i]) > 0.02;
    return x.empty() ? 1.0 : static_cast<double>(count) / static_cast<double>(x.size());
}

TEST(ExtremeScale, MapsMatchTheUnitScale) {
    const fs::path dir = fs::temp_directory_path() / ("korrin_extreme_scale_" + std::to_string(kr::platform::process_id()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path samples = fs::path(KORRIN_SOURCE_DIR) / "samples";
    kr::png::write_file(dir / "tex.png", [] {
        kr::tex::ImageData t(16, 16, 3, kr::tex::ComponentType::u8);
        for (size_t i = 0; i < t.bytes.size(); ++i) t.bytes[i] = static_cast<uint8_t>(i * 53 + 7);
        return t;
    }().view());
    const auto bake = [&](const std::string& tag, double scale) {
        const fs::path low = dir / ("low_" + tag + ".obj"), high = dir / ("high_" + tag + ".obj");
        write_scaled(samples / "sphere_low.obj", low, scale);
        write_scaled(samples / "sphere_high.obj", high, scale);
        const kr::test::Outcome maps = kr::test::run_korrin(
            "meshmaps --low " + quoted(low) + " --high " + quoted(high) + " --size 64 --ao-rays 16 --out-ao " +
            quoted(dir / ("ao_" + tag + ".exr")) + " --out-opacity " + quoted(dir / ("op_" + tag + ".exr")));
        EXPECT_EQ(maps.code, 0) << tag << ": " << maps.err;
        const kr::test::Outcome moved = kr::test::run_korrin(
            "transfer --mode m2m --target " + quoted(low) + " --high " + quoted(high) + " --size 64 --texture " +
            quoted(dir / "tex.png") + " --out " + quoted(dir / ("t_" + tag + ".png")));
        EXPECT_EQ(moved.code, 0) << tag << ": " << moved.err;
    };
    bake("1", 1.0);
    for (const auto& [tag, scale] : {std::pair{"1e-8", 1e-8}, {"1e12", 1e12}, {"1e-30", 1e-30}, {"1e30", 1e30}}) {
        SCOPED_TRACE(tag);
        bake(tag, scale);
        EXPECT_LT(differing(dir / "ao_1.exr", dir / ("ao_" + std::string(tag) + ".exr")), 0.01);
        EXPECT_EQ(differing(dir / "op_1.exr", dir / ("op_" + std::string(tag) + ".exr")), 0.0);
        EXPECT_LT(differing(dir / "t_1.png", dir / ("t_" + std::string(tag) + ".png")), 0.01);
    }
    // Subnormal coordinates leave the rays too few bits: refused, naming the mesh's size.
    write_scaled(samples / "sphere_low.obj", dir / "low_tiny.obj", 1e-40);
    write_scaled(samples / "sphere_high.obj", dir / "high_tiny.obj", 1e-40);
    const kr::test::Outcome tiny =
        kr::test::run_korrin("meshmaps --low " + quoted(dir / "low_tiny.obj") + " --high " +
                             quoted(dir / "high_tiny.obj") + " --size 16 --out-ao " + quoted(dir / "tiny.exr"));
    EXPECT_EQ(tiny.code, 1);
    EXPECT_NE(tiny.err.find("the traced mesh is too small: its largest coordinate is 1.0008"), std::string::npos)
        << tiny.err;
    fs::remove_all(dir);
}

// A UV sphere of `rings` x `segments` quads around the origin, its faces wound clockwise seen
// from outside, so that their normals, taken from the winding, point inward and every
// occlusion ray finds the sphere's inside. UVs by longitude and latitude when asked; vertex
// normals (inward) when asked, else none.
void write_inward_sphere(const fs::path& path, int rings, int segments, double radius, bool uvs,
                         bool normals = false) {
    std::ofstream out(path);
    for (int i = 0; i <= rings; ++i) {
        for (int j = 0; j <= segments; ++j) {
            const double theta = std::numbers::pi * i / rings, phi = 2 * std::numbers::pi * j / segments;
            const double x = std::sin(theta) * std::cos(phi), y = std::cos(theta), z = std::sin(theta) * std::sin(phi);
            out << "v " << radius * x << ' ' << radius * y << ' ' << radius * z << '\n';
            if (uvs) out << "vt " << double(j) / segments << ' ' << 1.0 - double(i) / rings << '\n';
            if (normals) out << "vn " << -x << ' ' << -y << ' ' << -z << '\n';
        }
    }
    const auto corner = [&](int v) {
        const std::string i = std::to_string(v);
        return i + (uvs ? "/" + i : normals ? "/" : "") + (normals ? "/" + i : "");
    };
    const int row = segments + 1;
    for (int i = 0; i < rings; ++i) {
        for (int j = 0; j < segments; ++j) {
            const int a = i * row + j + 1, b = a + 1, c = a + row, d = c + 1;
            if (i != rings - 1) out << "f " << corner(a) << ' ' << corner(c) << ' ' << corner(d) << '\n';
            if (i != 0) out << "f " << corner(a) << ' ' << corner(d) << ' ' << corner(b) << '\n';
        }
    }
}

TEST(ExtremeScale, OcclusionOfATinyMeshWithoutNormals) {
    // Hits weigh by their share of the occlusion window at every scale, however short the
    // window: a sphere pair of 1e-8 units darkens as it does at 1. Large scales for symmetry.
    const kr::test::TempFolder dir("korrin_tiny_occlusion");
    write_inward_sphere(dir / "low_1.obj", 8, 16, 1.0, true);
    write_inward_sphere(dir / "high_1.obj", 32, 64, 1.01, false);
    const auto bake = [&](const std::string& tag) {
        const kr::test::Outcome maps = kr::test::run_korrin(
            "meshmaps --low " + quoted(dir / ("low_" + tag + ".obj")) + " --high " +
            quoted(dir / ("high_" + tag + ".obj")) + " --size 32 --front 0.1 --rear 0.1 --ao-rays 16 --out-ao " +
            quoted(dir / ("ao_" + tag + ".exr")));
        EXPECT_EQ(maps.code, 0) << tag << ": " << maps.err;
        return dir / ("ao_" + tag + ".exr");
    };
    const fs::path unit = bake("1");
    const std::vector<double> ao = values(unit);
    size_t dark = 0;
    for (const double v : ao) dark += v > 0.0 && v < 0.9;
    ASSERT_GT(dark, ao.size() / 2);  // every covered texel sees the sphere's inside
    for (const auto& [tag, scale] : {std::pair{"1e-7", 1e-7}, {"1e-8", 1e-8}, {"1e-10", 1e-10}, {"1e-12", 1e-12},
                                     {"1e6", 1e6}, {"1e12", 1e12}}) {
        SCOPED_TRACE(tag);
        write_scaled(dir / "low_1.obj", dir / ("low_" + std::string(tag) + ".obj"), scale);
        write_scaled(dir / "high_1.obj", dir / ("high_" + std::string(tag) + ".obj"), scale);
        EXPECT_LT(differing(unit, bake(tag)), 0.01);
    }
}

TEST(ExtremeScale, CurvatureAndTheNormalMapAoFieldOfASmallSpherePair) {
    // Ray curvature bakes the same map from 1e-30 to 1e12 units, with the high sphere's normals
    // and with its face normals: the probe's face normal and the sphere fit's squares once left
    // the float range there (one flat value at 1e-10). In a low-as-high bake the normal-map AO
    // field, whose UV frames once went to zero below about 1e-5 units, darkens as at 1 (the
    // tangent frames it reads hold down to about 1e-15).
    const kr::test::TempFolder dir("korrin_tiny_curvature");
    write_inward_sphere(dir / "low_1.obj", 8, 16, 1.0, true);
    write_inward_sphere(dir / "high_1.obj", 32, 64, 1.01, false, true);
    write_inward_sphere(dir / "facets_1.obj", 32, 64, 1.01, false);
    kr::tex::ImageData bumps(64, 64, 3, kr::tex::ComponentType::u8);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
            uint8_t* texel = bumps.bytes.data() + 3 * (size_t(y) * 64 + size_t(x));
            texel[0] = static_cast<uint8_t>(128 + 90 * std::sin(2 * std::numbers::pi * x / 8));
            texel[1] = static_cast<uint8_t>(128 + 90 * std::cos(2 * std::numbers::pi * y / 8));
            texel[2] = 200;
        }
    kr::png::write_file(dir / "bumps.png", bumps.view());
    const auto path = [&](const std::string& name, const std::string& tag, const char* extension) {
        return dir / (name + "_" + tag + extension);
    };
    const auto bake = [&](const std::string& tag) {
        const std::string low = quoted(path("low", tag, ".obj"));
        for (const std::string high : {"high", "facets"}) {
            const kr::test::Outcome rays = kr::test::run_korrin(
                "meshmaps --low " + low + " --high " + quoted(path(high, tag, ".obj")) +
                " --size 64 --front 0.1 --rear 0.1 --out-curvature " + quoted(path("cv_" + high, tag, ".exr")));
            EXPECT_EQ(rays.code, 0) << tag << ": " << rays.err;
        }
        const kr::test::Outcome field =
            kr::test::run_korrin("meshmaps --low " + low + " --low-as-high --normal-map " + quoted(dir / "bumps.png") +
                                 " --size 64 --ao-rays 16 --out-ao " + quoted(path("ao", tag, ".exr")));
        EXPECT_EQ(field.code, 0) << tag << ": " << field.err;
    };
    bake("1");
    // The sphere's curvature reaches the map: covered texels far from the flat 0.5.
    const std::vector<double> curvature = values(path("cv_high", "1", ".exr"));
    size_t bent = 0;
    for (const double v : curvature) bent += v < 0.1;
    ASSERT_GT(bent, curvature.size() / 2);
    for (const auto& [tag, scale] : {std::pair{"1e-6", 1e-6}, {"1e-10", 1e-10}, {"1e-30", 1e-30}, {"1e12", 1e12}}) {
        SCOPED_TRACE(tag);
        for (const char* mesh : {"low", "high", "facets"})
            write_scaled(path(mesh, "1", ".obj"), path(mesh, tag, ".obj"), scale);
        bake(tag);
        EXPECT_LT(differing(path("cv_high", "1", ".exr"), path("cv_high", tag, ".exr")), 0.01);
        EXPECT_LT(differing(path("cv_facets", "1", ".exr"), path("cv_facets", tag, ".exr")), 0.01);
        if (scale >= 1e-10) {
            EXPECT_LT(differing(path("ao", "1", ".exr"), path("ao", tag, ".exr")), 0.01);
        }
    }
}

}  // namespace
