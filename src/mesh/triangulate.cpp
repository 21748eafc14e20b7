#include "mesh/triangulate.h"

namespace kr {

// TODO: ear clipping with the monotone fallback replaces this fan shortly.
bool triangulate_polygon(const std::vector<Vec3f>& positions, const Corner* corners, uint64_t n,
                         std::vector<uint32_t>& out) {
    (void)positions;
    (void)corners;
    if (n < 3) return true;
    for (uint64_t i = 1; i + 1 < n; ++i) {
        out.push_back(0);
        out.push_back(static_cast<uint32_t>(i));
        out.push_back(static_cast<uint32_t>(i + 1));
    }
    return n == 3;
}

}  // namespace kr
