#pragma once
// The two user noise inputs of the meshmaps command: a 256 x 256 PNG (--noise) and a raw file
// of 65,536 byte codes (--noise-x). Shape mistakes are usage errors (exit code 2); a PNG that
// cannot be opened or decoded is a kr::Error.
#include <cstdint>
#include <filesystem>
#include <vector>

#include "image/image.h"

namespace kr {

// The 256 x 256 x 4 table of an 8- or 16-bit 256 x 256 image: table channel k of a texel is
// the raw component of image channel min(k, channels - 1) over 255 or 65535, so a grey image
// fills all four channels and an RGB image repeats blue in the fourth. Anything else throws
// pipeline::UsageError "--noise needs an 8- or 16-bit 256 x 256 PNG".
std::vector<float> noise_table_from_image(const tex::ImageData& image);

// png::read_file, then noise_table_from_image. The size is refused from the file's header, and
// the read is admitted against the memory the process can still get (kr::OutOfMemory), both
// before the image is decoded.
std::vector<float> read_noise_png(const std::filesystem::path& path);

// Exactly 65,536 bytes with nothing after them; a file that cannot be opened, is shorter or is
// longer, or is not a regular file (never opened) throws pipeline::UsageError "--noise-x needs a
// raw file of exactly 65536 bytes". Reads at most one byte past the codes.
std::vector<uint8_t> read_noise_codes(const std::filesystem::path& path);

}  // namespace kr
