// The source UVs of a transfer, one triple per triangle.
#include <string>

#include "core/error.h"
#include "transfer/preparation.h"

namespace kr::transfer {
namespace {

double to_float(double value) { return static_cast<double>(static_cast<float>(value)); }

// Equal as floats: a NaN coordinate never matches.
bool same_position(const Vec3f& a, const Vec3f& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

bool same_triangle(const Mesh& target, const Mesh& source, size_t t) {
    const Triangle& a = target.triangles[t];
    const Triangle& b = source.triangles[t];
    if (a.object >= target.objects.size() || b.object >= source.objects.size()) return false;
    if (target.objects[a.object] != source.objects[b.object]) return false;
    for (int k = 0; k < 3; ++k) {
        const uint32_t p = a.corners[k].position;
        if (p != b.corners[k].position || p >= target.positions.size() || p >= source.positions.size()) return false;
        if (!same_position(target.positions[p], source.positions[p])) return false;
    }
    return true;
}

}  // namespace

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

TriangleUvSet triangle_uv_set_from(const Mesh& target, const Mesh& source_uvs) {
    if (target.triangles.size() != source_uvs.triangles.size()) {
        throw Error("transfer: the source UV mesh has " + std::to_string(source_uvs.triangles.size()) +
                    " triangles, the target " + std::to_string(target.triangles.size()));
    }
    if (target.triangles.empty()) return triangle_uv_set_of(source_uvs);
    for (size_t t = 0; t < target.triangles.size(); ++t) {
        if (!same_triangle(target, source_uvs, t)) {
            throw Error("transfer: the source UV mesh differs from the target at triangle " + std::to_string(t) +
                        " (object, corner positions or their order)");
        }
    }
    return triangle_uv_set_of(source_uvs);
}

}  // namespace kr::transfer
