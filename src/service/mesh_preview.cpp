// mesh.preview's layout: positions as stored, smooth normals weighted by triangle area, and
// the triangles' position indices.
#include "service/mesh_preview.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/parallel.h"

namespace kr::service {

// Widened to 64 bits before the arithmetic. Four positions and two triangles give (2 + 8) x 12 =
// 120 bytes.
uint64_t preview_bytes(const Mesh& mesh) {
    return (static_cast<uint64_t>(mesh.triangles.size()) + 2 * static_cast<uint64_t>(mesh.positions.size())) * 12;
}

// Adds each triangle's unnormalised cross product to its three corners, then scales the sums to
// unit length.
std::vector<Vec3f> preview_normals(const Mesh& mesh) {
    const size_t count = mesh.positions.size();
    std::vector<Vec3f> normals(count);
    for (const Triangle& t : mesh.triangles) {
        const uint32_t a = t.corners[0].position, b = t.corners[1].position, c = t.corners[2].position;
        // A corner index past the positions would read and write outside the arrays, so such a
        // triangle adds nothing.
        if (a >= count || b >= count || c >= count) continue;
        const Vec3f& p0 = mesh.positions[a];
        const Vec3f& p1 = mesh.positions[b];
        const Vec3f& p2 = mesh.positions[c];
        const float ex = p1.x - p0.x, ey = p1.y - p0.y, ez = p1.z - p0.z;
        const float fx = p2.x - p0.x, fy = p2.y - p0.y, fz = p2.z - p0.z;
        // The length is twice the triangle's area, which is what weights the sum: edges (2, 0, 0)
        // and (0, 2, 0) give (0, 0, 4) for an area of 2.
        const Vec3f n{ey * fz - ez * fy, ez * fx - ex * fz, ex * fy - ey * fx};
        for (const uint32_t p : {a, b, c}) {
            normals[p].x += n.x;
            normals[p].y += n.y;
            normals[p].z += n.z;
        }
    }
    for (Vec3f& n : normals) {
        const float length = std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
        // Sums that cancel out, overflow or hold a NaN fail this test and become zero instead of
        // being divided.
        if (length > 0 && std::isfinite(length)) {
            const float inverse = 1.0f / length;
            n = {n.x * inverse, n.y * inverse, n.z * inverse};
        } else {
            n = {0, 0, 0};
        }
    }
    return normals;
}

void write_preview(const Mesh& mesh, unsigned char* out, int threads) {
    // The position and normal arrays are copied as raw bytes, which needs a Vec3f without padding.
    static_assert(sizeof(Vec3f) == 12);
    const uint64_t positions = mesh.positions.size();
    if (positions > 0) std::memcpy(out, mesh.positions.data(), positions * 12);
    const std::vector<Vec3f> normals = preview_normals(mesh);
    if (positions > 0) std::memcpy(out + 12 * positions, normals.data(), positions * 12);
    // With four positions the normals start at byte 48 and the indices at 96.
    unsigned char* indices = out + 24 * positions;
    const uint64_t triangles = mesh.triangles.size();
    const uint64_t chunk = 65536;
    // The count is rounded up: 100000 triangles make two chunks, the second ending at 100000. Each
    // chunk writes its own byte range, so the threads need no lock.
    parallel_for(static_cast<int>((triangles + chunk - 1) / chunk), threads, [&](int i) {
        const uint64_t first = static_cast<uint64_t>(i) * chunk;
        const uint64_t end = std::min(triangles, first + chunk);
        for (uint64_t t = first; t < end; ++t) {
            const Triangle& tri = mesh.triangles[t];
            const uint32_t corners[3] = {tri.corners[0].position, tri.corners[1].position, tri.corners[2].position};
            std::memcpy(indices + 12 * t, corners, 12);
        }
    });
}

}  // namespace kr::service
