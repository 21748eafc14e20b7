// PNG scanline filters (filter method 0) and LodePNG's minimum-sum choice among them. Both run
// over every byte of a large map, so their inner loops are kept free of branches on the
// position and work in 16-bit lanes, which the compiler turns into vector code; the bytes
// they produce are those of LodePNG's own filterScanline.
#include <algorithm>
#include <cstdint>

#include "image/png_encode.h"

namespace kr::png {
namespace {

// Long rows are summed in blocks so that 32-bit sums cannot overflow (255 x 65536 < 2^32).
constexpr size_t kSumBlock = 65536;

int16_t abs16(int16_t v) { return v < 0 ? static_cast<int16_t>(-v) : v; }

// The PNG standard's predictor; the comparisons and their order decide ties exactly as the
// standard (and LodePNG) does: a before b before c.
int16_t paeth(int16_t a, int16_t b, int16_t c) {
    const int16_t pa = abs16(static_cast<int16_t>(b - c));
    const int16_t pb = abs16(static_cast<int16_t>(a - c));
    const int16_t pc = abs16(static_cast<int16_t>(a + b - 2 * c));
    return (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
}

// LodePNG's measure of a filtered byte d seen as signed: d below 128 as it is, larger ones as
// 255 - d (one less than |d - 256|).
uint16_t signed_cost(int16_t d) {
    const uint8_t u = static_cast<uint8_t>(d);
    return u < 128 ? u : static_cast<uint16_t>(255 - u);
}

}  // namespace

uint8_t choose_row_filter(const uint8_t* row, const uint8_t* previous, size_t row_bytes, size_t bytes_per_pixel) {
    uint64_t sums[5] = {0, 0, 0, 0, 0};
    const size_t bpp = bytes_per_pixel;
    const size_t head = std::min(bpp, row_bytes);
    // The first pixel has no left neighbour: a and c count as 0, so Paeth predicts b.
    for (size_t i = 0; i < head; ++i) {
        const int16_t x = row[i], b = previous ? previous[i] : 0;
        sums[0] += static_cast<uint64_t>(x);
        sums[1] += signed_cost(x);
        sums[2] += signed_cost(static_cast<int16_t>(x - b));
        sums[3] += signed_cost(static_cast<int16_t>(x - (b >> 1)));
        sums[4] += signed_cost(static_cast<int16_t>(x - b));
    }
    for (size_t begin = head; begin < row_bytes; begin += kSumBlock) {
        const size_t end = std::min(row_bytes, begin + kSumBlock);
        uint32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0;
        if (previous != nullptr) {
            for (size_t i = begin; i < end; ++i) {
                const int16_t x = row[i], a = row[i - bpp], b = previous[i], c = previous[i - bpp];
                s0 += static_cast<uint32_t>(x);
                s1 += signed_cost(static_cast<int16_t>(x - a));
                s2 += signed_cost(static_cast<int16_t>(x - b));
                s3 += signed_cost(static_cast<int16_t>(x - ((a + b) >> 1)));
                s4 += signed_cost(static_cast<int16_t>(x - paeth(a, b, c)));
            }
        } else {
            // Without a previous row b = c = 0: Up leaves x, Paeth predicts a.
            for (size_t i = begin; i < end; ++i) {
                const int16_t x = row[i], a = row[i - bpp];
                s0 += static_cast<uint32_t>(x);
                s1 += signed_cost(static_cast<int16_t>(x - a));
                s2 += signed_cost(x);
                s3 += signed_cost(static_cast<int16_t>(x - (a >> 1)));
                s4 += signed_cost(static_cast<int16_t>(x - a));
            }
        }
        sums[0] += s0;
        sums[1] += s1;
        sums[2] += s2;
        sums[3] += s3;
        sums[4] += s4;
    }
    uint8_t best = 0;
    for (uint8_t type = 1; type < 5; ++type) {
        if (sums[type] < sums[best]) best = type;  // strictly smaller: ties keep the lower type
    }
    return best;
}

void filter_row(uint8_t* out, const uint8_t* row, const uint8_t* previous, size_t row_bytes, size_t bytes_per_pixel,
                uint8_t type) {
    const size_t bpp = bytes_per_pixel;
    const size_t head = std::min(bpp, row_bytes);
    const auto left = [&](size_t first) {
        for (size_t i = first; i < row_bytes; ++i) out[i] = static_cast<uint8_t>(row[i] - row[i - bpp]);
    };
    switch (type) {
        case 1:
            std::copy(row, row + head, out);
            left(head);
            return;
        case 2:
            if (previous == nullptr) break;
            for (size_t i = 0; i < row_bytes; ++i) out[i] = static_cast<uint8_t>(row[i] - previous[i]);
            return;
        case 3:
            if (previous == nullptr) {
                std::copy(row, row + head, out);
                for (size_t i = head; i < row_bytes; ++i) out[i] = static_cast<uint8_t>(row[i] - (row[i - bpp] >> 1));
                return;
            }
            for (size_t i = 0; i < head; ++i) out[i] = static_cast<uint8_t>(row[i] - (previous[i] >> 1));
            for (size_t i = head; i < row_bytes; ++i) {
                out[i] = static_cast<uint8_t>(row[i] - ((row[i - bpp] + previous[i]) >> 1));
            }
            return;
        case 4:
            if (previous == nullptr) {
                std::copy(row, row + head, out);
                left(head);
                return;
            }
            for (size_t i = 0; i < head; ++i) out[i] = static_cast<uint8_t>(row[i] - previous[i]);
            for (size_t i = head; i < row_bytes; ++i) {
                const int16_t a = row[i - bpp], b = previous[i], c = previous[i - bpp];
                out[i] = static_cast<uint8_t>(row[i] - paeth(a, b, c));
            }
            return;
        default:
            break;
    }
    std::copy(row, row + row_bytes, out);
}

}  // namespace kr::png
