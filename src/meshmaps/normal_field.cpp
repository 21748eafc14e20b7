/*
 * Reads the low mesh's normal map raw at a stored record's UV, or as a unit vector at a
 * barycentric point of a triangle; decoding is left to the normal-map input code.
 */
#include "meshmaps/normal_field.h"

#include "core/error.h"
#include "meshmaps/normal_map_input.h"

namespace kr::meshmaps {

Vec3f sample_normal_field(const Prepared& prepared, const LowSurface& record) {
    Vec3f n;
    if (!decode_normal_map(*prepared.normal_map, record.u, record.v, prepared.normal_map_directx, n))
        throw Error("invalid normal field UV");
    return n;
}

Vec3f field_normal_sample(const std::vector<double>& field, size_t triangle, double u, double v,
                          const tex::ImageData& map, bool directx) {
    // Nine doubles per corner, so the corner UVs start at 0, 9 and 18.
    const double* c = &field[triangle * 27];
    const double w = (1.0 - u) - v;
    const double uu = w * c[0] + u * c[9] + v * c[18];
    const double vv = w * c[1] + u * c[10] + v * c[19];
    return sample_normal_map(map, uu, vv, directx);
}

}  // namespace kr::meshmaps
