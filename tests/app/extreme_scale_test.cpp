// A sphere pair far from unit size bakes the maps of the same pair at size 1: the tracer works
// in a power-of-two frame and face normals come from double precision where float squares
// would leave its range. Fixtures: the sample sphere pair scaled by 1e-8, 1e12 and beyond, and
// by 1e-40, which is refused.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "image/png.h"
#include "platform/os.h"
#include "support/exr_oracle.h"
#include "support/run_korrin.h"

namespace fs = std::filesystem;

namespace {

std::string quoted(const fs::path& path) {
    std::string q = "'";
    q += path.string();
    q += '\'';
    return q;
}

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

}  // namespace
