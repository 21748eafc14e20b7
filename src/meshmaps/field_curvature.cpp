// The normal-map curvature field: a signed curvature per texel from the normal change towards
// its eight neighbours. The largest directional estimate picks the principal direction; the
// opposite and the crossing pairs complete a 2 x 2 shape operator whose eigenvalues, kept by
// sign, sum to the returned curvature.
#include <algorithm>
#include <cmath>

#include "meshmaps/lah_fields.h"

namespace kr {
namespace {

// (dx, dy) of the eight neighbours; the neighbour of (x, y) is (x + dx, y - dy). Pairs 0-1,
// 2-3, 4-5 and 6-7 are opposite directions.
constexpr int kNeighbours[8][2] = {{0, -1}, {0, 1}, {-1, -1}, {1, 1}, {-1, 0}, {1, 0}, {-1, 1}, {1, -1}};

}  // namespace

void field_curvature_rows(const std::vector<Vec3f>& positions, const std::vector<Vec3f>& normals, int base_row,
                          const std::vector<uint8_t>& coverage, int width, int height, double radius, int row_begin,
                          int row_end, std::vector<float>& out, int threads) {
    const auto w64 = static_cast<uint64_t>(width);
    // Every estimate scales with 1 / sc and the result with sc, so sc only places the
    // threshold that tells two positions apart relative to the radius.
    const double sc = 200.0 / std::max(radius, 1e-30);
    auto window = [&](int x, int y) { return static_cast<uint64_t>(y - base_row) * w64 + static_cast<uint64_t>(x); };
    meshmaps::field_items(width, row_begin, row_end, threads, [&](int y, int x_begin, int x_end) {
        for (int x = x_begin; x < x_end; ++x) {
            const uint64_t t = static_cast<uint64_t>(y) * w64 + static_cast<uint64_t>(x);
            out[t] = 0.0f;
            if (coverage[t] == 0) continue;
            const Vec3f& p = positions[window(x, y)];
            const Vec3f& n = normals[window(x, y)];
            double c[8];
            for (int k = 0; k < 8; ++k) {
                c[k] = 0.0;
                const int nx = std::clamp(x + kNeighbours[k][0], 0, width - 1);
                const int ny = std::clamp(y - kNeighbours[k][1], 0, height - 1);
                if (coverage[static_cast<uint64_t>(ny) * w64 + static_cast<uint64_t>(nx)] == 0) continue;
                const Vec3f& pk = positions[window(nx, ny)];
                const Vec3f& nk = normals[window(nx, ny)];
                const double d[3] = {(double(pk.x) - p.x) * sc, (double(pk.y) - p.y) * sc, (double(pk.z) - p.z) * sc};
                const double dd = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
                if (!(dd > 1e-24)) continue;
                const double dn = (double(nk.x) - n.x) * d[0] + (double(nk.y) - n.y) * d[1] +
                                  (double(nk.z) - n.z) * d[2];
                const double ck = -dn / dd;
                if (std::isfinite(ck)) c[k] = ck;
            }
            const double a[4] = {c[0] + c[1], c[2] + c[3], c[4] + c[5], c[6] + c[7]};
            double cmax = -10000.0;
            int j = -1;
            for (int k = 0; k < 8; ++k) {
                if (c[k] > cmax) {
                    cmax = c[k];
                    j = k / 2;
                }
            }
            double perp = 0.0, both = 0.0, cross = 0.0;
            if (j >= 0) {
                perp = a[(j + 2) % 4];
                both = (j == 0 || j == 3) ? a[1] + a[3] : a[0] + a[2];
                cross = j == 0 ? a[1] - a[3] : j == 1 ? a[2] - a[0] : j == 2 ? a[3] - a[1] : a[0] - a[2];
            }
            const double kb = (2.0 * (perp - cmax) + both) / 6.0;
            const double mid = (kb + cmax) / 2.0;
            const double disc = std::max(mid * mid - kb * cmax + cross * cross / 64.0, 0.0);
            const double root = std::sqrt(disc);
            const double lam = std::min(mid - root, 0.0) + std::max(mid + root, 0.0);
            if (std::isfinite(lam)) out[t] = static_cast<float>(-lam * sc);
        }
    });
}

}  // namespace kr
