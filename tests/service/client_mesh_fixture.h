#pragma once
// Client mesh descriptions over bytes in memory, as an add-on lays them out: an arena that
// places arrays, a source reading from it, and small objects (a quad, a cube, a pentagon).
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/array_source.h"
#include "service/requests.h"

namespace kr::service::test {

struct Arena {
    std::vector<unsigned char> bytes;
    template <typename T>
    ArrayRef put(const std::vector<T>& values, size_t components) {
        while (bytes.size() % 4 != 0) bytes.push_back(0);
        ArrayRef ref{bytes.size(), values.size() / components};
        const size_t at = bytes.size();
        bytes.resize(at + values.size() * sizeof(T));
        if (!values.empty()) std::memcpy(bytes.data() + at, values.data(), values.size() * sizeof(T));
        return ref;
    }
};

class BytesSource : public ArraySource {
public:
    explicit BytesSource(const std::vector<unsigned char>& bytes) : bytes_(bytes) {}
    void read(uint64_t offset, uint64_t size, unsigned char* out) const override {
        if (offset > bytes_.size() || size > bytes_.size() - offset) throw SourceError("outside");
        if (size > 0) std::memcpy(out, bytes_.data() + offset, size);
    }
    uint64_t size() const override { return bytes_.size(); }

private:
    const std::vector<unsigned char>& bytes_;
};

inline std::array<double, 16> identity4() { return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}; }
inline std::array<double, 9> identity3() { return {1, 0, 0, 0, 1, 0, 0, 0, 1}; }

// An object from plain arrays: positions (x, y, z per vertex), faces as lists of vertices,
// point normals all (0, 0, 1), and n-gon triangles as fan corners when a face has more than four.
inline ObjectDesc make_object(Arena& arena, const std::string& name, const std::vector<float>& positions,
                              const std::vector<std::vector<int>>& faces, bool uvs = false) {
    ObjectDesc o;
    o.name = name;
    o.matrix = identity4();
    o.normal_matrix = identity3();
    o.vertices = positions.size() / 3;
    std::vector<int> corner_verts, starts, ngon_tris, ngon_faces;
    for (size_t f = 0; f < faces.size(); ++f) {
        const int s = static_cast<int>(corner_verts.size());
        starts.push_back(s);
        for (const int v : faces[f]) corner_verts.push_back(v);
        const int n = static_cast<int>(faces[f].size());
        if (n > 4)
            for (int k = 1; k + 1 < n; ++k) {
                ngon_tris.insert(ngon_tris.end(), {s, s + k, s + k + 1});
                ngon_faces.push_back(static_cast<int>(f));
            }
    }
    o.corners = corner_verts.size();
    o.faces = faces.size();
    o.positions = arena.put(positions, 3);
    o.corner_verts = arena.put(corner_verts, 1);
    o.face_starts = arena.put(starts, 1);
    std::vector<float> normals;
    for (uint64_t v = 0; v < o.vertices; ++v) normals.insert(normals.end(), {0, 0, 1});
    o.normals = arena.put(normals, 3);
    if (!ngon_faces.empty()) {
        o.ngon_triangles = arena.put(ngon_tris, 3);
        o.ngon_faces = arena.put(ngon_faces, 1);
    }
    if (uvs) {
        std::vector<float> t;
        for (uint64_t c = 0; c < o.corners; ++c) t.insert(t.end(), {static_cast<float>(c) * 0.1f, 0.5f});
        o.uvs = arena.put(t, 2);
    }
    return o;
}

inline ObjectDesc quad(Arena& arena, const std::string& name = "Quad") {
    return make_object(arena, name, {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0}, {{0, 1, 2, 3}}, true);
}

inline ObjectDesc cube(Arena& arena, const std::string& name = "Cube") {
    return make_object(arena, name, {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 0, 0, 1, 1, 0, 1, 1, 1, 1, 0, 1, 1},
                       {{0, 3, 2, 1}, {4, 5, 6, 7}, {0, 1, 5, 4}, {1, 2, 6, 5}, {2, 3, 7, 6}, {3, 0, 4, 7}});
}

inline ObjectDesc pentagon(Arena& arena, const std::string& name = "Penta") {
    return make_object(arena, name, {0, 0, 0, 2, 0, 0, 3, 1, 0, 1, 2, 0, -1, 1, 0}, {{0, 1, 2, 3, 4}}, true);
}

// The request form of an array; `base` is added to its offset.
inline nlohmann::ordered_json ref_json(const ArrayRef& ref, uint64_t base) {
    return nlohmann::ordered_json{{"at", ref.at + base}, {"count", ref.count}};
}

// The request form of a description; `base` is added to every offset (the arena's address for
// process loads).
inline nlohmann::ordered_json object_json(const ObjectDesc& o, uint64_t base) {
    static const char* const kDomains[] = {"POINT", "FACE", "CORNER"};
    nlohmann::ordered_json j{{"name", o.name},
                             {"matrix", o.matrix},
                             {"normal_matrix", o.normal_matrix},
                             {"vertices", o.vertices},
                             {"corners", o.corners},
                             {"faces", o.faces},
                             {"positions", ref_json(o.positions, base)},
                             {"corner_verts", ref_json(o.corner_verts, base)},
                             {"face_starts", ref_json(o.face_starts, base)},
                             {"normals", ref_json(o.normals, base)},
                             {"normals_domain", kDomains[static_cast<int>(o.normals_domain)]}};
    if (o.uvs) j["uvs"] = ref_json(*o.uvs, base);
    if (o.ngon_triangles) j["ngon_triangles"] = ref_json(*o.ngon_triangles, base);
    if (o.ngon_faces) j["ngon_faces"] = ref_json(*o.ngon_faces, base);
    return j;
}

}  // namespace kr::service::test
