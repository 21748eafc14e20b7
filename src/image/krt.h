#pragma once
// The texel file (.krt): korrin's lossless container for one image of any component type.
// A fixed 32-byte little-endian header ("KRTEX1\0\0", u32 version 1, u32 type, u32 width,
// u32 height, u32 channels, u32 reserved 0) followed by exactly the texel bytes of a
// kr::tex::ImageData (rows top first, channels interleaved, little-endian components). A
// shared-memory section that carries a texture holds exactly these bytes.
//
// Header errors, checked in this order: ".krt: not a korrin texel file", ".krt: unsupported
// version", ".krt: unknown component type", ".krt: reserved header field is not 0", ".krt: size
// or channel count out of range", the texture shape errors ("texture: ..."), ".krt: data size
// does not match the header". All failures are kr::Error (kind 0).
#include <cstdint>
#include <filesystem>

#include "core/staged_file.h"
#include "image/decode_need.h"
#include "image/image.h"

namespace kr {

// The first header error: the bytes are no texel file at all (an image of another kind, say).
inline constexpr const char* kNotTexelFile = ".krt: not a korrin texel file";

// Writes the view as a texel file through a unique temporary file beside the target that is
// then renamed over it, so readers see the old file or the whole new one. Errors: the shape
// errors, ".krt: no texel data", "cannot create " / "cannot write " + temporary path, "cannot
// rename " + temporary path + " to " + path + ": " + the system's text.
void write_krt(const std::filesystem::path& path, const tex::ImageView& view);

// write_krt up to the rename: the finished temporary file waits in the StagedFile for the
// caller's commit. `folders` and `places` as for png::stage_file.
StagedFile stage_krt(const std::filesystem::path& path, const tex::ImageView& view,
                     OutputFolders folders = OutputFolders::must_exist, const OutputPlaces* places = nullptr);

// Reads and checks a texel file. Header errors come as path + ": " + message; "cannot open " +
// path and "cannot read " + path carry no prefix. Nothing is allocated for the texels before
// the file's length has been checked against the header.
tex::ImageData read_krt(const std::filesystem::path& path);

// Checks a texel image held in memory and returns a view of its texels inside `buffer` (32
// bytes in), without copying; the view lives as long as the buffer.
tex::ImageView parse_krt(const uint8_t* buffer, uint64_t size);

// The checks of parse_krt made on the header alone: `header` holds the first 32 bytes (or all,
// when size is smaller) of a texel image of `size` bytes. Lets a reader refuse a bad image
// before it takes memory for the texels. Returns the image's shape (data null).
tex::ImageView check_krt_header(const uint8_t* header, uint64_t size);

// What read_krt gives and holds for this file, from its header and its length: the same
// header checks and messages as read_krt, before any texel is read.
tex::DecodeNeed read_krt_decode_need(const std::filesystem::path& path);

// 32 + the texel bytes of the view: the size of its texel file (the shape errors).
uint64_t krt_file_bytes(const tex::ImageView& view);

// Writes header and texels into a buffer that must be exactly 32 + the texel bytes large, else
// ".krt: the destination must hold exactly N bytes, not M". Nothing is written on failure.
void write_krt_into(uint8_t* buffer, uint64_t size, const tex::ImageView& view);

}  // namespace kr
