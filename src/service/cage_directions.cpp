// A vertex keeps every distinct corner normal when few corners meet there; where many meet
// (a pole, a fan), a farthest-first pick keeps at most 32 that together lie within a cosine of
// 0.99999 of all the others, so the rays per vertex stay bounded.
#include <algorithm>
#include <cmath>

#include "service/cage_directions.h"

namespace kr::service {
namespace {

// Exact comparison: normals that differ in the last bit count as distinct, while 0 and -0 count as
// equal.
bool same(const Vec3f& a, const Vec3f& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

// Orders by x, then y, then z, so equal normals end up side by side, which std::unique needs to
// drop the repeats.
bool lexicographic_less(const Vec3f& a, const Vec3f& b) {
    if (a.x < b.x) return true;
    if (b.x < a.x) return false;
    if (a.y < b.y) return true;
    if (b.y < a.y) return false;
    return a.z < b.z;
}

// The directions are not normalised, so both lengths are divided out. Neither is zero here, since
// qualifies admits only normals whose squared length is above 0.
float cosine(const Vec3f& a, const Vec3f& b) {
    const float dot = a.x * b.x + a.y * b.y + a.z * b.z;
    const float la = std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z);
    const float lb = std::sqrt(b.x * b.x + b.y * b.y + b.z * b.z);
    return dot / (la * lb);
}

}  // namespace

CageDirections build_cage_directions(const Mesh& mesh, const std::vector<Vec3f>& corner_normals) {
    const size_t positions = mesh.positions.size();
    // A normal list shorter than the mesh cuts off the last triangles instead of being read past
    // its end.
    const size_t triangles = std::min(mesh.triangles.size(), corner_normals.size() / 3);
    // The comparison with 0 is false for NaN too, so one test drops both zero and NaN normals.
    auto qualifies = [&](size_t t, int k) {
        const Vec3f& n = corner_normals[3 * t + k];
        return mesh.triangles[t].corners[k].position < positions && n.x * n.x + n.y * n.y + n.z * n.z > 0;
    };
    // Each count goes one slot up, so the running sum turns counts into row starts: 2, 0 and 3
    // corners give 0, 2, 2, 5.
    std::vector<uint32_t> starts(positions + 1, 0);
    for (size_t t = 0; t < triangles; ++t)
        for (int k = 0; k < 3; ++k)
            if (qualifies(t, k)) ++starts[mesh.triangles[t].corners[k].position + 1];
    for (size_t i = 0; i < positions; ++i) starts[i + 1] += starts[i];
    std::vector<Vec3f> buckets(starts[positions]);
    // A copy of the starts serves as write cursors, because starts itself is still needed to find
    // the buckets below.
    std::vector<uint32_t> fill(starts.begin(), starts.end() - 1);
    for (size_t t = 0; t < triangles; ++t)
        for (int k = 0; k < 3; ++k)
            if (qualifies(t, k)) buckets[fill[mesh.triangles[t].corners[k].position]++] = corner_normals[3 * t + k];

    CageDirections out;
    out.offsets.assign(positions + 1, 0);
    out.directions.reserve(buckets.size());
    std::vector<Vec3f> sorted;
    std::vector<float> cosines;
    for (size_t i = 0; i < positions; ++i) {
        const size_t first = out.directions.size();
        const Vec3f* bucket = buckets.data() + starts[i];
        const size_t m = starts[i + 1] - starts[i];
        // m counts corners, repeats included. Up to 16, comparing each with those already kept is
        // cheap and keeps them in corner order.
        if (m <= 16) {
            for (size_t j = 0; j < m; ++j) {
                const bool seen = std::any_of(out.directions.begin() + static_cast<std::ptrdiff_t>(first),
                                              out.directions.end(), [&](const Vec3f& d) { return same(d, bucket[j]); });
                if (!seen) out.directions.push_back(bucket[j]);
            }
        } else {
            sorted.assign(bucket, bucket + m);
            std::sort(sorted.begin(), sorted.end(), lexicographic_less);
            sorted.erase(std::unique(sorted.begin(), sorted.end(), same), sorted.end());
            const Vec3f u0 = sorted[0];
            out.directions.push_back(u0);
            cosines.resize(sorted.size());
            for (size_t j = 0; j < sorted.size(); ++j) cosines[j] = cosine(u0, sorted[j]);
            // cosines[j] is the cosine of sorted[j] to its nearest kept direction, so the smallest
            // entry is the normal served worst so far. The loop ends at 32 directions or once that
            // entry reaches 0.99999, about a quarter of a degree.
            while (out.directions.size() - first < 32) {
                const size_t k = static_cast<size_t>(std::min_element(cosines.begin(), cosines.end()) - cosines.begin());
                if (!(cosines[k] < 0.99999f)) break;
                const Vec3f uk = sorted[k];
                out.directions.push_back(uk);
                // The maximum keeps the nearest of the kept directions; the one just picked rises
                // to about 1 and so is not picked again.
                for (size_t j = 0; j < sorted.size(); ++j) cosines[j] = std::max(cosines[j], cosine(uk, sorted[j]));
            }
        }
        out.offsets[i + 1] = static_cast<uint32_t>(out.directions.size());
    }
    return out;
}

}  // namespace kr::service
