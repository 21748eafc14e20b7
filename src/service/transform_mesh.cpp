// transform_mesh: the client's axis matrix applied to a freshly read mesh. Positions go through
// A p + t in double; normals through the inverse transpose of A; a mirror flips the winding.
#include <algorithm>
#include <atomic>
#include <cmath>

#include "core/error.h"
#include "core/parallel.h"
#include "service/mesh_preview.h"

namespace kr::service {

// `m` is read row by row: the 3x3 part sits at 0-2, 4-6 and 8-10, the translation at 3, 7 and 11,
// and the last four values are ignored. The mesh is changed in place, so after the out-of-range
// error its positions are already moved and it must not be used further.
void transform_mesh(Mesh& mesh, const std::array<double, 16>& m, int threads) {
    const double det = m[0] * (m[5] * m[10] - m[6] * m[9]) - m[1] * (m[4] * m[10] - m[6] * m[8]) +
                       m[2] * (m[4] * m[9] - m[5] * m[8]);
    // Written as a negated comparison so that a NaN determinant is refused too. A uniform scale of
    // 0.001 gives about 1e-9 and passes; 0.00005 gives about 1.25e-13 and throws.
    if (!(std::fabs(det) > 1e-12)) throw Error("the axis matrix cannot be inverted");

    std::atomic<bool> overflow{false};
    const uint64_t count = mesh.positions.size();
    const uint64_t chunk = 65536;
    // Rounds up so the last partial chunk is covered: 65537 positions make 2 chunks, the second
    // holding one position, and an empty mesh makes none.
    parallel_for(static_cast<int>((count + chunk - 1) / chunk), threads, [&](int i) {
        const uint64_t first = static_cast<uint64_t>(i) * chunk;
        const uint64_t end = std::min(count, first + chunk);
        bool bad = false;
        for (uint64_t p = first; p < end; ++p) {
            Vec3f& v = mesh.positions[p];
            // Copied first, because `v` is overwritten one component at a time while the later
            // rows still need the old values.
            const double x = v.x, y = v.y, z = v.z;
            v.x = static_cast<float>(m[0] * x + m[1] * y + m[2] * z + m[3]);
            v.y = static_cast<float>(m[4] * x + m[5] * y + m[6] * z + m[7]);
            v.z = static_cast<float>(m[8] * x + m[9] * y + m[10] * z + m[11]);
            if (!std::isfinite(v.x) || !std::isfinite(v.y) || !std::isfinite(v.z)) bad = true;
        }
        if (bad) overflow.exchange(true);
    });
    if (overflow.load()) throw Error("the axis matrix moves positions out of float range");

    // (A^-1)^T = adjugate(A)^T / det = the cofactor matrix / det.
    const double c[9] = {
        (m[5] * m[10] - m[6] * m[9]) / det,  -(m[4] * m[10] - m[6] * m[8]) / det, (m[4] * m[9] - m[5] * m[8]) / det,
        -(m[1] * m[10] - m[2] * m[9]) / det, (m[0] * m[10] - m[2] * m[8]) / det,  -(m[0] * m[9] - m[1] * m[8]) / det,
        (m[1] * m[6] - m[2] * m[5]) / det,   -(m[0] * m[6] - m[2] * m[4]) / det,  (m[0] * m[5] - m[1] * m[4]) / det};
    for (Vec3f& n : mesh.normals) {
        const double x = n.x, y = n.y, z = n.z;
        const float nx = static_cast<float>(c[0] * x + c[1] * y + c[2] * z);
        const float ny = static_cast<float>(c[3] * x + c[4] * y + c[5] * z);
        const float nz = static_cast<float>(c[6] * x + c[7] * y + c[8] * z);
        const float length = std::sqrt(nx * nx + ny * ny + nz * nz);
        // A zero, infinite or NaN length cannot be divided by, so such a normal becomes +Z and the
        // mesh keeps unit normals.
        if (length > 0 && std::isfinite(length)) {
            const float inverse = 1.0f / length;
            n = {nx * inverse, ny * inverse, nz * inverse};
        } else {
            n = {0, 0, 1};
        }
    }

    if (det < 0)
        for (Triangle& t : mesh.triangles) std::swap(t.corners[1], t.corners[2]);
}

}  // namespace kr::service
