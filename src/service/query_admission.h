#pragma once
// The memory a mesh query admits before it merges anything: its high meshes' scene (unless the
// kept one serves) and, for the cage queries, what is built from its low meshes. A key listed
// many times is merged as often as it is listed, so a short request can ask for a great deal.
#include <cstdint>
#include <vector>

#include "mesh/mesh.h"
#include "service/service_state.h"

namespace kr::service {

// What a query holds a listed key for before it merges anything (service/job_meshes.h's
// key_list_bytes with one copy of a long key): the scene's list entry of the key with its entry
// id, the mesh's address and the reference that keeps the mesh.
inline constexpr uint64_t kQueryBytesPerListing = 64;

// About the bytes cage.check and cage.fields build from their low meshes: the merge with a
// tracer over it, the corner normals and the directions of the cage rays.
uint64_t cage_low_bytes(const std::vector<const Mesh*>& lows);

// BudgetRefused when `needed` with the kept meshes passes the service's memory budget, or when
// `needed` and `working` pass the free memory even after the service's caches were released.
// `working` is what the query holds beside its meshes (its results, the part of its rays or
// samples it reads), which the budget of kept meshes leaves out.
void admit_query(Service& service, uint64_t needed, uint64_t working = 0);

}  // namespace kr::service
