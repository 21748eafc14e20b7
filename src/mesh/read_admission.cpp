// Admission of mesh-file reads: the need known before the read, refused against the memory room,
// then the room handed to the reader as its limit so that what the file turns out to hold is
// refused by the reader's count rather than by the kernel.
#include "mesh/read_admission.h"

#include <system_error>

#include "core/parallel.h"
#include "mesh/gltf.h"
#include "mesh/krm.h"
#include "mesh/loader_common.h"
#include "platform/file_open_check.h"

namespace kr {
namespace {

// What a read of `bytes` holds beyond the arrays the readers count: its stack and small
// allocations; the kernel's page tables for what it maps, which a cgroup charges too (116 KiB
// measured for a glTF read of 84 MiB, a 256th counted); and the pool's threads where the read is
// the first to start them (pool_start_bytes). A glTF read of a million triangles, a .krm read
// and an ASCII FBX of a hundred thousand arrays end within 1.3 MiB of their counts besides
// those threads.
uint64_t read_working_bytes(uint64_t bytes) {
    constexpr uint64_t kStackAndSmallBytes = uint64_t(1) << 20;
    return loader::saturating_add(kStackAndSmallBytes + pool_start_bytes(), bytes / 256);
}

// The limit a reader keeps to in `room`: the room less the working reserve of a read that takes
// all of it; 0 (none) when the room is not known, or in a build without figures, where the
// reader's counts are figures too.
uint64_t reader_limit(const MemoryRoom& room) {
    if (room.bytes == kNoLimit || !kAdmissionFigures) return 0;
    const uint64_t reserve = read_working_bytes(room.bytes);
    return room.bytes > reserve ? room.bytes - reserve : 1;
}

// A reader's refusal of `needed` bytes against the room's limit, told as one of the room. The
// limit left the reserve of a read that takes the whole room, so the refusal stands whatever
// the reserve of the smaller need.
OutOfMemory over_room_limit(uint64_t needed, const MemoryRoom& room, const std::string& what,
                            const std::string& they_need) {
    return memory_refusal(loader::saturating_add(needed, read_working_bytes(needed)), room, what, they_need,
                          "what is loaded already", "close other programs or raise the memory limit");
}

// Runs read(limit) with the room less the working reserve as the attribute pass's limit, and
// tells its refusal against that limit as one of the room.
template <class Read>
void within_attribute_room(const std::filesystem::path& path, Read&& read) {
    const MemoryRoom room = memory_room();
    const uint64_t limit = reader_limit(room);
    try {
        read(limit);
    } catch (const OutOfMemory& e) {
        if (e.where != 0 || limit == 0 || e.needed_bytes <= limit) throw;
        throw over_room_limit(e.needed_bytes, room, "the materials of the mesh file " + loader::display_name(path),
                              "reading them needs");
    }
}

}  // namespace

uint64_t mesh_read_need_bytes(const std::filesystem::path& path, int source_fd, MeshFormat format, uint64_t file_size,
                              uint64_t limit_bytes) {
    if (format == MeshFormat::krm) {
        const uint64_t bytes = krm_read_bytes(path, source_fd);
        return bytes != 0 ? bytes : file_size;
    }
    if (format == MeshFormat::gltf) {
        ObjReadOptions probe;
        probe.source_fd = source_fd;
        probe.memory_limit_bytes = limit_bytes;
        if (const uint64_t bytes = gltf_read_need_bytes(path, probe); bytes != 0) return bytes;
    }
    return static_cast<uint64_t>(static_cast<double>(file_size) * 1.7);
}

void refuse_mesh_read_beyond_room(const std::filesystem::path& path, uint64_t need, const MemoryRoom& room) {
    const uint64_t reading = host_figure(loader::saturating_add(need, read_working_bytes(need)));
    if (const auto refusal = refusal_beyond_room(reading, room, "the mesh file " + loader::display_name(path),
                                                 "reading it needs", "what is loaded already",
                                                 "close other programs or raise the memory limit"))
        throw *refusal;
}

Mesh load_mesh_within_room(const std::filesystem::path& path, const ObjReadOptions& options, ObjReadReport* report) {
    const std::filesystem::path opened = platform::path_of_open_file(path, options.source_fd);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(opened, ec)) return load_mesh(path, options, report);
    const uint64_t size = std::filesystem::file_size(opened, ec);
    if (ec) return load_mesh(path, options, report);

    // Measured now, so the meshes read before this one count as held.
    const MemoryRoom room = memory_room();
    ObjReadOptions limited = options;
    // The reader keeps to the room less the working reserve, or to the caller's own limit when
    // that is smaller; 0 means no limit.
    const uint64_t within = reader_limit(room);
    if (within != 0 && (options.memory_limit_bytes == 0 || options.memory_limit_bytes > within))
        limited.memory_limit_bytes = within;
    const MeshFormat format = detect_mesh_format(path, options.source_fd);
    refuse_mesh_read_beyond_room(
        path, mesh_read_need_bytes(path, options.source_fd, format, size, limited.memory_limit_bytes), room);
    try {
        Mesh mesh = load_mesh_as(format, path, limited, report);
        // What the read parsed through is freed now but kept by the heap, where the room the
        // work after it is admitted against would count it as held.
        release_heap_memory();
        return mesh;
    } catch (const OutOfMemory& e) {
        // The reader refused against the limit it was given; a refusal without a figure (the
        // system could not provide a reserved array) stays as it is, and one against the
        // caller's own smaller limit is the room's only where the room is short too.
        if (e.where == 0 && limited.memory_limit_bytes != 0 && e.needed_bytes > limited.memory_limit_bytes) {
            if (limited.memory_limit_bytes == within)
                throw over_room_limit(e.needed_bytes, room, "the mesh file " + loader::display_name(path),
                                      "reading it needs");
            refuse_mesh_read_beyond_room(path, e.needed_bytes, room);
        }
        throw;
    }
}

ObjAttributes read_obj_attributes_within_room(const std::filesystem::path& path, const Mesh& mesh,
                                              const std::atomic<bool>* cancel) {
    ObjAttributes a;
    within_attribute_room(path, [&](uint64_t limit) { a = read_obj_attributes(path, mesh, cancel, limit); });
    return a;
}

void attach_obj_attributes_within_room(Mesh& mesh, const std::filesystem::path& path,
                                       const std::atomic<bool>* cancel) {
    within_attribute_room(path, [&](uint64_t limit) { attach_obj_attributes(mesh, path, cancel, limit); });
}

}  // namespace kr
