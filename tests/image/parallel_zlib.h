#pragma once
// The parallel zlib compressor in LodePNG's custom_zlib hook form, for tests. korrin's PNG
// encoder does not hand its stream to LodePNG: it filters, deflates and wraps large images
// itself and must write exactly the file LodePNG writes with this hook and the same filters.
// The hook joins the same chunks the encoder makes (kr::png::deflate_chunk over 4 MiB pieces,
// every piece but the last closed by an empty stored block) into one zlib stream: header
// 78 01, the chunks in order, the Adler-32 of the whole input high byte first.
#include <lodepng.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "core/parallel.h"
#include "image/deflate.h"

namespace korrin_test {

// settings->custom_context may point at an int thread count (0 or less, or no context: all
// hardware threads); the bytes do not depend on it. On success *out is a malloc'd buffer that
// the caller (LodePNG) frees; on failure *out is null, *outsize 0 and the result is LodePNG's
// code: 61 for a block type other than dynamic, 83 for a failed allocation.
inline unsigned parallel_zlib(unsigned char** out, size_t* outsize, const unsigned char* in, size_t insize,
                              const LodePNGCompressSettings* settings) {
    using kr::png::kDeflateChunkBytes;
    *out = nullptr;
    *outsize = 0;
    // No exception may unwind through LodePNG's C frames.
    try {
        const int threads = settings->custom_context ? *static_cast<const int*>(settings->custom_context) : 0;
        const size_t chunks = insize == 0 ? 1 : (insize + kDeflateChunkBytes - 1) / kDeflateChunkBytes;
        std::vector<kr::png::ByteBuffer> parts(chunks);
        std::vector<unsigned> errors(chunks, 0);
        kr::parallel_for(static_cast<int>(chunks), threads, [&](int task) {
            const size_t i = static_cast<size_t>(task);
            const size_t begin = i * kDeflateChunkBytes;
            const size_t end = begin + kDeflateChunkBytes < insize ? begin + kDeflateChunkBytes : insize;
            try {
                errors[i] = kr::png::deflate_chunk(parts[i], in + begin, end - begin, *settings, i + 1 == chunks);
            } catch (const std::bad_alloc&) {
                errors[i] = 83;
            }
        });
        for (unsigned error : errors) {
            if (error != 0) return error;
        }
        size_t total = 2 + 4;
        for (const kr::png::ByteBuffer& part : parts) total += part.size();
        auto* buffer = static_cast<unsigned char*>(std::malloc(total));
        if (buffer == nullptr) return 83;
        buffer[0] = 0x78;
        buffer[1] = 0x01;
        size_t at = 2;
        for (const kr::png::ByteBuffer& part : parts) {
            if (part.size() > 0) std::memcpy(buffer + at, part.data(), part.size());
            at += part.size();
        }
        const uint32_t adler = static_cast<uint32_t>(adler32_z(1, in, insize));
        for (int shift = 24; shift >= 0; shift -= 8) buffer[at++] = static_cast<unsigned char>(adler >> shift);
        *out = buffer;
        *outsize = total;
        return 0;
    } catch (...) {
        return 83;
    }
}

}  // namespace korrin_test
