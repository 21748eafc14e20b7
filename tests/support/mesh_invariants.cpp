/*
 * Holds a mesh to its structural rules and returns text for the first one broken, or an empty
 * string when none is. The checks run from counts to corner indices, then the optional arrays, and
 * last the float values. Since each failure returns at once, a mesh with several faults reports
 * just the earliest in that order.
 */
#include "support/mesh_invariants.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace kr::test {

std::string mesh_invariant_violation(const Mesh& m) {
    const auto npos = m.positions.size();
    const auto nuv = m.uvs.size();
    const auto nn = m.normals.size();
    const auto nt = m.triangles.size();
    const auto no = m.objects.size();
    if (nt == 0) return "no triangles";
    if (no == 0) return "no objects";
    // Positions and objects are indexed by u32, UVs and normals by i32.
    const uint64_t u32_count = std::numeric_limits<uint32_t>::max();
    const uint64_t i32_count = std::numeric_limits<int32_t>::max();
    if (npos > u32_count || no > u32_count || nt > u32_count) return "a count exceeds 2^32 - 1";
    // UV and normal indices are signed because -1 is a legal value, which halves the count they
    // can address.
    if (nuv > i32_count || nn > i32_count) return "a UV or normal count exceeds 2^31 - 1";
    for (size_t t = 0; t < nt; ++t) {
        const Triangle& tri = m.triangles[t];
        if (tri.object >= no) return "triangle " + std::to_string(t) + ": object out of range";
        for (const Corner& c : tri.corners) {
            if (c.position >= npos) return "triangle " + std::to_string(t) + ": position out of range";
            // -1 passes even when the mesh has no UVs, while lower values fail. The sign is tested
            // before the cast, which would turn a negative index into a huge one. With 4 UVs, -1
            // to 3 pass and 4 fails.
            if (c.uv < -1 || (c.uv >= 0 && static_cast<size_t>(c.uv) >= nuv))
                return "triangle " + std::to_string(t) + ": uv out of range";
            if (c.normal < -1 || (c.normal >= 0 && static_cast<size_t>(c.normal) >= nn))
                return "triangle " + std::to_string(t) + ": normal out of range";
        }
    }
    // An empty array counts as absent and passes; a filled one needs an entry for each triangle,
    // so a shorter or longer one fails before its values are looked at.
    if (!m.triangle_materials.empty()) {
        if (m.triangle_materials.size() != nt) return "triangle_materials has a partial length";
        for (uint32_t mi : m.triangle_materials)
            if (mi >= m.materials.size()) return "triangle material out of range";
    }
    if (!m.object_blocks.empty()) {
        if (m.object_blocks.size() != no) return "object_blocks has a partial length";
        for (uint32_t b : m.object_blocks)
            if (b >= m.blocks.size()) return "object block out of range";
    }
    if (!m.match_names.empty() && m.match_names.size() != no) return "match_names has a partial length";
    if (!m.polygroups.empty() && m.polygroups.size() != nt) return "polygroups has a partial length";
    // Colours are per corner, so 2 triangles need exactly 6.
    if (!m.corner_colors.empty() && m.corner_colors.size() != 3 * nt) return "corner_colors has a partial length";
    for (size_t i = 0; i < npos; ++i) {
        const Vec3f& p = m.positions[i];
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z))
            return "position " + std::to_string(i) + " is not finite";
    }
    for (size_t i = 0; i < nuv; ++i)
        if (!std::isfinite(m.uvs[i].u) || !std::isfinite(m.uvs[i].v)) return "uv " + std::to_string(i) + " is not finite";
    for (size_t i = 0; i < nn; ++i) {
        const Vec3f& n = m.normals[i];
        // Squaring in double keeps large floats from overflowing. A NaN length needs the isfinite
        // test, since comparing it with the tolerance yields false.
        const double len = std::sqrt(double(n.x) * n.x + double(n.y) * n.y + double(n.z) * n.z);
        if (!std::isfinite(len) || std::fabs(len - 1.0) > 1e-5) return "normal " + std::to_string(i) + " is not unit length";
    }
    return "";
}

}  // namespace kr::test
