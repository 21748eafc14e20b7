/*
 * Stores the curvature image and answers bilinear lookups in it. Both the analytic test and the
 * sampler place a point with the same grid computation and resolve its neighbours through the same
 * index rule, so they look at the same four texels. An alpha of exactly 0 marks an unwritten
 * texel, which is the state allocation leaves behind. The lookup mode must be set before
 * allocation, because it decides whether positions are kept, and lookups need a width and height
 * of at least 1.
 */
#include "meshmaps/cv_image.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "image/sampling.h"

namespace kr::meshmaps {
namespace {

// The remainder of a negative number is negative in C++, hence the second step: for n = 8, -1
// gives -1, then 7, and 8 gives 0.
int64_t wrap(int64_t i, int64_t n) { return ((i % n) + n) % n; }

// The texel grid position of (u, v): the texel left of and above the point, and the
// fractions towards the next ones. Coordinates beyond +-2^40 texels carry no fraction any
// more and are held there, so the conversion to integers stays defined.
struct GridPoint {
    double fx, fy;
    int64_t x0, y0;
    double ax, ay;
};

GridPoint grid_point(const CvImage& image, double u, double v) {
    constexpr double kLimit = 1099511627776.0;  // 2^40
    GridPoint g;
    g.fx = std::clamp(image.width * u - 0.5, -kLimit, kLimit);
    g.fy = std::clamp(image.height * (1.0 - v) - 0.5, -kLimit, kLimit);
    const double fx0 = std::floor(g.fx);
    const double fy0 = std::floor(g.fy);
    g.x0 = static_cast<int64_t>(fx0);
    g.y0 = static_cast<int64_t>(fy0);
    g.ax = g.fx - fx0;
    g.ay = g.fy - fy0;
    return g;
}

float alpha_at(const CvImage& image, uint64_t index) { return image.pixels[index * 4 + 3]; }

}  // namespace

void allocate_cv_image(CvImage& image, int width, int height) {
    image.width = width;
    image.height = height;
    const uint64_t texels = static_cast<uint64_t>(std::max(width, 0)) * static_cast<uint64_t>(std::max(height, 0));
    image.pixels.assign(texels * 4, 0.0f);
    image.positions.clear();
    if (image.lookup == kCvReject) image.positions.assign(texels, Vec3f{});
}

uint64_t texel_index(const CvImage& image, int64_t x, int64_t y) {
    const int64_t w = image.width;
    const int64_t h = image.height;
    if (image.lookup == kCvClamp) {
        x = std::clamp<int64_t>(x, 0, w - 1);
        y = std::clamp<int64_t>(y, 0, h - 1);
    } else {
        x = wrap(x, w);
        y = wrap(y, h);
    }
    return static_cast<uint64_t>(y) * static_cast<uint64_t>(w) + static_cast<uint64_t>(x);
}

bool analytic_normal_here(const CvImage& image, double u, double v) {
    if (image.normals == kCvAnalytic) return true;
    if (image.normals != kCvInteriorAnalytic) return false;
    if (!std::isfinite(u) || !std::isfinite(v)) return false;
    const GridPoint g = grid_point(image, u, v);
    for (int j = 0; j < 2; ++j) {
        for (int i = 0; i < 2; ++i) {
            const double weight = (j ? g.ay : 1.0 - g.ay) * (i ? g.ax : 1.0 - g.ax);
            // Texels without weight do not count: exactly on a texel centre, unwritten neighbours
            // cannot turn the answer to false.
            if (!(weight > 0.0)) continue;
            if (alpha_at(image, texel_index(image, g.x0 + i, g.y0 + j)) == 0.0f) return false;
        }
    }
    return true;
}

void sample_texture_bilinear(const CvImage& image, Vec3f& normal, double u, double v, const Vec3f* reference,
                             float threshold, bool* ok) {
    if (ok != nullptr) *ok = true;
    // Set before the early returns, so a refused lookup there leaves a zero normal rather than the
    // caller's old value.
    normal = Vec3f{};
    if (!std::isfinite(u) || !std::isfinite(v)) {
        if (ok != nullptr) *ok = false;
        return;
    }
    const GridPoint g = grid_point(image, u, v);
    double w[4];
    if (image.gpu8) {
        const std::array<uint32_t, 4> w256 = tex::bilinear_weights_256(g.ax, g.ay);
        // The weights come in 256ths: 64 becomes 0.25.
        for (int k = 0; k < 4; ++k) w[k] = w256[static_cast<size_t>(k)] * 0.00390625;
    } else {
        w[0] = (1.0 - g.ay) * (1.0 - g.ax);
        w[1] = (1.0 - g.ay) * g.ax;
        w[2] = g.ay * (1.0 - g.ax);
        w[3] = g.ay * g.ax;
    }
    const bool covered = image.lookup == kCvCovered;
    const bool with_positions = !image.positions.empty();
    double colour[3] = {0, 0, 0};
    double position[3] = {0, 0, 0};
    double weight_sum = 0.0;
    for (int k = 0; k < 4; ++k) {
        // Bit 0 of k picks the column and bit 1 the row, matching the order of w.
        const uint64_t t = texel_index(image, g.x0 + (k & 1), g.y0 + (k >> 1));
        if (covered && alpha_at(image, t) == 0.0f) continue;
        const float* px = &image.pixels[t * 4];
        for (int c = 0; c < 3; ++c) colour[c] += w[k] * px[c];
        weight_sum += w[k];
        if (with_positions) {
            const Vec3f& q = image.positions[t];
            position[0] += w[k] * q.x;
            position[1] += w[k] * q.y;
            position[2] += w[k] * q.z;
        }
    }
    if (covered) {
        if (weight_sum == 0.0) {
            if (ok != nullptr) *ok = false;
            return;
        }
        // Makes up for the skipped texels: a single written texel of value 0.8 and weight 0.25
        // sums to 0.2 and is brought back to 0.8.
        for (double& c : colour) c /= weight_sum;
    } else if ((image.lookup == kCvReject || image.lookup == kCvValidOnly) && reference != nullptr) {
        // Rounds to the nearest texel, with halves going to the higher index: fx = 1.5 gives 2.
        const uint64_t nearest = texel_index(image, static_cast<int64_t>(std::floor(g.fx + 0.5)),
                                             static_cast<int64_t>(std::floor(g.fy + 0.5)));
        bool usable = alpha_at(image, nearest) != 0.0f;
        if (usable && image.lookup == kCvReject) {
            const double dx = position[0] - reference->x;
            const double dy = position[1] - reference->y;
            const double dz = position[2] - reference->z;
            const double limit = static_cast<double>(threshold) * threshold;
            if (dx * dx + dy * dy + dz * dz > limit) usable = false;
        }
        // Unlike the covered refusal, this one still goes on to compute the normal, so callers
        // have to look at ok.
        if (!usable && ok != nullptr) *ok = false;
    }
    const double n[3] = {2.0 * colour[0] - 1.0, 2.0 * colour[1] - 1.0, 2.0 * colour[2] - 1.0};
    const double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    // A colour of 0.5 in all three channels decodes to length 0 and keeps the zero normal instead
    // of dividing by it.
    if (length > 0.0 && std::isfinite(length))
        normal = Vec3f{static_cast<float>(n[0] / length), static_cast<float>(n[1] / length),
                       static_cast<float>(n[2] / length)};
}

}  // namespace kr::meshmaps
