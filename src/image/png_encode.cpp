// encode_raw: every image goes through korrin's parallel path, whatever its size. LodePNG's
// own encoder, once kept for images below 8 MiB of samples, wrote them about three times
// slower than the parallel path writes larger ones, even on one thread: a map one size step
// smaller took longer to save. The parallel path on one 4 MiB deflate chunk is the same
// single task LodePNG would run, with the same minimum-sum filters.
#include "image/png_encode.h"

namespace kr::png {

FileBytes encode_raw(const uint8_t* pixels, unsigned width, unsigned height, int channels, unsigned bit_depth,
                     int threads) {
    return encode_parallel(pixels, width, height, channels, bit_depth, threads);
}

}  // namespace kr::png
