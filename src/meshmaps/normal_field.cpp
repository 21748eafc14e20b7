#include "meshmaps/normal_field.h"

#include "core/error.h"
#include "image/sampling.h"
#include "meshmaps/normal_map_input.h"

namespace kr::meshmaps {

Vec3f sample_normal_field(const Prepared& prepared, const LowSurface& record) {
    const tex::ImageData& map = *prepared.normal_map;
    tex::SampleSettings settings;
    settings.filter = 1;
    settings.address = 0;
    settings.weights = 0;
    double s[4] = {0, 0, 0, 0};
    if (!tex::sample(map.view(), record.u, record.v, settings, s)) throw Error("invalid normal field UV");
    const double scale = map.type == tex::ComponentType::u8    ? 255.0
                         : map.type == tex::ComponentType::u16 ? 65535.0
                                                               : 1.0;
    Vec3f n{static_cast<float>(2.0 * s[0] / scale - 1.0), static_cast<float>(2.0 * s[1] / scale - 1.0),
            static_cast<float>(2.0 * s[2] / scale - 1.0)};
    if (prepared.normal_map_directx) n.y = -n.y;
    return n;
}

Vec3f field_normal_sample(const std::vector<double>& field, size_t triangle, double u, double v,
                          const tex::ImageData& map, bool directx) {
    const double* c = &field[triangle * 27];
    const double w = (1.0 - u) - v;
    const double uu = w * c[0] + u * c[9] + v * c[18];
    const double vv = w * c[1] + u * c[10] + v * c[19];
    return sample_normal_map(map, uu, vv, directx);
}

}  // namespace kr::meshmaps
