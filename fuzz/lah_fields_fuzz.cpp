// The low-as-high fields on arbitrary input. Byte 0 picks the mode:
//   even: bytes 1-4 pick the map width and height (1 to 128), the UDIM tile (1001 to 1100) and
//         the curvature multiplier; the rest is an OBJ low mesh whose seam edges are painted.
//         Every painted value must be finite and within the angle bound, every other 0.
//   odd:  the rest is read as raw doubles (any bits: NaN, infinities, huge values): UV segment
//         ends for the segment painter, and UVs and texel coordinates for the curvature image.
//         Nothing may be painted but the value, no sample may return anything but a unit or a
//         zero normal, and no coordinate may reach an undefined conversion.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "fuzz_files.h"
#include "mesh/obj_reader.h"
#include "meshmaps/cv_image.h"
#include "meshmaps/lah_fields.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

struct Reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    double next() {
        uint64_t bits = 0;
        for (int k = 0; k < 8; ++k) bits = bits << 8 | (at < size ? data[at++] : 0);
        double d;
        std::memcpy(&d, &bits, 8);
        return d;
    }
};

void check_unit_or_zero(const kr::Vec3f& n) {
    const double len = std::sqrt(double(n.x) * n.x + double(n.y) * n.y + double(n.z) * n.z);
    if (!(len == 0.0 || std::fabs(len - 1.0) < 1e-5)) fail("a curvature-image sample is neither unit nor zero");
}

void seam_mode(const uint8_t* data, size_t size) {
    if (size < 5) return;
    const int width = 1 + data[1] % 128;
    const int height = 1 + data[2] % 128;
    const int udim = 1001 + data[3] % 100;
    const double multiplier = data[4] / 64.0;
    const std::string_view obj(reinterpret_cast<const char*>(data + 5), size - 5);
    const auto path = kr::fuzz::write_scratch("low.obj", obj);
    kr::ObjReadOptions options;
    options.threads = 1;
    options.memory_limit_bytes = 64u << 20;
    kr::Mesh low;
    try {
        low = kr::read_obj(path, options, nullptr);
    } catch (const kr::Error&) {
        return;
    }
    std::vector<uint8_t> coverage(static_cast<size_t>(width) * height);
    for (size_t i = 0; i < coverage.size(); ++i) coverage[i] = (i * 7 + data[0]) % 5 != 0;
    std::vector<float> plane(coverage.size(), 0.0f);
    const double scene = 1.0;
    kr::meshmaps::build_mesh_field(low, coverage, width, height, udim, scene, multiplier, plane);
    const double bound = multiplier > 0 ? 200.0 / (2.0 * std::numbers::pi * scene * multiplier) * std::numbers::pi : 0;
    for (size_t i = 0; i < plane.size(); ++i) {
        const float v = plane[i];
        if (v == 0.0f) continue;
        if (!std::isfinite(v) || std::fabs(v) > bound * 1.0001) fail("a seam value beyond the angle bound");
        if (coverage[i] == 0) fail("a seam painted an uncovered texel");
    }
}

void raw_mode(const uint8_t* data, size_t size) {
    Reader in{data, size, 1};
    const int width = 1 + (size > 1 ? data[1] % 64 : 0);
    const int height = 1 + (size > 2 ? data[2] % 64 : 0);
    std::vector<uint8_t> coverage(static_cast<size_t>(width) * height, 1);
    std::vector<float> plane(coverage.size(), 0.0f);
    const kr::Vec2d a{in.next(), in.next()};
    const kr::Vec2d b{in.next(), in.next()};
    kr::meshmaps::paint_segment(width, height, coverage, plane, a, b, 3.0f);
    for (const float v : plane)
        if (v != 0.0f && v != 3.0f) fail("the segment painter wrote something else");

    kr::meshmaps::CvImage image;
    image.lookup = size > 3 ? data[3] % 5 : 0;
    image.normals = size > 4 ? data[4] % 6 : 0;
    image.gpu8 = size > 5 && (data[5] & 1) != 0;
    kr::meshmaps::allocate_cv_image(image, width, height);
    for (size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<float>((i * 37 % 11) / 10.0);
    for (size_t i = 0; i < image.positions.size(); ++i) image.positions[i] = {float(i), 0, 0};
    while (in.at < size) {
        const double u = in.next(), v = in.next();
        kr::Vec3f n;
        bool ok = true;
        const kr::Vec3f reference{static_cast<float>(u), 0, 0};
        kr::meshmaps::sample_texture_bilinear(image, n, u, v, &reference, 2.0f, &ok);
        check_unit_or_zero(n);
        (void)kr::meshmaps::analytic_normal_here(image, u, v);
        const auto x = static_cast<int64_t>(std::fmod(std::isfinite(u) ? u : 0.0, 9.0e18));
        const auto y = static_cast<int64_t>(std::fmod(std::isfinite(v) ? v : 0.0, 9.0e18));
        if (kr::meshmaps::texel_index(image, x, y) >= static_cast<uint64_t>(width) * height)
            fail("a texel index outside the image");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    if (data[0] % 2 == 0) seam_mode(data, size);
    else raw_mode(data, size);
    return 0;
}
