#pragma once
// The one PNG encoding routine behind kr::png::encode and kr::png::write_map16. LodePNG writes
// the file structure; images of at least 8 MiB of samples get their row filters chosen in
// parallel bands and their zlib stream from korrin's parallel deflate. Private to the PNG
// code; declared here for its tests and benchmarks.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kr::png {

// Images with at least this many bytes of samples take the parallel path.
inline constexpr uint64_t kParallelEncodeBytes = 8388608;

// The whole PNG file of height rows of width x channels samples (1 byte each at bit depth 8,
// 2 bytes high byte first at 16), written in exactly that layout (colour type 0, 4, 2 or 6 for
// 1 to 4 channels; no palette or grey reduction). threads: 0 or less means all hardware
// threads; the bytes do not depend on it. Errors: "PNG: the channel count must be 1 to 4",
// "PNG: cannot encode: " + LodePNG's text.
std::vector<uint8_t> encode_raw(const uint8_t* pixels, unsigned width, unsigned height, int channels,
                                unsigned bit_depth, int threads = 0);

// LodePNG's minimum-sum rule: the filter type 0..4 whose filtered row has the smallest sum
// (plain bytes for type 0, |signed byte| for the others), ties keeping the lower type.
// previous is null for the first row (it counts as zeros).
uint8_t choose_row_filter(const uint8_t* row, const uint8_t* previous, size_t row_bytes, size_t bytes_per_pixel);

}  // namespace kr::png
