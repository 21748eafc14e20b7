#include "image/png_encode.h"

#include <lodepng.h>

#include <algorithm>
#include <cstdlib>

#include "core/error.h"
#include "core/parallel.h"
#include "image/deflate.h"

namespace kr::png {
namespace {

constexpr unsigned kMaxFilterBands = 256;

uint8_t paeth(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
    return static_cast<uint8_t>(pb <= pc ? b : c);
}

std::vector<uint8_t> choose_filters(const uint8_t* pixels, unsigned height, size_t row_bytes, size_t bpp, int threads) {
    std::vector<uint8_t> types(height);
    const unsigned bands = std::min(height, kMaxFilterBands);
    parallel_for(static_cast<int>(bands), threads, [&](int k) {
        const uint64_t first = static_cast<uint64_t>(height) * static_cast<uint64_t>(k) / bands;
        const uint64_t last = static_cast<uint64_t>(height) * static_cast<uint64_t>(k + 1) / bands;
        for (uint64_t y = first; y < last; ++y) {
            const uint8_t* row = pixels + y * row_bytes;
            types[y] = choose_row_filter(row, y == 0 ? nullptr : row - row_bytes, row_bytes, bpp);
        }
    });
    return types;
}

}  // namespace

uint8_t choose_row_filter(const uint8_t* row, const uint8_t* previous, size_t row_bytes, size_t bytes_per_pixel) {
    // All five costs in one pass. A filtered byte d costs min(d, 255 - d): d below 128 as it
    // is, larger ones as 255 - d (LodePNG's measure of a signed byte, off by one from |d|).
    const auto cost = [](uint8_t d) -> uint32_t { return d < 128 ? d : 255u - d; };
    uint64_t sums[5] = {0, 0, 0, 0, 0};
    const size_t bpp = std::min(bytes_per_pixel, row_bytes);
    for (size_t i = 0; i < row_bytes; ++i) {
        const int x = row[i];
        const int a = i >= bpp ? row[i - bpp] : 0;
        const int b = previous ? previous[i] : 0;
        const int c = previous && i >= bpp ? previous[i - bpp] : 0;
        sums[0] += static_cast<uint32_t>(x);
        sums[1] += cost(static_cast<uint8_t>(x - a));
        sums[2] += cost(static_cast<uint8_t>(x - b));
        sums[3] += cost(static_cast<uint8_t>(x - ((a + b) >> 1)));
        sums[4] += cost(static_cast<uint8_t>(x - paeth(a, b, c)));
    }
    uint8_t best = 0;
    for (uint8_t type = 1; type < 5; ++type) {
        if (sums[type] < sums[best]) best = type;  // strictly smaller: ties keep the lower type
    }
    return best;
}

std::vector<uint8_t> encode_raw(const uint8_t* pixels, unsigned width, unsigned height, int channels,
                                unsigned bit_depth, int threads) {
    LodePNGColorType colour;
    switch (channels) {
        case 1: colour = LCT_GREY; break;
        case 2: colour = LCT_GREY_ALPHA; break;
        case 3: colour = LCT_RGB; break;
        case 4: colour = LCT_RGBA; break;
        default: throw Error("PNG: the channel count must be 1 to 4");
    }
    lodepng::State state;
    state.info_raw.colortype = colour;
    state.info_raw.bitdepth = bit_depth;
    state.info_png.color.colortype = colour;
    state.info_png.color.bitdepth = bit_depth;
    state.encoder.auto_convert = 0;

    const size_t bpp = static_cast<size_t>(bit_depth / 8) * static_cast<size_t>(channels);
    const size_t row_bytes = bpp * width;
    std::vector<uint8_t> filters;
    int zlib_threads = threads;
    if (bit_depth >= 8 && static_cast<uint64_t>(height) * row_bytes >= kParallelEncodeBytes) {
        filters = choose_filters(pixels, height, row_bytes, bpp, threads);
        state.encoder.filter_strategy = LFS_PREDEFINED;
        state.encoder.predefined_filters = filters.data();
        state.encoder.zlibsettings.custom_zlib = parallel_zlib;
        state.encoder.zlibsettings.custom_context = &zlib_threads;
    }
    std::vector<unsigned char> file;
    const unsigned error = lodepng::encode(file, pixels, width, height, state);
    if (error != 0) throw Error(std::string("PNG: cannot encode: ") + lodepng_error_text(error));
    return file;
}

}  // namespace kr::png
