#pragma once
// korrin's parallel zlib compressor for PNG encoding (LodePNG's custom_zlib hook). The input
// is cut into 4 MiB chunks that are deflated independently and in parallel, each with its
// own LZ77 window, as dynamic-Huffman blocks; every chunk but the last ends with an empty
// stored block so that it ends on a byte boundary, and the chunks join into one valid zlib
// stream (header 78 01, Adler-32 trailer). The chunking is fixed, so the bytes are the same
// for every thread count. Error codes follow LodePNG's numbering.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <lodepng.h>

namespace kr::png {

inline constexpr size_t kDeflateChunkBytes = 4194304;

// LodePNG's custom_zlib hook. settings->custom_context may point at an int thread count for
// the parallel loop (0 or less, or no context: all hardware threads). On success *out is a
// malloc'd buffer that LodePNG frees; on failure *out is null, *outsize 0 and the result is
// 61 (a block type other than dynamic) or 83 (allocation failed).
unsigned parallel_zlib(unsigned char** out, size_t* outsize, const unsigned char* in, size_t insize,
                       const LodePNGCompressSettings* settings);

// The raw Deflate data of one chunk, appended to `out`: dynamic blocks of
// clamp(size / 8 + 8, 65536, 262144) bytes each (at least one block), LZ77 over the chunk with
// the settings' window, minimum, nice length and lazy matching. BFINAL is set on the last
// block only when `final`; otherwise an empty stored block follows and the data ends on a
// byte boundary.
unsigned deflate_chunk(std::vector<uint8_t>& out, const uint8_t* in, size_t size,
                       const LodePNGCompressSettings& settings, bool final);

// RFC 1950 Adler-32 of the bytes; 1 for none.
uint32_t adler32(const uint8_t* bytes, size_t size);

}  // namespace kr::png
