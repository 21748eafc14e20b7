#include "image/sampling.h"

#include <algorithm>
#include <cmath>

namespace kr::tex {
namespace {

// The window bounds are single-precision constants in the shaders this mirrors, so they are
// compared here as floats widened to double, not as the decimal values.
const double kWindowLow = static_cast<double>(-1e-5f);
const double kWindowHigh = static_cast<double>(1.00001f);

constexpr double kSnapLow = 1.0 / 512.0;
constexpr double kSnapHigh = 511.0 / 512.0;

// Texel index of column ix, storage row for the sampled row iy (rows are stored top first).
uint64_t texel_index(int ix, int iy, int width, int height) {
    return static_cast<uint64_t>(ix) + static_cast<uint64_t>(height - 1 - iy) * static_cast<uint64_t>(width);
}

void snap(double& f, int64_t& i0) {
    if (f < kSnapLow) {
        f = 0.0;
    } else if (f > kSnapHigh) {
        f = 0.0;
        i0 += 1;
    }
}

}  // namespace

int wrap_index(int64_t i, int n, uint32_t address) {
    if (address == 1) return static_cast<int>(std::clamp<int64_t>(i, 0, n - 1));
    int64_t r = i % n;
    if (r < 0) r += n;
    return static_cast<int>(r);
}

std::array<uint32_t, 4> bilinear_weights_256(double fx, double fy) {
    const int32_t a = static_cast<int32_t>(std::floor(fx * 256.0 + 0.5));
    const int32_t b = static_cast<int32_t>(std::floor(fy * 256.0 + 0.5));
    const int32_t w11 = (a * b + 128) >> 8;
    return {static_cast<uint32_t>(256 - a - b + w11), static_cast<uint32_t>(a - w11), static_cast<uint32_t>(b - w11),
            static_cast<uint32_t>(w11)};
}

bool sample(const ImageView& view, double u, double v, const SampleSettings& settings, double* out) {
    if (!std::isfinite(u) || !std::isfinite(v)) return false;
    const int width = view.width, height = view.height, channels = view.channels;
    switch (settings.address) {
        case 0:
            u -= std::floor(u);
            v -= std::floor(v);
            break;
        case 2:
            if (!(u >= kWindowLow && u <= kWindowHigh && v >= kWindowLow && v <= kWindowHigh)) return false;
            break;
        default:
            break;
    }
    double x = width * u;
    double y = height * v;
    if (settings.address == 1) {
        // Clamped before floor() so that huge coordinates cannot overflow the integer index.
        x = std::clamp(x, -1.0, static_cast<double>(width) + 1.0);
        y = std::clamp(y, -1.0, static_cast<double>(height) + 1.0);
    }
    // Repeat, clamp and window keep x and y small. Any other address wraps like repeat but
    // without the fraction step, so its coordinates are unbounded; reducing them modulo the
    // size first is exact and keeps floor() within an int64.
    if (!(std::fabs(x) < 0x1p62)) x = std::fmod(x, static_cast<double>(width));
    if (!(std::fabs(y) < 0x1p62)) y = std::fmod(y, static_cast<double>(height));

    if (settings.filter == 0) {
        const int ix = wrap_index(static_cast<int64_t>(std::floor(x)), width, settings.address);
        const int iy = wrap_index(static_cast<int64_t>(std::floor(y)), height, settings.address);
        const uint64_t texel = texel_index(ix, iy, width, height);
        for (int c = 0; c < channels; ++c) out[c] = read_texel(view, texel, c);
        return true;
    }

    x -= 0.5;
    y -= 0.5;
    int64_t x0 = static_cast<int64_t>(std::floor(x));
    int64_t y0 = static_cast<int64_t>(std::floor(y));
    double fx = x - static_cast<double>(x0);
    double fy = y - static_cast<double>(y0);
    if (settings.weights == 1) {
        snap(fx, x0);
        snap(fy, y0);
    }
    const uint32_t address = settings.address;
    const int ix0 = wrap_index(x0, width, address), ix1 = wrap_index(x0 + 1, width, address);
    const int iy0 = wrap_index(y0, height, address), iy1 = wrap_index(y0 + 1, height, address);
    const uint64_t t00 = texel_index(ix0, iy0, width, height), t10 = texel_index(ix1, iy0, width, height);
    const uint64_t t01 = texel_index(ix0, iy1, width, height), t11 = texel_index(ix1, iy1, width, height);

    if (settings.weights != 0) {
        for (int c = 0; c < channels; ++c) {
            double value;
            if (fx == 0.0) {
                value = read_texel(view, t00, c);
                if (fy != 0.0) value = add_texel_values(value * (1.0 - fy), read_texel(view, t01, c) * fy);
            } else {
                value = add_texel_values(read_texel(view, t00, c) * (1.0 - fx), read_texel(view, t10, c) * fx);
                if (fy != 0.0) {
                    const double upper =
                        add_texel_values(read_texel(view, t01, c) * (1.0 - fx), read_texel(view, t11, c) * fx);
                    value = add_texel_values(value * (1.0 - fy), upper * fy);
                }
            }
            out[c] = value;
        }
        return true;
    }

    const std::array<uint32_t, 4> w = bilinear_weights_256(fx, fy);
    if (is_integer_type(view.type)) {
        for (int c = 0; c < channels; ++c) {
            // Integer texels sum exactly; the result is a multiple of 1/256, left unrounded.
            const int64_t sum = static_cast<int64_t>(read_texel(view, t11, c)) * w[3] +
                                static_cast<int64_t>(read_texel(view, t01, c)) * w[2] +
                                static_cast<int64_t>(read_texel(view, t10, c)) * w[1] +
                                static_cast<int64_t>(read_texel(view, t00, c)) * w[0];
            out[c] = static_cast<double>(sum) * 0.00390625;
        }
        return true;
    }
    const uint64_t texels[4] = {t00, t10, t01, t11};
    for (int c = 0; c < channels; ++c) {
        // Zero-weight texels are skipped, not multiplied: 0 x NaN or 0 x infinity there would
        // otherwise poison a lookup that does not depend on them. The sum starts at the first
        // term rather than at 0, which would turn a lone -0.0 into +0.0.
        double sum = 0.0;
        bool first = true;
        for (int k = 0; k < 4; ++k) {
            if (w[k] == 0) continue;
            const double term = read_texel(view, texels[k], c) * static_cast<double>(w[k]);
            sum = first ? term : add_texel_values(sum, term);
            first = false;
        }
        out[c] = sum * 0.00390625;
    }
    return true;
}

}  // namespace kr::tex
