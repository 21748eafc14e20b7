#pragma once
// The memory a mesh query admits before it merges anything: its high meshes' scene (unless the
// kept one serves) and, for the cage queries, what is built from its low meshes. A key listed
// many times is merged as often as it is listed, so a short request can ask for a great deal.
#include <cstdint>
#include <vector>

#include "mesh/mesh.h"
#include "service/service_state.h"

namespace kr::service {

// About the bytes cage.check and cage.fields build from their low meshes: the merge with a
// tracer over it, the corner normals and the directions of the cage rays.
uint64_t cage_low_bytes(const std::vector<const Mesh*>& lows);

// BudgetRefused when `needed` with the kept meshes passes the service's memory budget, or passes
// the free memory even after the service's caches were released.
void admit_query(Service& service, uint64_t needed);

}  // namespace kr::service
