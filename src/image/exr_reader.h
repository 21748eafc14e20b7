#pragma once
// Reading tangent-space normal maps from OpenEXR files: single-part scanline files whose
// channels include "R", "G" and "B" (optionally "A"), stored uncompressed or with ZIPS, ZIP or
// PIZ, HALF, FLOAT or UINT samples. Anything else is refused with a message of its own; every
// length and offset in the file is checked before it is used.
#include <cstdint>
#include <filesystem>

#include "image/decode_need.h"
#include "image/image.h"

namespace kr {

// The name of an EXR compression code for messages: "NONE", "RLE", "ZIPS", "ZIP", "PIZ",
// "PXR24", "B44", "B44A", "DWAA", "DWAB", "HTJ2K256", "HTJ2K32", "LJ2K", "ZSTD", else "UNKNOWN".
const char* exr_compression_name(int32_t code);

// Returns an f32 image of the data window with 3 channels (R, G, B) or 4 when the file has an
// "A" channel; row 0 is the window's first line. Other channels are read past. Throws kr::Error
// (kind 0) with messages that carry no path; PIZ failures read "invalid normal map EXR PIZ: " +
// the decoder's reason. The output image is allocated only after the chunk table has shown
// that the file's chunks can hold the image, so a small file cannot claim gigabytes.
tex::ImageData read_normal_map_exr(const std::filesystem::path& path);

// What read_normal_map_exr gives and holds for this file, from its header alone (read from the
// file's first bytes, more of them only where its attributes run on): the image's shape, its
// bytes, and at the peak the whole file, the chunk table, the image and one chunk's decoding.
// The header's errors are read_normal_map_exr's, with its messages, and so are those of an
// image the file cannot hold by its size; the chunks are not looked at.
tex::DecodeNeed read_normal_map_exr_decode_need(const std::filesystem::path& path);

}  // namespace kr
