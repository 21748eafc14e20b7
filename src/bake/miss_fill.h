#pragma once
// The last resort for texels inside the UV layout that a bake and its padding left without a
// Normal: they get the flat tangent-space normal, so the map has no black holes inside the
// layout.
#include "bake/low_prep.h"
#include "bake/normal_bake_settings.h"

namespace kr {

// Every texel whose centre lies on a triangle of the preparation's raster (the same lookup the
// bake uses, snapping included) is counted in `texels`, and in `hits` when its hit flag is set;
// when its three Normal codes are all 0 they become (32768, 32768, 65535) and it is counted in
// `filled`. Other texels are not touched. Runs one row per item on all hardware threads.
// Throws kr::Error when the result's maps are not of the preparation's size.
MissFill fill_normal_misses(NormalBakeResult& result, const LowPrep& prep);

}  // namespace kr
