// The seam-edge field: the per-texel curvature estimate cannot see across a UV seam, so a seam
// that is also a hard edge of the low mesh gets its dihedral angle painted along both sides.
#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "bake/low_prep.h"
#include "meshmaps/lah_fields.h"
#include "mesh/mesh_utils.h"

namespace kr::meshmaps {
namespace {

// One triangle side under the key of its two end positions, the smaller point (x, then y,
// then z) first.
struct EdgeEntry {
    std::array<float, 6> key;
    uint32_t triangle;
    int corner;
};

bool point_less(const Vec3f& a, const Vec3f& b) {
    if (a.x != b.x) return a.x < b.x;
    if (a.y != b.y) return a.y < b.y;
    return a.z < b.z;
}

bool same_point(const Vec3f& a, const Vec3f& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

const Vec3f& corner_position(const Mesh& mesh, uint32_t t, int k) {
    return mesh.positions[mesh.triangles[t].corners[k].position];
}

Vec3f centroid(const Mesh& mesh, uint32_t t) {
    const Vec3f& a = corner_position(mesh, t, 0);
    const Vec3f& b = corner_position(mesh, t, 1);
    const Vec3f& c = corner_position(mesh, t, 2);
    return Vec3f{(a.x + b.x + c.x) * 0.33333334f, (a.y + b.y + c.y) * 0.33333334f, (a.z + b.z + c.z) * 0.33333334f};
}

float dot(const Vec3f& a, const Vec3f& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// Both corners' normals exist and turn by more than a smooth edge's tolerance.
bool hard_pair(const Mesh& mesh, uint32_t t0, int k0, uint32_t t1, int k1) {
    Vec3f n0, n1;
    if (!corner_normal(mesh, t0, k0, n0) || !corner_normal(mesh, t1, k1, n1)) return false;
    return dot(n0, n1) < 0.99999f;
}

std::vector<EdgeEntry> edge_entries(const Mesh& low) {
    std::vector<EdgeEntry> edges;
    edges.reserve(low.triangles.size() * 3);
    for (uint32_t t = 0; t < low.triangles.size(); ++t) {
        for (int k = 0; k < 3; ++k) {
            const Vec3f& a = corner_position(low, t, k);
            const Vec3f& b = corner_position(low, t, (k + 1) % 3);
            const Vec3f& lo = point_less(b, a) ? b : a;
            const Vec3f& hi = point_less(b, a) ? a : b;
            edges.push_back({{lo.x, lo.y, lo.z, hi.x, hi.y, hi.z}, t, k});
        }
    }
    // Key order, and within a key the order the sides were met in.
    std::stable_sort(edges.begin(), edges.end(), [](const EdgeEntry& a, const EdgeEntry& b) { return a.key < b.key; });
    return edges;
}

}  // namespace

void paint_segment(int width, int height, const std::vector<uint8_t>& coverage, std::vector<float>& plane,
                   const Vec2d& a, const Vec2d& b, float value) {
    const double ax = width * a.u, ay = (1.0 - a.v) * height;
    const double bx = width * b.u, by = (1.0 - b.v) * height;
    const double dx = bx - ax, dy = by - ay;
    // hypot: squaring a far (but finite) end would overflow.
    const double length = std::hypot(dx, dy);
    // Non-finite ends would reach the integer conversions below.
    if (!(length > 0.0) || !std::isfinite(length)) return;
    const double ex = dx / length, ey = dy / length;
    // The texel range, clamped to the image while still in doubles.
    const double x_lo = std::max(std::floor(std::min(ax, bx)) - 1.0, 0.0);
    const double x_hi = std::min(std::ceil(std::max(ax, bx)) + 1.0, double(width - 1));
    const double y_lo = std::max(std::floor(std::min(ay, by)) - 1.0, 0.0);
    const double y_hi = std::min(std::ceil(std::max(ay, by)) + 1.0, double(height - 1));
    if (x_lo > x_hi || y_lo > y_hi) return;
    const auto w64 = static_cast<uint64_t>(width);
    for (int y = static_cast<int>(y_lo); y <= static_cast<int>(y_hi); ++y) {
        for (int x = static_cast<int>(x_lo); x <= static_cast<int>(x_hi); ++x) {
            const double qx = x + 0.5 - ax;
            const double qy = y + 0.5 - ay;
            const double along = qx * ex + qy * ey;
            if (!(std::fabs(qy * ex - qx * ey) < 0.5) || !(along >= 0.0) || !(along < length)) continue;
            const uint64_t t = static_cast<uint64_t>(y) * w64 + static_cast<uint64_t>(x);
            if (coverage[t] != 0) plane[t] = value;
        }
    }
}

void build_mesh_field(const Mesh& low, const std::vector<uint8_t>& coverage, int width, int height, int udim,
                      double scene_scale, double multiplier, std::vector<float>& curvature) {
    if (!(multiplier > 0.0)) return;
    const std::vector<EdgeEntry> edges = edge_entries(low);
    const double scale = 200.0 / (2.0 * std::numbers::pi * std::max(scene_scale, 1e-30) * multiplier);
    // The map covers one UDIM tile: its UVs are taken back into the 0..1 square.
    const double tile_u = (udim - 1001) % 10;
    const double tile_v = (udim - 1001) / 10;
    auto uv_of = [&](uint32_t t, int k) {
        const Vec2d& uv = low.uvs[static_cast<size_t>(low.triangles[t].corners[k].uv)];
        return Vec2d{uv.u - tile_u, uv.v - tile_v};
    };
    auto has_uv = [&](uint32_t t, int k) { return low.triangles[t].corners[k].uv >= 0; };
    auto same_uv = [&](uint32_t t0, int k0, uint32_t t1, int k1) {
        const Vec2d& a = low.uvs[static_cast<size_t>(low.triangles[t0].corners[k0].uv)];
        const Vec2d& b = low.uvs[static_cast<size_t>(low.triangles[t1].corners[k1].uv)];
        return a.u == b.u && a.v == b.v;
    };

    for (size_t first = 0; first < edges.size();) {
        size_t last = first + 1;
        while (last < edges.size() && !(edges[first].key < edges[last].key)) ++last;
        const size_t count = last - first;
        const size_t at = first;
        first = last;
        if (count != 2) continue;
        const uint32_t t0 = edges[at].triangle, t1 = edges[at + 1].triangle;
        const int c0 = edges[at].corner, c1 = edges[at + 1].corner;
        const int c0n = (c0 + 1) % 3;
        const int ma = same_point(corner_position(low, t1, c1), corner_position(low, t0, c0)) ? c1 : (c1 + 1) % 3;
        const int mb = ma == c1 ? (c1 + 1) % 3 : c1;
        if (!has_uv(t0, c0) || !has_uv(t0, c0n) || !has_uv(t1, ma) || !has_uv(t1, mb)) continue;
        if (same_uv(t0, c0, t1, ma) && same_uv(t0, c0n, t1, mb)) continue;
        if (!hard_pair(low, t0, c0, t1, ma) && !hard_pair(low, t0, c0n, t1, mb)) continue;
        Vec3f f0, f1;
        if (!unit_face_normal(low, t0, f0) || !unit_face_normal(low, t1, f1)) continue;
        const double cosine = double(f1.x) * f0.x + double(f1.y) * f0.y + double(f1.z) * f0.z;
        double angle = std::acos(std::clamp(cosine, -1.0, 1.0));
        const Vec3f g0 = centroid(low, t0);
        const Vec3f g1 = centroid(low, t1);
        // The neighbour rising above this triangle's plane makes the edge concave.
        if (dot(f0, Vec3f{g1.x - g0.x, g1.y - g0.y, g1.z - g0.z}) > 0.0f) angle = -angle;
        const auto value = static_cast<float>(angle * scale);
        paint_segment(width, height, coverage, curvature, uv_of(t0, c0), uv_of(t0, c0n), value);
        paint_segment(width, height, coverage, curvature, uv_of(t1, ma), uv_of(t1, mb), value);
    }
}

}  // namespace kr::meshmaps
