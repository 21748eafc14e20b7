/*
 * Fills the texels without data around baked islands, in place, as the chosen mode asks. pad_image
 * checks its input and either returns at once, hands over to the mean dilation, or calls
 * pad_outwards, which writes a ring of means, copies the nearest ring texel outwards and then
 * treats what lies past the limit. Masks carry the state between these steps: valid yields ring,
 * and ring yields padded and beyond, so their order is fixed. One Codec serves both averaging
 * steps, while the copies move stored bytes. pad_map runs a 16-bit map through the same path as a
 * temporary image.
 */
#include "image/padding.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/error.h"
#include "core/large_array.h"
#include "core/parallel.h"
#include "image/distance_transform.h"
#include "image/mean_dilation.h"

namespace kr {
namespace {

constexpr int kRowsPerChunk = 32;
constexpr size_t kCopyTexelsPerChunk = 65536;
// 1/sqrt(2), the inverse of the distance between the centres of two diagonal neighbours.
constexpr double kDiagonalWeight = 0.7071067811865476;
// The four edge neighbours must stay ahead of the four diagonal ones: first_ring picks the weight
// by testing i < 4.
constexpr int kNeighbours[8][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}, {-1, -1}, {1, -1}, {-1, 1}, {1, 1}};

// Rounds up so that a partial last chunk is counted: 70 rows give 3 chunks, rows 0-31, 32-63 and
// 64-69.
int row_chunks(int height) { return (height + kRowsPerChunk - 1) / kRowsPerChunk; }

// How a stored component becomes the value that is averaged, and back. sRGB codes are
// averaged in linear light, or blends of bright and dark islands come out too dark; alpha is
// never decoded.
struct Codec {
    // One flag per channel; scale is used only for flagged channels, so the default codec passes
    // values through unchanged.
    uint8_t srgb[8] = {};
    double scale = 1.0;

    // Flagged codes are brought to 0..1 and through the sRGB curve: the 8-bit code 128 becomes
    // 0.502 and then about 0.216.
    double decode(const tex::ImageView& view, uint64_t texel, int channel) const {
        const double v = tex::read_texel(view, texel, channel);
        if (!srgb[channel]) return v;
        const double a = v / scale;
        return a <= 0.04045 ? a / 12.92 : std::pow((a + 0.055) / 1.055, 2.4);
    }

    void encode(tex::ImageData& image, uint64_t texel, int channel, double m) const {
        // The clamp stops rounding error in a mean from leaving the curve's 0..1 range. Averaging
        // codes 0 and 255 gives 0.5 in linear light, which encodes to about 187.5, where a plain
        // mean of the codes would be 127.5.
        if (srgb[channel]) {
            m = std::clamp(m, 0.0, 1.0);
            m = m <= 0.0031308 ? 12.92 * m : 1.055 * std::pow(m, 1.0 / 2.4) - 0.055;
            m *= scale;
        }
        tex::write_texel(image, texel, channel, m);
    }
};

Codec make_codec(const tex::ImageData& image, bool srgb) {
    Codec codec;
    // Float images keep the default codec even when srgb is set, since the flag concerns integer
    // codes only.
    if (!srgb || !tex::is_integer_type(image.type)) return codec;
    codec.scale = image.type == tex::ComponentType::u8 ? 255.0 : 65535.0;
    // One or two channels mean one colour channel, with the second taken as alpha; with three or
    // four, the first three are colour.
    const int colour_channels = image.channels <= 2 ? 1 : 3;
    for (int c = 0; c < colour_channels; ++c) codec.srgb[c] = 1;
    return codec;
}

// Fills each empty texel next to data with the weighted mean of its data neighbours; returns
// the ring flags. Reads only texels with data, which this pass never writes.
std::vector<uint8_t> first_ring(tex::ImageData& image, const std::vector<uint8_t>& valid, const Codec& codec,
                                int threads) {
    const int w = image.width, h = image.height, channels = image.channels;
    std::vector<uint8_t> ring;
    // The loop below stores only ones, so entries it skips must already be zero.
    size_large(ring, valid.size(), threads);
    const tex::ImageView view = image.view();
    parallel_for(row_chunks(h), threads, [&](int chunk) {
        const int y_end = std::min(h, (chunk + 1) * kRowsPerChunk);
        // Declared inside the chunk so that threads do not share it; it has room for four
        // channels.
        double sums[4];
        for (int y = chunk * kRowsPerChunk; y < y_end; ++y) {
            for (int x = 0; x < w; ++x) {
                const uint64_t t = static_cast<uint64_t>(y) * w + x;
                if (valid[t]) continue;
                double weight_sum = 0.0;
                for (int c = 0; c < channels; ++c) sums[c] = 0.0;
                for (int i = 0; i < 8; ++i) {
                    const int nx = x + kNeighbours[i][0], ny = y + kNeighbours[i][1];
                    // Neighbours past the border are dropped, not wrapped or mirrored, and the
                    // division by weight_sum makes up for them.
                    if (nx < 0 || nx >= w || ny < 0 || ny >= h) continue;
                    const uint64_t nt = static_cast<uint64_t>(ny) * w + nx;
                    if (!valid[nt]) continue;
                    const double weight = i < 4 ? 1.0 : kDiagonalWeight;
                    // An edge neighbour of 10 and a diagonal one of 20 give (10 + 14.14) / 1.707,
                    // about 14.14.
                    for (int c = 0; c < channels; ++c) sums[c] += weight * codec.decode(view, nt, c);
                    weight_sum += weight;
                }
                // No neighbour holds data: the texel keeps its value and stays out of the ring, to
                // be reached later by copying or by the fill beyond the limit.
                if (weight_sum == 0.0) continue;
                for (int c = 0; c < channels; ++c) codec.encode(image, t, c, sums[c] / weight_sum);
                ring[t] = 1;
            }
        }
    });
    return ring;
}

// One level of the diffusion pyramid: s x s cells of a coverage weight and per-channel sums.
// The planes are not zero-filled: the passes that build the pyramid write every cell, and
// are the parallel first touch of hundreds of MB on a large map.
using Plane = UninitVector<double>;
struct Level {
    int size = 0;
    Plane weight;
    // Sums are already scaled by coverage, so a cell's mean is channel / weight, and weight 0
    // marks a cell without data.
    std::vector<Plane> channel;
};

Plane make_plane(size_t cells) {
    Plane plane;
    reserve_large(plane, cells);
    plane.resize(cells);
    return plane;
}

// Fills the texels beyond the width with a multi-scale average of the islands: coarse
// levels reach far, finer levels (weighted less) keep detail near the islands.
void diffuse(tex::ImageData& image, const std::vector<uint8_t>& valid, const std::vector<uint8_t>& beyond,
             const Codec& codec, int threads) {
    // The pyramid is built from data texels alone, not from the padding, and is complete before
    // the first texel is written. Each texel beyond the width then takes a weighted sum of
    // bilinear samples from all levels, divided by the coverage sampled in the same way.
    const int w = image.width, h = image.height, channels = image.channels;
    // The smallest power of two that covers both sides, so that each level halves exactly: 1000 x
    // 600 gives 1024 and levels of 512, 256 and so on down to 1.
    int base = 1;
    while (base < w || base < h) base *= 2;
    // A single texel has no coarser level, and levels[0] below needs at least one.
    if (base < 2) return;

    std::vector<Level> levels;
    for (int size = base / 2; size >= 1; size /= 2) {
        Level level;
        level.size = size;
        const size_t cells = static_cast<size_t>(size) * size;
        level.weight = make_plane(cells);
        for (int c = 0; c < channels; ++c) level.channel.push_back(make_plane(cells));
        levels.push_back(std::move(level));
    }
    const tex::ImageView view = image.view();
    {
        Level& level0 = levels[0];
        const int s = level0.size;
        parallel_for(row_chunks(s), threads, [&](int chunk) {
            const int y_end = std::min(s, (chunk + 1) * kRowsPerChunk);
            double sums[4];
            for (int y = chunk * kRowsPerChunk; y < y_end; ++y) {
                for (int x = 0; x < s; ++x) {
                    int count = 0;
                    for (int c = 0; c < channels; ++c) sums[c] = 0.0;
                    for (int j = 0; j < 2; ++j) {
                        for (int i = 0; i < 2; ++i) {
                            const int ix = 2 * x + i, iy = 2 * y + j;
                            // The square base may reach past the image; those positions count as
                            // texels without data.
                            if (ix >= w || iy >= h) continue;
                            const uint64_t t = static_cast<uint64_t>(iy) * w + ix;
                            if (!valid[t]) continue;
                            ++count;
                            for (int c = 0; c < channels; ++c) sums[c] += codec.decode(view, t, c);
                        }
                    }
                    const size_t cell = static_cast<size_t>(y) * s + x;
                    // Dividing by 4 and not by count keeps the coverage in the sums: two data
                    // texels of 10 and 30 give weight 0.5 and sum 10, hence a mean of 20.
                    level0.weight[cell] = count / 4.0;
                    for (int c = 0; c < channels; ++c) level0.channel[c][cell] = sums[c] / 4.0;
                }
            }
        });
    }
    // Levels are built one after another because each reads the whole of the one below; only the
    // rows within a level run in parallel.
    for (size_t l = 1; l < levels.size(); ++l) {
        const Level& below = levels[l - 1];
        Level& level = levels[l];
        const int s = level.size, sb = below.size;
        parallel_for(row_chunks(s), threads, [&](int chunk) {
            const int y_end = std::min(s, (chunk + 1) * kRowsPerChunk);
            auto reduce = [&](const Plane& from, Plane& to, int x, int y) {
                // The level below is exactly twice as wide, so all four cells exist and need no
                // border test.
                const size_t top = static_cast<size_t>(2 * y) * sb + 2 * x;
                const size_t bottom = top + sb;
                to[static_cast<size_t>(y) * s + x] = (((from[top] + from[top + 1]) + from[bottom]) + from[bottom + 1]) * 0.25;
            };
            for (int y = chunk * kRowsPerChunk; y < y_end; ++y) {
                for (int x = 0; x < s; ++x) {
                    reduce(below.weight, level.weight, x, y);
                    for (int c = 0; c < channels; ++c) reduce(below.channel[c], level.channel[c], x, y);
                }
            }
        });
    }
    std::vector<double> level_weight(levels.size());
    // The factor grows by 2^0.375, about 1.3, per level: 1.3 for level 0 and 8 for level 7.
    for (size_t l = 0; l < levels.size(); ++l) level_weight[l] = std::pow(2.0, 0.375 * static_cast<double>(l + 1));

    parallel_for(row_chunks(h), threads, [&](int chunk) {
        const int y_end = std::min(h, (chunk + 1) * kRowsPerChunk);
        for (int y = chunk * kRowsPerChunk; y < y_end; ++y) {
            for (int x = 0; x < w; ++x) {
                const uint64_t t = static_cast<uint64_t>(y) * w + x;
                if (!beyond[t]) continue;
                double W = 0.0;
                double C[4] = {0.0, 0.0, 0.0, 0.0};
                for (size_t l = 0; l < levels.size(); ++l) {
                    const Level& level = levels[l];
                    const int s = level.size;
                    const double f = static_cast<double>(s) / static_cast<double>(base);
                    // Maps the texel's centre to cell coordinates. With base 8 and s = 4, x = 5
                    // gives px = 2.25: cells 2 and 3, with tx = 0.25.
                    const double px = (x + 0.5) * f - 0.5, py = (y + 0.5) * f - 0.5;
                    const double fx0 = std::floor(px), fy0 = std::floor(py);
                    const double tx = px - fx0, ty = py - fy0;
                    const int x0 = static_cast<int>(fx0), y0 = static_cast<int>(fy0);
                    // Near the border the position can fall outside the cells: x = 0 in that
                    // example gives px = -0.25 and x0 = -1, and clamping makes both samples cell
                    // 0.
                    const size_t xa = static_cast<size_t>(std::clamp(x0, 0, s - 1));
                    const size_t xb = static_cast<size_t>(std::clamp(x0 + 1, 0, s - 1));
                    // ya and yb are row offsets, already multiplied by s, so that adding xa or xb
                    // gives the cell index.
                    const size_t ya = static_cast<size_t>(std::clamp(y0, 0, s - 1)) * s;
                    const size_t yb = static_cast<size_t>(std::clamp(y0 + 1, 0, s - 1)) * s;
                    auto bilinear = [&](const Plane& p) {
                        return ((1.0 - tx) * p[ya + xa] + tx * p[ya + xb]) * (1.0 - ty) +
                               ((1.0 - tx) * p[yb + xa] + tx * p[yb + xb]) * ty;
                    };
                    // Weight and sums are interpolated separately and divided only at the end, so
                    // cells without data add nothing instead of pulling the result towards zero.
                    W += level_weight[l] * bilinear(level.weight);
                    for (int c = 0; c < channels; ++c) C[c] += level_weight[l] * bilinear(level.channel[c]);
                }
                // The 1 x 1 level covers the whole image, so W is positive as soon as one texel
                // holds data; with none, the texels stay as they are.
                if (W > 0.0) {
                    for (int c = 0; c < channels; ++c) codec.encode(image, t, c, C[c] / W);
                }
            }
        }
    });
}

// Each texel without data ends up in exactly one of padded and beyond; only padded is returned, so
// texels treated by the fill beyond the width are not reported.
std::vector<uint8_t> pad_outwards(tex::ImageData& image, const std::vector<uint8_t>& valid,
                                  const PaddingSettings& settings) {
    const int w = image.width, h = image.height;
    const size_t n = valid.size();
    const Codec codec = make_codec(image, settings.srgb);
    const std::vector<uint8_t> ring = first_ring(image, valid, codec, settings.threads);

    int64_t limit;
    if (settings.mode == PaddingMode::infinite) {
        // Only texels for which no ring texel exists can then be beyond.
        limit = std::numeric_limits<int64_t>::max();
    } else if (settings.width == 0) {
        // The means that first_ring has already stored are overwritten by the fill for beyond
        // texels.
        limit = -1;  // even the first ring lies beyond
    } else {
        // Distances are squared and measured from the ring, which is itself one step out, hence
        // width - 1. Width 3 gives limit 4: a texel two steps straight out from the ring is
        // padded, one at offset (2, 1) has distance 5 and is not. The cast keeps the product of
        // large widths from overflowing.
        limit = static_cast<int64_t>(settings.width - 1) * (settings.width - 1);
    }

    std::vector<uint8_t> padded, beyond;
    size_large(padded, n, settings.threads);
    size_large(beyond, n, settings.threads);
    const size_t texel_bytes = static_cast<size_t>(tex::component_bytes(image.type)) * image.channels;
    uint8_t* bytes = image.bytes.data();
    // The copy reads only first-ring texels and writes only texels that are neither data nor
    // ring, so rows can be copied while other rows are still being transformed.
    nearest_feature_rows(w, h, ring, settings.threads, [&](int y, const int64_t* distance, const uint32_t* index) {
        const size_t row = static_cast<size_t>(y) * w;
        for (int x = 0; x < w; ++x) {
            const size_t t = row + x;
            if (valid[t]) continue;
            // The kNoFeature test has to come before index[x] is used as a texel position in the
            // copy.
            if (index[x] == kNoFeature || distance[x] > limit) {
                beyond[t] = 1;
                continue;
            }
            padded[t] = 1;
            // A ring texel already holds its mean and is its own nearest feature. Skipping it
            // keeps memcpy off overlapping bytes and keeps other rows from reading a texel while
            // it is written.
            if (!ring[t]) std::memcpy(bytes + t * texel_bytes, bytes + index[x] * texel_bytes, texel_bytes);
        }
    });

    // Splits by texel count, not by rows; 100000 texels give two chunks, the second cut off at n.
    const auto for_beyond = [&](const auto& fill) {
        parallel_for(static_cast<int>((n + kCopyTexelsPerChunk - 1) / kCopyTexelsPerChunk), settings.threads, [&](int chunk) {
            const size_t begin = static_cast<size_t>(chunk) * kCopyTexelsPerChunk;
            const size_t end = std::min(n, begin + kCopyTexelsPerChunk);
            for (size_t t = begin; t < end; ++t) {
                if (beyond[t]) fill(t);
            }
        });
    };
    switch (settings.mode) {
        case PaddingMode::transparent:
            // All-zero bytes read as 0 in integer and IEEE float components alike, so one memset
            // serves each type, alpha included.
            for_beyond([&](size_t t) { std::memset(bytes + t * texel_bytes, 0, texel_bytes); });
            break;
        case PaddingMode::color:
            // The colour bypasses Codec::encode because it is given as stored values, so srgb does
            // not alter it.
            for_beyond([&](size_t t) {
                for (int c = 0; c < image.channels; ++c) tex::write_texel(image, t, c, settings.color[c]);
            });
            break;
        case PaddingMode::diffusion:
            diffuse(image, valid, beyond, codec, settings.threads);
            break;
        // Infinite mode ends here: a texel is beyond only if the ring is empty, and it is then
        // left alone.
        default:
            break;
    }
    return padded;
}

}  // namespace

std::vector<uint8_t> pad_image(tex::ImageData& image, const std::vector<uint8_t>& valid,
                               const PaddingSettings& settings) {
    // Negative sides count as 0, so the casts cannot turn them into huge sizes.
    const uint64_t n = static_cast<uint64_t>(std::max(image.width, 0)) * static_cast<uint64_t>(std::max(image.height, 0));
    // This check and the width check apply to all modes, passthrough included.
    if (valid.size() != n) throw Error("padding: the valid mask does not match the image");
    if (settings.width < 0) throw Error("padding: the width must not be negative");
    switch (settings.mode) {
        case PaddingMode::passthrough:
            return std::vector<uint8_t>(n, 0);
        case PaddingMode::infinite:
        case PaddingMode::transparent:
        case PaddingMode::color:
        case PaddingMode::diffusion:
            break;
        case PaddingMode::ring:
        default:
            // An unknown code reads as ring elsewhere (names, summaries); it pads as ring too.
            if (settings.width == 0) return std::vector<uint8_t>(n, 0);
            return dilate_mean_image(image, valid, settings.width, settings.threads);
    }
    // The record's fields are public: refuse a shape whose bytes could be overrun.
    const uint64_t bytes = tex::check_shape(image.width, image.height, image.channels, image.type);
    if (image.bytes.size() != bytes) throw Error("padding: image or mask size mismatch (or image too large)");
    return pad_outwards(image, valid, settings);
}

std::vector<uint8_t> pad_map(MapU16& map, const std::vector<uint8_t>& valid, const PaddingSettings& settings) {
    if (settings.mode == PaddingMode::ring) {
        // A negative width is no error on this path, unlike in pad_image.
        if (settings.width < 1) return {};
        return dilate_mean(map, valid, settings.width, settings.threads);
    }
    if (map.codes.empty()) return {};
    tex::ImageData image(map.width, map.height, map.channels, tex::ComponentType::u16);
    // Codes are copied in and out unchanged. As the map is written only after pad_image has
    // returned, an exception leaves it untouched.
    std::copy(map.codes.begin(), map.codes.end(), reinterpret_cast<uint16_t*>(image.bytes.data()));
    const std::vector<uint8_t> padded = pad_image(image, valid, settings);
    std::copy_n(reinterpret_cast<const uint16_t*>(image.bytes.data()), map.codes.size(), map.codes.begin());
    return padded;
}

// parse_padding_mode compares against these strings, so changing one changes what is accepted as
// input too.
const char* padding_mode_name(PaddingMode mode) {
    switch (mode) {
        case PaddingMode::passthrough: return "passthrough";
        case PaddingMode::infinite: return "infinite";
        case PaddingMode::transparent: return "transparent";
        case PaddingMode::color: return "color";
        case PaddingMode::diffusion: return "diffusion";
        default: return "ring";
    }
}

bool parse_padding_mode(std::string_view text, PaddingMode* mode) {
    // The bound is the highest enumerator; a new mode needs it raised and a case in
    // padding_mode_name, or its name will not parse.
    for (uint8_t code = 0; code <= 5; ++code) {
        const PaddingMode candidate = static_cast<PaddingMode>(code);
        if (text == padding_mode_name(candidate)) {
            *mode = candidate;
            return true;
        }
    }
    return false;
}

}  // namespace kr
