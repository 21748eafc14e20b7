/*
 * Formats a disagreement between a GPU primary hit and the CPU tracer into a single line on
 * standard error. dump_primary_mismatch prints the three hits as given and has
 * describe_triangle_hit recompute the final and the CPU triangle in doubles. A process-wide
 * counter limits the output.
 */
#include "meshmaps/primary_mismatch.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>

#include "bake/exact_triangle.h"

namespace kr::meshmaps {
namespace {

// Counts calls, including those beyond the limit that print nothing.
std::atomic<uint64_t> g_lines{0};

double length(const exact::D3& a) { return std::sqrt(exact::dot(a, a)); }

}  // namespace

void describe_triangle_hit(char* buffer, size_t size, const Mesh& mesh, int32_t triangle, const RayQuery& q) {
    if (size == 0) return;
    if (triangle < 0 || static_cast<size_t>(triangle) >= mesh.triangles.size()) {
        std::snprintf(buffer, size, "tri %d", triangle);
        return;
    }
    const exact::TriangleTest x = exact::triangle_test(mesh, static_cast<size_t>(triangle), q);
    const double u = x.u_num / x.det;
    const double v = x.v_num / x.det;
    const double t = x.t_num / x.det;
    const double w = 1.0 - u - v;
    // The smallest barycentric, negative when the point is outside the triangle: u = 0.7 and v =
    // 0.4 give w = -0.1 and a margin of -0.1.
    const double margin = std::min(w, std::min(u, v));
    const exact::D3 hit{w * x.p0.x + u * x.p1.x + v * x.p2.x, w * x.p0.y + u * x.p1.y + v * x.p2.y,
                        w * x.p0.z + u * x.p1.z + v * x.p2.z};
    const double sd = exact::dot(exact::sub(hit, exact::widen(q.point)), exact::widen(q.normal));
    // Divided by the edge lengths and not by the area, so a thin triangle also gives a value near
    // zero; the sign tells the side.
    const double facing = exact::dot(exact::cross(x.e1, x.e2), exact::widen(q.direction)) /
                          (length(x.e1) * length(x.e2));
    std::snprintf(buffer, size, "tri %d u %.9g v %.9g t %.9g margin %.4g det %.4g sd %.9g facing %.4g", triangle, u,
                  v, t, margin, x.det, sd, facing);
}

void dump_primary_mismatch(const Mesh& mesh, const RayQuery& q, const RayHit& gpu, const RayHit& final_hit,
                           const RayHit& cpu, int x, int y, int sx, int sy) {
    // fetch_add returns the count before the call, so concurrent callers get distinct numbers and
    // 0 to 63 pass.
    if (g_lines.fetch_add(1) >= kMismatchLines) return;
    // The tmax term of 2^-10 wins unless an origin coordinate exceeds 64 times tmax.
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
    // snprintf returns the length the whole text needs, which can exceed the buffer, so the write
    // clamps it.
    if (n <= 0) return;
    // One write per line, so lines of concurrent callers do not interleave.
    std::fwrite(line, 1, std::min(static_cast<size_t>(n), sizeof line - 1), stderr);
}

}  // namespace kr::meshmaps
