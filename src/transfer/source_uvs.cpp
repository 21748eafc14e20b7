// The source UVs of a transfer, one triple per triangle.
#include <cstdio>
#include <string>

#include "core/error.h"
#include "transfer/preparation.h"

namespace kr::transfer {
namespace {

// Rounds to the nearest float and widens it again, so 0.1 comes back as about 0.100000001490116.
double to_float(double value) { return static_cast<double>(static_cast<float>(value)); }

// Equal as floats: a NaN coordinate never matches.
bool same_position(const Vec3f& a, const Vec3f& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

// Nine significant digits tell any two different finite floats apart, so corners reported as
// different also print differently. The longest number takes 15 characters, which makes 51 with
// brackets and separators and fits the buffer.
std::string point_text(const Vec3f& p) {
    char text[96];
    std::snprintf(text, sizeof text, "(%.9g, %.9g, %.9g)", double(p.x), double(p.y), double(p.z));
    return text;
}

// What makes triangle t of the source-UV mesh another than the target's, empty when nothing
// does: exports of one mesh that differ only in an object's name fail here too, and the user
// needs to see which names they are.
std::string triangle_difference(const Mesh& target, const Mesh& source, size_t t) {
    const Triangle& a = target.triangles[t];
    const Triangle& b = source.triangles[t];
    // The range check comes before the names are read. Names are compared rather than object
    // numbers, so the same name under another number passes.
    if (a.object >= target.objects.size() || b.object >= source.objects.size()) return "an object without a name";
    if (target.objects[a.object] != source.objects[b.object]) {
        return "object '" + source.objects[b.object] + "' in the source UV mesh, '" + target.objects[a.object] +
               "' in the target";
    }
    for (int k = 0; k < 3; ++k) {
        const uint32_t p = a.corners[k].position;
        const uint32_t q = b.corners[k].position;
        const auto corner = [k] { return "corner " + std::to_string(k); };
        if (p >= target.positions.size() || q >= source.positions.size()) return corner() + " without a vertex";
        // Equal coordinates are not enough: the corner must use the same vertex number. Past this
        // test p equals q and is in range for both meshes, which is why p may index both position
        // lists below.
        if (p != q) {
            return corner() + " is vertex " + std::to_string(q) + " in the source UV mesh, vertex " +
                   std::to_string(p) + " in the target";
        }
        if (!same_position(target.positions[p], source.positions[p])) {
            return corner() + " is at " + point_text(source.positions[p]) + " in the source UV mesh, at " +
                   point_text(target.positions[p]) + " in the target";
        }
    }
    return {};
}

}  // namespace

// Keeps the mesh's triangle order. One corner without a usable UV index clears the whole
// triangle's valid flag, while its other corners keep their coordinates; sample_texel skips such a
// triangle and counts it in invalid_uv.
TriangleUvSet triangle_uv_set_of(const Mesh& mesh) {
    TriangleUvSet set;
    const size_t count = mesh.triangles.size();
    set.uvs.resize(count);
    set.valid.assign(count, 1);
    for (size_t t = 0; t < count; ++t) {
        for (int k = 0; k < 3; ++k) {
            const int32_t index = mesh.triangles[t].corners[k].uv;
            if (index >= 0 && static_cast<uint64_t>(index) < mesh.uvs.size()) {
                const Vec2d& uv = mesh.uvs[static_cast<size_t>(index)];
                set.uvs[t][k] = Vec2d{to_float(uv.u), to_float(uv.v)};
            } else {
                set.uvs[t][k] = Vec2d{0, 0};
                set.valid[t] = 0;
            }
        }
    }
    return set;
}

// Accepts the source mesh only if its triangles match the target's one by one, and throws at the
// first that differs. That match lets entry t of the result, read from the source mesh, serve as
// the UVs of target triangle t.
TriangleUvSet triangle_uv_set_from(const Mesh& target, const Mesh& source_uvs) {
    if (target.triangles.size() != source_uvs.triangles.size()) {
        throw Error("transfer: the source UV mesh has " + std::to_string(source_uvs.triangles.size()) +
                    " triangles, the target " + std::to_string(target.triangles.size()));
    }
    // The counts are equal here, so the source has no triangles either and the set comes back
    // empty.
    if (target.triangles.empty()) return triangle_uv_set_of(source_uvs);
    for (size_t t = 0; t < target.triangles.size(); ++t) {
        const std::string difference = triangle_difference(target, source_uvs, t);
        if (!difference.empty()) {
            throw Error("transfer: the source UV mesh differs from the target at triangle " + std::to_string(t) +
                        " (object, corner positions or their order): " + difference);
        }
    }
    return triangle_uv_set_of(source_uvs);
}

}  // namespace kr::transfer
