// Format detection and the loading entry. Detection never fails: a file it cannot read is
// judged by its name, so that the chosen reader reports the real problem with its own words.
#include "mesh/mesh_load.h"

#include <algorithm>
#include <fstream>
#include <string_view>

#include "core/ascii.h"
#include "core/error.h"
#include "mesh/fbx.h"
#include "mesh/gltf.h"
#include "mesh/krm.h"
#include "mesh/non_mesh_file.h"
#include "mesh/obj_reader.h"
#include "platform/file_open_check.h"

namespace kr {
namespace {

// Up to `count` leading bytes of the file; fewer (or none) when it is shorter or unreadable.
std::string leading_bytes(const std::filesystem::path& path, size_t count) {
    std::string bytes(count, '\0');
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) return {};
    in.read(bytes.data(), static_cast<std::streamsize>(count));
    bytes.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    return bytes;
}

// Opening a pipe for reading waits for a writer, and a device may never end: a mesh input that
// exists but is not a regular file is refused before anything opens it. A missing file is left
// to the reader, which names it in its own words.
void refuse_non_regular_input(const std::filesystem::path& path, int source_fd) {
    std::error_code ec;
    const std::filesystem::file_status status =
        std::filesystem::status(platform::path_of_open_file(path, source_fd), ec);
    if (ec || !std::filesystem::exists(status) || std::filesystem::is_regular_file(status)) return;
    throw Error("cannot open mesh file: " + path.string() + " (not a regular file)");
}

// A file on its way to the OBJ reader, the default for unknown names, that says by its first
// bytes or its extension that it is something else (a texture given as the low mesh) is named
// as such; the OBJ reader would report it as a mesh without faces. A file that cannot be
// looked at is left to the reader, which names the real problem.
void refuse_non_mesh_file(const std::filesystem::path& path, int source_fd) {
    const std::filesystem::path opened = platform::path_of_open_file(path, source_fd);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(opened, ec)) return;
    std::string kind = non_mesh_signature(leading_bytes(opened, kNonMeshLookahead));
    if (kind.empty()) kind = non_mesh_extension(path);
    if (!kind.empty()) throw Error(non_mesh_message(path, kind));
}

}  // namespace

MeshFormat detect_mesh_format(const std::filesystem::path& path, int source_fd) {
    const std::filesystem::path opened = platform::path_of_open_file(path, source_fd);
    if (is_krm_file(opened)) return MeshFormat::krm;

    const std::string extension = path.extension().string();
    if (equals_ascii_nocase(extension, ".gltf") || equals_ascii_nocase(extension, ".glb")) return MeshFormat::gltf;
    if (equals_ascii_nocase(extension, ".fbx")) return MeshFormat::fbx;

    const std::string first = leading_bytes(opened, 18);
    if (first.size() >= 4 && first.compare(0, 4, "glTF") == 0) return MeshFormat::gltf;
    if (first == "Kaydara FBX Binary") return MeshFormat::fbx;
    return MeshFormat::obj;
}

const char* mesh_format_name(MeshFormat format) {
    switch (format) {
        case MeshFormat::krm: return "krm";
        case MeshFormat::gltf: return "gltf";
        case MeshFormat::fbx: return "fbx";
        default: return "obj";
    }
}

Mesh load_mesh(const std::filesystem::path& path, const ObjReadOptions& options, ObjReadReport* report) {
    refuse_non_regular_input(path, options.source_fd);
    return load_mesh_as(detect_mesh_format(path, options.source_fd), path, options, report);
}

Mesh load_mesh_as(MeshFormat format, const std::filesystem::path& path, const ObjReadOptions& options,
                  ObjReadReport* report) {
    switch (format) {
        case MeshFormat::krm:
            if (report) *report = ObjReadReport{};
            return read_krm(path, options.threads, nullptr, options.source_fd, options.memory_limit_bytes);
        case MeshFormat::gltf: return read_gltf(path, options, report);
        case MeshFormat::fbx: return read_fbx(path, options, report);
        default:
            refuse_non_mesh_file(path, options.source_fd);
            return read_obj(path, options, report);
    }
}

const std::vector<std::string>& group_names(const Mesh& mesh) {
    return mesh.blocks.empty() ? mesh.objects : mesh.blocks;
}

uint64_t count_uv_triangles(const Mesh& mesh) {
    uint64_t count = 0;
    for (const Triangle& t : mesh.triangles)
        if (t.corners[0].uv >= 0 && t.corners[1].uv >= 0 && t.corners[2].uv >= 0) ++count;
    return count;
}

std::vector<MeshObjectInfo> list_mesh_objects(const std::filesystem::path& path, const ObjReadOptions& options) {
    refuse_non_regular_input(path, options.source_fd);
    const MeshFormat format = detect_mesh_format(path, options.source_fd);
    if (format == MeshFormat::gltf) return list_gltf_objects(path, options);
    if (format == MeshFormat::fbx) return list_fbx_objects(path, options);

    const Mesh mesh = load_mesh_as(format, path, options, nullptr);
    const std::vector<std::string>& names = group_names(mesh);
    std::vector<MeshObjectInfo> rows(names.size());
    for (size_t i = 0; i < names.size(); ++i) rows[i].name = names[i];
    const bool by_block = !mesh.blocks.empty();
    for (const Triangle& t : mesh.triangles) {
        uint64_t group = t.object;
        if (by_block) group = t.object < mesh.object_blocks.size() ? mesh.object_blocks[t.object] : rows.size();
        if (group >= rows.size()) continue;
        MeshObjectInfo& row = rows[group];
        ++row.triangles;
        if (t.corners[0].uv >= 0 && t.corners[1].uv >= 0 && t.corners[2].uv >= 0) ++row.uv_triangles;
    }
    return rows;
}

}  // namespace kr
