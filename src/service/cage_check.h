#pragma once
// cage.check: which low vertices' cage rays miss the high mesh, and which high triangles lie
// outside the cage.
#include <cstdint>
#include <vector>

#include "mesh/mesh.h"
#include "service/high_scene.h"
#include "service/requests.h"

namespace kr::service {

struct CageResult {
    std::vector<unsigned char> low_flags;   // one per merged low position: 1 = missed
    std::vector<unsigned char> high_flags;  // one per high triangle: 1 = outside
    uint64_t low_missed = 0;
    uint64_t high_outside = 0;
    double scale = 1.0;  // the high mesh's largest box side with relative_scale, else 1
};

// Throws kr::Error "cage.check needs low and high meshes", "cage.check: distances must be >= 0"
// and "cage.check: a mesh has no triangles"; Embree failures of the low tracer pass through.
CageResult cage_check(const std::vector<const Mesh*>& lows, const HighScene& high, const CageSettings& settings,
                      int threads);

}  // namespace kr::service
