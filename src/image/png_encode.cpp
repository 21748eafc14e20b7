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

void filter_row(uint8_t* out, const uint8_t* row, const uint8_t* previous, size_t row_bytes, size_t bpp, int type) {
    for (size_t i = 0; i < row_bytes; ++i) {
        const int a = i >= bpp ? row[i - bpp] : 0;
        const int b = previous ? previous[i] : 0;
        const int c = previous && i >= bpp ? previous[i - bpp] : 0;
        int predicted = 0;
        switch (type) {
            case 1: predicted = a; break;
            case 2: predicted = b; break;
            case 3: predicted = (a + b) >> 1; break;
            case 4: predicted = paeth(a, b, c); break;
            default: break;
        }
        out[i] = static_cast<uint8_t>(row[i] - predicted);
    }
}

std::vector<uint8_t> choose_filters(const uint8_t* pixels, unsigned height, size_t row_bytes, size_t bpp, int threads) {
    std::vector<uint8_t> types(height);
    const unsigned bands = std::min(height, kMaxFilterBands);
    parallel_for(static_cast<int>(bands), threads, [&](int k) {
        const uint64_t first = static_cast<uint64_t>(height) * static_cast<uint64_t>(k) / bands;
        const uint64_t last = static_cast<uint64_t>(height) * static_cast<uint64_t>(k + 1) / bands;
        std::vector<uint8_t> scratch(row_bytes);
        for (uint64_t y = first; y < last; ++y) {
            const uint8_t* row = pixels + y * row_bytes;
            types[y] = choose_row_filter(row, y == 0 ? nullptr : row - row_bytes, row_bytes, bpp, scratch.data());
        }
    });
    return types;
}

}  // namespace

uint8_t choose_row_filter(const uint8_t* row, const uint8_t* previous, size_t row_bytes, size_t bytes_per_pixel,
                          uint8_t* scratch) {
    uint8_t best_type = 0;
    uint64_t best_cost = 0;
    for (int type = 0; type < 5; ++type) {
        filter_row(scratch, row, previous, row_bytes, bytes_per_pixel, type);
        uint64_t cost = 0;
        if (type == 0) {
            for (size_t i = 0; i < row_bytes; ++i) cost += scratch[i];
        } else {
            // Differences are signed bytes: 255 is -1, as cheap as 1.
            for (size_t i = 0; i < row_bytes; ++i) cost += scratch[i] < 128 ? scratch[i] : 255u - scratch[i];
        }
        if (type == 0 || cost < best_cost) {
            best_type = static_cast<uint8_t>(type);
            best_cost = cost;
        }
    }
    return best_type;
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
