// Triangles listed more than twice, dropped past their second listing (see repeated_triangles.h).
// A triangle is keyed by its corners rotated to start at the least, so a rotation is the same
// triangle and a mirror is not; the triangles are ordered by key with a stable sort, and the
// third and later of each run are marked.
#include "service/repeated_triangles.h"

#include <algorithm>
#include <array>

namespace kr::service {
namespace {

std::array<uint32_t, 3> key_of(const uint32_t* t) {
    const int first = t[0] <= t[1] && t[0] <= t[2] ? 0 : t[1] <= t[2] ? 1 : 2;
    return {t[first], t[(first + 1) % 3], t[(first + 2) % 3]};
}

}  // namespace

std::vector<uint32_t> at_most_twice(const std::vector<uint32_t>& indices) {
    const size_t n = indices.size() / 3;
    std::vector<uint32_t> order(n);
    for (size_t t = 0; t < n; ++t) order[t] = static_cast<uint32_t>(t);
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        return key_of(&indices[3 * size_t{a}]) < key_of(&indices[3 * size_t{b}]);
    });
    std::vector<bool> dropped(n, false);
    for (size_t i = 2; i < n; ++i)
        if (key_of(&indices[3 * size_t{order[i]}]) == key_of(&indices[3 * size_t{order[i - 2]}]))
            dropped[order[i]] = true;
    std::vector<uint32_t> out;
    out.reserve(indices.size());
    for (size_t t = 0; t < n; ++t)
        if (!dropped[t]) out.insert(out.end(), &indices[3 * t], &indices[3 * t + 3]);
    return out;
}

}  // namespace kr::service
