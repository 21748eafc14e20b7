// Flat triangles turned away by an edge flip (see flat_triangles.h). A level holds few of them,
// so only the triangles around their corners are looked at: each corner of a flat triangle gets
// the list of triangles that use it, kept up to date as flips change those triangles.
#include "service/flat_triangles.h"

#include <algorithm>
#include <initializer_list>
#include <unordered_map>

#include "service/simplify_memory.h"

namespace kr::service {
namespace {

struct Difference {
    double x, y, z;
};

// Float differences and the products of two of them are exact in double, so "no area" is exact.
Difference minus(const Vec3f& a, const Vec3f& b) {
    return {double(a.x) - double(b.x), double(a.y) - double(b.y), double(a.z) - double(b.z)};
}

bool flat(const Vec3f& a, const Vec3f& b, const Vec3f& c) {
    const Difference u = minus(b, a), v = minus(c, a);
    return u.y * v.z == u.z * v.y && u.z * v.x == u.x * v.z && u.x * v.y == u.y * v.x;
}

bool flat(const uint32_t* t, const std::vector<Vec3f>& p) { return flat(p[t[0]], p[t[1]], p[t[2]]); }

// Which corner (0, 1, 2) of a flat triangle lies strictly inside the segment between the other
// two (the sides from it point opposite ways), or -1 where two corners share a place (a side of
// no length points nowhere).
int middle_corner(const uint32_t* t, const std::vector<Vec3f>& p) {
    for (int k = 0; k < 3; ++k) {
        const Difference to_a = minus(p[t[(k + 1) % 3]], p[t[k]]), to_b = minus(p[t[(k + 2) % 3]], p[t[k]]);
        if (to_a.x * to_b.x + to_a.y * to_b.y + to_a.z * to_b.z < 0) return k;
    }
    return -1;
}

bool uses(const uint32_t* t, uint32_t v) { return t[0] == v || t[1] == v || t[2] == v; }

// Whether `t` holds the directed edge a -> b.
bool has_edge(const uint32_t* t, uint32_t a, uint32_t b) {
    for (int k = 0; k < 3; ++k)
        if (t[k] == a && t[(k + 1) % 3] == b) return true;
    return false;
}

}  // namespace

size_t flip_flat_triangles(std::vector<uint32_t>& indices, const std::vector<Vec3f>& positions,
                           const AdmitBytes& admit) {
    const size_t n = indices.size() / 3;
    size_t count = 0;
    for (size_t t = 0; t < n; ++t) count += flat(&indices[3 * t], positions) ? 1 : 0;
    if (count == 0) return 0;
    if (admit) admit(flip_bytes(count, n));
    std::vector<uint32_t> flats;
    flats.reserve(count);
    for (size_t t = 0; t < n; ++t)
        if (flat(&indices[3 * t], positions)) flats.push_back(static_cast<uint32_t>(t));

    // The triangles around every corner of a flat triangle.
    std::unordered_map<uint32_t, std::vector<uint32_t>> around;
    for (const uint32_t t : flats)
        for (int k = 0; k < 3; ++k) around[indices[3 * size_t{t} + k]];
    for (size_t t = 0; t < n; ++t)
        for (int k = 0; k < 3; ++k) {
            const auto it = around.find(indices[3 * t + k]);
            if (it != around.end() && (it->second.empty() || it->second.back() != t))
                it->second.push_back(static_cast<uint32_t>(t));
        }
    const auto triangle = [&](uint32_t t) { return &indices[3 * size_t{t}]; };
    // Brings the lists of the given corners up to date after triangles `t` and `u` changed.
    const auto relist = [&](std::initializer_list<uint32_t> corners, uint32_t t, uint32_t u) {
        for (const uint32_t v : corners) {
            const auto it = around.find(v);
            if (it == around.end()) continue;
            std::vector<uint32_t>& list = it->second;
            list.erase(std::remove_if(list.begin(), list.end(), [&](uint32_t x) { return x == t || x == u; }),
                       list.end());
            if (uses(triangle(t), v)) list.push_back(t);
            if (uses(triangle(u), v)) list.push_back(u);
        }
    };

    size_t flips = 0;
    for (const uint32_t t : flats) {
        uint32_t* tri = triangle(t);
        if (!flat(tri, positions)) continue;  // an earlier flip made it whole
        const int m = middle_corner(tri, positions);
        if (m < 0) continue;
        const uint32_t x = tri[m], b = tri[(m + 1) % 3], a = tri[(m + 2) % 3];  // a -> x -> b, then b -> a
        // The one triangle across the long edge, a -> b, and none other on it either way.
        uint32_t across = ~0u;
        size_t on_edge = 0;
        for (const uint32_t u : around[a]) {
            if (u == t) continue;
            if (has_edge(triangle(u), a, b)) across = u;
            if (has_edge(triangle(u), a, b) || has_edge(triangle(u), b, a)) ++on_edge;
        }
        if (on_edge != 1 || across == ~0u) continue;
        const uint32_t* other = triangle(across);
        const int ka = other[0] == a ? 0 : other[1] == a ? 1 : 2;
        const uint32_t y = other[(ka + 2) % 3];  // a -> b -> y
        if (y == x || flat(other, positions)) continue;
        bool joined = false;  // x and y already share an edge
        for (const uint32_t u : around[x]) joined = joined || uses(triangle(u), y);
        if (joined) continue;
        // (a, x, b) + (a, b, y) -> (a, x, y) + (x, b, y): the rim a -> x -> b -> y -> a is kept.
        const uint32_t first[3] = {a, x, y}, second[3] = {x, b, y};
        std::copy(first, first + 3, tri);
        std::copy(second, second + 3, triangle(across));
        relist({a, b, x, y}, t, across);
        ++flips;
    }
    return flips;
}

}  // namespace kr::service
