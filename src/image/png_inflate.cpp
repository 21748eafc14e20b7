#include "image/png_inflate.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

#include "platform/bulk_read.h"

namespace kr::png {
namespace {

// zlib counts its input and output in unsigned ints; larger spans are handed over in pieces.
constexpr size_t kPieceBytes = UINT_MAX;

// Inflates all of `in` into [out, out + capacity); true when the stream's final block ends
// within them. The bytes written go to `written`.
bool inflate_within(const unsigned char* in, size_t insize, unsigned char* out, size_t capacity, size_t& written) {
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return false;
    size_t in_left = insize, out_left = capacity;
    unsigned char spare = 0;  // a stream that fills the rows must end without another byte
    int status = Z_OK;
    for (;;) {
        if (z.avail_in == 0 && in_left > 0) {
            z.next_in = const_cast<unsigned char*>(in + (insize - in_left));
            z.avail_in = static_cast<uInt>(std::min(in_left, kPieceBytes));
            in_left -= z.avail_in;
        }
        if (z.avail_out == 0) {
            if (out_left == 0) {
                if (z.total_out > capacity) break;
                z.next_out = &spare;
                z.avail_out = 1;
            } else {
                z.next_out = out + (capacity - out_left);
                z.avail_out = static_cast<uInt>(std::min(out_left, kPieceBytes));
                out_left -= z.avail_out;
            }
        }
        status = inflate(&z, Z_NO_FLUSH);
        if (status == Z_STREAM_END || (status != Z_OK && status != Z_BUF_ERROR)) break;
        if (status == Z_BUF_ERROR && z.avail_in == 0 && in_left == 0) break;  // the input ends first
    }
    // The stream's checksum follows it in the image data, and the decoder's own inflater refuses
    // a stored block whose header ends within a byte of the data's end: with fewer than the
    // checksum's four bytes left, the decoder has the last word.
    const bool ended = status == Z_STREAM_END && z.total_out <= capacity && z.avail_in + in_left >= 4;
    written = static_cast<size_t>(std::min<uLong>(z.total_out, capacity));
    inflateEnd(&z);
    return ended;
}

}  // namespace

unsigned inflate_rows(unsigned char** out, size_t* outsize, const unsigned char* in, size_t insize,
                      const LodePNGDecompressSettings* settings) {
    auto& job = *static_cast<RowsInflate*>(const_cast<void*>(settings->custom_context));
    job.called = true;
    job.inflated = false;
    // The image data comes with the decoder's buffer of its rows; anything else is the
    // decoder's alone.
    if (*out == nullptr || *outsize != 0 || settings->max_output_size != job.rows) return 1;
    size_t written = 0;
    if (!inflate_within(in, insize, *out, static_cast<size_t>(job.rows), written)) return 1;
    *outsize = written;
    job.inflated = true;
    if (job.release_input) job.release_input();
    // The joined copy of the image data is the decoder's, which only frees it now, once it has
    // read the checksum in its last four bytes.
    if (insize > 4) platform::discard_pages(const_cast<unsigned char*>(in), insize - 4);
    return 0;
}

}  // namespace kr::png
