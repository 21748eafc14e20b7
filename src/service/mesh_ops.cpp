#include "service/failure_reply.h"
#include "service/mesh_ops.h"

#include <chrono>

#include "core/memory_budget.h"
#include "core/paths.h"
#include "image/shared_section.h"
#include "mesh/mesh_load.h"
#include "service/memory_figures.h"
#include "service/mesh_file_check.h"
#include "service/mesh_loads.h"
#include "service/mesh_preview.h"
#include "service/reply.h"
#include "service/section_pages.h"

namespace kr::service {

void mesh_objects_op(int64_t id, const MeshObjects& request, Service& service, LineWriter& writer,
                     const CancelFlag& cancel) {
    const auto start = std::chrono::steady_clock::now();
    const std::string file_name = file_name_of(request.path);
    const uint64_t budget = service.memory_budget_mb * 1048576;
    try {
        ObjReadOptions options;
        options.threads = service.load_threads;
        if (cancel) {
            if (cancel->load()) throw Cancelled();
            options.progress = load_progress_hook(writer, id, cancel);
        }
        const std::filesystem::path path = path_from_utf8(request.path);
        // The same checks as a load: a FIFO would block the worker for good and a device such as
        // /dev/zero would feed the reader until memory ran out.
        const CheckedMeshFile file = check_mesh_path(path);
        options.source_fd = file.fd();
        const MeshFormat format = detect_mesh_format(path, file.fd());
        // A build without figures gives the reader no limit: its counts are figures too.
        if (!kAdmissionFigures) {
            options.memory_limit_bytes = 0;
        } else if (budget > 0) {
            const uint64_t held = service.meshes.resident_bytes();
            options.memory_limit_bytes = budget > held ? budget - held : 1;
        } else {
            const uint64_t room = memory_room_bytes();
            options.memory_limit_bytes = room == ~uint64_t{0} ? 0 : (room == 0 ? 1 : room);
        }
        std::vector<MeshObjectInfo> rows;
        try {
            rows = list_mesh_objects(path, options);
        } catch (const OutOfMemory& e) {
            const uint64_t available = budget == 0 ? e.limit_bytes : 0;
            throw BudgetRefused("Not enough memory for the mesh file " + file_name + ": " +
                                    memory_shortfall_text(e.needed_bytes, budget, available, memory_room().limited_by),
                                e.needed_bytes, budget, available);
        } catch (const std::bad_alloc&) {
            throw BudgetRefused("Not enough memory to read the mesh file " + file_name, 0, budget, 0);
        }
        release_heap_memory();

        nlohmann::ordered_json fields;
        fields["source"] = mesh_format_name(format);
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        uint64_t name_bytes = 0;
        bool cut = false;
        for (const MeshObjectInfo& row : rows) {
            // Names count as written: a control byte takes six, and counted raw a file of such
            // names would bring the reply past its bound.
            nlohmann::ordered_json name = row.name;
            const uint64_t written = to_line(name).size() - 2;
            if (list.size() == 4096 || name_bytes + written > 524288) {
                cut = true;
                break;
            }
            name_bytes += written;
            nlohmann::ordered_json item;
            item["name"] = std::move(name);
            item["triangles"] = row.triangles;
            item["uv_triangles"] = row.uv_triangles;
            list.push_back(std::move(item));
        }
        fields["objects"] = std::move(list);
        if (cut) {
            fields["truncated"] = true;
            fields["objects_total"] = static_cast<uint64_t>(rows.size());
        }
        fields["seconds"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        writer.write_line(make_ok_reply(id, to_line(fields)));
    } catch (const Cancelled&) {
        writer.write_line(make_error_reply(id, true, "mesh.objects: cancelled", R"({"code":"cancelled"})"));
    } catch (const std::exception& e) {
        writer.write_line(failure_reply(id, "", e, "listing the mesh file's objects"));
    }
}

void mesh_preview_op(int64_t id, const MeshPreview& request, Service& service, LineWriter& writer) {
    try {
        const auto stored = service.meshes.find(request.key);
        if (!stored) throw Error("unknown mesh key \"" + request.key + "\"");
        const Mesh& mesh = stored->mesh;
        const uint64_t bytes = preview_bytes(mesh);
        if (request.size != bytes)
            throw Error("the section must hold exactly " + std::to_string(bytes) + " bytes, not " +
                        std::to_string(request.size));
        // The section is checked before anything is computed. The preview is built in memory and
        // written with pwrite: a section the client shrinks meanwhile makes the write fail
        // instead of raising SIGBUS in the service. The copy and the normals it is built with are
        // admitted with the section's pages.
        take_section_pages(service, {{request.section, bytes}}, bytes + 12 * uint64_t{mesh.positions.size()});
        Section section = open_section(request.section, bytes);
        std::vector<unsigned char> out(bytes);
        write_preview(mesh, out.data(), service.threads);
        section.write(0, out.data(), bytes);
        nlohmann::ordered_json fields;
        fields["key"] = request.key;
        fields["positions"] = static_cast<uint64_t>(mesh.positions.size());
        fields["triangles"] = static_cast<uint64_t>(mesh.triangles.size());
        fields["bytes"] = bytes;
        writer.write_line(make_ok_reply(id, to_line(fields)));
    } catch (const std::exception& e) {
        writer.write_line(failure_reply(id, "mesh.preview: ", e, "the preview"));
    }
}

}  // namespace kr::service
