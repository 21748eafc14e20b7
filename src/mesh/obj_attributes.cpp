// The attribute pass over an OBJ file: usemtl runs, mtllib names, vertex colours, then the Kd
// colours of the material libraries beside the file. Sequential and tolerant: only the OBJ file
// itself and its agreement with the mesh can fail it.
#include "mesh/obj_attributes.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "core/error.h"
#include "mesh/loader_common.h"
#include "mesh/obj_text.h"

namespace kr {
namespace {

using obj_text::next_token;
using obj_text::parse_float_exact;
using obj_text::trim;

// The whole file, or nothing when it is not a readable regular file. Folders, pipes and
// devices are refused up front: a library name in someone's OBJ must not make the reader
// block on a pipe or stream a device.
std::optional<std::string> read_regular_file(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) return std::nullopt;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (!in || size < 0) return std::nullopt;
    in.seekg(0, std::ios::beg);
    std::string bytes(static_cast<size_t>(size), '\0');
    in.read(bytes.data(), size);
    if (in.gcount() != size) return std::nullopt;
    return bytes;
}

void check_cancel(const std::atomic<bool>* cancel) {
    if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) throw Cancelled();
}

// Calls body(line begin, line end) for every line; a run told to stop ends within a few
// thousand lines, however long the file.
template <class Body>
void for_each_line(std::string_view text, const std::atomic<bool>* cancel, Body&& body) {
    constexpr unsigned kLinesBetweenChecks = 4096;
    const char* p = text.data();
    const char* end = p + text.size();
    unsigned lines = 0;
    while (p < end) {
        if (++lines == kLinesBetweenChecks) {
            lines = 0;
            check_cancel(cancel);
        }
        const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        const char* line_end = lf ? lf : end;
        body(p, line_end);
        p = lf ? lf + 1 : end;
    }
}

// Up to `max` tokens of the line, stopping at the first one that starts with "#".
size_t tokens_of(const char* p, const char* e, std::string_view* out, size_t max) {
    size_t n = 0;
    for (;;) {
        const std::string_view t = next_token(p, e);
        if (t.empty() || t[0] == '#') return n;
        if (n < max) out[n] = t;
        ++n;
    }
}

// The text after the keyword that opens the line, trimmed; "#" text stays part of it.
std::string_view rest_after(const char* p, const char* e, std::string_view keyword) {
    const std::string_view line(p, static_cast<size_t>(e - p));
    const size_t at = line.find(keyword);
    return trim(line.substr(at + keyword.size()));
}

// The library's path beside the OBJ file, or nothing for a name that would reach outside
// the OBJ file's folder. Names are judged as Windows reads them: backslashes separate and a
// drive letter makes a name rooted, so a file written on Windows resolves the same here.
std::optional<std::filesystem::path> library_path(const std::filesystem::path& obj_folder, std::string name) {
    std::replace(name.begin(), name.end(), '\\', '/');
    const bool drive = name.size() >= 2 && name[1] == ':' &&
                       ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
    const std::filesystem::path normal = std::filesystem::path(name).lexically_normal();
    if (drive || normal.has_root_name() || normal.has_root_directory()) return std::nullopt;
    for (const auto& element : normal)
        if (element == "..") return std::nullopt;
    return obj_folder / normal;
}

void read_library(const std::filesystem::path& path, std::unordered_map<std::string, Vec3f>& colors,
                  const std::atomic<bool>* cancel) {
    check_cancel(cancel);
    const std::optional<std::string> text = read_regular_file(path);
    if (!text) return;
    std::string current;
    for_each_line(*text, cancel, [&](const char* p, const char* e) {
        std::string_view tokens[4];
        const size_t n = tokens_of(p, e, tokens, 4);
        if (n == 0) return;
        if (tokens[0] == "newmtl") {
            current = std::string(rest_after(p, e, "newmtl"));
        } else if (tokens[0] == "Kd" && n >= 4 && !current.empty()) {
            Vec3f c;
            if (parse_float_exact(tokens[1], c.x) && parse_float_exact(tokens[2], c.y) &&
                parse_float_exact(tokens[3], c.z))
                colors[current] = c;
        }
    });
}

// Each library once, however often it is named: a library's colours replace those of every
// library read before it, so reading the libraries in the order of their last naming gives
// what reading every naming in turn gives.
void read_libraries(const std::vector<std::filesystem::path>& named, std::unordered_map<std::string, Vec3f>& colors,
                    const std::atomic<bool>* cancel) {
    std::unordered_map<std::string, size_t> last_naming;
    for (size_t i = 0; i < named.size(); ++i) last_naming[named[i].native()] = i;
    for (size_t i = 0; i < named.size(); ++i)
        if (last_naming[named[i].native()] == i) read_library(named[i], colors, cancel);
}

}  // namespace

ObjAttributes read_obj_attributes(const std::filesystem::path& path, const Mesh& mesh,
                                  const std::atomic<bool>* cancel) {
    const std::string shown = path.string();
    const std::optional<std::string> text = read_regular_file(path);
    if (!text) throw Error("cannot open " + shown);

    ObjAttributes a;
    a.triangle_materials.reserve(mesh.triangles.size());
    a.vertex_colors.reserve(mesh.positions.size());
    loader::NameIndex materials(a.materials);
    std::optional<uint32_t> current;
    bool has_colors = false;
    std::vector<std::string> library_names;

    for_each_line(*text, cancel, [&](const char* p, const char* e) {
        std::string_view tokens[7];
        const size_t n = tokens_of(p, e, tokens, 7);
        if (n == 0) return;
        const std::string_view key = tokens[0];
        if (key == "v") {
            Vec3f c;
            if (n >= 7 && parse_float_exact(tokens[4], c.x) && parse_float_exact(tokens[5], c.y) &&
                parse_float_exact(tokens[6], c.z)) {
                a.vertex_colors.push_back(c);
                has_colors = true;
            } else {
                a.vertex_colors.push_back(Vec3f{0, 0, 0});
            }
        } else if (key == "usemtl") {
            current = materials.intern(rest_after(p, e, "usemtl"));
        } else if (key == "mtllib") {
            const char* q = p;
            next_token(q, e);
            for (;;) {
                const std::string_view t = next_token(q, e);
                if (t.empty() || t[0] == '#') break;
                library_names.emplace_back(t);
            }
        } else if (key == "f") {
            if (!current) current = materials.intern("default");
            const size_t corners = n - 1;
            const size_t count = corners >= 3 ? corners - 2 : 1;
            a.triangle_materials.insert(a.triangle_materials.end(), count, *current);
        }
    });

    if (a.triangle_materials.size() != mesh.triangles.size() || a.vertex_colors.size() != mesh.positions.size())
        throw Error("OBJ attributes do not match the mesh read from " + shown);
    if (!has_colors) a.vertex_colors.clear();

    std::unordered_map<std::string, Vec3f> colors;
    const std::filesystem::path folder = path.parent_path();
    for (const std::string& name : library_names) {
        const std::optional<std::filesystem::path> library = library_path(folder, name);
        if (library) a.material_libraries.push_back(*library);
    }
    read_libraries(a.material_libraries, colors, cancel);
    a.material_colors.reserve(a.materials.size());
    for (const std::string& name : a.materials) {
        const auto it = colors.find(name);
        a.material_colors.push_back(it != colors.end() ? it->second : Vec3f{0.8f, 0.8f, 0.8f});
    }
    return a;
}

void attach_obj_attributes(Mesh& mesh, const std::filesystem::path& path, const std::atomic<bool>* cancel) {
    ObjAttributes a = read_obj_attributes(path, mesh, cancel);
    mesh.materials = std::move(a.materials);
    mesh.triangle_materials = std::move(a.triangle_materials);
}

}  // namespace kr
