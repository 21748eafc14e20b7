// The PNG decoder's zlib inflater (png::inflate_rows) against LodePNG's own on deflate streams
// near real ones: the input's bytes are deflated by zlib at a level and strategy its first byte
// picks (its high bit: taken as the stream itself), then up to three bits of the stream its
// fourth byte and the bytes after it name are flipped, and it may be cut short; the second and
// third bytes give the rows' size less one, the checksum's four bytes follow the stream. Every
// stream inflate_rows ends within the rows, LodePNG's inflater ends with no error and the same
// bytes, so the decoder's answer does not depend on which of the two inflated it; anything else
// inflate_rows leaves to LodePNG.
#include <lodepng.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "image/png_inflate.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

// The raw deflate stream of `bytes` at `level` (0 to 9) and one of zlib's strategies.
std::vector<uint8_t> deflated(const uint8_t* bytes, size_t size, int level, int strategy) {
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, strategy) != Z_OK) return {};
    std::vector<uint8_t> out(deflateBound(&z, static_cast<uLong>(size)) + 16);
    z.next_in = const_cast<uint8_t*>(bytes);
    z.avail_in = static_cast<uInt>(size);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const uint8_t mode = data[0];
    const size_t rows = (size_t(data[1]) | (size_t(data[2]) << 8)) + 1;
    const size_t flips = data[3] % 4;
    if (size < 4 + 3 * flips) return 0;
    const uint8_t* body = data + 4 + 3 * flips;
    const size_t body_size = size - 4 - 3 * flips;
    static const int kStrategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
    std::vector<uint8_t> stream = (mode & 0x80) != 0 ? std::vector<uint8_t>(body, body + body_size)
                                                     : deflated(body, body_size, mode % 10, kStrategies[(mode / 10) % 5]);
    for (size_t f = 0; f < flips && !stream.empty(); ++f) {
        const size_t at = (size_t(data[4 + 3 * f]) | (size_t(data[5 + 3 * f]) << 8)) % stream.size();
        stream[at] ^= static_cast<uint8_t>(1u << (data[6 + 3 * f] % 8));
    }
    if ((mode & 0x40) != 0 && !stream.empty()) stream.resize(data[3] % stream.size());
    const uLong adler = adler32(0, nullptr, 0);
    for (int shift = 24; shift >= 0; shift -= 8) stream.push_back(static_cast<uint8_t>(adler >> shift));

    // As the decoder calls it: its buffer of the rows, and the stream in a buffer of its own,
    // whose pages inflate_rows hands back once it has inflated it.
    kr::png::RowsInflate job{rows, {}};
    LodePNGDecompressSettings settings;
    lodepng_decompress_settings_init(&settings);
    settings.max_output_size = rows;
    settings.custom_context = &job;
    unsigned char* out = static_cast<unsigned char*>(std::malloc(rows));
    size_t written = 0;
    std::vector<uint8_t> copy = stream;
    const unsigned verdict = kr::png::inflate_rows(&out, &written, copy.data(), copy.size(), &settings);
    if ((verdict == 0) != job.inflated) fail("inflate_rows's answer and its job disagree");

    LodePNGDecompressSettings own;
    lodepng_decompress_settings_init(&own);
    own.max_output_size = rows;
    unsigned char* theirs = nullptr;
    size_t their_size = 0;
    const unsigned error = lodepng_inflate(&theirs, &their_size, stream.data(), stream.size(), &own);
    if (verdict == 0) {
        if (error != 0) fail("LodePNG's inflater refuses a stream inflate_rows inflated");
        if (their_size != written || (written != 0 && std::memcmp(theirs, out, written) != 0))
            fail("LodePNG's inflater gives other bytes than inflate_rows");
    }
    std::free(theirs);
    std::free(out);
    return 0;
}
