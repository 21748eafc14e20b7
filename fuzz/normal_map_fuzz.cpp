// Normal-map input on arbitrary files: byte 0 picks the extension (.png, .exr or .krt), the
// rest is the file. A refusal at any step is a kr::Error. A map that validates yields four
// values per texel with a finite direction, unit samples at any UV, and a finite curvature.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/error.h"
#include "fuzz_files.h"
#include "meshmaps/normal_map_input.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "normal map input: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static const char* const kNames[3] = {"n.png", "n.exr", "n.krt"};
    const auto path = kr::fuzz::write_scratch(kNames[data[0] % 3],
                                              std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    try {
        const kr::tex::ImageData map = kr::load_normal_map(path);
        if (map.channels != 3 && map.channels != 4) fail("a map without 3 or 4 channels was loaded");
        const std::vector<float> pixels = kr::validate_normal_map(map, false);
        if (pixels.size() != static_cast<size_t>(map.width) * map.height * 4) fail("wrong pixel count");
        const bool directx = (data[0] & 8) != 0;
        const double uvs[][2] = {{0.5, 0.5}, {-0.3, 7.25}, {1e6, -1e-9}};
        for (const auto& uv : uvs) {
            // Bilinear blends of valid texels may still cancel to nothing; that is refused, not returned.
            try {
                const kr::Vec3f n = kr::sample_normal_map(map, uv[0], uv[1], directx);
                const double len = std::sqrt(double(n.x) * n.x + double(n.y) * n.y + double(n.z) * n.z);
                if (!(std::abs(len - 1.0) < 1e-5)) fail("a sample is not a unit vector");
                kr::LowSurface record;
                record.u = static_cast<float>(uv[0]);
                record.v = static_cast<float>(uv[1]);
                record.t_grad_u = record.b_grad_v = 1.0f;
                if (!std::isfinite(kr::normal_map_curvature(map, record, directx))) fail("non-finite curvature");
            } catch (const kr::Error&) {
            }
        }
    } catch (const kr::Error&) {
    }
    return 0;
}
