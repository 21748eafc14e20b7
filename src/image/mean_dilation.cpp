#include "image/mean_dilation.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <utility>

#include "core/error.h"
#include "core/parallel.h"
#include "image/large_buffer.h"
#include "platform/bulk_read.h"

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

// A run-time sized array that is not zero-filled on creation: the first touch of its pages
// (which the system zeroes anyway) happens in the parallel loop that fills it, instead of in
// a serial constructor. reset() keeps the allocation when it is large enough.
template <typename T>
class Array {
public:
    Array() = default;
    explicit Array(size_t count) { reset(count); }
    Array(Array&& other) noexcept { *this = std::move(other); }
    Array& operator=(Array&& other) noexcept {
        data_ = std::move(other.data_);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        return *this;
    }

    void reset(size_t count) {
        if (count > capacity_) {
            data_.reset(new T[count]);
            capacity_ = count;
            platform::advise_huge_pages(data_.get(), count * sizeof(T));
        }
        size_ = count;
    }
    T& operator[](size_t i) { return data_[i]; }
    const T& operator[](size_t i) const { return data_[i]; }
    T* data() { return data_.get(); }
    const T* data() const { return data_.get(); }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

private:
    std::unique_ptr<T[]> data_;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

// One ring: its texels and, per texel, one unrounded mean per channel.
struct Ring {
    Array<uint32_t> texels;
    Array<double> means;
};

int chunk_count(size_t items, size_t per_chunk) { return static_cast<int>((items + per_chunk - 1) / per_chunk); }

// body(begin, end) over the ring's texels in chunks of kRingTexelsPerChunk.
void for_ring_chunks(size_t count, int threads, const std::function<void(size_t, size_t)>& body) {
    parallel_for(chunk_count(count, kRingTexelsPerChunk), threads, [&](int chunk) {
        const size_t begin = static_cast<size_t>(chunk) * kRingTexelsPerChunk;
        body(begin, std::min(count, begin + kRingTexelsPerChunk));
    });
}

// The chunks' lists, one after the other in chunk order.
Array<uint32_t> join(std::vector<std::vector<uint32_t>>& parts, int threads) {
    std::vector<size_t> offsets(parts.size());
    size_t total = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
        offsets[i] = total;
        total += parts[i].size();
    }
    Array<uint32_t> joined(total);
    parallel_for(static_cast<int>(parts.size()), threads, [&](int i) {
        if (!parts[i].empty()) std::memcpy(joined.data() + offsets[i], parts[i].data(), parts[i].size() * sizeof(uint32_t));
        std::vector<uint32_t>().swap(parts[i]);
    });
    return joined;
}

// The dilation shared by both forms. read_stored(t, c) gives a data texel's stored value.
// Each finished ring is handed to retire() once the next ring no longer needs its means, in
// ring order, so that a form may keep it in a compact stored form until the write-back; the
// map itself is never written here.
template <typename ReadStored>
void dilate(int w, int h, int channels, const std::vector<uint8_t>& valid, int32_t width, int32_t threads,
            std::vector<uint8_t>& filled, ReadStored read_stored,
            const std::function<void(Array<uint32_t>&&, const Array<double>&)>& retire) {
    const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
    if (width == 0) return;
    Array<uint8_t> state(n);
    parallel_for(chunk_count(h, kRowsPerChunk), threads, [&](int chunk) {
        const size_t begin = static_cast<size_t>(chunk) * kRowsPerChunk * w;
        const size_t end = std::min(n, begin + static_cast<size_t>(kRowsPerChunk) * w);
        for (size_t t = begin; t < end; ++t) state[t] = valid[t] ? kData : kEmpty;
    });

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
    Array<uint32_t> frontier = join(parts, threads);
    for_ring_chunks(frontier.size(), threads, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) state[frontier[i]] = kClaimed;
    });

    // Where each texel of the last ring sits in its list; entries of older rings go stale but
    // are never read, because only texels in state kLastRing are looked up.
    Array<uint32_t> position;
    Ring previous;
    bool have_previous = false;
    // The means buffer of the ring before the last is reused: fresh memory for every ring
    // would be touched (and zeroed by the system) once per ring instead of once.
    Array<double> spare_means;
    for (int32_t k = 1; k <= width && !frontier.empty(); ++k) {
        Ring ring;
        ring.texels = std::move(frontier);
        ring.means = std::move(spare_means);
        ring.means.reset(ring.texels.size() * static_cast<size_t>(channels));
        const uint8_t counted = k == 1 ? kData : kLastRing;
        for_ring_chunks(ring.texels.size(), threads, [&](size_t begin, size_t end) {
            std::vector<double> sums(static_cast<size_t>(channels));
            for (size_t i = begin; i < end; ++i) {
                const uint32_t t = ring.texels[i];
                const int x = static_cast<int>(t % static_cast<uint32_t>(w));
                const int y = static_cast<int>(t / static_cast<uint32_t>(w));
                int count = 0;
                std::fill(sums.begin(), sums.end(), 0.0);
                // Positions are clamped, not skipped: at the border a clamped position may
                // repeat a neighbour, which then weighs twice.
                for (const auto& d : kNeighbours) {
                    const int nx = std::clamp(x + d[0], 0, w - 1);
                    const int ny = std::clamp(y + d[1], 0, h - 1);
                    const uint32_t nt = static_cast<uint32_t>(ny) * static_cast<uint32_t>(w) + static_cast<uint32_t>(nx);
                    if (nt == t || state[nt] != counted) continue;
                    ++count;
                    if (k == 1) {
                        for (int c = 0; c < channels; ++c) sums[c] += read_stored(nt, c);
                    } else {
                        const double* m = &previous.means[static_cast<size_t>(position[nt]) * channels];
                        for (int c = 0; c < channels; ++c) sums[c] += m[c];
                    }
                }
                if (count == 0) throw Error("padding: frontier has no filled neighbour");
                for (int c = 0; c < channels; ++c) ring.means[i * channels + c] = sums[c] / count;
            }
        });
        // Marks touch disjoint texels, so they run in parallel as well.
        if (have_previous) {
            for_ring_chunks(previous.texels.size(), threads, [&](size_t begin, size_t end) {
                for (size_t i = begin; i < end; ++i) state[previous.texels[i]] = kEarlierRing;
            });
            retire(std::move(previous.texels), previous.means);
            spare_means = std::move(previous.means);
        }
        for_ring_chunks(ring.texels.size(), threads, [&](size_t begin, size_t end) {
            for (size_t i = begin; i < end; ++i) {
                filled[ring.texels[i]] = 1;
                state[ring.texels[i]] = kLastRing;
            }
        });
        previous = std::move(ring);
        have_previous = true;
        if (k == width) break;

        // Only entries of the last ring are ever read, and those were just written, so pages
        // away from the gutter are never touched at all.
        if (position.empty()) position.reset(n);
        for_ring_chunks(previous.texels.size(), threads, [&](size_t begin, size_t end) {
            for (size_t i = begin; i < end; ++i) position[previous.texels[i]] = static_cast<uint32_t>(i);
        });
        parts.assign(static_cast<size_t>(chunk_count(previous.texels.size(), kRingTexelsPerChunk)), {});
        parallel_for(static_cast<int>(parts.size()), threads, [&](int chunk) {
            const size_t begin = static_cast<size_t>(chunk) * kRingTexelsPerChunk;
            const size_t end = std::min(previous.texels.size(), begin + kRingTexelsPerChunk);
            for (size_t i = begin; i < end; ++i) {
                const uint32_t t = previous.texels[i];
                const int x = static_cast<int>(t % static_cast<uint32_t>(w));
                const int y = static_cast<int>(t / static_cast<uint32_t>(w));
                for (const auto& d : kNeighbours) {
                    const int nx = x + d[0], ny = y + d[1];
                    if (nx < 0 || nx >= w || ny < 0 || ny >= h) continue;
                    const size_t nt = static_cast<size_t>(ny) * w + nx;
                    // A texel bordering two chunks' texels is claimed exactly once; the plain
                    // load first skips the locked exchange for the many neighbours already taken.
                    std::atomic_ref<uint8_t> cell(state[nt]);
                    if (cell.load(std::memory_order_relaxed) != kEmpty) continue;
                    uint8_t expected = kEmpty;
                    if (cell.compare_exchange_strong(expected, kClaimed)) parts[chunk].push_back(static_cast<uint32_t>(nt));
                }
            }
        });
        frontier = join(parts, threads);
    }
    if (have_previous) retire(std::move(previous.texels), previous.means);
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

uint16_t code_of_mean(double mean) {
    if (mean <= 0.0) return 0;
    if (mean >= 65535.0) return 65535;
    return static_cast<uint16_t>(std::floor(mean + 0.5));
}

// A retired ring of the map form: its codes are final, so they are kept as codes (a quarter
// of the doubles) until the single write-back.
struct CodedRing {
    Array<uint32_t> texels;
    Array<uint16_t> codes;
};

}  // namespace

std::vector<uint8_t> dilate_mean(MapU16& map, const std::vector<uint8_t>& valid, int32_t width, int32_t threads) {
    check_map_and_mask(map, valid, width, 0);
    const size_t n = static_cast<size_t>(map.width) * static_cast<size_t>(map.height);
    std::vector<uint8_t> filled;
    tex::reserve_large(filled, n);
    filled.assign(n, 0);
    const int channels = map.channels;
    const uint16_t* codes = map.codes.data();
    std::vector<CodedRing> rings;
    dilate(
        map.width, map.height, channels, valid, width, threads, filled,
        [&](uint32_t t, int c) -> double { return codes[static_cast<size_t>(t) * channels + c]; },
        [&](Array<uint32_t>&& texels, const Array<double>& means) {
            CodedRing coded;
            coded.codes.reset(texels.size() * static_cast<size_t>(channels));
            for_ring_chunks(texels.size(), threads, [&](size_t begin, size_t end) {
                for (size_t i = begin * channels; i < end * channels; ++i) coded.codes[i] = code_of_mean(means[i]);
            });
            coded.texels = std::move(texels);
            rings.push_back(std::move(coded));
        });
    for (const CodedRing& ring : rings) {
        for_ring_chunks(ring.texels.size(), threads, [&](size_t begin, size_t end) {
            for (size_t i = begin; i < end; ++i) {
                uint16_t* out = &map.codes[static_cast<size_t>(ring.texels[i]) * channels];
                for (int c = 0; c < channels; ++c) out[c] = ring.codes[i * channels + c];
            }
        });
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
    std::vector<uint8_t> filled;
    tex::reserve_large(filled, n);
    filled.assign(n, 0);
    const tex::ImageView view = image.view();
    std::vector<Ring> rings;
    dilate(
        image.width, image.height, image.channels, valid, width, threads, filled,
        [&](uint32_t t, int c) { return tex::read_texel(view, t, c); },
        [&](Array<uint32_t>&& texels, const Array<double>& means) {
            Ring kept{std::move(texels), Array<double>(means.size())};
            std::copy(means.data(), means.data() + means.size(), kept.means.data());
            rings.push_back(std::move(kept));
        });
    const int channels = image.channels;
    for (const Ring& ring : rings) {
        for_ring_chunks(ring.texels.size(), threads, [&](size_t begin, size_t end) {
            for (size_t i = begin; i < end; ++i) {
                for (int c = 0; c < channels; ++c) tex::write_texel(image, ring.texels[i], c, ring.means[i * channels + c]);
            }
        });
    }
    return filled;
}

}  // namespace kr
