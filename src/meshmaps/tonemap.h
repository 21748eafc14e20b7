#pragma once
// Tone mapping of a mesh-maps bake: every raw float plane becomes the 16-bit map that is
// written, by the rule its map's settings ask for. Auto ranges are measured over the plane;
// curvature uses a logarithmic curve. The bake calls it once its bands are done; the padding
// step calls it again to rebuild the thickness map from the dilated thickness plane.
#include <cstdint>
#include <utility>
#include <vector>

#include "meshmaps/mesh_maps_result.h"
#include "meshmaps/mesh_maps_settings.h"

namespace kr {

// Replaces the maps it produces (opacity always; the others when enabled and their plane is
// there) and, when both compact_vector_maps and release_float_planes are set, releases the AO,
// curvature and height planes once they are mapped. Every enabled scalar plane must hold one
// value per texel, and a vector plane that is not empty three; otherwise kr::Error
// "meshmaps: a raw plane does not match the map size" before anything is changed.
void tonemap_mesh_maps(MeshMapsResult& result, const MeshMapsSettings& settings);

// The smallest and largest value of `plane` (hit texels only with hits_only), folded from
// lo and hi: a value replaces the maximum when greater and the minimum when smaller, so NaNs
// change neither. Works in chunks of 65,536 texels on the shared pool, reduced in order.
std::pair<double, double> plane_range(const std::vector<float>& plane, const std::vector<uint8_t>& hit,
                                      bool hits_only, double lo, double hi, int threads);

// The single-precision quantisation of the vector maps: 0 when not above 0, 65535 from 1 up,
// else floor(float(v x 65535) + 0.5) in float.
uint16_t to_unorm16_single(float value);

}  // namespace kr
