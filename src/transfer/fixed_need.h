#pragma once
// The memory a transfer holds whatever else it does, admitted against the memory the process can
// still get before the scene and the raster are built.
#include <cstdint>
#include <span>

#include "image/image.h"
#include "transfer/records.h"
#include "transfer/settings.h"

namespace kr::transfer {

// The padding's flags of one output: two planes of a byte a texel in every mode that pads, one
// when nothing is padded.
uint64_t padding_plane_bytes(const Settings& settings);

// What the run works in (64 MiB when it tries the GPU, `gpu`, else 32 MiB); per output its
// image (the first binding's texture gives channels and type), its flags of written texels and
// its mask; on top, one output at a time, the larger of the padding's flags (two planes, one
// when nothing is padded) and what writing it holds besides the images (`largest_write_bytes`:
// the largest write_peak_bytes of the outputs' images and masks), or of what a GPU run holds
// while its bands run and lets go before the padding (`band_phase_bytes`: on a device whose
// memory is the host's, its scene and tables); the source scene of a mesh-to-mesh run
// (`source_triangles`, 54 bytes each at the least, a compact BVH; 0 for UV to UV); and the
// kept hits of a dump. A binding whose texture index is out of range counts nothing: the run's
// own checks refuse it.
uint64_t fixed_need_bytes(const Settings& settings, std::span<const OutputSpec> outputs,
                          std::span<const tex::ImageView> textures, uint64_t largest_write_bytes,
                          uint64_t source_triangles, bool gpu, uint64_t band_phase_bytes = 0);

}  // namespace kr::transfer
