#pragma once
// The three loads that put a mesh under a key (a mesh file, the client's memory, a client
// section) and the fence that keeps a load from storing a key released while it ran.
#include <cstdint>
#include <memory>
#include <string>

#include "core/error.h"
#include "service/line_writer.h"
#include "service/mesh_store.h"
#include "service/requests.h"
#include "service/service_state.h"
#include "service/worker.h"

namespace kr::service {

class LoadReleased : public Error {
public:
    LoadReleased() : Error("the key was released while the mesh loaded; nothing was kept") {}
};

// Under the fence: a set cancel flag throws kr::Cancelled, a generation that moved since the
// dispatch throws LoadReleased; otherwise the mesh is stored under the key.
void commit_load(Service& service, const std::string& key, std::shared_ptr<const StoredMesh> mesh, uint64_t generation,
                 const CancelFlag& cancel);

// Each writes exactly one reply line and throws nothing.
void load_file(int64_t id, const LoadFile& request, Service& service, LineWriter& writer, Worker& background,
               const CancelFlag& cancel, uint64_t generation);
void load_shm(int64_t id, const LoadShm& request, Service& service, LineWriter& writer, uint64_t generation);
void load_process(int64_t id, const LoadProcess& request, Service& service, LineWriter& writer, uint64_t generation);

// The progress hook of a file read: "load_progress" events at most once a second and at the
// end, false once the cancel flag is set.
std::function<bool(uint64_t, uint64_t)> load_progress_hook(LineWriter& writer, int64_t id, const CancelFlag& cancel);

// The last component of a path text, for messages.
std::string file_name_of(const std::string& path_text);

}  // namespace kr::service
