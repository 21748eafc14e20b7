#pragma once
// PNG files for the rest of korrin: 16-bit baked maps, 8- and 16-bit textures, and PNG inputs.
// LodePNG parses and writes the chunk structure; this code fixes which layouts are accepted
// and how they map onto tex::ImageData (u8 or u16, 1 grey, 2 grey + alpha, 3 RGB, 4 RGBA;
// u16 components little-endian in memory, big-endian in the file). Files are written whole
// through a unique temporary file that replaces the target. Failures are kr::Error (kind 0):
// codec messages begin "PNG: " (or "PNG stores "), file functions put the path and ": "
// before them.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/staged_file.h"
#include "image/decode_need.h"
#include "image/file_bytes.h"
#include "image/image.h"
#include "image/map_u16.h"

namespace kr::png {

// Decodes a PNG held in memory into its own sample layout: grey with a colour key gains an
// alpha channel, RGB with a key becomes RGBA, palettes become RGB (or RGBA when an entry is
// translucent), bit depths below 8 become 8. Only the header, PLTE, tRNS, IDAT and IEND are
// read; every other chunk is stepped over unread (a copy of the others is decoded when the
// file holds any). Sides above 16384 are refused, and so are by their frame (image/png_chunks.h)
// a PLTE chunk longer than 768 bytes, a tRNS chunk longer than 256, a chunk running past the
// end of the file and a critical chunk the decoder does not know. The image data is inflated
// no further than the rows the header gives (each with its filter byte, every interlace pass):
// a stream that would give more is refused as soon as it passes them, "PNG: the image data
// inflates to more than the N bytes of the image's rows". zlib inflates the image data; a stream
// it does not end within the rows is decoded again by LodePNG's own inflater, whose answer
// stands, once what that holds is found to fit the room (else kr::OutOfMemory "Not enough
// memory for decoding the image data with the PNG decoder's own inflater: ...").
tex::ImageData decode(const uint8_t* bytes, size_t size);

// What decode gives, and what read_file holds at most but for a second decode of a stream zlib
// does not end (see decode), for a PNG file of `file_size` bytes whose first `size` bytes are
// `bytes`, from its header and the frames of its chunks, of which it reads PLTE and tRNS (the
// same checks and messages as decode for those). The chunks the decoder does not use count
// nothing. When IEND is not within those bytes, a colour key or translucent palette is assumed
// (the shape may then have one alpha channel more than decode's) and the whole file is counted.
tex::DecodeNeed decode_need(const uint8_t* bytes, size_t size, uint64_t file_size);

// decode_need of a file, from its header and its chunks' frames, of which it reads only the
// PLTE and tRNS chunks ("cannot open " / "cannot read " + path; header and chunk errors as
// path + ": " + message, as read_file gives them). It holds a few hundred kilobytes at most,
// whatever the file states: colour chunks are refused by their length before they are read,
// and read one at a time.
tex::DecodeNeed read_decode_need(const std::filesystem::path& path);

// The channels of a pixel as the file stores it, from its header alone: 1 grey (with or without
// a colour key) or a palette's index, 2 grey + alpha, 3 RGB (with or without a key), 4 RGBA;
// for naming a file's own layout where decode's differs. Errors as read_decode_need.
int read_stored_channels(const std::filesystem::path& path);

// The PNG file bytes of a u8 or u16 image of 1 to 4 channels.
std::vector<uint8_t> encode(const tex::ImageView& view);

// Reads and decodes a file ("cannot open " / "cannot read " + path; decoding errors as
// path + ": " + message). The header and every chunk's frame are checked first; then the
// chunks the decoder uses alone are read, so the read holds what its pixels need whatever the
// file's other chunks hold.
tex::ImageData read_file(const std::filesystem::path& path);

// Encodes the image and replaces the file atomically; the file is written as it is deflated.
// Its folder must exist.
void write_file(const std::filesystem::path& path, const tex::ImageView& view);

// write_file up to the rename: the finished temporary file waits in the StagedFile for the
// caller's commit. `folders`: OutputFolders::made_by_writer to have the file's missing folders
// made, and made again if one vanished before the file; `places`: those a run's output check
// found, the file then made in the place the check found for it (TemporaryRules). threads:
// the encoding's tasks, 0 or less for all hardware threads; the bytes do not depend on it.
StagedFile stage_file(const std::filesystem::path& path, const tex::ImageView& view,
                      OutputFolders folders = OutputFolders::must_exist, const OutputPlaces* places = nullptr,
                      int threads = 0);

// Writes the map's codes as a 16-bit grey, grey + alpha, RGB or RGBA PNG, atomically. A map of
// a bad shape gives path + ": PNG: invalid map".
void write_map16(const std::filesystem::path& path, const MapU16& map);

// write_map16 up to the rename: the finished temporary file waits in the StagedFile for the
// caller's commit. threads: the encoding's tasks, 0 or less for all hardware threads. `folders`
// and `places` as for stage_file.
StagedFile stage_map16(const std::filesystem::path& path, const MapU16& map, int threads = 0,
                       OutputFolders folders = OutputFolders::must_exist, const OutputPlaces* places = nullptr);

// The most memory stage_map16 and write_map16 hold at once besides the caller's codes for a map
// of this shape (bit_depth 8 or 16), whatever its values: the samples in file order and the
// streamed encoder's peak on `threads` tasks (0 or less: all hardware threads, as they use).
// The file is written while it is deflated, so the figure grows with the samples alone.
uint64_t write_peak_bytes(unsigned width, unsigned height, int channels, unsigned bit_depth, int threads = 0);

// The same for stage_file and write_file, which encode the image's own bytes: the streamed
// encoder's peak alone, which does not grow with the image.
uint64_t image_write_peak_bytes(unsigned width, unsigned height, int channels, unsigned bit_depth, int threads = 0);

// The largest file stage_file, stage_map16 and their writers make for an image of this shape
// (bit_depth 8 or 16), whatever its values: Deflate's data is not known before it is made, and
// at its worst takes nine bits a filtered byte, a little more than the image's own bytes.
uint64_t file_bound_bytes(unsigned width, unsigned height, int channels, unsigned bit_depth);

// True when the file name's extension is ".png" in any ASCII letter case.
bool is_png_path(const std::filesystem::path& path);

}  // namespace kr::png
