#include "image/deflate.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include <zlib.h>

#include "core/parallel.h"

namespace kr::png {
namespace {

unsigned parallel_zlib_unguarded(unsigned char** out, size_t* outsize, const unsigned char* in, size_t insize,
                                 const LodePNGCompressSettings* settings) {
    *out = nullptr;
    *outsize = 0;
    const int threads = settings->custom_context ? *static_cast<const int*>(settings->custom_context) : 0;
    const size_t chunks = insize == 0 ? 1 : (insize + kDeflateChunkBytes - 1) / kDeflateChunkBytes;
    std::vector<ByteBuffer> parts(chunks);
    std::vector<unsigned> errors(chunks, 0);
    uint32_t adler = 1;
    // The checksum runs as the first task so that it overlaps the chunks instead of trailing
    // them; which task computes it does not change any byte.
    parallel_for(static_cast<int>(chunks + 1), threads, [&](int task) {
        if (task == 0) {
            adler = static_cast<uint32_t>(adler32_z(1, in, insize));
            return;
        }
        const size_t i = static_cast<size_t>(task - 1);
        const size_t begin = i * kDeflateChunkBytes;
        const size_t end = begin + kDeflateChunkBytes < insize ? begin + kDeflateChunkBytes : insize;
        try {
            errors[i] = deflate_chunk(parts[i], in + begin, end - begin, *settings, i + 1 == chunks);
        } catch (const std::bad_alloc&) {
            errors[i] = 83;
        }
        if (errors[i] != 0) parts[i].clear();
    });
    for (unsigned error : errors) {
        if (error != 0) return error;
    }
    std::vector<size_t> offsets(chunks);
    size_t end = 2;
    for (size_t i = 0; i < chunks; ++i) {
        offsets[i] = end;
        end += parts[i].size();
    }
    const size_t total = end + 4;
    auto* buffer = static_cast<unsigned char*>(std::malloc(total));
    if (buffer == nullptr) return 83;
    buffer[0] = 0x78;  // Deflate, 32 KiB window
    buffer[1] = 0x01;  // fastest level, no dictionary; 0x7801 is a multiple of 31
    // The join is a plain copy, done in parallel too: on large maps it is hundreds of MB.
    parallel_for(static_cast<int>(chunks), threads, [&](int i) {
        if (parts[i].size() > 0) std::memcpy(buffer + offsets[i], parts[i].data(), parts[i].size());
        parts[i].clear();
    });
    size_t at = end;
    for (int shift = 24; shift >= 0; shift -= 8) buffer[at++] = static_cast<unsigned char>(adler >> shift);
    *out = buffer;
    *outsize = total;
    return 0;
}

}  // namespace

unsigned parallel_zlib(unsigned char** out, size_t* outsize, const unsigned char* in, size_t insize,
                       const LodePNGCompressSettings* settings) {
    // No exception may unwind through LodePNG's C frames: it would leak LodePNG's buffers.
    try {
        return parallel_zlib_unguarded(out, outsize, in, insize, settings);
    } catch (...) {
        *out = nullptr;
        *outsize = 0;
        return 83;
    }
}

}  // namespace kr::png
