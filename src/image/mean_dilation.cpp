#include "image/mean_dilation.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cmath>
#include <functional>
#include <limits>
#include <utility>

#include "core/error.h"
#include "core/large_array.h"
#include "core/parallel.h"

namespace kr {
namespace {

// Texel states. Rings are the breadth-first layers around the data: a texel of ring k + 1 has
// neighbours only in rings k, k + 1 and k + 2 (one in an earlier ring would have put it in an
// earlier ring itself). So while ring k + 1's means are taken, every neighbour in a ring is
// in ring k, the ring before it; one mark serves every ring, and a ring's texels never need
// a second mark once the next ring is built.
enum : uint8_t {
    kEmpty = 0,
    kData = 1,
    kRing = 2,
};

constexpr int kRowsPerChunk = 32;
constexpr size_t kRingTexelsPerChunk = 16384;
constexpr int kNeighbours[8][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}, {-1, -1}, {1, -1}, {-1, 1}, {1, 1}};

// A chunk's list of texels, kept from ring to ring; sizing it writes nothing.
using TexelList = UninitVector<uint32_t>;

constexpr uint32_t kDone = std::numeric_limits<uint32_t>::max();

// One ring: its texels in ascending order (rows top first, columns left to right), where each
// row's texels start in that list, and per texel one unrounded mean per channel. The order
// lets every later step look a texel up within its row's short run of the list instead of
// in a table as large as the image, and walk the image in memory order.
struct Ring {
    UninitArray<uint32_t> texels;
    UninitArray<uint32_t> row_start;  // height + 1 entries
    UninitArray<double> means;
};

int chunk_count(size_t items, size_t per_chunk) { return static_cast<int>((items + per_chunk - 1) / per_chunk); }

// body(begin, end) over the ring's texels in chunks of kRingTexelsPerChunk.
void for_ring_chunks(size_t count, int threads, const std::function<void(size_t, size_t)>& body) {
    parallel_for(chunk_count(count, kRingTexelsPerChunk), threads, [&](int chunk) {
        const size_t begin = static_cast<size_t>(chunk) * kRingTexelsPerChunk;
        body(begin, std::min(count, begin + kRingTexelsPerChunk));
    });
}

// Joins the chunks' lists (chunk order is row order) into `ring.texels` and turns the rows'
// counts into row starts.
void join(std::vector<TexelList>& parts, size_t part_count, const UninitArray<uint32_t>& row_count, int h,
          int threads, Ring& ring) {
    std::vector<size_t> offsets(part_count);
    size_t total = 0;
    for (size_t i = 0; i < part_count; ++i) {
        offsets[i] = total;
        total += parts[i].size();
    }
    ring.texels.reset(total);
    parallel_for(static_cast<int>(part_count), threads, [&](int i) {
        if (!parts[i].empty()) {
            std::memcpy(ring.texels.data() + offsets[i], parts[i].data(), parts[i].size() * sizeof(uint32_t));
        }
        parts[i].clear();
    });
    ring.row_start.reset(static_cast<size_t>(h) + 1);
    uint32_t at = 0;
    for (int y = 0; y < h; ++y) {
        ring.row_start[y] = at;
        at += row_count[y];
    }
    ring.row_start[h] = at;
}

// Finds texels of a ring in its list for texels visited in ascending order: one cursor per
// row offset (-1, 0, +1) from the visited texel's row, each kept at the first entry at or
// after the visited column - 1, so a neighbour is at most two entries further on.
class RowCursors {
public:
    RowCursors(const Ring& ring, int w, int h) : ring_(ring), w_(w), h_(h) {}

    void visit(int x, int y) {
        for (int d = 0; d < 3; ++d) {
            const int row = std::clamp(y + d - 1, 0, h_ - 1);
            if (y != y_) {
                at_[d] = ring_.row_start[row];
                end_[d] = ring_.row_start[row + 1];
            }
            const uint32_t from =
                static_cast<uint32_t>(row) * static_cast<uint32_t>(w_) + static_cast<uint32_t>(std::max(x - 1, 0));
            while (at_[d] < end_[d] && ring_.texels[at_[d]] < from) ++at_[d];
        }
        y_ = y;
    }

    // The list position of texel t, which is in the ring, in row y + dy of the visited texel.
    size_t position(int dy, uint32_t t) const {
        size_t i = at_[dy + 1];
        while (i + 1 < end_[dy + 1] && ring_.texels[i] < t) ++i;
        return i;
    }

private:
    const Ring& ring_;
    int w_, h_;
    int y_ = -1;
    size_t at_[3] = {0, 0, 0};
    size_t end_[3] = {0, 0, 0};
};

using RetireRing = std::function<void(const UninitArray<uint32_t>& texels, const UninitArray<double>& means)>;

// The dilation shared by both forms. is_data(t) tells a texel with data; read_stored(t, c)
// gives its stored value. Each finished ring is handed to retire() once the next ring no
// longer needs its means, in ring order, and the form writes it; only texels with data are
// ever read, and no ring holds one, so a written ring changes nothing that is read after it.
// `filled`, when not null, holds n zeros and receives a 1 for every texel of a ring.
template <typename IsData, typename ReadStored>
void dilate(int w, int h, int channels, IsData is_data, int32_t width, int32_t threads, std::vector<uint8_t>* filled,
            ReadStored read_stored, const RetireRing& retire) {
    const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
    if (width == 0) return;
    UninitArray<uint8_t> state(n);
    UninitArray<uint32_t> row_count(static_cast<size_t>(h));

    // First frontier: the only full scan of the image. Each chunk sets its rows' states and
    // lists their frontier texels, in ascending order.
    const int scan_chunks = chunk_count(static_cast<size_t>(h), kRowsPerChunk);
    std::vector<TexelList> parts(static_cast<size_t>(scan_chunks));
    parallel_for(scan_chunks, threads, [&](int chunk) {
        const int y_end = std::min(h, (chunk + 1) * kRowsPerChunk);
        TexelList& list = parts[static_cast<size_t>(chunk)];
        for (int y = chunk * kRowsPerChunk; y < y_end; ++y) {
            const size_t listed = list.size();
            for (int x = 0; x < w; ++x) {
                const size_t t = static_cast<size_t>(y) * w + x;
                const bool data = is_data(t);
                state[t] = data ? kData : kEmpty;
                if (data) continue;
                for (const auto& d : kNeighbours) {
                    const int nx = x + d[0], ny = y + d[1];
                    if (nx < 0 || nx >= w || ny < 0 || ny >= h) continue;
                    if (is_data(static_cast<size_t>(ny) * w + nx)) {
                        list.push_back(static_cast<uint32_t>(t));
                        break;
                    }
                }
            }
            row_count[y] = static_cast<uint32_t>(list.size() - listed);
        }
    });
    Ring frontier;
    join(parts, parts.size(), row_count, h, threads, frontier);

    Ring previous;
    bool have_previous = false;
    // Buffers of the ring before the last are reused: fresh memory for every ring would be
    // touched (and zeroed by the system) once per ring instead of once.
    UninitArray<double> spare_means;
    UninitArray<uint32_t> spare_row_start;
    std::vector<int> row_cuts;
    for (int32_t k = 1; k <= width && !frontier.texels.empty(); ++k) {
        Ring ring = std::move(frontier);
        ring.means = std::move(spare_means);
        ring.means.reset(ring.texels.size() * static_cast<size_t>(channels));
        const uint8_t counted = k == 1 ? kData : kRing;
        for_ring_chunks(ring.texels.size(), threads, [&](size_t begin, size_t end) {
            std::vector<double> sums(static_cast<size_t>(channels));
            RowCursors cursors(previous, w, h);
            for (size_t i = begin; i < end; ++i) {
                const uint32_t t = ring.texels[i];
                const int x = static_cast<int>(t % static_cast<uint32_t>(w));
                const int y = static_cast<int>(t / static_cast<uint32_t>(w));
                if (k > 1) cursors.visit(x, y);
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
                        const double* m = &previous.means[cursors.position(d[1], nt) * channels];
                        for (int c = 0; c < channels; ++c) sums[c] += m[c];
                    }
                }
                if (count == 0) throw Error("padding: frontier has no filled neighbour");
                for (int c = 0; c < channels; ++c) ring.means[i * channels + c] = sums[c] / count;
            }
        });
        if (have_previous) {
            retire(previous.texels, previous.means);
            spare_means = std::move(previous.means);
            spare_row_start = std::move(previous.row_start);
        }
        previous = std::move(ring);
        have_previous = true;
        const bool last_ring = k == width;

        // Row by row, in chunks cut at rows that hold about the same number of texels of the
        // ring just computed: its texels in the row are marked, then (unless it is the last
        // ring) the next frontier's texels in the row are listed: the empty texels beside the
        // ring's texels in the row above, the row itself and the row below. Those three runs
        // are in ascending column order, so one merge lists the row's new texels in order,
        // each once, with no exchange between chunks: a chunk writes only its own rows'
        // states, and reads them right after marking them.
        row_cuts.assign(1, 0);
        for (int y = 0; y < h; ++y) {
            const uint32_t since = previous.row_start[y] - previous.row_start[row_cuts.back()];
            if (since >= kRingTexelsPerChunk) row_cuts.push_back(y);
        }
        row_cuts.push_back(h);
        const size_t next_chunks = row_cuts.size() - 1;
        if (parts.size() < next_chunks) parts.resize(next_chunks);
        parallel_for(static_cast<int>(next_chunks), threads, [&](int chunk) {
            for (size_t i = previous.row_start[row_cuts[chunk]]; i < previous.row_start[row_cuts[chunk + 1]]; ++i) {
                state[previous.texels[i]] = kRing;
                if (filled) (*filled)[previous.texels[i]] = 1;
            }
            if (last_ring) return;
            TexelList& list = parts[static_cast<size_t>(chunk)];
            size_t count = 0;
            for (int y = row_cuts[chunk]; y < row_cuts[chunk + 1]; ++y) {
                // Each run: the columns of the last ring's texels in row y - 1, y or y + 1,
                // read through its head (kDone once the run is used up).
                const uint32_t* at[3];
                const uint32_t* stop[3];
                uint32_t base[3], head[3];
                size_t steps = 0;
                for (int d = 0; d < 3; ++d) {
                    const int ny = y + d - 1;
                    const bool inside = ny >= 0 && ny < h;
                    at[d] = previous.texels.data() + (inside ? previous.row_start[ny] : 0);
                    stop[d] = inside ? previous.texels.data() + previous.row_start[ny + 1] : at[d];
                    base[d] = inside ? static_cast<uint32_t>(ny) * static_cast<uint32_t>(w) : 0;
                    head[d] = at[d] != stop[d] ? *at[d] - base[d] : kDone;
                    steps += static_cast<size_t>(stop[d] - at[d]);
                }
                const size_t listed = count;
                // Every step offers at most three columns, and a row has at most w.
                const size_t room = count + std::min(static_cast<size_t>(w), 3 * steps);
                if (list.size() < room) list.resize(std::max(room, 2 * list.size()));
                const uint32_t row_first = static_cast<uint32_t>(y) * static_cast<uint32_t>(w);
                uint32_t undecided = 0;  // the first column not yet offered
                for (;;) {
                    const uint32_t column = std::min(head[0], std::min(head[1], head[2]));
                    if (column == kDone) break;
                    const int pick = head[0] == column ? 0 : head[1] == column ? 1 : 2;
                    ++at[pick];
                    head[pick] = at[pick] != stop[pick] ? *at[pick] - base[pick] : kDone;
                    const uint32_t right = std::min(column + 1, static_cast<uint32_t>(w) - 1);
                    for (uint32_t nx = std::max(undecided, column > 0 ? column - 1 : 0u); nx <= right; ++nx) {
                        const uint32_t nt = row_first + nx;
                        list[count] = nt;
                        count += state[nt] == kEmpty;
                    }
                    undecided = std::max(undecided, right + 1);
                }
                row_count[y] = static_cast<uint32_t>(count - listed);
            }
            list.resize(count);
        });
        if (last_ring) break;
        frontier.row_start = std::move(spare_row_start);
        join(parts, next_chunks, row_count, h, threads, frontier);
    }
    if (have_previous) retire(previous.texels, previous.means);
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

// The map form for either mask; `filled` null when the caller drops the mask. A retired ring's
// codes are final and the dilation reads the map only at texels with data, which no ring
// holds, so each ring is written into the map as it retires: keeping the rings until one
// write-back would hold about 10 bytes for every padded texel of the map at once.
template <typename IsData>
void dilate_map(MapU16& map, IsData is_data, int32_t width, int32_t threads, std::vector<uint8_t>* filled) {
    const int channels = map.channels;
    uint16_t* codes = map.codes.data();
    dilate(
        map.width, map.height, channels, is_data, width, threads, filled,
        [&](uint32_t t, int c) -> double { return codes[static_cast<size_t>(t) * channels + c]; },
        [&](const UninitArray<uint32_t>& texels, const UninitArray<double>& means) {
            for_ring_chunks(texels.size(), threads, [&](size_t begin, size_t end) {
                for (size_t i = begin; i < end; ++i) {
                    uint16_t* out = &codes[static_cast<size_t>(texels[i]) * channels];
                    for (int c = 0; c < channels; ++c) out[c] = code_of_mean(means[i * channels + c]);
                }
            });
        });
}

}  // namespace

std::vector<uint8_t> dilate_mean(MapU16& map, const std::vector<uint8_t>& valid, int32_t width, int32_t threads) {
    check_map_and_mask(map, valid, width, 0);
    std::vector<uint8_t> filled;
    size_large(filled, valid.size(), threads);
    const uint8_t* data = valid.data();
    dilate_map(map, [data](size_t t) { return data[t] != 0; }, width, threads, &filled);
    return filled;
}

void dilate_mean_empty(MapU16& map, const std::vector<uint8_t>& empty, int32_t width, int32_t threads) {
    check_map_and_mask(map, empty, width, 1);
    if (width == 0) return;
    // The flags are read inverted in place, and the filled mask nobody asks for is never built.
    const uint8_t* flags = empty.data();
    dilate_map(map, [flags](size_t t) { return flags[t] == 0; }, width, threads, nullptr);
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
    size_large(filled, n, threads);
    const tex::ImageView view = image.view();
    const uint8_t* data = valid.data();
    const int channels = image.channels;
    // As in dilate_map: the image is read only at texels with data, so each ring is written as
    // it retires instead of every ring's texels and means being kept until the end.
    dilate(
        image.width, image.height, channels, [data](size_t t) { return data[t] != 0; }, width, threads, &filled,
        [&](uint32_t t, int c) { return tex::read_texel(view, t, c); },
        [&](const UninitArray<uint32_t>& texels, const UninitArray<double>& means) {
            for_ring_chunks(texels.size(), threads, [&](size_t begin, size_t end) {
                for (size_t i = begin; i < end; ++i) {
                    for (int c = 0; c < channels; ++c) tex::write_texel(image, texels[i], c, means[i * channels + c]);
                }
            });
        });
    return filled;
}

}  // namespace kr
