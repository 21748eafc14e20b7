// encode_raw: LodePNG's own encoder for small images, korrin's parallel path for large ones.
// The two meet in the file they write: the parallel path gives the bytes LodePNG would write
// when handed the filters chosen by its own minimum-sum rule and korrin's parallel deflate.
#include "image/png_encode.h"

#include <lodepng.h>

#include <string>

#include "core/error.h"

namespace kr::png {

FileBytes encode_raw(const uint8_t* pixels, unsigned width, unsigned height, int channels, unsigned bit_depth,
                     int threads) {
    LodePNGColorType colour;
    switch (channels) {
        case 1: colour = LCT_GREY; break;
        case 2: colour = LCT_GREY_ALPHA; break;
        case 3: colour = LCT_RGB; break;
        case 4: colour = LCT_RGBA; break;
        default: throw Error("PNG: the channel count must be 1 to 4");
    }
    const uint64_t row_bytes = static_cast<uint64_t>(bit_depth / 8) * static_cast<uint64_t>(channels) * width;
    if ((bit_depth == 8 || bit_depth == 16) && static_cast<uint64_t>(height) * row_bytes >= kParallelEncodeBytes) {
        return encode_parallel(pixels, width, height, channels, bit_depth, threads);
    }
    lodepng::State state;
    state.info_raw.colortype = colour;
    state.info_raw.bitdepth = bit_depth;
    state.info_png.color.colortype = colour;
    state.info_png.color.bitdepth = bit_depth;
    state.encoder.auto_convert = 0;
    std::vector<unsigned char> file;
    const unsigned error = lodepng::encode(file, pixels, width, height, state);
    if (error != 0) throw Error(std::string("PNG: cannot encode: ") + lodepng_error_text(error));
    return FileBytes(file.begin(), file.end());
}

}  // namespace kr::png
