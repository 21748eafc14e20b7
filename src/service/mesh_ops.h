#pragma once
// mesh.objects and mesh.preview: the two mesh requests that keep nothing.
#include <cstdint>

#include "service/line_writer.h"
#include "service/requests.h"
#include "service/service_state.h"

namespace kr::service {

// Lists the objects of a mesh file; writes one reply line and throws nothing.
void mesh_objects_op(int64_t id, const MeshObjects& request, Service& service, LineWriter& writer,
                     const CancelFlag& cancel);

// Copies a kept mesh into the client's section in its drawable form; one reply line.
void mesh_preview_op(int64_t id, const MeshPreview& request, Service& service, LineWriter& writer);

}  // namespace kr::service
