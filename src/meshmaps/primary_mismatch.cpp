#include "meshmaps/primary_mismatch.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>

namespace kr::meshmaps {
namespace {

std::atomic<uint64_t> g_lines{0};

struct D3 {
    double x, y, z;
};
D3 widen(const Vec3f& v) { return {v.x, v.y, v.z}; }
D3 sub(const D3& a, const D3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
D3 cross(const D3& a, const D3& b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
double dot(const D3& a, const D3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
double length(const D3& a) { return std::sqrt(dot(a, a)); }

}  // namespace

void describe_triangle_hit(char* buffer, size_t size, const Mesh& mesh, int32_t triangle, const RayQuery& q) {
    if (size == 0) return;
    if (triangle < 0 || static_cast<size_t>(triangle) >= mesh.triangles.size()) {
        std::snprintf(buffer, size, "tri %d", triangle);
        return;
    }
    const Triangle& tri = mesh.triangles[static_cast<size_t>(triangle)];
    const D3 p0 = widen(mesh.positions[tri.corners[0].position]);
    const D3 p1 = widen(mesh.positions[tri.corners[1].position]);
    const D3 p2 = widen(mesh.positions[tri.corners[2].position]);
    const D3 o = widen(q.origin);
    const D3 d = widen(q.direction);
    const D3 e1 = sub(p1, p0);
    const D3 e2 = sub(p2, p0);
    const D3 pv = cross(d, e2);
    const double det = dot(e1, pv);
    const D3 tv = sub(o, p0);
    const double u = dot(tv, pv) / det;
    const D3 qv = cross(tv, e1);
    const double v = dot(d, qv) / det;
    const double t = dot(e2, qv) / det;
    const double w = 1.0 - u - v;
    const double margin = std::min(w, std::min(u, v));
    const D3 hit{w * p0.x + u * p1.x + v * p2.x, w * p0.y + u * p1.y + v * p2.y, w * p0.z + u * p1.z + v * p2.z};
    const double sd = dot(sub(hit, widen(q.point)), widen(q.normal));
    const double facing = dot(cross(e1, e2), d) / (length(e1) * length(e2));
    std::snprintf(buffer, size, "tri %d u %.9g v %.9g t %.9g margin %.4g det %.4g sd %.9g facing %.4g", triangle, u,
                  v, t, margin, det, sd, facing);
}

void dump_primary_mismatch(const Mesh& mesh, const RayQuery& q, const RayHit& gpu, const RayHit& final_hit,
                           const RayHit& cpu, int x, int y, int sx, int sy) {
    if (g_lines.fetch_add(1) >= kMismatchLines) return;
    const float reach = std::max(std::max(std::max(std::fabs(q.origin.x), std::fabs(q.origin.y)),
                                          std::max(std::fabs(q.origin.z), q.tmax)) *
                                     1.5258789e-5f,
                                 q.tmax * 0.0009765625f);
    char final_text[256];
    char cpu_text[256];
    describe_triangle_hit(final_text, sizeof final_text, mesh, final_hit.prim, q);
    describe_triangle_hit(cpu_text, sizeof cpu_text, mesh, cpu.prim, q);
    char line[1024];
    const int n = std::snprintf(
        line, sizeof line,
        "primary_mismatch texel %d %d sub %d %d t_max %.9g front %.9g rear %.9g eps %.9g backface %d | gpu %d %.9g "
        "%.9g %.9g | final %d %.9g %.9g %.9g | cpu %d %.9g %.9g %.9g | final_f64 %s | cpu_f64 %s\n",
        x, y, sx, sy, double(q.tmax), double(q.front), double(q.rear), double(reach), int(q.ignore_backface), gpu.prim,
        double(gpu.u), double(gpu.v), double(gpu.t), final_hit.prim, double(final_hit.u), double(final_hit.v),
        double(final_hit.t), cpu.prim, double(cpu.u), double(cpu.v), double(cpu.t), final_text, cpu_text);
    if (n <= 0) return;
    // One write per line, so lines of concurrent callers do not interleave.
    std::fwrite(line, 1, std::min(static_cast<size_t>(n), sizeof line - 1), stderr);
}

}  // namespace kr::meshmaps
