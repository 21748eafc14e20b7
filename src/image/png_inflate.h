#pragma once
// The PNG decoder's inflater for the image data: zlib, writing straight into the decoder's own
// buffer of the image's rows. LodePNG's inflater is kept for every stream zlib does not end
// cleanly within those rows, so the decoder's verdict and words stay LodePNG's; what zlib
// ends cleanly, LodePNG's inflater gives the same bytes for (fuzz/png_inflate_fuzz.cpp holds
// the two against each other). Once the data is inflated its joined copy and the caller's
// bytes are done with, and their pages go back to the system before the decoder takes the
// image's raw samples: the heap could otherwise keep them under the samples.
#include <lodepng.h>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace kr::png {

// One image data inflation, handed to inflate_rows through the decoder settings'
// custom_context.
struct RowsInflate {
    uint64_t rows = 0;                   // the bytes of the image's rows, the decoder's buffer
    std::function<void()> release_input;  // drops the caller's bytes once inflated; may be empty
    bool called = false;                 // the decoder got as far as its image data
    bool inflated = false;               // zlib ended the stream within the rows
};

// A LodePNG custom_inflate for decoder settings whose max_output_size is the job's rows and
// whose custom_context is the job (RowsInflate). Inflates the raw deflate stream `in` into the
// decoder's buffer (*out, room for the rows) and returns 0 once zlib ends it within them, the
// job's input and the stream's pages then handed back (all but the Adler-32 checksum after the
// stream, which the decoder still reads). Returns 1 for anything else: a stream zlib refuses,
// one that runs past the rows or ends short of its final block or of the checksum's four bytes
// after it, a call without the rows' buffer; the caller then decodes again without this
// inflater.
unsigned inflate_rows(unsigned char** out, size_t* outsize, const unsigned char* in, size_t insize,
                      const LodePNGDecompressSettings* settings);

}  // namespace kr::png
