// Triangles listed more than twice, dropped past their second listing (see repeated_triangles.h).
// A triangle is keyed by its corners rotated to start at the least, so a rotation is the same
// triangle and a mirror is not. The keys are made once and sorted with the triangle's place as
// the last word, so the copies of a triangle come together in listing order, and the third and
// later of each run are marked.
#include "service/repeated_triangles.h"

#include <algorithm>
#include <array>

namespace kr::service {

std::vector<uint32_t> at_most_twice(const std::vector<uint32_t>& indices) {
    const size_t n = indices.size() / 3;
    std::vector<std::array<uint32_t, 4>> keys(n);
    for (size_t t = 0; t < n; ++t) {
        const uint32_t* c = &indices[3 * t];
        const int first = c[0] <= c[1] && c[0] <= c[2] ? 0 : c[1] <= c[2] ? 1 : 2;
        keys[t] = {c[first], c[(first + 1) % 3], c[(first + 2) % 3], static_cast<uint32_t>(t)};
    }
    std::sort(keys.begin(), keys.end());
    const auto same = [](const std::array<uint32_t, 4>& a, const std::array<uint32_t, 4>& b) {
        return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
    };
    std::vector<bool> dropped(n, false);
    for (size_t i = 2; i < n; ++i)
        if (same(keys[i], keys[i - 2])) dropped[keys[i][3]] = true;
    std::vector<std::array<uint32_t, 4>>().swap(keys);
    std::vector<uint32_t> out;
    out.reserve(indices.size());
    for (size_t t = 0; t < n; ++t)
        if (!dropped[t]) out.insert(out.end(), &indices[3 * t], &indices[3 * t + 3]);
    return out;
}

}  // namespace kr::service
