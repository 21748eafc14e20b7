#pragma once
// The request form of client mesh descriptions, as a test client sends them.
#include <cstdint>

#include <nlohmann/json.hpp>

#include "service/requests.h"

namespace kr::service::test {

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
