#pragma once
// The mesh queries: rays.hit, cage.check, cage.fields and mesh.lod. Each runs on the normal
// worker, answers into the client's sections and writes one reply line; none throws.
#include <cstdint>

#include "service/line_writer.h"
#include "service/requests.h"
#include "service/service_state.h"

namespace kr::service {

void rays_hit_op(int64_t id, const RaysHit& request, Service& service, LineWriter& writer);
void cage_check_op(int64_t id, const CageCheck& request, Service& service, LineWriter& writer);
void cage_fields_op(int64_t id, const CageFields& request, Service& service, LineWriter& writer);
void mesh_lod_op(int64_t id, const MeshLod& request, Service& service, LineWriter& writer);

}  // namespace kr::service
