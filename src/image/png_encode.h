#pragma once
// The one PNG encoding routine behind kr::png::encode and kr::png::write_map16, and the pieces
// of its parallel path. Images of every size are filtered (LodePNG's minimum-sum rule) and
// deflated in 4 MiB chunks (deflate.h) in parallel, and wrapped in the PNG container as the
// chunks come, with exactly the bytes LodePNG writes when it is handed the same filters and
// korrin's parallel deflate as its zlib hook. Private to the PNG code; declared here for its
// tests and benchmarks.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/large_array.h"

namespace kr::png {

// The PNG format's limit on the data of one chunk. LodePNG writes the whole zlib stream as a
// single IDAT chunk; only a stream longer than this is split over consecutive IDAT chunks.
inline constexpr size_t kMaxChunkDataBytes = 0x7FFFFFFF;

// An encoded file. Its storage is not zero-filled as it grows: every byte is written by the
// encoder, and a first touch of hundreds of MB twice over would cost more than it.
using FileBytes = UninitVector<uint8_t>;

// The whole PNG file of height rows of width x channels samples (1 byte each at bit depth 8,
// 2 bytes high byte first at 16), written in exactly that layout (colour type 0, 4, 2 or 6 for
// 1 to 4 channels; no palette or grey reduction). threads: 0 or less means all hardware
// threads; the bytes do not depend on it. Errors: "PNG: the channel count must be 1 to 4",
// "PNG: cannot encode: " + LodePNG's text. The bytes are encode_parallel's.
FileBytes encode_raw(const uint8_t* pixels, unsigned width, unsigned height, int channels, unsigned bit_depth,
                     int threads = 0);

// encode_raw's path, valid for any size, bit depth 8 or 16 and 1 to 4 channels: encode_streamed
// into memory. IDAT chunks hold at most max_chunk_data bytes each (tests pass a small value to
// see the split). Errors as encode_streamed's.
FileBytes encode_parallel(const uint8_t* pixels, unsigned width, unsigned height, int channels, unsigned bit_depth,
                          int threads, size_t max_chunk_data = kMaxChunkDataBytes);

// How 16-bit samples lie in memory: high byte first as the file stores them, or low byte first
// as tex::ImageData holds them (turned row by row as they are filtered, never copied whole).
enum class SampleOrder { high_byte_first, low_byte_first };

// Where encode_streamed puts a file: bytes appended front to back, and a few bytes written
// again over earlier ones (IDAT lengths, known only once the stream is deflated). Either
// throws kr::Error on failure.
class FileSink {
public:
    virtual ~FileSink() = default;
    virtual void append(const uint8_t* bytes, size_t size) = 0;
    virtual void overwrite(uint64_t offset, const uint8_t* bytes, size_t size) = 0;
};

// The file's bytes, handed to `sink` in order while rows are filtered and deflated chunk by
// chunk in parallel: a chunk starts only while fewer than stream_window(tasks) chunks are
// deflated and not yet written, so the memory held does not grow with the image. On one task
// the chunks are deflated in order and each block is handed on as it is made. IDAT chunks
// hold at most max_chunk_data bytes each; 16-bit samples lie in memory in `order`. Errors: "PNG:
// the channel count must be 1 to 4", "PNG: cannot encode: " + LodePNG's text for the code
// LodePNG would have reported, and the sink's.
void encode_streamed(const uint8_t* pixels, unsigned width, unsigned height, int channels, unsigned bit_depth,
                     int threads, FileSink& sink, size_t max_chunk_data = kMaxChunkDataBytes,
                     SampleOrder order = SampleOrder::high_byte_first);

// The most memory encode_streamed holds at once besides its input pixels, for any pixel
// values: the deflated chunks of its window, each at its largest (deflated_bound), and for
// each task that runs at once its scratch rows and deflate's working tables; on one task, a
// block's bytes in place of the window (deflate_streamed_bytes); with samples low byte first, two
// turned rows a task. threads as encode_raw's.
uint64_t encode_streamed_peak_bytes(unsigned width, unsigned height, int channels, unsigned bit_depth, int threads,
                                    SampleOrder order = SampleOrder::high_byte_first);

// The largest file encode_streamed makes for an image of this shape, whatever its pixels: the
// signature and IHDR, every IDAT chunk's frame, the zlib header and checksum around every
// chunk's largest Deflate data (deflated_bound, nine bits a filtered byte and each block's
// header), and IEND.
uint64_t encode_streamed_file_bound(unsigned width, unsigned height, int channels, unsigned bit_depth,
                                    size_t max_chunk_data = kMaxChunkDataBytes);

// LodePNG's minimum-sum rule: the filter type 0..4 whose filtered row has the smallest sum
// (plain bytes for type 0, |signed byte| for the others), ties keeping the lower type.
// previous is null for the first row (it counts as zeros).
uint8_t choose_row_filter(const uint8_t* row, const uint8_t* previous, size_t row_bytes, size_t bytes_per_pixel);

// Writes row_bytes bytes of the row filtered with type 0..4, as the PNG standard defines the
// filters (previous null: a row of zeros).
void filter_row(uint8_t* out, const uint8_t* row, const uint8_t* previous, size_t row_bytes, size_t bytes_per_pixel,
                uint8_t type);

}  // namespace kr::png
