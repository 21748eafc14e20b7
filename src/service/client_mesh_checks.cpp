// The checks of client mesh descriptions that need no array: counts, name rules and the byte
// range of every array against the source, and the memory a build of them will hold.
#include <algorithm>
#include <bit>
#include <set>
#include <string_view>

#include "service/build_mesh.h"
#include "service/heap_block.h"
#include "service/request_json.h"

namespace kr::service {
namespace {

constexpr uint64_t kMax31 = 0x7fffffffu;
// build_mesh's records beside its arrays: an object's face layout (two lists, a count and a
// flag), its list of material slots, and the small records of the build's steps (their loops'
// and first errors' state).
constexpr uint64_t kFaceLayoutBytes = 64;
constexpr uint64_t kSlotListBytes = sizeof(std::vector<uint32_t>);
constexpr uint64_t kBuildWorkingBytes = 512;

const char* const kDomainNames[] = {"vertices (POINT)", "faces (FACE)", "corners (CORNER)"};

uint64_t normal_count(const ObjectDesc& o) {
    switch (o.normals_domain) {
        case NormalsDomain::face: return o.faces;
        case NormalsDomain::corner: return o.corners;
        default: return o.vertices;
    }
}

struct Checker {
    const ObjectDesc& object;
    uint64_t source_size;

    [[noreturn]] void fail(const std::string& field, const std::string& text) const {
        throw BuildError(object.name, field, text);
    }

    void count(const std::string& field, const ArrayRef& ref, uint64_t expected, const std::string& name) const {
        if (ref.count != expected)
            fail(field, "count " + std::to_string(ref.count) + " does not match " + name + " (" +
                            std::to_string(expected) + ")");
    }

    void range(const std::string& field, const ArrayRef& ref, uint64_t bytes_per_element) const {
        if (ref.at % 4 != 0) fail(field, "at " + std::to_string(ref.at) + " is not a multiple of 4");
        if (ref.count > (~uint64_t{0} - ref.at) / bytes_per_element)
            fail(field, "at + count * " + std::to_string(bytes_per_element) + " overflows");
        const uint64_t end = ref.at + ref.count * bytes_per_element;
        if (end > source_size)
            fail(field, "ends at byte " + std::to_string(end) + ", past the end of the source (" +
                            std::to_string(source_size) + " bytes)");
    }
};

}  // namespace

void check_descriptions(const std::vector<ObjectDesc>& objects, uint64_t source_size) {
    if (objects.empty()) throw BuildError("", "objects", "no objects");
    std::set<std::string_view> names;
    uint64_t vertices = 0, uv_corners = 0, normals = 0;
    for (const ObjectDesc& o : objects) {
        const Checker check{o, source_size};
        if (o.vertices > kMax31 || o.corners > kMax31 || o.faces > kMax31)
            check.fail("counts", "more than 2^31 - 1 vertices, corners or faces");
        if (o.name.size() > 65536) check.fail("name", "longer than 65536 bytes");
        if (!names.insert(o.name).second) check.fail("name", "duplicate object name (read_krm rejects it)");

        check.count("positions", o.positions, o.vertices, "vertices");
        check.range("positions", o.positions, 12);
        check.count("corner_verts", o.corner_verts, o.corners, "corners");
        check.range("corner_verts", o.corner_verts, 4);
        if (o.face_starts.count != o.faces && o.face_starts.count != o.faces + 1)
            check.fail("face_starts", "count " + std::to_string(o.face_starts.count) + " is neither faces nor faces + 1 (" +
                                          std::to_string(o.faces) + ")");
        check.range("face_starts", o.face_starts, 4);
        const int domain = static_cast<int>(o.normals_domain);
        check.count("normals", o.normals, normal_count(o), kDomainNames[domain >= 0 && domain <= 2 ? domain : 0]);
        check.range("normals", o.normals, 12);
        if (o.uvs) {
            check.count("uvs", *o.uvs, o.corners, "corners");
            check.range("uvs", *o.uvs, 8);
        }
        if (o.ngon_triangles.has_value() != o.ngon_faces.has_value())
            check.fail(o.ngon_triangles ? "ngon_faces" : "ngon_triangles", "ngon_triangles and ngon_faces come together");
        if (o.ngon_triangles) {
            // Every placed n-gon triangle takes a face corner of its own, so more entries than
            // corners can never be right; the bound keeps a description from asking for
            // buffers far larger than the mesh it describes.
            if (o.ngon_triangles->count > o.corners)
                check.fail("ngon_triangles", "count " + std::to_string(o.ngon_triangles->count) +
                                                 " is more than the corners (" + std::to_string(o.corners) + ")");
            check.count("ngon_faces", *o.ngon_faces, o.ngon_triangles->count, "ngon_triangles");
            check.range("ngon_triangles", *o.ngon_triangles, 12);
            check.range("ngon_faces", *o.ngon_faces, 4);
        }
        if (o.materials) {
            for (const std::string& name : *o.materials)
                if (name.size() > 65536) check.fail("materials", "a name is longer than 65536 bytes");
            if (o.materials->size() > kMax31) check.fail("materials", "more than 2^31 - 1 slots");
        }
        if (o.material_index) {
            check.count("material_index", *o.material_index, o.faces, "faces");
            check.range("material_index", *o.material_index, 4);
        }
        if (o.polygroups) {
            check.count("polygroups", *o.polygroups, o.faces, "faces");
            check.range("polygroups", *o.polygroups, 4);
        }
        if (o.colors) {
            check.count("colors", *o.colors, o.corners, "corners");
            check.range("colors", *o.colors, 12);
        }
        vertices += o.vertices;
        if (o.uvs) uv_corners += o.corners;
        normals += normal_count(o);
        if (vertices > kMax31) check.fail("positions", "more than 2^31 - 1 positions in all objects");
        if (uv_corners > kMax31) check.fail("uvs", "more than 2^31 - 1 UVs in all objects");
        if (normals > kMax31) check.fail("normals", "more than 2^31 - 1 normals in all objects");
    }
}

uint64_t build_need_bytes(const std::vector<ObjectDesc>& objects) {
    // Every array in its heap block: a mesh of a few triangles holds more in its blocks' headers
    // and rounding, and in the records around them, than in its values.
    const auto block = [](uint64_t bytes) { return bytes == 0 ? 0 : detail::heap_block(bytes); };
    // A list of names grown one name at a time, so to a power of two.
    const auto names_list = [&block](uint64_t count) { return block(sizeof(std::string) * std::bit_ceil(count)); };
    // Triangles of valid faces: the sum of (size - 2) over the faces, corners - 2 x faces.
    uint64_t triangles = 0, positions = 0, uvs = 0, normals = 0, names = 0, materials = 0, layouts = 0;
    bool colors = false, per_triangle = false, match = false;
    uint64_t largest_buffers = 0;
    for (const ObjectDesc& o : objects) {
        const uint64_t own = o.corners > 2 * o.faces ? o.corners - 2 * o.faces : 0;
        triangles += own;
        positions += o.vertices;
        if (o.uvs) uvs += o.corners;
        normals += normal_count(o);
        names += detail::held_string_heap(o.name.size()) + detail::held_string_heap(o.match ? o.match->size() : 0);
        const uint64_t slots = o.materials ? std::max<size_t>(o.materials->size(), 1) : 1;
        materials += slots;
        if (o.materials)
            for (const std::string& name : *o.materials) names += detail::held_string_heap(name.size());
        colors = colors || o.colors.has_value();
        per_triangle = per_triangle || o.polygroups.has_value() || o.materials.has_value();
        match = match || o.match.has_value();
        // Every object's face layout is held through the build: its faces' starts and first
        // triangles, and its slots of materials.
        layouts += block(8 * (o.faces + 1)) + block(4 * o.faces) + block(4 * slots);
        // What build_mesh holds for one object besides the mesh (positions and normals are read
        // straight into it): the face starts read for its layout, then the zero-normal flags
        // and the other arrays read, counted together.
        uint64_t buffers = block(4 * o.face_starts.count) + block(normal_count(o)) + block(4 * o.corners);
        if (o.uvs) buffers += block(8 * o.corners);
        if (o.colors) buffers += block(12 * o.corners);
        if (o.ngon_triangles) buffers += block(12 * o.ngon_triangles->count) + block(4 * o.ngon_triangles->count) +
                                         block(4 * o.faces);
        if (o.material_index) buffers += block(4 * o.faces);
        if (o.polygroups) buffers += block(4 * o.faces);
        largest_buffers = std::max(largest_buffers, buffers);
    }
    // The mesh as build_mesh allocates it, the arrays sized once, each name's text beyond the
    // small-string buffer, and the lists of every object's layout and slots.
    uint64_t mesh = block(12 * positions) + block(12 * normals) + block(sizeof(Vec2d) * uvs) +
                    block(sizeof(Triangle) * triangles) + names_list(objects.size()) + names;
    if (match) mesh += names_list(objects.size());
    if (colors) mesh += block(sizeof(Vec3f) * 3 * triangles);
    if (per_triangle) mesh += 2 * block(4 * triangles) + names_list(materials);
    const uint64_t lists = block(kFaceLayoutBytes * objects.size()) + block(kSlotListBytes * objects.size());
    return mesh + layouts + lists + largest_buffers + kBuildWorkingBytes;
}

}  // namespace kr::service
