// mesh.load_file, mesh.load_shm and mesh.load_process: read or build the mesh, check it against
// the memory budget, commit it behind the release fence, and answer with one line.
#include "service/mesh_loads.h"

#include <atomic>
#include <chrono>
#include <iostream>

#include "core/memory_budget.h"
#include "core/memory_give_back.h"
#include "core/parallel.h"
#include "core/paths.h"
#include "mesh/mesh_bytes.h"
#include "mesh/mesh_cache.h"
#include "mesh/mesh_load.h"
#include "mesh/read_admission.h"
#include "service/array_source.h"
#include "service/build_mesh.h"
#include "service/failure_reply.h"
#include "service/memory_ops.h"
#include "service/mesh_file_check.h"
#include "service/mesh_preview.h"
#include "service/reply.h"

namespace kr::service {
namespace {

using Clock = std::chrono::steady_clock;

const char* const kFromClient = "the mesh sent from Blender";

// The room a load leaves the service to go on after it, since a cgroup ends the service at its
// limit rather than failing an allocation: the next requests' lines, records and replies, the
// replies' pages in the pipe until the client reads them, the heap's and stacks' next pages, and
// the pages of the service's own code that the kernel takes back near the limit and reads
// again (2 MiB; at 1 MiB the kernel ended the service in a 64 MiB group as its refusals began);
// and the group's page cache figures, which the kernel brings up to date in batches of 64 pages
// a CPU, so they may still count pages it has taken back.
uint64_t load_working_bytes() {
    constexpr uint64_t kServiceBytes = uint64_t{2} << 20, kStatsBatchBytes = 64 * 4096;
    return kServiceBytes + kStatsBatchBytes * static_cast<uint64_t>(resolve_thread_count(0));
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

std::string fields_text(const nlohmann::ordered_json& fields) { return to_line(fields); }

std::string code_fields(const char* code) { return std::string(R"({"code":")") + code + "\"}"; }

// The room measured now, or once the caches the load does not use are gone where `need` passes
// it (kr::MemoryGiveBack): a load is refused for memory only where they could not make way.
MemoryRoom room_for(uint64_t need) {
    const MemoryRoom room = memory_room();
    if (room.bytes == ~uint64_t{0} || need <= room.bytes) return room;
    return room_after_giving_back().value_or(room);
}

// The read's memory limit for a read of about `need` bytes: the budget less the other kept
// meshes, else the free memory; none (0) in a build without figures, where the reader's counts
// are figures too.
uint64_t read_limit(const Service& service, uint64_t held, uint64_t need) {
    if (!kAdmissionFigures) return 0;
    if (service.memory_budget_mb > 0) {
        const uint64_t budget = service.memory_budget_mb * 1048576;
        return budget > held ? budget - held : 1;
    }
    const uint64_t room = room_for(need).bytes;
    if (room == ~uint64_t{0}) return 0;
    return room == 0 ? 1 : room;
}

uint64_t held_by_others(Service& service, const std::string& key) {
    const uint64_t held = service.meshes.resident_bytes();
    return held - std::min(held, service.meshes.held_bytes(key));
}

// What a store replaced: the old mesh and what the scene cache built from it, for the caller to
// let go outside its locks.
struct Replaced {
    std::shared_ptr<const StoredMesh> mesh;
    std::vector<std::shared_ptr<void>> cache_entries;
};

Replaced store_mesh(Service& service, const std::string& key, std::shared_ptr<const StoredMesh> mesh) {
    Replaced replaced;
    uint64_t replaced_id = 0;
    service.meshes.insert(key, std::move(mesh), &replaced_id, &replaced.mesh);
    // The scene cache keys what it builds by entry id: the old id's entries go with the old mesh.
    if (replaced_id != 0) replaced.cache_entries = service.scenes.release_meshes({replaced_id});
    return replaced;
}

}  // namespace

std::string file_name_of(const std::string& path_text) {
    const size_t slash = path_text.find_last_of('/');
    return slash == std::string::npos ? path_text : path_text.substr(slash + 1);
}

void commit_load(Service& service, const std::string& key, std::shared_ptr<const StoredMesh> mesh, uint64_t generation,
                 const CancelFlag& cancel) {
    Replaced replaced;  // let go after the fence
    std::lock_guard<std::mutex> lock(service.fence_mutex);
    if (cancel && cancel->load()) throw Cancelled();
    const auto it = service.fences.find(key);
    if ((it == service.fences.end() ? 0 : it->second.generation) != generation) throw LoadReleased();
    replaced = store_mesh(service, key, std::move(mesh));
}

std::function<bool(uint64_t, uint64_t)> load_progress_hook(LineWriter& writer, int64_t id, const CancelFlag& cancel) {
    // Two seconds before now, so the first report goes out at once. Shared by every copy.
    auto last = std::make_shared<std::atomic<int64_t>>(now_ns() - 2000000000);
    return [&writer, id, cancel, last](uint64_t done, uint64_t total) {
        if (cancel && cancel->load()) return false;
        const int64_t now = now_ns();
        int64_t previous = last->load();
        // One thread wins each second's report; the last report always goes out.
        if ((now - previous > 999999999 && last->compare_exchange_strong(previous, now)) || done == total) {
            last->store(now);
            nlohmann::ordered_json fields;
            fields["bytes"] = done;
            fields["total"] = total;
            writer.write_line(make_event("load_progress", id, to_line(fields)));
        }
        return true;
    };
}

void load_file(int64_t id, const LoadFile& request, Service& service, LineWriter& writer, Worker& background,
               const CancelFlag& cancel, uint64_t generation) {
    const Clock::time_point start = Clock::now();
    const std::string file_name = file_name_of(request.path);
    try {
        ObjReadOptions options;
        options.quads = request.quads == "reject" ? 1 : 0;
        options.threads = service.load_threads;
        if (cancel) {
            if (cancel->load()) throw Cancelled();
            options.progress = load_progress_hook(writer, id, cancel);
        }
        const std::filesystem::path path = path_from_utf8(request.path);
        const CheckedMeshFile file = check_mesh_path(path);
        const uint64_t file_size = file.size();
        options.source_fd = file.fd();
        const MeshFormat format = detect_mesh_format(path, file.fd());

        auto stored = std::make_shared<StoredMesh>();
        ObjReadReport report;
        std::optional<std::string> cache_key;
        bool hit = false;
        if (service.mesh_cache && format != MeshFormat::krm) {
            cache_key = service.mesh_cache->key_for(path, options);
            if (cache_key) {
                // A mesh taken from the cache reads no file, so the reader reports nothing: the
                // first report and the last, which a client waits for, are made here, in the
                // file's bytes. On a miss the reader's own reports follow under the same throttle.
                const auto report_progress = [&](uint64_t done) {
                    if (options.progress && !options.progress(done, file_size)) throw Cancelled();
                };
                report_progress(0);
                // An entry is read whole into the mesh's arrays, which the file's read would
                // build: without a budget it must fit the room as that read must, and as a
                // client's mesh must, the working room to go on after it beside.
                const auto admit_entry = [&](uint64_t bytes) {
                    if (bytes == 0 || service.memory_budget_mb != 0) return;
                    const uint64_t need = bytes + load_working_bytes();
                    const MemoryRoom room = room_for(need);
                    if (auto refusal = free_memory_refusal(room.bytes, need, "the mesh " + file_name, room.limited_by))
                        throw *refusal;
                };
                if (std::optional<Mesh> cached =
                        service.mesh_cache->load(*cache_key, service.load_threads, &report, nullptr, admit_entry)) {
                    stored->mesh = std::move(*cached);
                    check_mesh_budget(service, request.key, kept_bytes(request.key, *stored),
                                      "the mesh " + file_name);
                    stored->source = "krc";
                    hit = true;
                    cache_key.reset();
                    if (cancel && cancel->load()) throw Cancelled();
                    report_progress(file_size);
                }
            }
        }
        if (!hit) {
            // The room bounds the glTF probe of the need, and is measured again for the read
            // where the caches had to go for it.
            options.memory_limit_bytes = read_limit(service, held_by_others(service, request.key), 0);
            const uint64_t need =
                mesh_read_need_bytes(path, file.fd(), format, file_size, options.memory_limit_bytes);
            options.memory_limit_bytes = read_limit(service, held_by_others(service, request.key), need);
            check_mesh_budget(service, request.key, need, "the mesh file " + file_name);
            const uint64_t budget = service.memory_budget_mb * 1048576;
            try {
                stored->mesh = load_mesh(path, options, &report);
            } catch (const OutOfMemory& e) {
                const uint64_t available = budget == 0 ? e.limit_bytes : 0;
                throw BudgetRefused("Not enough memory for the mesh file " + file_name + ": " +
                                        memory_shortfall_text(e.needed_bytes, budget, available,
                                                              memory_room().limited_by),
                                    e.needed_bytes, budget, available);
            } catch (const std::bad_alloc&) {
                const MemoryRoom room = memory_room();
                const uint64_t available = room.bytes == ~uint64_t{0} ? 0 : room.bytes;
                throw BudgetRefused("Not enough memory to read the mesh file " + file_name + ": " +
                                        memory_shortfall_text(need, budget, available, room.limited_by),
                                    need, budget, available);
            }
            stored->source = mesh_format_name(format);
        }

        // The cache keeps the mesh as read, before any selection or transform.
        std::shared_ptr<const Mesh> as_read;
        const bool changes = request.objects.has_value() || request.matrix.has_value();
        if (cache_key) as_read = changes ? std::make_shared<const Mesh>(stored->mesh)
                                         : std::shared_ptr<const Mesh>(stored, &stored->mesh);
        if (request.objects) select_objects(stored->mesh, *request.objects);
        if (request.matrix) transform_mesh(stored->mesh, *request.matrix, service.load_threads);
        // The path is where the jobs find what the mesh record does not carry (an OBJ file's
        // materials and vertex colours), read aligned with the kept triangles and positions, never
        // their geometry; a transform keeps their order, an object selection does not.
        if (format != MeshFormat::krm && !request.objects) stored->path = path;
        stored->file = path;
        stored->token = request.token;
        stored->bytes = mesh_bytes(stored->mesh);
        commit_load(service, request.key, stored, generation, cancel);

        nlohmann::ordered_json fields;
        fields["key"] = request.key;
        fields["triangles"] = static_cast<uint64_t>(stored->mesh.triangles.size());
        fields["positions"] = static_cast<uint64_t>(stored->mesh.positions.size());
        fields["source"] = stored->source;
        if (request.uvs) fields["uv_triangles"] = count_uv_triangles(stored->mesh);
        if (request.matrix) fields["transformed"] = true;
        if (request.objects) add_list_within_reply(fields, "objects", group_names(stored->mesh));
        if (report.polygons_inexact > 0) {
            fields["faces_inexact"] = report.polygons_inexact;
            fields["warning"] = std::to_string(report.polygons_inexact) + " faces of " + file_name +
                                " could not be triangulated exactly";
        }
        fields["seconds"] = seconds_since(start);
        fields["token"] = request.token;
        if (request.hash) fields["hash"] = mesh_hash(stored->mesh);
        writer.write_line(make_ok_reply(id, fields_text(fields)));

        if (cache_key) {
            MeshCache& cache = *service.mesh_cache;
            background.post([&cache, key = *cache_key, as_read, report] {
                try {
                    cache.store(key, *as_read, report);
                } catch (const std::exception& e) {
                    std::cerr << "korrin serve: the mesh cache was not written: " << e.what() << "\n" << std::flush;
                }
            });
        }
    } catch (const Cancelled&) {
        writer.write_line(make_error_reply(id, true, "mesh.load_file: cancelled", code_fields("cancelled")));
    } catch (const LoadReleased& e) {
        writer.write_line(make_error_reply(id, true, std::string("mesh.load_file: ") + e.what(), code_fields("released")));
    } catch (const std::exception& e) {
        // A refusal, or a step outside the read itself that ran out of memory (the cache's key,
        // the read's own need, the selection).
        writer.write_line(failure_reply(id, "", e, "loading the mesh file " + file_name_of(request.path)));
    }
}

namespace {

using Opener = std::function<std::unique_ptr<ArraySource>()>;

void load_objects(int64_t id, const std::string& key, const std::vector<ObjectDesc>& objects, int64_t token, bool hash,
                  const char* suffix, const char* source_name, uint64_t declared_size, const Opener& open,
                  Service& service, LineWriter& writer, uint64_t generation) {
    const Clock::time_point start = Clock::now();
    try {
        std::unique_ptr<ArraySource> source;
        try {
            source = open();
        } catch (const SourceError& e) {
            throw BuildError("", source_name, e.what());
        }
        if (declared_size > 0) check_mesh_budget(service, key, declared_size, kFromClient);
        auto stored = std::make_shared<StoredMesh>();
        // The whole build is admitted before anything of it is allocated: a description can
        // ask for far more than the machine holds. What the store keeps for the mesh beside its
        // arrays (its node, key and record) comes with it: a mesh of one triangle holds a
        // kilobyte, and many of them would otherwise fill the room unseen.
        stored->mesh = build_mesh(objects, *source, service.load_threads, [&](uint64_t build) {
            const uint64_t kept = build + kept_entry_bytes(key);
            check_mesh_budget(service, key, kept, kFromClient);
            const uint64_t need = kept + load_working_bytes();
            const MemoryRoom room = room_for(need);
            if (auto refusal = free_memory_refusal(room.bytes, need, kFromClient, room.limited_by)) throw *refusal;
        });
        source.reset();
        stored->bytes = mesh_bytes(stored->mesh);
        stored->source = std::string(suffix);
        check_mesh_budget(service, key, kept_bytes(key, *stored), kFromClient);
        stored->token = token;
        commit_load(service, key, stored, generation, nullptr);

        nlohmann::ordered_json fields;
        fields["key"] = key;
        fields["triangles"] = static_cast<uint64_t>(stored->mesh.triangles.size());
        fields["positions"] = static_cast<uint64_t>(stored->mesh.positions.size());
        fields["seconds"] = seconds_since(start);
        fields["token"] = token;
        if (hash) fields["hash"] = mesh_hash(stored->mesh);
        writer.write_line(make_ok_reply(id, fields_text(fields)));
    } catch (const LoadReleased& e) {
        writer.write_line(make_error_reply(id, true, std::string("mesh.load_") + suffix + ": " + e.what(),
                                           code_fields("released")));
    } catch (const BudgetRefused& e) {
        writer.write_line(make_error_reply(id, true, e.what(), to_line(out_of_memory_fields(e))));
    } catch (const std::bad_alloc&) {
        const uint64_t budget = service.memory_budget_mb * 1048576;
        const MemoryRoom room = memory_room();
        const uint64_t available = room.bytes == ~uint64_t{0} ? 0 : room.bytes;
        const BudgetRefused refusal(std::string("Not enough memory for ") + kFromClient + ": " +
                                        memory_shortfall_text(0, budget, available, room.limited_by),
                                    0, budget, available);
        writer.write_line(make_error_reply(id, true, refusal.what(), to_line(out_of_memory_fields(refusal))));
    } catch (const BuildError& e) {
        nlohmann::ordered_json fields;
        fields["object"] = e.object;
        fields["field"] = e.field;
        writer.write_line(make_error_reply(id, true, e.what(), to_line(fields)));
    } catch (const std::exception& e) {
        writer.write_line(failure_reply(id, "", e, kFromClient));
    }
}

}  // namespace

void load_shm(int64_t id, const LoadShm& request, Service& service, LineWriter& writer, uint64_t generation) {
    load_objects(id, request.key, request.objects, request.token, request.hash, "shm", "section", request.size,
                 [&] { return open_section_source(request.section, request.size); }, service, writer, generation);
}

void load_process(int64_t id, const LoadProcess& request, Service& service, LineWriter& writer, uint64_t generation) {
    load_objects(id, request.key, request.objects, request.token, request.hash, "process", "process", 0,
                 [&] { return open_process_source(service.client, service.pid); }, service, writer, generation);
}

}  // namespace kr::service
