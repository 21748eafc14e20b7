#pragma once
// Baked maps delivered into a client's shared-memory section instead of a file: w x h texels
// of four little-endian float32 (R, G, B, A = 1), code / 65535 per channel, rows bottom-up
// (section row 0 is the map's last row, the bottom of the UV layout), no header, no padding.
// One-channel maps copy their channel to R, G and B. Bytes past w x h x 16 are left alone.
#include <cstdint>
#include <string>

#include "image/map_u16.h"

namespace kr::pipeline {

// width x height x 16, the product taken in 64 bits; a negative side counts as 0.
uint64_t section_bytes(int32_t width, int32_t height);

// Writes `map` (1 or 3 channels) into the section `section_name` with up to `threads` threads
// (0 or less: all). Throws kr::open_section's errors (a section too small is refused before
// anything is written), the section's read/write errors, and kr::Error "a map section takes
// maps of 1 or 3 channels" / "the map's codes do not match its size" before opening.
void write_section(const std::string& section_name, const MapU16& map, int threads);

}  // namespace kr::pipeline
