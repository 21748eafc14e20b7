#pragma once
// Small input files that stand for much more than their size, written as they are read so that a
// test never holds what they stand for: meshes of millions of names, FBX arrays whose counts lie,
// low meshes that stack their triangles over the same UVs, a PNG whose image data inflates far
// past its image and one whose file is far larger than its image, and palette PNGs whose
// images take three or four times their files.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kr::test {

// An OBJ of one triangle after `count` name statements, each the text `line` gives for its
// number (its line feed included).
void write_names_obj(const std::filesystem::path& path, uint32_t count,
                     const std::function<std::string(uint32_t)>& line);

// OBJs of one line of material library names, then a unit square at z = 0 with UVs, its two
// triangles of material "M", in `folder`: "line.obj" names library "a" (written beside it, with
// M red) four million times (8 MB), "distinct.obj" names a million libraries once each.
void write_library_line_objs(const std::filesystem::path& folder);

// A flat grid of cells x cells squares in the unit square at z = 0, two triangles each, with one
// UV and one normal per vertex, as OBJ text ("f a/a/a b/b/b c/c/c", the shape of scanned and
// sculpted exports: about 200 bytes a square) or as GLB (about 56 bytes a square).
void write_grid_obj(const std::filesystem::path& path, uint32_t cells);
void write_grid_glb(const std::filesystem::path& path, uint32_t cells);

// An ASCII FBX 7.4 file of one unit quad whose geometry also holds `arrays` arrays of one value,
// each stating `count` elements (some 30 bytes an array).
void write_counted_arrays_fbx(const std::filesystem::path& path, uint32_t arrays, const std::string& count);

// A .krm file of one triangle whose tables hold `objects` object names of four bytes (the bytes of
// their numbers, so each is its own) and, when `materials` is not 0, that many empty material names.
void write_names_krm(const std::filesystem::path& path, uint32_t objects, uint32_t materials);

// One triangle over the whole UV map (its UVs reach past every side of it) given `copies` times:
// the UV raster references every copy from every cell, whatever the map's size. With a normal.
void write_map_wide_copies(const std::filesystem::path& path, uint32_t copies);

// An unwrapped grid of n x n quads over [0, 1] x [0, 1] (UVs inset by 0.05 on each side) whose
// faces are listed `copies` times over the same UVs. With a normal.
void write_repeated_grid(const std::filesystem::path& path, uint32_t n, uint32_t copies);

// A square plane facing +z at height z over [-1, 2] x [-1, 2], two triangles: above the two
// meshes before, and as wide as they are.
void write_plane_above(const std::filesystem::path& path, float z);

// A PNG of the header's shape whose one IDAT chunk inflates to `inflated` zero bytes, deflated a
// megabyte at a time (512 MiB of zeros make half a megabyte of file).
std::vector<uint8_t> png_of_zeros(uint32_t width, uint32_t height, uint8_t depth, uint8_t colour_type, bool interlaced,
                                  uint64_t inflated);

// png_of_zeros of a width x height 8-bit RGB image, written to `path`.
void write_inflating_png(const std::filesystem::path& path, uint32_t width, uint32_t height, uint64_t inflated);

// A side x side 8-bit grey PNG of zeros whose image data begins with `padding` bytes of empty
// stored deflate blocks: a file that large whose image is small.
void write_padded_png(const std::filesystem::path& path, uint32_t side, uint64_t padding);

// A side x side 8-bit palette PNG of 256 colours whose indices are noise (its image data does
// not deflate), opaque or, with `translucent`, with an alpha for every colour: the decoder
// makes RGB or RGBA of it, three or four times the file.
void write_palette_png(const std::filesystem::path& path, uint32_t side, bool translucent);

}  // namespace kr::test
