// The normal-map AO field: where the low surface's normal field converges (a concave fold of
// the normal map) the ambient-occlusion plane darkens.
#include <algorithm>
#include <cmath>

#include "meshmaps/lah_fields.h"

namespace kr {
namespace {

// The C++ remainder keeps the sign of i, hence the second step: wrap(-1, 8) goes -1, 7, 7. n must
// be positive.
int wrap(int i, int n) { return ((i % n) + n) % n; }

struct D3 {
    double x = 0, y = 0, z = 0;
};

}  // namespace

// Scales ao in place by a factor taken from the divergence of the normals, so a second run over
// the same rows darkens them again. valid, coverage and ao are indexed over the whole image, but
// normals starts at base_row and must hold two rows either side of the range, as far as the image
// goes. Each span writes only its own texels of ao, so the threads need no lock.
void field_ao_rows(const std::vector<Vec3f>& normals, int base_row, const std::vector<uint8_t>& valid,
                   const TexelFrameFn& frame, const std::vector<uint8_t>& coverage, std::vector<float>& ao, int width,
                   int height, int row_begin, int row_end, int threads) {
    const auto w64 = static_cast<uint64_t>(width);
    // Validity wraps around the image like the UV layout it comes from.
    auto valid_at = [&](int x, int y) {
        return static_cast<double>(valid[static_cast<uint64_t>(wrap(y, height)) * w64 +
                                         static_cast<uint64_t>(wrap(x, width))] != 0 ? 1 : 0);
    };
    // Normals are read clamped to the image, from the window the caller holds.
    auto normal_at = [&](int x, int y) {
        const int cx = std::clamp(x, 0, width - 1);
        const int cy = std::clamp(y, 0, height - 1);
        const Vec3f& n = normals[static_cast<uint64_t>(cy - base_row) * w64 + static_cast<uint64_t>(cx)];
        return D3{n.x, n.y, n.z};
    };
    auto difference = [](const D3& a, const D3& b, double weight) {
        return D3{weight * (a.x - b.x), weight * (a.y - b.y), weight * (a.z - b.z)};
    };
    meshmaps::field_items(width, row_begin, row_end, threads, [&](int y, int x_begin, int x_end) {
        for (int x = x_begin; x < x_end; ++x) {
            const uint64_t t = static_cast<uint64_t>(y) * w64 + static_cast<uint64_t>(x);
            if (coverage[t] == 0 || valid[t] == 0) continue;
            float f[8];
            frame(t, f);
            // The minimum drops a central difference when either side is invalid. Otherwise the
            // weights are 0.1 at distance one and 0.05 at distance two.
            const double a1 = 0.2 * 0.5 * std::min(valid_at(x - 1, y), valid_at(x + 1, y));
            const double b1 = 0.2 * 0.5 * std::min(valid_at(x, y - 1), valid_at(x, y + 1));
            const double a2 = 0.1 * 0.5 * std::min(valid_at(x - 2, y), valid_at(x + 2, y));
            const double b2 = 0.1 * 0.5 * std::min(valid_at(x, y - 2), valid_at(x, y + 2));
            const D3 dx1 = difference(normal_at(x + 1, y), normal_at(x - 1, y), a1);
            const D3 dx2 = difference(normal_at(x + 2, y), normal_at(x - 2, y), a2);
            const D3 dy1 = difference(normal_at(x, y + 1), normal_at(x, y - 1), b1);
            const D3 dy2 = difference(normal_at(x, y + 2), normal_at(x, y - 2), b2);
            const D3 dx{dx1.x + dx2.x, dx1.y + dx2.y, dx1.z + dx2.z};
            const D3 dy{dy1.x + dy2.x, dy1.y + dy2.y, dy1.z + dy2.z};
            const double td = double(f[0]) * dx.x + double(f[1]) * dx.y + double(f[2]) * dx.z;
            const double bd = double(f[4]) * dy.x + double(f[5]) * dy.y + double(f[6]) * dy.z;
            // With f[0] = 1, f[3] = 2, dx = (-0.1, 0, 0) and dy zero, s is -0.2 and the texel
            // keeps 0.8 of its value.
            const double s = double(f[3]) * (td + bd);
            // Diverging normals give a positive s, which is cut to 0 so that the factor does not
            // exceed 1; a NaN or infinite s leaves the texel as it was.
            const double factor = std::isfinite(s) ? 1.0 + std::min(s, 0.0) : 1.0;
            ao[t] = static_cast<float>(ao[t] * factor);
        }
    });
}

}  // namespace kr
