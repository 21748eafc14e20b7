#include "image/mean_dilation.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "core/error.h"
#include "core/parallel.h"

namespace kr {
namespace {

enum : uint8_t {
    kEmpty = 0,
    kData = 1,
    kLastRing = 2,
    kClaimed = 3,
    kEarlierRing = 4,
};

constexpr int kRowsPerChunk = 32;
constexpr size_t kRingTexelsPerChunk = 16384;
constexpr int kNeighbours[8][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}, {-1, -1}, {1, -1}, {-1, 1}, {1, 1}};

struct Ring {
    std::vector<uint32_t> texels;
    std::vector<double> means;  // channels per texel
};

std::vector<uint32_t> join(std::vector<std::vector<uint32_t>>& parts) {
    size_t total = 0;
    for (const auto& part : parts) total += part.size();
    std::vector<uint32_t> joined;
    joined.reserve(total);
    for (auto& part : parts) {
        joined.insert(joined.end(), part.begin(), part.end());
        std::vector<uint32_t>().swap(part);
    }
    return joined;
}

int chunk_count(size_t items, size_t per_chunk) { return static_cast<int>((items + per_chunk - 1) / per_chunk); }

// Reads the stored value of a component; both forms share everything else.
template <typename ReadStored>
std::vector<Ring> dilate(int w, int h, int channels, const std::vector<uint8_t>& valid, int32_t width,
                         int32_t threads, std::vector<uint8_t>& filled, ReadStored read_stored) {
    const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
    std::vector<Ring> rings;
    if (width == 0) return rings;
    std::vector<uint8_t> state(n);
    for (size_t t = 0; t < n; ++t) state[t] = valid[t] ? kData : kEmpty;

    // First frontier: the only full scan of the image.
    std::vector<std::vector<uint32_t>> parts(static_cast<size_t>(chunk_count(h, kRowsPerChunk)));
    parallel_for(static_cast<int>(parts.size()), threads, [&](int chunk) {
        const int y_end = std::min(h, (chunk + 1) * kRowsPerChunk);
        for (int y = chunk * kRowsPerChunk; y < y_end; ++y) {
            for (int x = 0; x < w; ++x) {
                const size_t t = static_cast<size_t>(y) * w + x;
                if (state[t] != kEmpty) continue;
                for (const auto& d : kNeighbours) {
                    const int nx = x + d[0], ny = y + d[1];
                    if (nx < 0 || nx >= w || ny < 0 || ny >= h) continue;
                    if (state[static_cast<size_t>(ny) * w + nx] == kData) {
                        parts[chunk].push_back(static_cast<uint32_t>(t));
                        break;
                    }
                }
            }
        }
    });
    std::vector<uint32_t> frontier = join(parts);
    for (uint32_t t : frontier) state[t] = kClaimed;

    // Where each texel of the last ring sits in its list; entries of older rings go stale but
    // are never read, because only texels in state kLastRing are looked up.
    std::vector<uint32_t> position;
    for (int32_t k = 1; k <= width && !frontier.empty(); ++k) {
        Ring ring;
        ring.texels = std::move(frontier);
        ring.means.assign(ring.texels.size() * static_cast<size_t>(channels), 0.0);
        const uint8_t counted = k == 1 ? kData : kLastRing;
        const Ring* previous = k == 1 ? nullptr : &rings.back();
        parallel_for(chunk_count(ring.texels.size(), kRingTexelsPerChunk), threads, [&](int chunk) {
            const size_t begin = static_cast<size_t>(chunk) * kRingTexelsPerChunk;
            const size_t end = std::min(ring.texels.size(), begin + kRingTexelsPerChunk);
            std::vector<double> sums(static_cast<size_t>(channels));
            for (size_t i = begin; i < end; ++i) {
                const uint32_t t = ring.texels[i];
                const int x = static_cast<int>(t % static_cast<uint32_t>(w));
                const int y = static_cast<int>(t / static_cast<uint32_t>(w));
                int count = 0;
                for (int c = 0; c < channels; ++c) sums[c] = 0.0;
                // Positions are clamped, not skipped: at the border a clamped position may
                // repeat a neighbour, which then weighs twice.
                for (const auto& d : kNeighbours) {
                    const int nx = std::clamp(x + d[0], 0, w - 1);
                    const int ny = std::clamp(y + d[1], 0, h - 1);
                    const uint32_t nt = static_cast<uint32_t>(ny) * static_cast<uint32_t>(w) + static_cast<uint32_t>(nx);
                    if (nt == t || state[nt] != counted) continue;
                    ++count;
                    if (previous == nullptr) {
                        for (int c = 0; c < channels; ++c) sums[c] += read_stored(nt, c);
                    } else {
                        const double* m = &previous->means[static_cast<size_t>(position[nt]) * channels];
                        for (int c = 0; c < channels; ++c) sums[c] += m[c];
                    }
                }
                if (count == 0) throw Error("padding: frontier has no filled neighbour");
                for (int c = 0; c < channels; ++c) ring.means[i * channels + c] = sums[c] / count;
            }
        });
        if (previous != nullptr) {
            for (uint32_t t : previous->texels) state[t] = kEarlierRing;
        }
        for (uint32_t t : ring.texels) {
            filled[t] = 1;
            state[t] = kLastRing;
        }
        rings.push_back(std::move(ring));
        if (k == width) break;

        const Ring& last = rings.back();
        if (position.empty()) position.resize(n);
        for (size_t i = 0; i < last.texels.size(); ++i) position[last.texels[i]] = static_cast<uint32_t>(i);
        parts.assign(static_cast<size_t>(chunk_count(last.texels.size(), kRingTexelsPerChunk)), {});
        parallel_for(static_cast<int>(parts.size()), threads, [&](int chunk) {
            const size_t begin = static_cast<size_t>(chunk) * kRingTexelsPerChunk;
            const size_t end = std::min(last.texels.size(), begin + kRingTexelsPerChunk);
            for (size_t i = begin; i < end; ++i) {
                const uint32_t t = last.texels[i];
                const int x = static_cast<int>(t % static_cast<uint32_t>(w));
                const int y = static_cast<int>(t / static_cast<uint32_t>(w));
                for (const auto& d : kNeighbours) {
                    const int nx = x + d[0], ny = y + d[1];
                    if (nx < 0 || nx >= w || ny < 0 || ny >= h) continue;
                    const size_t nt = static_cast<size_t>(ny) * w + nx;
                    // A texel bordering two chunks' texels is claimed exactly once.
                    uint8_t expected = kEmpty;
                    if (std::atomic_ref<uint8_t>(state[nt]).compare_exchange_strong(expected, kClaimed)) {
                        parts[chunk].push_back(static_cast<uint32_t>(nt));
                    }
                }
            }
        });
        frontier = join(parts);
    }
    return rings;
}

void check_shape_and_width(int w, int h, int channels, bool channels_ok, int32_t width) {
    if (w < 1 || h < 1 || channels < 1 || !channels_ok || width < 0) {
        throw Error("padding: invalid dimensions, channel count or dilation width");
    }
}

void check_map_and_mask(const MapU16& map, const std::vector<uint8_t>& mask, int32_t width, int required_channels) {
    check_shape_and_width(map.width, map.height, map.channels,
                          required_channels == 0 || map.channels == required_channels, width);
    const uint64_t n = static_cast<uint64_t>(map.width) * static_cast<uint64_t>(map.height);
    // n <= 2^32 - 1 keeps channels * n (channels < 2^31) well inside 64 bits.
    if (n > std::numeric_limits<uint32_t>::max() || mask.size() != n ||
        map.codes.size() != n * static_cast<uint64_t>(map.channels)) {
        throw Error("padding: map or mask size mismatch (or image too large)");
    }
}

}  // namespace

std::vector<uint8_t> dilate_mean(MapU16& map, const std::vector<uint8_t>& valid, int32_t width, int32_t threads) {
    check_map_and_mask(map, valid, width, 0);
    const size_t n = static_cast<size_t>(map.width) * static_cast<size_t>(map.height);
    std::vector<uint8_t> filled(n, 0);
    const int channels = map.channels;
    const uint16_t* codes = map.codes.data();
    const std::vector<Ring> rings = dilate(map.width, map.height, channels, valid, width, threads, filled,
                                           [&](uint32_t t, int c) -> double {
                                               return codes[static_cast<size_t>(t) * channels + c];
                                           });
    for (const Ring& ring : rings) {
        for (size_t i = 0; i < ring.texels.size(); ++i) {
            for (int c = 0; c < channels; ++c) {
                const double mean = ring.means[i * channels + c];
                uint16_t code;
                if (mean <= 0.0) code = 0;
                else if (mean >= 65535.0) code = 65535;
                else code = static_cast<uint16_t>(std::floor(mean + 0.5));
                map.codes[static_cast<size_t>(ring.texels[i]) * channels + c] = code;
            }
        }
    }
    return filled;
}

void dilate_mean_empty(MapU16& map, const std::vector<uint8_t>& empty, int32_t width, int32_t threads) {
    check_map_and_mask(map, empty, width, 1);
    if (width == 0) return;
    std::vector<uint8_t> valid(empty.size());
    for (size_t t = 0; t < empty.size(); ++t) valid[t] = empty[t] == 0;
    dilate_mean(map, valid, width, threads);
}

std::vector<uint8_t> dilate_mean_image(tex::ImageData& image, const std::vector<uint8_t>& valid, int32_t width,
                                       int32_t threads) {
    check_shape_and_width(image.width, image.height, image.channels, image.channels <= 4, width);
    const uint64_t n = static_cast<uint64_t>(image.width) * static_cast<uint64_t>(image.height);
    if (n > std::numeric_limits<uint32_t>::max() || valid.size() != n ||
        image.bytes.size() != tex::component_bytes(image.type) * static_cast<uint64_t>(image.channels) * n) {
        throw Error("padding: image or mask size mismatch (or image too large)");
    }
    std::vector<uint8_t> filled(n, 0);
    const tex::ImageView view = image.view();
    const std::vector<Ring> rings = dilate(image.width, image.height, image.channels, valid, width, threads, filled,
                                           [&](uint32_t t, int c) { return tex::read_texel(view, t, c); });
    for (const Ring& ring : rings) {
        for (size_t i = 0; i < ring.texels.size(); ++i) {
            for (int c = 0; c < image.channels; ++c) {
                tex::write_texel(image, ring.texels[i], c, ring.means[i * image.channels + c]);
            }
        }
    }
    return filled;
}

}  // namespace kr
