#pragma once
// Levels of detail of one mesh for the client's viewport, each simplified from the one before.
#include <cstdint>
#include <functional>
#include <vector>

#include "mesh/mesh.h"

namespace kr::service {

struct LodLevel {
    std::vector<uint32_t> indices;  // three position indices per triangle, into the mesh's positions
    uint64_t target = 0;            // the requested triangle count
    double error = 0;               // relative to the mesh's extent; never below the previous level's
};

// Asked before a step allocates, with the bytes it will hold at most besides what is held already
// (the mesh, the levels made so far); throws to refuse the step.
using AdmitBytes = std::function<void(uint64_t bytes)>;

// One level per distinct target, largest first. Throws kr::Error "max_error must be above 0 and
// at most 1", "a triangle refers to a missing position" and, when there is a target,
// "the mesh has no extent"; and whatever `admit` (may be empty) throws.
std::vector<LodLevel> simplify_lod(const Mesh& mesh, std::vector<uint64_t> targets, double max_error, int threads,
                                   const AdmitBytes& admit = {});

// One simplification of `source` (triangles over the mesh's positions) towards `target`
// triangles within `limit` (absolute, in mesh units); `reached` receives the absolute error
// reached. A triangle listed more than twice is simplified as if listed twice. Sources above
// 400,000 triangles are cut into spatial parts simplified in parallel, which keep the triangles
// around their seams as they are; what is left of those is then simplified as a whole.
std::vector<uint32_t> simplify_once(const Mesh& mesh, const std::vector<uint32_t>& source, uint64_t target,
                                    float limit, int threads, float& reached, const AdmitBytes& admit = {});

}  // namespace kr::service
